#include "api.h"

#include <utf8proc.h>

#include <algorithm>
#include <charconv>
#include <string_view>
#include <unordered_set>

#include "command.h"
#include "digest.h"
#include "i18n.h"
#include "jsonfields.h"
#include "text.h"

namespace truvello {

namespace {

using nlohmann::json;
using std::chrono::seconds;

constexpr int maxAttempts = 5;
constexpr size_t resultsPerPage = 1000;

// The most that an answer may take: what each can hold, with room to spare.
// The account, the credits and a batch's status are a few members; the
// answer to a submission may repeat the addresses sent; a results page holds
// at most 1000 results.
constexpr size_t smallAnswer = 64 << 10;
constexpr size_t pageAnswer = 8 << 20;

// The most of an error answer's texts that a message shows, in bytes.
constexpr size_t fieldLimit = 200;
constexpr size_t messageLimit = 1000;

Error toError(apiError e) {
  auto d = std::make_shared<apiError>(std::move(e));
  truvello::Error said = messageError(
      "api_answered", {d->Status, printable(shorten(d->Code, fieldLimit)), printable(shorten(d->Message, messageLimit)),
                       printable(shorten(d->RequestID, fieldLimit))});
  return truvello::Error(std::move(said), std::move(d));
}

// The error object of a failed answer; nothing when the body has none or
// does not decode.
std::optional<apiError> decodeErrorBody(std::string_view body) {
  auto doc = jsonfields::parse(body);
  if (!doc || !jsonfields::wantObject(*doc, "")) return std::nullopt;
  if (doc->is_null()) return std::nullopt;
  auto obj = jsonfields::object(*doc, "error");
  if (!obj || *obj == nullptr) return std::nullopt;
  apiError e;
  if (!jsonfields::get(**obj, "code", e.Code) || !jsonfields::get(**obj, "message", e.Message) ||
      !jsonfields::get(**obj, "request_id", e.RequestID)) {
    return std::nullopt;
  }
  return e;
}

// Retry-After as whole seconds: an optional sign and digits, else 0; a
// number too large to hold reads as the largest.
int64_t retryAfterAsked(std::string_view v) {
  int64_t n = 0;
  std::string_view digits = v;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  bool ok = !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!ok) return 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec == std::errc::result_out_of_range) n = INT64_MAX;
  return v[0] == '-' ? -n : n;
}

struct accountAnswer {
  bool Livemode = false;
  int64_t MaxBatchSize = 0;
  std::vector<std::string> Modes;
};

Status decodeAccount(const json& doc, accountAnswer& a) {
  TRY_STATUS(jsonfields::wantObject(doc, "the answer"));
  if (doc.is_null()) return {};
  TRY_STATUS(jsonfields::get(doc, "livemode", a.Livemode));
  TRY(const json* limits, jsonfields::object(doc, "limits"));
  if (limits == nullptr) return {};
  TRY_STATUS(jsonfields::get(*limits, "max_batch_size", a.MaxBatchSize));
  return jsonfields::get(*limits, "modes", a.Modes);
}

Status decodeUsage(const json& doc, int64_t& remaining) {
  TRY_STATUS(jsonfields::wantObject(doc, "the answer"));
  if (doc.is_null()) return {};
  TRY(const json* credits, jsonfields::object(doc, "credits"));
  if (credits == nullptr) return {};
  TRY(const json* mailbox, jsonfields::object(*credits, "mailbox"));
  if (mailbox == nullptr) return {};
  return jsonfields::get(*mailbox, "remaining", remaining);
}

Status decodeBatch(const json& doc, batch& b) {
  TRY_STATUS(jsonfields::wantObject(doc, "the answer"));
  if (doc.is_null()) return {};
  TRY_STATUS(jsonfields::get(doc, "id", b.ID));
  TRY_STATUS(jsonfields::get(doc, "status", b.Status));
  return jsonfields::get(doc, "livemode", b.Livemode);
}

struct resultsPage {
  std::vector<apiResult> Data;
  bool HasMore = false;
  std::optional<std::string> NextCursor;
};

