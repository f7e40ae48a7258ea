/*
 * Carries out single HTTP exchanges through a libcurl loaded at run time, and holds two small HTTP
 * helpers. curlTransport() obtains the function table and builds a curlClient, which keeps one
 * easy handle for its lifetime. Each roundTrip() resets that handle, sets it up, and lets onHeader
 * and onBody fill an exchange on its stack while the transfer runs. It then decides from curl's
 * result and that exchange whether an answer arrived or the call failed.
 */
#include "http.h"

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "dynlib.h"
#include "i18n.h"
#include "text.h"

namespace truvello {

namespace {

// The deleters carry the function table because curl's functions are reached through pointers, not
// linked names. The table must therefore outlive each handle and list.
struct curlEasyDeleter {
  const curlFunctions* cu;
  void operator()(CURL* h) const { cu->curl_easy_cleanup(h); }
};
struct curlListDeleter {
  const curlFunctions* cu;
  void operator()(curl_slist* l) const { cu->curl_slist_free_all(l); }
};
using curlEasy = std::unique_ptr<CURL, curlEasyDeleter>;
using curlList = std::unique_ptr<curl_slist, curlListDeleter>;

// curl_global_init must run before other curl use and once per process, however many clients are
// made or threads make them.
void globalInit(const curlFunctions& cu) {
  static std::once_flag once;
  std::call_once(once, [&cu] { cu.curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What the two callbacks and roundTrip share about one transfer. curl holds its address, so it
// must live until curl_easy_perform returns.
struct exchange {
  size_t limit = maxBodyBytes;
  std::string body;
  bool capped = false;       // the body reached limit and the rest was refused
  bool headersDone = false;  // the header block of a final (non-1xx) answer ended
  long lastStatus = 0;
};

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* x = static_cast<exchange*>(user);
  size_t len = size * n;
  // Cannot wrap below zero, because the body never grows past limit.
  size_t room = x->limit - x->body.size();
  // With limit 10, 8 bytes held and 5 arriving, room is 2: two bytes are kept and 2 is returned. A
  // body that ends exactly at the limit is not capped.
  if (len > room) {
    // Stop reading: what is beyond the limit is never used. Returning a
    // short count ends the transfer with CURLE_WRITE_ERROR.
    x->body.append(data, room);
    x->capped = true;
    return room;
  }
  x->body.append(data, len);
  return len;
}

// curl calls this once per header line, status lines and the closing blank line included. After
// "HTTP/1.1 100 Continue" the blank line leaves headersDone false; after "HTTP/2 200" it sets it.
size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* x = static_cast<exchange*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    auto sp = line.find(' ');
    x->lastStatus =
        sp == std::string_view::npos ? 0 : std::strtol(std::string(line.substr(sp + 1, 3)).c_str(), nullptr, 10);
  } else if (line == "\r\n" || line == "\n") {
    if (x->lastStatus >= 200) x->headersDone = true;
  }
  // Any other count would make curl end the transfer.
  return size * n;
}

// Attaches the marker that callers look for to tell that a retry cannot help.
Error notBuilt(Error e) { return Error(std::move(e), std::make_shared<requestNotBuilt>()); }

// Calls on one client must not overlap: they share the easy handle, which libcurl allows one
// thread at a time, and there is no lock.
class curlClient : public transport {
 public:
  curlClient(const curlFunctions& cu, std::chrono::seconds timeout, std::string caFile)
      : cu_(cu), timeout_(timeout), caFile_(std::move(caFile)), h_(nullptr, curlEasyDeleter{&cu}) {
    globalInit(cu_);
    // A failed init leaves h_ null; the constructor cannot report it, so roundTrip() does.
    h_.reset(cu_.curl_easy_init());
  }

