#include "state.h"

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "i18n.h"
#include "jsonfields.h"
#include "os.h"

namespace truvello {

namespace {

using nlohmann::json;

Status decodeState(const json& doc, state& s) {
  TRY_STATUS(jsonfields::wantObject(doc, "the state"));
  if (doc.is_null()) return {};
  TRY_STATUS(jsonfields::get(doc, "plan", s.Plan));
  TRY_STATUS(jsonfields::get(doc, "left", s.Left));
  TRY_STATUS(jsonfields::get(doc, "batch_size", s.BatchSize));
  TRY(const json* batches, jsonfields::object(doc, "batches"));
  if (batches == nullptr) return {};
  for (const auto& [key, entry] : batches->items()) {
    // A null entry (only a hand-edited file has one) carries nothing.
    if (entry.is_null()) continue;
    TRY_STATUS(jsonfields::wantObject(entry, "JSON member \"" + key + "\""));
    stateEntry& e = s.Batches[key];
    TRY_STATUS(jsonfields::get(entry, "batch", e.Batch));
    TRY_STATUS(jsonfields::get(entry, "attempt", e.Attempt));
  }
  return {};
}

}  // namespace

Result<state> loadState(const std::string& path) {
  state s;
  s.path = writtenPath(path);
  auto data = readFile(path);
  if (!data) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec) && !ec) return s;
    return std::unexpected(data.error());
  }
  auto doc = jsonfields::parse(*data);
  if (!doc) return fail(Error::wrap(path + ": ", doc.error()));
  if (auto st = decodeState(*doc, s); !st) return fail(Error::wrap(path + ": ", st.error()));
  return s;
}

std::string encodeState(const state& s) {
  nlohmann::ordered_json doc;
  doc["plan"] = s.Plan;
  doc["left"] = s.Left;
  if (s.BatchSize != 0) doc["batch_size"] = s.BatchSize;
  nlohmann::ordered_json batches = nlohmann::ordered_json::object();
  // std::map iterates its keys in ascending byte order.
  for (const auto& [key, e] : s.Batches) {
    nlohmann::ordered_json entry;
    entry["batch"] = e.Batch;
    entry["attempt"] = e.Attempt;
    batches[key] = std::move(entry);
  }
  doc["batches"] = std::move(batches);
  return doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

void state::dropEmptyEntries() {
  std::erase_if(Batches, [](const auto& kv) { return kv.second.Batch.empty() && kv.second.Attempt == 0; });
}

namespace {

Error inUse(const std::string& path) { return messageError("state_in_use", {path}); }

// Replaces the state file, moving the lock on it (when it is held) to the
// new file: the old one leaves the path and guards nothing.
Status replaceHeld(state& s) {
  const bool guarded = s.held != nullptr;
  // Windows cannot replace a file that a handle holds.
  s.held.reset();
  // Atomic replacement: a crash in the middle of a save must not leave a
  // truncated file that loses the ids of batches already paid for.
  Status written = writeFileAtomic(s.path, encodeState(s));
  if (guarded) {
    if (auto again = fileLock::tryAcquireExisting(s.path); again && *again) s.held = std::move(*again);
  }
  return written;
}

}  // namespace

Status state::guard() {
  auto taken = fileLock::tryAcquireExisting(path);
  if (!taken) return fail(messageError("state_cannot_lock", taken.error(), {path}));
  if (!*taken) return fail(inUse(path));
  held = std::move(*taken);
  return {};
}

Status state::save() {
  dropEmptyEntries();
  if (Batches.empty()) {
    held.reset();
    return removeFile(path);
  }
  return replaceHeld(*this);
}

Status state::savePlan() {
  dropEmptyEntries();
  return replaceHeld(*this);
}

bool state::holdsOpenBatches() const {
  return std::any_of(Batches.begin(), Batches.end(), [](const auto& kv) { return !kv.second.Batch.empty(); });
}

Result<stateLock> lockState(const std::string& path) {
  auto held = fileLock::tryAcquire(writtenPath(path) + ".lock");
  if (!held) return fail(messageError("state_cannot_lock", held.error(), {path}));
  stateLock lock = std::move(*held);
  if (!lock) return fail(inUse(path));
  return lock;
}

bool isStateWorkFile(const std::string& out, const std::string& statePath) {
  namespace fs = std::filesystem;
  const fs::path o(writtenPath(out)), s(writtenPath(statePath));
  const std::string name = o.filename().string(), stateName = s.filename().string();
  if (stateName.empty() || (name != stateName + ".lock" && !name.starts_with(stateName + ".tmp"))) return false;
  // The same folder, by identity: the folder of a bare name is ".".
  auto folder = [](const fs::path& p) { return p.has_parent_path() ? p.parent_path().string() : std::string("."); };
  return sameFile(folder(o), folder(s));
}

Status state::complete() {
  for (const auto& key : finished) Batches.erase(key);
  return save();
}

}  // namespace truvello
