#pragma once
// A buffer that a producer fills in order, a piece at a time, while a reader
// follows behind it in the same memory: the reading of a list file, or its
// inflating, on a thread of its own, while the list's reader goes through
// the bytes already there on the calling thread.
//
// What it promises:
// - Order and place: the producer's bytes are the content's, one after the
//   other, in room reserved up front (the capacity: the size the content is
//   expected to have). A byte once in place never moves nor changes while
//   the filling lives, and keeps its place in the content that finish()
//   gives: a view of the bytes in place stays valid in that content.
// - Threads: the producer's thread (threadStart) writes only the room after
//   the bytes in place and, past the capacity, a buffer of its own; the
//   follower only reads the bytes in place, which it learns of after they
//   are written. Without a thread (noThread) the producer's pieces are made
//   on the calling thread, one at a time, when the follower waits for bytes
//   not there yet: the follower meets the same pieces, in the same order.
// - Past the capacity: the follower is stopped (part::stopped) where the
//   capacity ends, and the producer goes on alone; finish() joins the two
//   parts into one content (its bytes then are elsewhere: what the follower
//   read of the first part must be read again from that content).
// - Errors: a producer's error, or an exception of its piece, stops the
//   follower too; finish() gives the error, or throws the exception, on the
//   calling thread, whatever the follower found in the bytes before it.
// - The filling goes with its producer stopped and joined: one that is
//   still running stops after its current piece.

#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <thread>

#include "error.h"
#include "large.h"
#include "threads.h"

namespace truvello {

// Writes the next bytes of a content into room, as many as it has up to
// room's size, at least one while the content goes on; 0 at its end. An
// error ends the content.
using fillStep = std::function<Result<size_t>(std::span<char> room)>;

class filling {
 public:
  // What a follower has: the bytes in place from the content's start.
  struct part {
    enum kind {
      growing,  // more may come
      whole,    // the bytes are the whole content
      stopped,  // no more come to the follower: see finish()
    };
    std::string_view bytes;
    kind is = growing;
  };

  // The producer's pieces are at most piece bytes. Throws std::bad_alloc
  // when the capacity cannot be reserved.
  filling(fillStep step, size_t capacity, threadStart start = systemThread, size_t piece = size_t{1} << 18);
  ~filling();
  filling(const filling&) = delete;
  filling& operator=(const filling&) = delete;

  size_t capacity() const { return capacity_; }

  // Waits until at least n bytes are in place, or until no more will come
  // to the follower.
  part wait(size_t n);

  // Waits for the producer's end: the whole content, or the producer's
  // error (its exception is thrown). Once.
  Result<largeString> finish();

 private:
  // In filled_, beside the count of bytes in place.
  static constexpr size_t wholeBit = size_t{1} << (sizeof(size_t) * 8 - 1);
  static constexpr size_t stoppedBit = wholeBit >> 1;
  static constexpr size_t countMask = stoppedBit - 1;

  // Makes one piece; false once the producer has ended.
  bool produce();
  void publish(size_t v);

  fillStep step_;
  const size_t capacity_, piece_;
  largeString buf_;  // capacity_ bytes, of which the first made_ are in place
  char* base_ = nullptr;
  largeString rest_;            // past the capacity: the producer's alone
  size_t made_ = 0;             // the producer's count of bytes in buf_
  bool ended_ = false;          // the producer's: it made its last piece
  std::atomic<size_t> filled_;  // bytes in place, and wholeBit or stoppedBit
  std::atomic<bool> stop_{false};
  std::optional<Error> error_;  // written before filled_ says stopped
  std::exception_ptr thrown_;   // likewise
  std::thread thread_;
};

}  // namespace truvello