  Result<httpResponse> roundTrip(const httpRequest& req) override {
    if (!h_) return fail(messageError("http_no_client"));
    CURL* h = h_.get();
    // Reset keeps the connection cache, so a run reuses its connection.
    cu_.curl_easy_reset(h);

    // curl does not copy this list, so it has to stay alive until the transfer ends.
    curlList headers(nullptr, curlListDeleter{&cu_});
    for (const auto& [name, value] : req.headers) {
      std::string line = name + ": " + value;
      // On failure the old list is untouched and headers still frees it. On success reset() alone
      // would free the old head, which is part of the new list, hence the release() first.
      curl_slist* l = cu_.curl_slist_append(headers.get(), line.c_str());
      if (l == nullptr) return fail(notBuilt(messageError("http_headers")));
      (void)headers.release();  // the list now starts at l
      headers.reset(l);
    }

    exchange x;
    x.limit = std::min(req.maxAnswer, maxBodyBytes);
    // Starts empty so that, when curl writes no message, the code below can tell and use
    // curl_easy_strerror.
    char errbuf[CURL_ERROR_SIZE] = {0};
    cu_.curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
    cu_.curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    cu_.curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(timeout_);
    // A request can only shorten the limit: under 60 s, 5000 ms gives 5000, 90000 ms gives 60000,
    // and zero leaves 60000.
    if (req.timeout > std::chrono::milliseconds::zero()) limit = std::min(limit, req.timeout);
    cu_.curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
    // Keeps curl from using signals for time-outs, which would disturb a program with several
    // threads.
    cu_.curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    if (!caFile_.empty()) {
      cu_.curl_easy_setopt(h, CURLOPT_CAINFO, caFile_.c_str());
      // Schannel (Windows) would otherwise refuse a private authority that
      // publishes no revocation lists; a certificate known to be revoked is
      // still refused. Other TLS libraries ignore the option.
      cu_.curl_easy_setopt(h, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT));
    }
    cu_.curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    cu_.curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
    cu_.curl_easy_setopt(h, CURLOPT_WRITEDATA, &x);
    cu_.curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
    cu_.curl_easy_setopt(h, CURLOPT_HEADERDATA, &x);
    if (req.method == "GET") {
      cu_.curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (req.method == "POST") {
      cu_.curl_easy_setopt(h, CURLOPT_POST, 1L);
    } else {
      // Changes only the method word that is sent; whether there is a body depends on the lines
      // below.
      cu_.curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }
    if (req.body) {
      // curl keeps the pointer without copying, so req.body must stay unchanged until the call
      // returns. The explicit size lets the body hold zero bytes.
      cu_.curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body->data());
      cu_.curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
    } else if (req.method == "POST") {
      // Tells curl that the body is empty, so it does not ask its read callback for one.
      cu_.curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, 0L);
    }
    // curl adds a Content-Type of its own to a POST; without one of ours the
    // request must carry none.
    bool hasType = false;
    // The comparison is case-sensitive, so callers must spell the name exactly this way.
    for (const auto& hd : req.headers) hasType = hasType || hd.first == "Content-Type";
    if (req.method == "POST" && !hasType) {
      // A name with a colon and no value tells curl to leave that header out.
      curl_slist* l = cu_.curl_slist_append(headers.get(), "Content-Type:");
      if (l == nullptr) return fail(notBuilt(messageError("http_headers")));
      (void)headers.release();  // the list now starts at l
      headers.reset(l);
    }
    cu_.curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

    CURLcode rc = cu_.curl_easy_perform(h);
    long status = 0;
    cu_.curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);

    httpResponse res;
    if (rc != CURLE_OK) {
      bool cut = rc == CURLE_WRITE_ERROR && x.capped;
      // A time-out in the middle of a 200's body still yields a response, with bodyComplete false.
      // The same time-out before the headers ended is an error.
      if (!cut && !(x.headersDone && status > 0)) {
        std::string why = errbuf[0] != 0 ? errbuf : cu_.curl_easy_strerror(rc);
        // The URL may hold what the API gave (a batch id).
        std::string text = req.method + " " + escapeControls(shorten(req.url, 1000)) + ": " + why;
        // These codes mean a bad URL or a certificate problem, which the same request would meet
        // again.
        switch (rc) {
          case CURLE_URL_MALFORMAT:
          case CURLE_PEER_FAILED_VERIFICATION:
          case CURLE_SSL_CACERT_BADFILE:
          case CURLE_SSL_CERTPROBLEM:
          case CURLE_SSL_ISSUER_ERROR:
          case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
            return fail(notBuilt(Error(std::move(text))));
          default:
            return fail(std::move(text));
        }
      }
      // An answer arrived; only its body broke off (or was cut at the limit,
      // which counts as read).
      res.bodyComplete = cut;
    }
    res.status = static_cast<int>(status);
    res.cut = x.capped;
    res.body = std::move(x.body);
    curl_header* ra = nullptr;
    // Index 0 and request -1 ask for the first such header of the last answer. The value belongs
    // to the handle, so it is copied before the handle is used again.
    if (cu_.curl_easy_header(h, "Retry-After", 0, CURLH_HEADER, -1, &ra) == CURLHE_OK && ra != nullptr) {
      res.retryAfter = ra->value;
    }
    // The handle outlives this call, but the list and errbuf do not, so their pointers are taken
    // out.
    cu_.curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
    cu_.curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
    return res;
  }

 private:
  const curlFunctions& cu_;
  std::chrono::seconds timeout_;
  std::string caFile_;
  curlEasy h_;
};

}  // namespace

Result<std::shared_ptr<transport>> curlTransport(std::chrono::seconds timeout, std::string caFile) {
  // Returns libcurl()'s error at once when the library cannot be loaded.
  TRY(const curlFunctions* cu, libcurl());
  return std::make_shared<curlClient>(*cu, timeout, std::move(caFile));
}

// Works from the number because HTTP/2 and later send no phrase. The views are of literals and
// stay valid.
std::string_view reasonPhrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return "";
  }
}

// Works byte by byte, so UTF-8 letters become one escape per byte: "é" gives "%C3%A9".
std::string queryEscape(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // Without the unsigned type, a byte above 127 could be negative and index outside hex.
    auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += ch;
    } else if (c == ' ') {
      // Right for a query but not for a path, where + is a plain plus. A real + becomes %2B, so
      // the two stay distinct.
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace truvello
