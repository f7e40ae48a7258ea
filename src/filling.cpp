/*
 * Runs a step function piece by piece, on a started thread or, without one, inside wait() and
 * finish(), while a reader follows the bytes already made. The two sides meet in one atomic word,
 * filled_, which holds the byte count and the end bits together. finish() comes after the last
 * wait(), since it takes the buffer away.
 */
#include "filling.h"

#include <algorithm>
#include <utility>

#include "os.h"

namespace truvello {

filling::filling(fillStep step, size_t capacity, threadStart start, size_t piece)
    : step_(std::move(step)), capacity_(capacity), piece_(std::max<size_t>(piece, 1)), filled_(0) {
  // Never the string's own small buffer, which a move would copy elsewhere:
  // the bytes must keep their place in the content that finish() gives.
  buf_.reserve(std::max<size_t>(capacity_, 64));
  // Sets the size without writing the bytes, so a large capacity costs no filling with zeros.
  buf_.resize_and_overwrite(capacity_, [](char*, size_t n) { return n; });
  base_ = buf_.data();
  thread_ = start([this] {
    while (!stop_.load(std::memory_order_relaxed) && produce()) {
    }
  });
}

filling::~filling() {
  stop_.store(true, std::memory_order_relaxed);
  if (thread_.joinable()) thread_.join();
}

void filling::publish(size_t v) {
  // Release pairs with the acquire in wait(): whoever sees this count also sees the bytes below
  // it.
  filled_.store(v, std::memory_order_release);
  wakeOne(filled_);
}

bool filling::produce() {
  if (ended_) return false;
  try {
    if (made_ < capacity_) {
      auto got = step_(std::span(base_ + made_, std::min(piece_, capacity_ - made_)));
      if (!got) {
        error_ = std::move(got.error());
        ended_ = true;
        publish(made_ | stoppedBit);
        return false;
      }
      made_ += *got;
      ended_ = *got == 0;
      publish(made_ | (ended_ ? wholeBit : 0));
      return !ended_;
    }
    // Past the capacity the room grows as a string does, and only the
    // producer sees it.
    const size_t piece = std::min(piece_, size_t{1} << 16);
    if (rest_.capacity() - rest_.size() < piece) rest_.reserve(std::max(rest_.capacity() * 2, rest_.size() + piece));
    const size_t used = rest_.size();
    Result<size_t> got = size_t{0};
    rest_.resize_and_overwrite(used + piece, [&](char* p, size_t) {
      got = step_(std::span(p + used, piece));
      return used + (got ? *got : 0);
    });
    ended_ = !got || *got == 0;
    if (!got) error_ = std::move(got.error());
    // With capacity 100 and 100 bytes of content, the count reaches 100 without an end bit; only
    // this extra step, returning 0, tells whole from stopped.
    if (rest_.empty()) {
      // The content was as long as the capacity: the follower has it all.
      publish(made_ | (got ? wholeBit : stoppedBit));
    } else if (used == 0) {
      // Only the first piece past the capacity is announced; the follower gets nothing from later
      // ones.
      publish(made_ | stoppedBit);
    }
    return !ended_;
  } catch (...) {
    thrown_ = std::current_exception();
    ended_ = true;
    publish(made_ | stoppedBit);
    return false;
  }
}

filling::part filling::wait(size_t n) {
  for (;;) {
    const size_t v = filled_.load(std::memory_order_acquire);
    const size_t count = v & countMask;
    if (count >= n || (v & (wholeBit | stoppedBit)) != 0) {
      const part::kind is = (v & wholeBit) != 0 ? part::whole : (v & stoppedBit) != 0 ? part::stopped : part::growing;
      return {std::string_view(base_, count), is};
    }
    if (thread_.joinable()) {
      // Compares the whole word, so an end bit set without new bytes also ends the wait.
      waitWhile(filled_, v);
    } else {
      produce();
    }
  }
}

Result<largeString> filling::finish() {
  if (thread_.joinable()) {
    thread_.join();
  } else {
    while (produce()) {
    }
  }
  if (thrown_) std::rethrow_exception(thrown_);
  if (error_) return fail(*error_);
  // Cuts the unwritten tail; shrinking leaves the bytes where they are.
  buf_.resize(made_);
  if (rest_.empty()) return std::move(buf_);
  largeString whole;
  whole.reserve(made_ + rest_.size());
  whole.append(buf_).append(rest_);
  buf_ = {};
  rest_ = {};
  return whole;
}

}  // namespace truvello
