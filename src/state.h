#pragma once
// The resume state file: batch ids and fingerprints, never an address.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "error.h"

namespace truvello {

struct stateEntry {
  std::string Batch;    // the API's id of the open batch; "" when none
  int64_t Attempt = 0;  // batches given up for this key
};

struct state {
  std::string path;                              // not stored
  std::string Plan;                              // plan fingerprint
  int64_t Left = 0;                              // the plan's credit allowance
  std::map<std::string, stateEntry> Batches;     // batch key -> entry
  std::vector<std::string> finished;             // not stored

  // Drops empty entries, then deletes the file when no entry is left or
  // replaces it atomically (0600). Returns the write or delete error.
  Status save();
  // Forgets every finished batch and saves.
  Status complete();
};

// The state at path; an empty state when the file does not exist. Errors:
// the read error unchanged; "%s: %w" around a decoding error.
Result<state> loadState(const std::string& path);

// The state's file content (members in order, keys sorted, two-space indent,
// final line feed).
std::string encodeState(const state& s);

}  // namespace truvello