Status decodeResult(const json& doc, apiResult& r) {
  TRY_STATUS(jsonfields::wantObject(doc, "a result"));
  if (doc.is_null()) return {};
  TRY_STATUS(jsonfields::get(doc, "email", r.Email));
  TRY_STATUS(jsonfields::get(doc, "verdict", r.Verdict));
  TRY_STATUS(jsonfields::get(doc, "reason_code", r.Code));
  TRY_STATUS(jsonfields::get(doc, "reason", r.Reason));
  return jsonfields::get(doc, "credits_charged", r.Charged);
}

Status decodePage(const json& doc, resultsPage& p) {
  TRY_STATUS(jsonfields::wantObject(doc, "the answer"));
  if (doc.is_null()) return {};
  if (auto it = doc.find("data"); it != doc.end() && !it->is_null()) {
    if (!it->is_array()) {
      return fail(messageError("json_member_type", {"data", std::string_view(it->type_name()), "array"}));
    }
    p.Data.clear();
    for (const auto& item : *it) {
      apiResult r;
      TRY_STATUS(decodeResult(item, r));
      p.Data.push_back(std::move(r));
    }
  }
  TRY_STATUS(jsonfields::get(doc, "has_more", p.HasMore));
  if (auto it = doc.find("next_cursor"); it != doc.end() && !it->is_null()) {
    std::string cursor;
    TRY_STATUS(jsonfields::get(doc, "next_cursor", cursor));
    p.NextCursor = std::move(cursor);
  }
  return {};
}

bool running(const batch& b) { return b.Status == "queued" || b.Status == "processing"; }

// A time left as a status line shows it, in whole seconds rounded up:
// "45s", "12m 05s", "1h 30m".
std::string timeLeft(std::chrono::nanoseconds d) {
  const int64_t s = (std::max<int64_t>(d.count(), 0) + 999999999) / 1000000000;
  auto two = [](int64_t v) { return (v < 10 ? "0" : "") + std::to_string(v); };
  if (s >= 3600) return std::to_string(s / 3600) + "h " + two(s / 60 % 60) + "m";
  if (s >= 60) return std::to_string(s / 60) + "m " + two(s % 60) + "s";
  return std::to_string(s) + "s";
}

// A batch id as a message shows it: it comes from the API.
std::string shown(std::string_view id) { return escapeControls(shorten(id, fieldLimit)); }

// The path of a batch's resource: its id as one path segment, then rest. An
// id that a segment cannot hold as it is (a "/", "?", "#" or "%", a space, a
// control character) would name another resource or none, so the request
// cannot be built: it fails at once (requestNotBuilt), without retries.
Result<std::string> batchPath(std::string_view id, std::string_view rest = {}) {
  auto safe = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("-._~!$&'()*+,;=:@").find(c) != std::string_view::npos;
  };
  if (id.empty()) return fail(truvello::Error(messageError("api_no_batch_id"), std::make_shared<requestNotBuilt>()));
  if (!std::all_of(id.begin(), id.end(), safe)) {
    return fail(truvello::Error(messageError("api_batch_id_url", {id}), std::make_shared<requestNotBuilt>()));
  }
  std::string path = "/batches/";
  path.append(id).append(rest);
  return path;
}

}  // namespace

std::string printable(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(s.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    if (n < 0) {
      // An invalid byte stands for itself as U+FFFD, never as raw bytes.
      out += "\xEF\xBF\xBD";
      p += 1;
      left -= 1;
      continue;
    }
    bool control = cp <= 0x1F || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F);
    if (!control) out.append(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
    p += n;
    left -= n;
  }
  return out;
}

std::string apiError::text() const {
  return "Truvello API answered " + std::to_string(Status) + " " + printable(shorten(Code, fieldLimit)) + ": " +
         printable(shorten(Message, messageLimit)) + " (request_id " + printable(shorten(RequestID, fieldLimit)) + ")";
}

