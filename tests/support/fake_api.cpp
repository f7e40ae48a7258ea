/*
 * Runs an HTTP or HTTPS server inside the test process that imitates the batch API on a loopback
 * port. A request is logged, then answered by the first matching scripted answer or, failing that,
 * by a small model of accounts, batches and paged results. One mutex guards the configuration, log
 * and batches, because server threads and the test thread both use them. The constructor returns
 * once the server is running, and the destructor stops it and joins its thread before the state
 * goes. Scenarios in JSON are turned into the same configuration and script.
 */
#include "support/fake_api.h"

#include <httplib.h>
#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#endif

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace truvello::testing {

using nlohmann::json;

namespace {

// Compares header names without regard to case. The size check comes first because std::equal
// would read past a shorter b, and the casts are needed because tolower is undefined for negative
// char values.
bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string errorBody(std::string_view code, std::string_view message) {
  return json{{"error", {{"code", code}, {"message", message}, {"request_id", "req_fake"}}}}.dump();
}

// A submitted batch and its place in its list of statuses. Status queries move pos forward; the
// last status then repeats, and an empty list means "completed" from the start.
struct fakeBatch {
  submittedBatch sub;
  std::vector<std::string> statuses;
  size_t pos = 0;
  bool livemode = true;
  std::string status() const { return statuses.empty() ? "completed" : statuses[std::min(pos, statuses.size() - 1)]; }
};

#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
// A throw-away self-signed certificate for 127.0.0.1.
struct selfSigned {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  selfSigned() {
    key = EVP_EC_gen("P-256");
    cert = X509_new();
    if (key == nullptr || cert == nullptr) throw std::runtime_error("cannot make a test certificate");
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // Valid from an hour before now until an hour after, so a small clock difference does not
    // matter.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1,
                               0);
    // Issuer and subject are the same name, which makes the certificate self-signed. The subject
    // must be filled in before it is copied here, and the signature comes last because it covers
    // the fields set above.
    X509_set_issuer_name(cert, name);
    if (X509_sign(cert, key, EVP_sha256()) == 0) throw std::runtime_error("cannot sign a test certificate");
  }
  ~selfSigned() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

// Adds one extension from its text form. The context supplies subject and issuer for values that
// refer to them. X509_add_ext stores a copy, so the extension made here is freed again.
void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) throw std::runtime_error("cannot make a certificate extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate named cn, signed by issuer (itself when null).
X509* makeCertificate(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuerKey, bool authority, long serial) {
  X509* cert = X509_new();
  if (cert == nullptr) throw std::runtime_error("cannot make a test certificate");
  // The field counts from zero, so 2 means X.509 version 3, the version that allows extensions.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  // Without an issuer the certificate names itself, which works because its subject has already
  // been set.
  X509* signer = issuer != nullptr ? issuer : cert;
  X509_set_issuer_name(cert, X509_get_subject_name(signer));
  // An authority may sign other certificates; a server certificate may not, and is bound to the
  // DNS name localhost. A client that checks host names will therefore refuse it under 127.0.0.1.
  if (authority) {
    addExtension(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExtension(cert, signer, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(cert, signer, NID_subject_alt_name, "DNS:localhost");
    addExtension(cert, signer, NID_ext_key_usage, "serverAuth");
  }
  // Signed after the extensions are in, since a later change would break the signature. The caller
  // owns the returned certificate.
  if (X509_sign(cert, issuerKey != nullptr ? issuerKey : key, EVP_sha256()) == 0) {
    throw std::runtime_error("cannot sign a test certificate");
  }
  return cert;
}

// The data pointer leads into the BIO's own buffer, so the text is copied out before the BIO is
// freed.
std::string pemOf(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(n));
  BIO_free(bio);
  return pem;
}

// A test authority and a server certificate for localhost that it signed.
struct authorityAndServer {
  // Members are initialised in the order they are declared: the authority needs caKey, and the
  // server certificate needs both keys and the authority. Moving a line up would use a pointer
  // that is not set yet.
  EVP_PKEY* caKey = EVP_EC_gen("P-256");
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* ca = makeCertificate(caKey, "truvello-local test authority", nullptr, nullptr, true, 1);
  X509* cert = makeCertificate(key, "localhost", ca, caKey, false, 2);
  ~authorityAndServer() {
    X509_free(cert);
    X509_free(ca);
    EVP_PKEY_free(key);
    EVP_PKEY_free(caKey);
  }
};
#endif

}  // namespace

// Returns the first match. A missing header and an empty one both give "", so use hasHeader to
// tell them apart.
std::string recordedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (equalFold(k, name)) return v;
  }
  return "";
}

