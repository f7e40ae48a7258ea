#pragma once
// The clean command and the pieces that rehearse shares with it.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "cli.h"
#include "env.h"
#include "i18n.h"
#include "input.h"
#include "local.h"
#include "os.h"
#include "text.h"
#include "types.h"

namespace truvello {

exitStatus clean(const env& e, options o);

// The decision for an address that reached the mailbox stage.
decision fromOutcome(const outcome& oc, const translator& tr);

// The output for path: the fallback when path is empty; else the file (see
// outFile: put in place by the close function once complete). Refuses an
// input file with "--out %s is one of the input files; choose another name",
// and a working file of the resume state at statePath with
// "--out %s is a working file of the resume state %s; choose another name".
struct output {
  std::ostream* stream = nullptr;
  std::function<Status()> close;
};
Result<output> openOut(const std::string& path, std::ostream& fallback,
                       const std::vector<std::string>& inputs, const std::string& statePath = "");

struct probeOutcomes;
// The error of an output that could not be written, after the mailbox stage
// p: when answers were paid for, it says that the state keeps them and that
// the same command fetches them again without paying.
Error paidButNotWritten(Error cause, const probeOutcomes& p);

// The end of a command: the held error (1), the pending message (3), or 0.
exitStatus finish(const env& e, const translator& tr, const options& o, const probeReport& r,
                  std::optional<Error> held);

// Writes a large output through a buffer handed to the stream in pieces of
// 1 MiB: a second thread writes one piece while the next is being filled.
class resultsWriter {
 public:
  explicit resultsWriter(std::ostream& os);
  ~resultsWriter();
  resultsWriter(const resultsWriter&) = delete;
  resultsWriter& operator=(const resultsWriter&) = delete;

  // Where the caller appends; maybeFlush after each record.
  std::string& buffer() { return buf_; }
  void maybeFlush() {
    if (buf_.size() >= limit) handOver();
  }
  // Hands everything to the stream and flushes it; false when writing failed.
  bool finish();
  // The system's error of the first failed write or flush; 0 when unknown.
  int savedErrno() const { return errno_; }

 private:
  static constexpr size_t limit = 1 << 20;

  // Gives the filled buffer to the writing thread once it is done with the
  // previous one, and goes on with an empty one.
  void handOver();
  void stop();
  void loop();

  std::ostream& os_;
  std::string buf_, writing_;
  int errno_ = 0;
  std::mutex m_;
  std::condition_variable cv_;
  bool full_ = false;  // writing_ holds a piece to write
  bool stop_ = false;
  std::thread thread_;
};

// Normalising a cell does not depend on other rows: a second thread
// normalises and hashes the addresses of one column ahead of a reader that
// goes through the rows in order, through a ring of prepared rows. An
// address that normalising changed is copied to copies, so that every
// prepared address stays valid while recs and copies do.
class normaliser {
 public:
  struct item {
    normalizedView n;
    uint64_t hash = 0;  // textIndex::hashOf(n.address)
  };

  normaliser(const records& recs, const column& col, textArena& copies);
  ~normaliser();
  normaliser(const normaliser&) = delete;
  normaliser& operator=(const normaliser&) = delete;

  // Rows before row are done with: their places may be reused. Told to the
  // other thread a chunk at a time, which is when it can go on.
  void release(size_t row);
  // The prepared row; waits for it. Rows from the last release on stay valid.
  const item& get(size_t row);

 private:
  static constexpr size_t ringSize = size_t{1} << 16, chunk = 4096;

  void run();

  const records& recs_;
  const column& col_;
  textArena& copies_;
  const size_t rows_;
  largeVector<item> ring_;
  std::atomic<size_t> produced_{0};  // rows prepared
  std::atomic<size_t> consumed_{0};  // rows released
  std::atomic<bool> stop_{false};
  size_t ready_ = 0;     // the consumer's last look at produced_
  size_t released_ = 0;  // the consumer's last release told
  std::thread thread_;
};

}  // namespace truvello