Result<std::string> hashOf(const std::vector<std::string>& lines) {
  TRY(sha256Digest digest, sha256Lines(lines));
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

Status client::call(std::string_view method, std::string_view path, const nlohmann::ordered_json* body,
                    std::string_view idempotencyKey, const decodeFn& dest, size_t maxAnswer, waitBound bound) {
  if (!httpClient) return fail(messageError("api_no_client"));
  httpRequest req;
  req.method = std::string(method);
  req.url = baseURL + std::string(path);
  req.maxAnswer = maxAnswer;
  req.headers = {
      {"Authorization", "Bearer " + apiKey},
      {"Accept-Language", lang},
      {"User-Agent", std::string(programName) + "/" + std::string(version)},
  };
  if (body != nullptr) {
    req.body = body->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    req.headers.emplace_back("Content-Type", "application/json");
  }
  if (!idempotencyKey.empty()) req.headers.emplace_back("Idempotency-Key", std::string(idempotencyKey));

  using std::chrono::nanoseconds;
  const bool whole = bound == waitBound::whole;
  nanoseconds spent{0};  // in exchanges and back-off pauses, against callLimit
  auto stoppedByWait = [&](const truvello::Error& why) {
    return fail(truvello::Error(Error::wrap(req.method + " " + shown(path) + ": ", why), std::make_shared<waitOver>()));
  };
  for (int attempt = 1;; ++attempt) {
    nanoseconds delay = seconds(attempt * 2);
    nanoseconds limit = callLimit - spent;
    if (whole) {
      if (waitLeft() <= nanoseconds::zero()) return stoppedByWait(messageError("api_wait_ran_out"));
      limit = std::min(limit, waitLeft());
    }
    req.timeout = std::max(std::chrono::ceil<std::chrono::milliseconds>(limit), std::chrono::milliseconds(1));
    truvello::Error err;
    bool askedFor = false;  // the pause is the API's Retry-After
    const nanoseconds before = now();
    auto res = httpClient->roundTrip(req);
    const nanoseconds took = std::max(now() - before, nanoseconds::zero());
    spent += took;
    if (whole) waited += took;
    if (!res) {
      if (res.error().find<requestNotBuilt>() != nullptr) return fail(std::move(res.error()));
      err = res.error();
    } else {
      if (res->bodyComplete && res->status < 300) {
        if (res->cut) {
          return fail(messageError("api_too_large", {req.method, path, std::min(maxAnswer, maxBodyBytes) >> 10}));
        }
        if (!dest) return {};
        auto doc = jsonfields::parse(res->body);
        if (!doc) return fail(Error::wrap(req.method + " " + std::string(path) + ": ", doc.error()));
        if (auto st = dest(*doc); !st)
          return fail(Error::wrap(req.method + " " + std::string(path) + ": ", st.error()));
        return {};
      }
      apiError ae;
      ae.Code = "unreadable_response";
      ae.Message = std::string(reasonPhrase(res->status));
      if (auto decoded = decodeErrorBody(res->body)) ae = std::move(*decoded);
      ae.Status = res->status;
      askedFor = ae.Status == 429 && (ae.Code == "rate_limit_exceeded" || ae.Code == "concurrent_batches_exceeded");
      bool retry = askedFor || (ae.Status == 409 && ae.Code == "idempotency_in_progress") || ae.Status >= 500;
      err = toError(std::move(ae));
      if (!retry) return fail(std::move(err));
      if (askedFor) {
        // A pause asked for is the API's to ask, the wait the user's to
        // bound: one longer than what is left of it is not taken.
        const int64_t asked = retryAfterAsked(res->retryAfter);
        delay = seconds(std::clamp<int64_t>(asked, 1, 300));
        if (asked > std::chrono::floor<seconds>(waitLeft()).count() || delay > waitLeft()) {
          throttled = true;
          return stoppedByWait(messageError("api_pause_too_long"));
        }
      }
    }
    // An interrupt waits for this request: it is not made again.
    if (attempt == maxAttempts || interruptHeld()) return fail(std::move(err));
    if (whole && (waitLeft() <= nanoseconds::zero() || (!askedFor && delay >= waitLeft()))) {
      return stoppedByWait(messageError("api_wait_ran_out_after", {err}));
    }
    if (!askedFor && spent + delay >= callLimit) return fail(std::move(err));
    const std::string why = res ? "answer " + std::to_string(res->status) : std::string("no answer");
    pause(delay, [&](nanoseconds left) {
      return "API: " + why + " to " + req.method + " " + shown(path) + "; retrying in " + timeLeft(left);
    });
    if (askedFor || whole) waited += delay;
    if (!askedFor) spent += delay;
  }
}

std::chrono::nanoseconds client::now() const {
  if (clock) return clock();
  return std::chrono::steady_clock::now().time_since_epoch();
}

void client::pause(std::chrono::nanoseconds d, const std::function<std::string(std::chrono::nanoseconds)>& what) {
  if (!status) {
    sleep(d);
    return;
  }
  while (d > std::chrono::nanoseconds::zero()) {
    status(what(d));
    const std::chrono::nanoseconds step = std::min<std::chrono::nanoseconds>(d, seconds(1));
    sleep(step);
    d -= step;
  }
}

Result<int64_t> client::preflight() {
  tell("API: checking the account");
  accountAnswer acct;
  TRY_STATUS(call(
      "GET", "/account", nullptr, "", [&](const json& d) { return decodeAccount(d, acct); }, smallAnswer));
  if (std::find(acct.Modes.begin(), acct.Modes.end(), "mailbox") == acct.Modes.end()) {
    return fail(messageError("api_no_mailbox"));
  }
  test = !acct.Livemode;
  batchSize = std::min<int64_t>(acct.MaxBatchSize, 10000);
  if (batchSize <= 0) batchSize = 100;
  int64_t remaining = 0;
  TRY_STATUS(call(
      "GET", "/usage", nullptr, "", [&](const json& d) { return decodeUsage(d, remaining); }, smallAnswer));
  return remaining;
}

namespace {

std::vector<std::vector<std::string>> cutInto(const std::vector<std::string>& addresses, size_t size) {
  std::vector<std::vector<std::string>> parts;
  for (size_t start = 0; start < addresses.size(); start += size) {
    const size_t end = std::min(addresses.size(), start + size);
    parts.emplace_back(addresses.begin() + static_cast<std::ptrdiff_t>(start),
                       addresses.begin() + static_cast<std::ptrdiff_t>(end));
  }
  return parts;
}

}  // namespace

Result<std::string> client::batchKey(const std::vector<std::string>& addresses) const {
  std::vector<std::string> keyLines;
  keyLines.reserve(addresses.size() + 1);
  keyLines.push_back(test ? "true" : "false");
  keyLines.insert(keyLines.end(), addresses.begin(), addresses.end());
  return hashOf(keyLines);
}

verifyResult client::verify(const std::vector<std::string>& addresses) {
  verifyResult out;
  const size_t size = static_cast<size_t>(std::max<int64_t>(batchSize, 1));
  // The batches that the plan sent when the account allowed another size
  // are collected first, as they were cut; the rest is cut anew. Else they
  // would be paid for again under new keys and never leave the state.
  const size_t planned =
      resumeState != nullptr && resumeState->BatchSize > 0 ? static_cast<size_t>(resumeState->BatchSize) : size;
  std::vector<std::vector<std::string>> parts;
  if (planned != size) {
    std::vector<std::string> rest;
    for (auto& part : cutInto(addresses, planned)) {
      auto key = batchKey(part);
      if (!key) {
        out.err = std::move(key.error());
        return out;
      }
      auto it = resumeState->Batches.find(*key);
      if (it != resumeState->Batches.end() && !it->second.Batch.empty()) {
        parts.push_back(std::move(part));
      } else {
        rest.insert(rest.end(), part.begin(), part.end());
      }
    }
    for (auto& part : cutInto(rest, size)) parts.push_back(std::move(part));
  } else {
    parts = cutInto(addresses, size);
  }
  for (size_t i = 0; i < parts.size(); ++i) {
    batchName_ = "batch " + std::to_string(i + 1) + " of " + std::to_string(parts.size());
    batchOutcome b = runBatch(parts[i], out.results);
    if (b.err) {
      out.err = std::move(b.err);
      return out;
    }
    if (!b.done) {
      out.unfinished = true;
      return out;
    }
  }
  return out;
}

// One batch's run: what its steps share.
struct client::batchRun {
  const std::vector<std::string>& addresses;
  resultsMap& results;
  std::string key;  // the batch key
  batch b;          // every answer about the batch is decoded into it
  // The error of a paid batch that the resume state could not record: it
  // follows the batch's answers.
  std::optional<truvello::Error> unsaved;

  decodeFn into() {
    return [this](const json& d) { return decodeBatch(d, b); };
  }
  stateEntry& entry(state& s) const { return s.Batches[key]; }
  // The batch ends here with err.
  batchOutcome failed(truvello::Error err) const { return {false, std::move(err)}; }
  // The batch is not done: it stays in the resume state for the next run.
  batchOutcome stopped() {
    batchOutcome out;
    if (unsaved) out.err = std::move(*unsaved);
    return out;
  }
};

// Resume: the batch remembered for the key, if any, is asked about; one
// that the API no longer knows is forgotten (its attempt raised, saved with
// the next submission).
std::optional<batchOutcome> client::resume(batchRun& r) {
  stateEntry& entry = r.entry(*resumeState);
  if (entry.Batch.empty()) return std::nullopt;
  tell("API: checking " + batchName_);
  auto path = batchPath(entry.Batch);
  auto st = path ? call("GET", *path, nullptr, "", r.into(), smallAnswer) : Status(fail(std::move(path.error())));
  if (st) return std::nullopt;
  if (st.error().find<waitOver>() != nullptr) return r.stopped();
  const apiError* ae = st.error().find<apiError>();
  if (ae == nullptr || ae->Status != 404) return r.failed(st.error());
  // The API no longer knows the batch: submit it again under a new key.
  entry.Batch.clear();
  entry.Attempt++;
  return std::nullopt;
}

// Submit: without an open batch the addresses are sent, and the new batch's
// id is saved at once.
std::optional<batchOutcome> client::submit(batchRun& r) {
  stateEntry& entry = r.entry(*resumeState);
  if (!entry.Batch.empty()) return std::nullopt;
  // Between paying for the batch and recording its id an interrupt would
  // lose the id: it waits for the submission and the save.
  interruptHold hold;
  nlohmann::ordered_json body;
  body["emails"] = r.addresses;
  body["mode"] = "mailbox";
  body["name"] = "truvello-local";
  std::string idem = "truvello-local-" + r.key + "-" + std::to_string(entry.Attempt);
  tell("API: submitting " + batchName_ + " (" + std::to_string(r.addresses.size()) + " addresses)");
  const size_t sent = body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace).size();
  if (auto st = call("POST", "/batches", &body, idem, r.into(), sent + smallAnswer); !st) {
    if (st.error().find<waitOver>() != nullptr) return r.stopped();
    return r.failed(st.error());
  }
  entry.Batch = r.b.ID;
  // The batch is paid for: its answers are still fetched when it cannot be
  // recorded, and the error follows them.
  if (auto st = resumeState->save(); !st) {
    r.unsaved = messageError("api_batch_unsaved", st.error(), {shown(r.b.ID)});
  }
  return std::nullopt;
}