bool recordedRequest::hasHeader(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return equalFold(h.first, name); });
}

struct fakeAPI::impl {
  std::string host = "127.0.0.1";
  std::string caPEM;
  // Mutable so that the const accessors can lock it too.
  mutable std::mutex mu;
  fakeAPIConfig cfg;
  std::vector<scriptedAnswer> script;
  std::vector<recordedRequest> log;
  std::map<std::string, fakeBatch> batches;          // by id
  std::map<std::string, std::string> byIdempotency;  // key -> id
  // The map sorts ids as text, with batch_10 before batch_2, so creation order is kept here. Its
  // size also gives the number of the next batch.
  std::vector<std::string> order;                    // ids in creation order
  // Ids that answer 404 from now on, although their batches stay in the list the tests can read.
  std::vector<std::string> forgotten;
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  int port = -1;
  bool tls = false;

  void reply(httplib::Response& res, int status, const std::string& body) {
    res.status = status;
    res.set_content(body, "application/json");
  }

  // Entry point for each request, called on a server thread. The lock is held to the end except
  // during a scripted delay. Paths outside /v1/ are turned away before they are logged.
  void handle(const httplib::Request& req, httplib::Response& res) {
    std::unique_lock lock(mu);
    std::string path = req.path;
    if (!path.starts_with("/v1/")) return reply(res, 404, errorBody("not_found", "No such path"));
    // Drops "/v1" and keeps the slash, so "/v1/batches" becomes "/batches". The logged target is
    // cut the same way but keeps its query string.
    path = path.substr(3);
    recordedRequest rec;
    rec.method = req.method;
    rec.target = req.target.substr(3);
    for (const auto& [k, v] : req.headers) {
      // The HTTP library adds these entries itself; they are left out so that the log shows what
      // the client sent.
      if (k != "REMOTE_ADDR" && k != "REMOTE_PORT" && k != "LOCAL_ADDR" && k != "LOCAL_PORT")
        rec.headers.emplace_back(k, v);
    }
    rec.body = req.body;
    // Logged before an answer is chosen, so requests that end in a scripted failure or a 404 count
    // as well.
    log.push_back(std::move(rec));

    for (auto it = script.begin(); it != script.end(); ++it) {
      bool methodOK = it->method.empty() || it->method == req.method;
      bool pathOK =
          it->path.ends_with("*") ? path.starts_with(it->path.substr(0, it->path.size() - 1)) : path == it->path;
      if (!methodOK || !pathOK) continue;
      scriptedAnswer a;
      // With times at 2, the first request leaves 1 and takes a copy; the second reaches 0, moves
      // the answer out and erases the rule. A count of 0 or less still answers once.
      if (--it->times <= 0) {
        a = std::move(*it);
        script.erase(it);
      } else {
        a = *it;
      }
      // The lock is released while sleeping so that other requests and the test can go on. From
      // here just the local copy is used, never the shared state.
      if (a.delay > std::chrono::milliseconds::zero()) {
        lock.unlock();
        std::this_thread::sleep_for(a.delay);
      }
      res.status = a.status;
      for (const auto& [k, v] : a.headers) res.set_header(k, v);
      // Announces 100 bytes more than it sends: a body of 20 bytes is declared as 120, and the
      // provider then gives up, so the client sees the connection end too early.
      if (a.cutShort) {
        res.set_content_provider(a.body.size() + 100, "application/json",
                                 [body = a.body](size_t, size_t, httplib::DataSink& sink) {
                                   sink.write(body.data(), body.size());
                                   return false;
                                 });
      } else {
        res.set_content(a.body, "application/json");
      }
      return;
    }
    serve(req, path, res);
  }

