#pragma once
// The resume state file: batch ids and fingerprints, never an address.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "error.h"
#include "os.h"

namespace truvello {

struct stateEntry {
  std::string Batch;    // the API's id of the open batch; "" when none
  int64_t Attempt = 0;  // batches given up for this key
};

struct state {
  std::string path;  // not stored; the file reached through any link
  std::string Plan;  // plan fingerprint
  int64_t Left = 0;  // the plan's credit allowance
  // The batch size that the plan's batches were cut to; 0 in a file of an
  // earlier version, whose batches were cut to the account's size of the
  // moment. Stored only when not 0.
  int64_t BatchSize = 0;
  std::map<std::string, stateEntry> Batches;  // batch key -> entry
  std::vector<std::string> finished;          // not stored
  // The lock on the state file itself (guard), taken again on each file
  // that a save puts in its place.
  std::shared_ptr<fileLock> held;

  // Locks the state file itself, by its identity, for as long as this state
  // lives: a run that reaches it by another name (a hard link, a lock file
  // removed by hand) finds it in use. Nothing to lock while no file exists.
  // Errors: as lockState's.
  Status guard();
  // Drops empty entries, then deletes the file when no entry is left or
  // replaces it atomically (0600). Returns the write or delete error.
  Status save();
  // Writes the plan and its allowance before the first batch of the plan is
  // sent, also when no entry is left, so that a run stopped between paying
  // for a batch and recording it finds the same plan again and sends the
  // same request (which the API takes as the same batch). Proves too that
  // the file can be written before anything is paid for.
  Status savePlan();
  // Removes the entries that carry nothing (no batch, attempt 0).
  void dropEmptyEntries();
  // Whether an entry holds a batch that was sent and not yet done with (its
  // answers not yet safely written).
  bool holdsOpenBatches() const;
  // Forgets every finished batch and saves.
  Status complete();
};

// The state at path (path, when a symbolic link, is followed: a save
// replaces the file it leads to and keeps the link); an empty state when the
// file does not exist. Errors:
// the read error unchanged; "%s: %w" around a decoding error.
Result<state> loadState(const std::string& path);

// Keeps other runs off the state at path for as long as it lives.
using stateLock = std::unique_ptr<fileLock>;

// Takes the lock that a run holds on the state at path from before it reads
// the state until the state has been completed: "PATH.lock" beside the file
// that path reaches through symbolic links, so that every link to a state
// meets the same lock (removed at the end). Errors: "cannot lock the resume state PATH: %w" around the lock
// file's own, or, when another run holds it,
// "the resume state PATH is in use by another run; wait for it to end, or
// give this run another --state".
Result<stateLock> lockState(const std::string& path);

// Whether out reaches one of the files that the state at statePath is
// written through (its lock or its temporary files), symbolic links
// followed on both sides.
bool isStateWorkFile(const std::string& out, const std::string& statePath);

// The state's file content (members in order, keys sorted, two-space indent,
// final line feed).
std::string encodeState(const state& s);

}  // namespace truvello