// Wait: a running batch is asked about every poll interval, within the wait.
// The wait bounds the pauses and the status requests alike; a pause that
// would leave no time for the request after it is not taken.
std::optional<batchOutcome> client::waitFor(batchRun& r) {
  while (running(r.b)) {
    if (poll >= waitLeft()) return r.stopped();
    const std::chrono::nanoseconds leftOfWait = waitLeft();
    pause(poll, [&](std::chrono::nanoseconds left) {
      return "API: waiting for " + batchName_ + ", " + timeLeft(leftOfWait - (poll - left)) + " left of --wait";
    });
    waited += poll;
    auto path = batchPath(r.b.ID);
    if (!path) return r.failed(path.error());
    if (auto st = call("GET", *path, nullptr, "", r.into(), smallAnswer, waitBound::whole); !st) {
      if (st.error().find<waitOver>() != nullptr) return r.stopped();
      return r.failed(st.error());
    }
  }
  return std::nullopt;
}

// End: a completed batch's key is finished (the state forgets it only once
// the answers are written); any other end forgets the batch and raises its
// attempt, saved at once; a failed batch has no results to fetch.
std::optional<batchOutcome> client::end(batchRun& r) {
  if (r.b.Status == "completed") {
    resumeState->finished.push_back(r.key);
    return std::nullopt;
  }
  // Looked up again: the save after the submission drops an entry that a
  // batch without an id left empty, and a reference would then dangle.
  stateEntry& ended = r.entry(*resumeState);
  ended.Batch.clear();
  ended.Attempt++;
  if (auto st = resumeState->save(); !st) return r.failed(st.error());
  if (r.b.Status == "failed") {
    return r.failed(messageError("api_batch_failed", {shown(r.b.ID)}));
  }
  return std::nullopt;
}