  // Runs with the mutex already held by handle, so neither this nor the methods it calls may lock
  // it again.
  void serve(const httplib::Request& req, const std::string& path, httplib::Response& res) {
    if (req.method == "GET" && path == "/account") {
      json limits = {{"modes", cfg.modes}};
      if (cfg.maxBatchSize) limits["max_batch_size"] = *cfg.maxBatchSize;
      return reply(res, 200, json{{"livemode", cfg.livemode}, {"limits", limits}, {"id", "acct_1"}}.dump());
    }
    if (req.method == "GET" && path == "/usage") {
      return reply(res, 200, json{{"credits", {{"mailbox", {{"remaining", cfg.credits}}}}}}.dump());
    }
    if (req.method == "POST" && path == "/batches") return submit(req, res);
    if (req.method == "GET" && path.starts_with("/batches/")) {
      // The prefix "/batches/" has 9 characters and "/results" has 8, so
      // "/batches/batch_1/results" gives the id batch_1.
      std::string rest = path.substr(9);
      bool results = rest.ends_with("/results");
      std::string id = results ? rest.substr(0, rest.size() - 8) : rest;
      auto it = batches.find(id);
      if (it == batches.end() || std::find(forgotten.begin(), forgotten.end(), id) != forgotten.end()) {
        return reply(res, 404, errorBody("batch_not_found", "No such batch"));
      }
      fakeBatch& b = it->second;
      if (!results) {
        // Moves on before answering. With "processing" then "completed", the submission shows the
        // first and the first query already shows the second. Asking for results does not move it.
        if (b.pos + 1 < b.statuses.size()) b.pos++;
        return reply(res, 200, describe(b).dump());
      }
      return page(req, b, res);
    }
    reply(res, 404, errorBody("not_found", "No such path"));
  }

  json describe(const fakeBatch& b) const {
    return json{{"id", b.sub.id}, {"status", b.status()}, {"livemode", b.livemode}, {"object", "batch"}};
  }

  const addressAnswer& answerFor(const std::string& email) const {
    auto it = cfg.answers.find(email);
    return it == cfg.answers.end() ? cfg.defaultAnswer : it->second;
  }

  void submit(const httplib::Request& req, httplib::Response& res) {
    // Exceptions are turned off, so malformed JSON gives a discarded value, which is not an object
    // and ends in the 400 below.
    json doc = json::parse(req.body, nullptr, false);
    if (!doc.is_object() || !doc.contains("emails") || !doc["emails"].is_array()) {
      return reply(res, 400, errorBody("invalid_request", "emails must be a list"));
    }
    std::string idem = req.get_header_value("Idempotency-Key");
    // A known key returns the batch it made before, with nothing charged and no new entry. When
    // keys are not honoured, or the key is empty, a new batch is made.
    if (auto it = byIdempotency.find(idem); cfg.honourIdempotencyKey && !idem.empty() && it != byIdempotency.end()) {
      return reply(res, 200, describe(batches.at(it->second)).dump());
    }
    fakeBatch b;
    b.sub.id = "batch_" + std::to_string(order.size() + 1);
    b.sub.idempotencyKey = idem;
    b.sub.emails = doc["emails"].get<std::vector<std::string>>();
    // Batches are numbered from 1 here, so a status list for batch 2 is stored under key 2.
    auto custom = cfg.statusesOf.find(static_cast<int>(order.size() + 1));
    b.statuses = custom != cfg.statusesOf.end() ? custom->second : cfg.statuses;
    b.livemode = cfg.livemode;
    // Test mode costs nothing. In live mode an address takes at most one credit: from 10 credits,
    // charges of 1, 0 and 3 leave 8. The balance is not checked, so it can fall below zero.
    if (cfg.livemode) {
      for (const auto& e : b.sub.emails) cfg.credits -= std::clamp<int64_t>(answerFor(e).charged, 0, 1);
    }
    order.push_back(b.sub.id);
    if (!idem.empty()) byIdempotency[idem] = b.sub.id;
    // Copied because b is moved from on the next line.
    std::string id = b.sub.id;
    batches[id] = std::move(b);
    reply(res, 200, describe(batches[id]).dump());
  }

  // Rebuilds the full result list for each request, so a changed answer shows on the next page
  // fetched. Omitted addresses are dropped before paging and do not count in the offsets.
  void page(const httplib::Request& req, const fakeBatch& b, httplib::Response& res) {
    std::vector<json> all;
    for (const auto& e : b.sub.emails) {
      const addressAnswer& a = answerFor(e);
      if (a.omit) continue;
      all.push_back(json{{"email", e},
                         {"verdict", a.verdict},
                         {"reason_code", a.code},
                         {"reason", a.reason},
                         {"credits_charged", a.charged},
                         {"checked_at", "2026-01-01T00:00:00Z"}});
    }
    size_t offset = 0;
    if (req.has_param("cursor")) {
      std::string c = req.get_param_value("cursor");
      if (!c.starts_with(cfg.cursorPrefix)) return reply(res, 400, errorBody("invalid_cursor", "Bad cursor"));
      offset = std::stoul(c.substr(cfg.cursorPrefix.size()));
    }
    // With five results and pages of two, the first page ends at 2 and its cursor is the prefix
    // plus "2". The page from 4 ends at 5, so has_more is false and the cursor is null.
    size_t end = std::min(all.size(), offset + cfg.pageSize);
    json data = json::array();
    for (size_t i = offset; i < end; ++i) data.push_back(all[i]);
    json body = {{"data", data}, {"has_more", end < all.size()}};
    body["next_cursor"] = end < all.size() ? json(cfg.cursorPrefix + std::to_string(end)) : json(nullptr);
    reply(res, 200, body.dump());
  }
};

fakeAPI::fakeAPI(fakeAPIConfig cfg, scheme s) : p_(std::make_unique<impl>()) {
  p_->cfg = std::move(cfg);
  if (s == scheme::https || s == scheme::httpsWithCA) {
#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
    if (s == scheme::https) {
      // The server's TLS context takes its own references, so this pair can be freed at the end of
      // the block.
      selfSigned cert;
      p_->server = std::make_unique<httplib::SSLServer>(cert.cert, cert.key);
    } else {
      authorityAndServer pki;
      p_->server = std::make_unique<httplib::SSLServer>(pki.cert, pki.key);
      // The authority's text is taken while pki still exists. The host becomes localhost because
      // that is the name in the certificate.
      p_->caPEM = pemOf(pki.ca);
      p_->host = "localhost";
    }
    p_->tls = true;
#else
    throw std::runtime_error("this build of the fake API has no TLS");
#endif
  } else {
    p_->server = std::make_unique<httplib::Server>();
  }
  // A response goes out as two writes, head and body; with Nagle's algorithm
  // the body would wait for the client's delayed acknowledgement (about 40 ms
  // per request).
  p_->server->set_tcp_nodelay(true);
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { p_->handle(req, res); };
  p_->server->Get(".*", handler);
  p_->server->Post(".*", handler);
  p_->server->Put(".*", handler);
  p_->server->Delete(".*", handler);
  // Binding before the thread starts lets a failure be thrown from here and fixes the port that
  // url() reports.
  p_->port = p_->server->bind_to_any_port("127.0.0.1");
  if (p_->port <= 0) throw std::runtime_error("the fake API cannot bind a port");
  // The loop below waits for the server to run, so a test can connect at once and the destructor
  // never stops a server that has not started.
  p_->thread = std::thread([this] { p_->server->listen_after_bind(); });
  while (!p_->server->is_running()) std::this_thread::yield();
}

// The thread uses the server and its state, so it must have ended before p_ is released.
fakeAPI::~fakeAPI() {
  p_->server->stop();
  if (p_->thread.joinable()) p_->thread.join();
}

int fakeAPI::port() const { return p_->port; }

// Ends in /v1, the prefix that handle requires and strips.
std::string fakeAPI::url() const {
  return std::string(p_->tls ? "https" : "http") + "://" + p_->host + ":" + std::to_string(p_->port) + "/v1";
}

std::string fakeAPI::caPEM() const { return p_->caPEM; }

// An authority that did not sign the server's certificate, so a client trusting just this one
// should refuse the connection.
std::string unrelatedCAPEM() {
#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* ca = makeCertificate(key, "truvello-local unrelated authority", nullptr, nullptr, true, 3);
  std::string pem = pemOf(ca);
  X509_free(ca);
  EVP_PKEY_free(key);
  return pem;
#else
  throw std::runtime_error("this build of the fake API has no TLS");
#endif
}