// Results: the pages of the batch's answers, into the results map. The
// pages that the batch's answers fill at the page size asked for, and a
// little more: an API that keeps paging, with answers or without, is
// stopped there. The answers fetched so far are kept.
std::optional<batchOutcome> client::fetchResults(batchRun& r) {
  tell("API: fetching the results of " + batchName_);
  const size_t pageLimit = (r.addresses.size() + resultsPerPage - 1) / resultsPerPage + 2;
  const std::unordered_set<std::string_view> asked(r.addresses.begin(), r.addresses.end());
  std::string cursor;  // an empty one asks for the first page
  for (size_t pages = 1;; ++pages) {
    if (pages > pageLimit) {
      return r.failed(messageError("api_paging", {shown(r.b.ID)}));
    }
    auto resultsPath = batchPath(r.b.ID, "/results?limit=" + std::to_string(resultsPerPage));
    if (!resultsPath) return r.failed(resultsPath.error());
    std::string path = std::move(*resultsPath);
    if (!cursor.empty()) path += "&cursor=" + queryEscape(cursor);
    resultsPage page;
    if (auto st = call(
            "GET", path, nullptr, "", [&page](const json& d) { return decodePage(d, page); }, pageAnswer);
        !st) {
      if (st.error().find<waitOver>() != nullptr) return r.stopped();
      return r.failed(st.error());
    }
    for (auto& a : page.Data) {
      // A result for an address that the batch does not hold answers
      // nothing that was asked; kept, it would let an API fill memory.
      if (!asked.contains(a.Email)) continue;
      std::string email = a.Email;
      r.results.insert_or_assign(std::move(email), std::move(a));
    }
    if (!page.HasMore || !page.NextCursor) return std::nullopt;
    cursor = *page.NextCursor;
  }
}

batchOutcome client::runBatch(const std::vector<std::string>& addresses, resultsMap& results) {
  if (resumeState == nullptr) return {false, messageError("api_no_state")};
  auto key = batchKey(addresses);
  if (!key) return {false, std::move(key.error())};
  batchRun r{.addresses = addresses, .results = results, .key = std::move(*key), .b = {}, .unsaved = {}};
  if (batchName_.empty()) batchName_ = "batch";
  for (auto step : {&client::resume, &client::submit, &client::waitFor, &client::end, &client::fetchResults}) {
    if (auto over = (this->*step)(r)) return std::move(*over);
  }
  batchOutcome out{true, std::move(r.unsaved)};
  if (!out.err && r.b.Status != "completed") {
    out.err = messageError("api_batch_canceled", {shown(r.b.ID)});
  }
  return out;
}

}  // namespace truvello