void fakeAPI::script(scriptedAnswer a) {
  std::lock_guard lock(p_->mu);
  p_->script.push_back(std::move(a));
}

void fakeAPI::forget(const std::string& batchID) {
  std::lock_guard lock(p_->mu);
  p_->forgotten.push_back(batchID);
}

// Changes the configuration while the server runs. The callback is called with the mutex held, so
// calling back into this object's locking methods would deadlock.
void fakeAPI::update(const std::function<void(fakeAPIConfig&)>& f) {
  std::lock_guard lock(p_->mu);
  f(p_->cfg);
}

std::vector<recordedRequest> fakeAPI::requests() const {
  std::lock_guard lock(p_->mu);
  return p_->log;
}

size_t fakeAPI::requestCount() const {
  std::lock_guard lock(p_->mu);
  return p_->log.size();
}

// Copies the submissions in creation order, including forgotten ones, so a test can count what was
// really submitted.
std::vector<submittedBatch> fakeAPI::batches() const {
  std::lock_guard lock(p_->mu);
  std::vector<submittedBatch> out;
  for (const auto& id : p_->order) out.push_back(p_->batches.at(id).sub);
  return out;
}

int64_t fakeAPI::credits() const {
  std::lock_guard lock(p_->mu);
  return p_->cfg.credits;
}

namespace {

// Takes the defaults by value and replaces the fields that j has; a missing field keeps its
// default, and one of the wrong type throws.
addressAnswer answerFrom(const json& j, addressAnswer a) {
  a.verdict = j.value("verdict", a.verdict);
  a.code = j.value("reason_code", a.code);
  a.reason = j.value("reason", a.reason);
  a.charged = j.value("credits_charged", a.charged);
  a.omit = j.value("omit", a.omit);
  return a;
}

}  // namespace

void loadScenario(const json& doc, fakeAPIConfig& cfg, std::vector<scriptedAnswer>& script) {
  cfg.livemode = doc.value("livemode", cfg.livemode);
  // Three cases: absent keeps the current limit, null removes it, and a number sets it.
  if (doc.contains("max_batch_size")) {
    cfg.maxBatchSize =
        doc["max_batch_size"].is_null() ? std::nullopt : std::optional(doc["max_batch_size"].get<int64_t>());
  }
  cfg.modes = doc.value("modes", cfg.modes);
  cfg.credits = doc.value("credits", cfg.credits);
  cfg.statuses = doc.value("statuses", cfg.statuses);
  cfg.pageSize = doc.value("page_size", cfg.pageSize);
  cfg.honourIdempotencyKey = doc.value("honour_idempotency_key", cfg.honourIdempotencyKey);
  cfg.cursorPrefix = doc.value("cursor_prefix", cfg.cursorPrefix);
  // Must come before the answers below, because each of them starts from this default and states
  // just what differs.
  if (doc.contains("default_answer")) cfg.defaultAnswer = answerFrom(doc["default_answer"], cfg.defaultAnswer);
  if (doc.contains("answers")) {
    for (const auto& [email, a] : doc["answers"].items()) cfg.answers[email] = answerFrom(a, cfg.defaultAnswer);
  }
  if (doc.contains("statuses_of")) {
    for (const auto& [n, s] : doc["statuses_of"].items())
      cfg.statusesOf[std::stoi(n)] = s.get<std::vector<std::string>>();
  }
  const json scripted = doc.value("script", json::array());
  for (const auto& s : scripted) {
    scriptedAnswer a;
    a.method = s.value("method", "");
    a.path = s.value("path", "");
    a.status = s.value("status", 200);
    // A body given as JSON is serialised, while a string is sent as it stands, which lets a
    // scenario return text that is not valid JSON.
    a.body = s.contains("body") && !s["body"].is_string() ? s["body"].dump() : s.value("body", "");
    a.cutShort = s.value("cut_short", false);
    a.times = s.value("times", 1);
    a.delay = std::chrono::milliseconds(s.value("delay_ms", 0));
    // Kept in a named variable because items() refers to the object, and a temporary would be gone
    // before the loop ran.
    const json headers = s.value("headers", json::object());
    for (const auto& [k, v] : headers.items()) a.headers.emplace_back(k, v.get<std::string>());
    script.push_back(std::move(a));
  }
}

}  // namespace truvello::testing
