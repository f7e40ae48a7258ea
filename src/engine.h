#pragma once
// The engine under the commands: what makes a run over a million rows fast,
// kept out of the commands, which read as their stages.
//
// - The index of distinct texts, whose batch lookups fetch a batch's memory
//   ahead of use.
// - numberAddresses: the one way clean, rehearse and the history reader turn
//   a column of addresses into numbered distinct addresses.
// - eachRow: the one loop over rows that refer to addresses all over memory;
//   writeRows on it, the one writer of a record per row (clean's results,
//   rehearse's detail file).
// - The threads under them: the normaliser, the second row formatter,
//   background.
//
// What it promises:
// - Order: distinct texts are numbered in the order of their first row, and
//   writeRows writes the records in row order, whatever ran ahead.
// - Bytes: batches, prefetching and threads change only the speed. The
//   numbers and the bytes written are those of a plain loop over the rows,
//   with or without the threads.
// - Threads: a thread that cannot be started is no error: its work falls to
//   the calling thread (see threadStart). The normaliser's thread only reads
//   the records and writes its ring and the arena of changed addresses; the
//   second row formatter only reads the rows and its own copy of the record
//   maker, and writes the stream only in its turn (pieceOrder), while the
//   caller waits for its own; background's thread only runs its work. Each
//   is joined before its object goes.

#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "error.h"
#include "input.h"
#include "large.h"
#include "local.h"
#include "slots.h"
#include "text.h"
#include "threads.h"

namespace truvello {

// A result made on a thread of its own while the caller goes on, or by get()
// on the calling thread when start gives no thread. An exception of the work
// comes out of get().
template <class T>
class background {
 public:
  explicit background(std::function<T()> work, threadStart start = systemThread) : work_(std::move(work)) {
    thread_ = start([this] { run(); });
  }
  ~background() {
    if (thread_.joinable()) thread_.join();
  }
  background(const background&) = delete;
  background& operator=(const background&) = delete;

  // The result; once.
  T get() {
    if (thread_.joinable()) {
      thread_.join();
    } else if (!result_ && !error_) {
      run();
    }
    if (error_) std::rethrow_exception(error_);
    return std::move(*result_);
  }

 private:
  void run() {
    try {
      result_.emplace(work_());
    } catch (...) {
      error_ = std::current_exception();
    }
  }

  std::function<T()> work_;
  std::optional<T> result_;
  std::exception_ptr error_;
  std::thread thread_;
};

// How textIndex keeps a new text: as the caller's view, which stays valid
// as long as the index, or as a copy of its own.
enum class textKeep { view, copy };

// A text, its textIndex::hashText, and how textIndex::add keeps it when new.
struct textKey {
  std::string_view text;
  uint64_t hash = 0;
  textKeep how = textKeep::view;
};

// Numbers distinct texts in the order they are first added and finds a
// text's number: a table of slots (slots.h) over the list of texts, kept as
// views or in blocks that the index owns (textKeep).
//
// The batch forms (a span of keys) give the same numbers as the single ones
// called key by key in order, and fetch the memory that the keys of a batch
// will read before they read it: a table too large for the caches costs one
// wait per batch rather than one per key.
class textIndex {
 public:
  static constexpr uint32_t npos = slots::none;
  using keep = textKeep;

  // Room for expected texts without growing when they are somewhat fewer
  // (the callers pass a number of rows, of which some repeat).
  explicit textIndex(size_t expected = 0);

  // A 64-bit hash made for short texts: the addresses and domains of a list
  // are mostly under 32 bytes, read here in a few whole words.
  static uint64_t hashText(std::string_view s) {
    constexpr uint64_t k0 = 0xa0761d6478bd642full, k1 = 0xe7037ed1a0b428dbull, k2 = 0x8ebc6af09c88c6e3ull;
    const char* p = s.data();
    size_t n = s.size();
    uint64_t seed = k0 ^ n, a = 0, b = 0;
    if (n <= 16) {
      if (n >= 4) {
        const size_t q = (n >> 3) << 2;
        a = word4(p) << 32 | word4(p + q);
        b = word4(p + n - 4) << 32 | word4(p + n - 4 - q);
      } else if (n > 0) {
        a = uint64_t{static_cast<unsigned char>(p[0])} << 16 | uint64_t{static_cast<unsigned char>(p[n >> 1])} << 8 |
            static_cast<unsigned char>(p[n - 1]);
      }
    } else {
      for (; n > 16; n -= 16, p += 16) seed = mix(word8(p) ^ k1, word8(p + 8) ^ seed);
      a = word8(p + n - 16);
      b = word8(p + n - 8);
    }
    return mix(k1 ^ s.size(), mix(a ^ k1, b ^ seed ^ k2));
  }

  // The number of s, whose hash h is hashText(s), and whether s is new. A new
  // text gets the next number, size() before it was added.
  std::pair<uint32_t, bool> add(std::string_view s, uint64_t h, keep how);
  std::pair<uint32_t, bool> add(std::string_view s, keep how) { return add(s, hashText(s), how); }
  // numbers[i] = add(keys[i]).first for each key in order; numbers has the
  // size of keys.
  void add(std::span<const textKey> keys, std::span<uint32_t> numbers);

  // Brings in the memory that a search of each key reads, round 1 or 2:
  // round 1 loads the first slots (one wait for the whole batch); round 2
  // asks for the text of the first slot whose tag matches, without waiting.
  // Round 2 reads what round 1 brought: a caller that issues round 2 of a
  // batch a few batches' adds after round 1, and the adds a few batches
  // after round 2, waits on less memory.
  void prefetch(std::span<const textKey> keys, int round) const;
  // add() of each key in order, without fetching ahead; numbers has the size
  // of keys.
  void addEach(std::span<const textKey> keys, std::span<uint32_t> numbers);

  // The number of s, or npos.
  uint32_t find(std::string_view s, uint64_t h) const;
  uint32_t find(std::string_view s) const { return find(s, hashText(s)); }
  // numbers[i] = find(keys[i]); numbers has the size of keys.
  void find(std::span<const textKey> keys, std::span<uint32_t> numbers) const;

  std::string_view operator[](uint32_t k) const {
    const uint64_t t = texts_[k];
    if (t >> 48 == farText) return far_[t & pointerBits];
    return {packedData(t), static_cast<size_t>(t >> 48)};
  }
  size_t size() const { return texts_.size(); }
  // Where text k's entry is, for a caller that fetches it ahead.
  const void* entry(uint32_t k) const { return &texts_[k]; }

 private:
  static uint64_t word8(const char* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
  }
  static uint64_t word4(const char* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
  }
  // The two halves of the 128-bit product folded together.
  static uint64_t mix(uint64_t a, uint64_t b) {
    __extension__ using wide = unsigned __int128;
    const wide r = static_cast<wide>(a) * b;
    return static_cast<uint64_t>(r) ^ static_cast<uint64_t>(r >> 64);
  }

  // The two rounds of prefetch, each issued for the whole batch before the
  // next, so that its reads overlap.
  void fetch(std::span<const textKey> keys) const;

  // A slot of the table: key as in slots.h (tag and number plus one, 0 when
  // free), and the entry's text where a search can compare it without
  // reading texts_ first, one miss less per match: the pointer in the low 48
  // bits and the length in the high 16; 0 for a text that does not fit (64
  // KiB or more, or a pointer above 2^48), whose compare reads texts_.
  struct slot {
    uint64_t text = 0;
    uint64_t key = 0;
  };
  static constexpr uint64_t pointerBits = (uint64_t{1} << 48) - 1;
  static uint64_t packText(std::string_view s) {
    const uint64_t p = reinterpret_cast<uintptr_t>(s.data());
    if (s.size() >= 0xffff || (p & ~pointerBits) != 0) return 0;
    return p | uint64_t{s.size()} << 48;
  }
  static const char* packedData(uint64_t text) {
    // The bits are those of a text's pointer that packText took: unpacked,
    // they point where the text was, never anywhere new.
    return reinterpret_cast<const char*>(  // NOLINT(performance-no-int-to-ptr)
        static_cast<uintptr_t>(text & pointerBits));
  }
  static constexpr size_t slotsPerLine = 4;
  // A search starts at the first of the four slots of the cache line that
  // h picks: a search from anywhere in the line reads a second line about
  // 40 % of the time at the loads of a run (two entries in three slots),
  // from the line's start about 15 %, and only the first line is fetched
  // ahead.
  size_t firstSlot(uint64_t h) const { return static_cast<size_t>(h) & (slots_.size() - 1) & ~(slotsPerLine - 1); }
  // Whether slot t, whose tag matches, holds s.
  bool holds(const slot& t, std::string_view s) const;
  // What a search for h reads first after the line of its first slot: the
  // text of the first slot of that line whose tag matches, or its entry in
  // texts_ when the slot does not hold it; nullptr when a free slot comes
  // first; the next line when this one holds neither, which round 2 then
  // asks for rather than waiting for it there.
  const char* likelyText(uint64_t h) const;
  void grow();

  // The texts by number, packed as the slots pack them (packText), in
  // half the room of views; a text that does not fit is in far_, its
  // entry farText in the length's bits and its place in far_ below them.
  static constexpr uint64_t farText = 0xffff;
  largeVector<uint64_t> texts_;
  std::vector<std::string_view> far_;
  largeVector<slot> slots_;
  textArena copies_;
};

// How many keys the engine's batch lookups take at a time, at most.
inline constexpr size_t lookupBatch = 16;

// Calls found(i, number) for i from 0 to n - 1 in order, number being
// index.find(key(i)) (key gives a textKey): a batched lookup over any
// sequence of keys.
template <class Key, class Found>
void findEach(const textIndex& index, size_t n, Key&& key, Found&& found) {
  std::array<textKey, lookupBatch> keys;
  std::array<uint32_t, lookupBatch> numbers{};
  for (size_t base = 0; base < n; base += lookupBatch) {
    const size_t m = std::min(lookupBatch, n - base);
    for (size_t j = 0; j < m; ++j) keys[j] = key(base + j);
    index.find(std::span(keys).first(m), std::span(numbers).first(m));
    for (size_t j = 0; j < m; ++j) found(base + j, numbers[j]);
  }
}

// Normalising a cell does not depend on other rows: a second thread
// normalises and hashes the addresses of one column ahead of a reader that
// goes through the rows in order, through a ring of prepared rows. There an
// address that normalising changed is copied to copies, so that every
// prepared address stays valid while recs and copies do. Without a thread
// the rows are prepared a chunk at a time by get, on the calling thread, and
// a changed address is only lent: valid until its row's place in the ring
// is reused, so that the caller copies only what it keeps.
// The normaliser's ring of prepared rows and the rows prepared at a time:
// ring is a power of two and a multiple of chunk.
struct normaliserSizes {
  size_t ring = size_t{1} << 16, chunk = 4096;
};

class normaliser {
 public:
  // Half a cache line: the reader's thread takes the items of two rows
  // from the other thread's cache at a time.
  struct item {
    std::string_view address;  // as normalize gives it
    uint64_t hash = 0;         // textIndex::hashText(address)
    // When normalize accepts the address: the low half of textIndex::hashText
    // of its domain, which picks the domain's first slot in a table of up to
    // 2^32 slots (enough to fetch it ahead), and the domain's size.
    uint32_t domainHashLow = 0;
    uint16_t domainSize = 0;
    bool ok = false;
    bool lent = false;  // address is in the normaliser's memory (see above)

    std::string_view domain() const { return address.substr(address.size() - domainSize); }
  };
  normaliser(const records& recs, const column& col, textArena& copies, threadStart start = systemThread,
             normaliserSizes z = {});
  ~normaliser();
  normaliser(const normaliser&) = delete;
  normaliser& operator=(const normaliser&) = delete;

  // Rows before row are done with: their places may be reused. Told to the
  // other thread a chunk at a time, which is when it can go on.
  void release(size_t row);
  // The prepared row, rows asked in increasing order; waits for it. Rows from
  // the last release on stay valid, up to a ring's worth. Throws what
  // preparing the rows threw (std::bad_alloc), on either thread.
  const item& get(size_t row);

 private:
  // In produced_: the other thread stopped on the exception in error_.
  static constexpr size_t failed = SIZE_MAX;
  // How far ahead of the row asked get fetches the ring's items.
  static constexpr size_t ahead = 64;

  void run();
  void prepareAll();
  // Prepares rows [base, end) into the ring: a changed address is copied
  // from shared, or lent from the row's place in lent_ without shared.
  void prepare(size_t base, size_t end, std::string* shared);

  const records& recs_;
  const column& col_;
  textArena& copies_;
  const size_t rows_, ringSize_, chunk_;
  largeVector<item> ring_;
  std::atomic<size_t> produced_{0};  // rows prepared
  std::atomic<size_t> consumed_{0};  // rows released
  std::atomic<bool> stop_{false};
  size_t ready_ = 0;               // the consumer's last look at produced_
  size_t released_ = 0;            // the consumer's last release told
  std::vector<std::string> lent_;  // by place in the ring, without a thread
  std::exception_ptr error_;       // written before produced_ becomes failed
  std::thread thread_;
};

// What numberAddresses keeps beside the numbers.
enum class domainNumbers { skip, keep };
enum class addressHashes { skip, keep };

struct numbering {
  domainNumbers domains = domainNumbers::skip;
  addressHashes hashes = addressHashes::skip;
  threadStart normaliseOn = systemThread;  // noThread: on the calling thread
};

// The distinct addresses of a column, as normalize gives them, numbered in
// the order of their first row. An address is a view of its cell when
// normalising left it a part of the cell, else a copy (in changed, or the
// index's own): the book refers to the records that it was made of, which
// must stay (a move of either keeps the views valid).
struct addressBook {
  textArena changed;
  textIndex addresses;
  largeVector<uint32_t> rowAddress;  // row -> address number
  // With domainNumbers::keep: the domains of the addresses that normalize
  // accepted, numbered in the order of their first address, as copies kept
  // together; and address number -> domain number, npos for an address that
  // normalize did not accept.
  textIndex domains;
  largeVector<uint32_t> domainOf;
  // With addressHashes::keep: address number -> textIndex::hashText.
  largeVector<uint64_t> hashes;

  bool accepted(uint32_t k) const { return domainOf[k] != textIndex::npos; }
};

// Numbers the addresses of column col of recs. Throws std::bad_alloc when
// memory runs out, also when it ran out on the normaliser's thread.
addressBook numberAddresses(const records& recs, const column& col, numbering how = {});

// Writes numbered pieces of one output to a stream in the order of their
// numbers, whichever thread made them: the thread that made piece n waits
// until the pieces before it are written, writes it and passes the turn on.
// Once a write fails the later pieces are not written.
class pieceOrder {
 public:
  explicit pieceOrder(std::ostream& os) : os_(os) {}

  // Writes piece n after pieces 0 to n - 1; false when a write failed
  // (this one or one before) or the order was abandoned, when the caller
  // should stop making pieces.
  bool write(size_t n, std::string_view piece);
  // Lets every thread that waits for its turn go without writing: for a
  // thread that cannot make its pieces (an exception).
  void abandon();
  // Flushes the stream; false when a write or the flush failed.
  bool finish();
  // The system's error of the first failed write or flush; 0 when unknown.
  int savedErrno() const { return errno_; }

 private:
  std::ostream& os_;
  std::mutex m_;
  std::condition_variable cv_;
  size_t next_ = 0;
  bool stopped_ = false;  // a write failed or the order was abandoned
  int errno_ = 0;
};

// The rows that writeRecords formats into one piece.
inline constexpr size_t rowsPerPiece = 4096;

// Calls each(row, k) for every row in order, k being rowAddress[row]; each
// may return false to stop there. Rows refer to addresses all over memory:
// 16 rows ahead the address's entries in addresses and perAddress are asked
// for, 8 rows ahead what far(k) points to (found through those entries).
template <class T, class Far, class Each>
void eachRow(std::span<const uint32_t> rowAddress, const textIndex& addresses, std::span<const T> perAddress, Far&& far,
             Each&& each) {
  const size_t rows = rowAddress.size();
  for (size_t i = 0; i < rows; ++i) {
    if (i + 16 < rows) {
      __builtin_prefetch(addresses.entry(rowAddress[i + 16]));
      __builtin_prefetch(&perAddress[rowAddress[i + 16]]);
    }
    if (i + 8 < rows) __builtin_prefetch(far(rowAddress[i + 8]));
    if constexpr (std::is_same_v<decltype(each(i, rowAddress[i])), bool>) {
      if (!each(i, rowAddress[i])) return;
    } else {
      each(i, rowAddress[i]);
    }
  }
}

// Writes header, then, for each row in row order, what record(buffer, row,
// of) appends: a whole record, or nothing for a row it leaves out; of is
// perAddress[rowAddress[row]]. Then flushes os. The rows are formatted in
// pieces on two threads, each writing its own pieces in turn, so that one
// formats while the other writes: record is copied for the second thread,
// and whatever scratch it changes must be its own (captured by value).
// Errors: "write NAME: reason" with the system's error of the first failed
// write or flush (EIO when it gave none). An exception of record comes out
// on the calling thread.
template <class T, class Record>
Status writeRecords(std::ostream& os, std::string_view name, std::string_view header,
                    std::span<const uint32_t> rowAddress, const textIndex& addresses, std::span<const T> perAddress,
                    Record&& record, threadStart start = systemThread) {
  pieceOrder order(os);
  const size_t rows = rowAddress.size();
  const size_t pieces = std::max<size_t>(1, (rows + rowsPerPiece - 1) / rowsPerPiece);
  // Makes pieces first, first + step, ... with rec.
  auto make = [&](auto& rec, size_t first, size_t step) {
    std::string buf;
    for (size_t n = first; n < pieces; n += step) {
      buf.clear();
      if (n == 0) buf.append(header);
      const size_t begin = n * rowsPerPiece;
      const auto part = rowAddress.subspan(begin, std::min(rowsPerPiece, rows - begin));
      eachRow(
          part, addresses, perAddress, [&](uint32_t k) { return addresses[k].data(); },
          [&](size_t i, uint32_t k) { rec(buf, begin + i, perAddress[k]); });
      if (!order.write(n, buf)) return;
    }
  };
  std::exception_ptr error;
  std::thread other;
  // The second thread's copy, made before either thread uses record.
  std::optional<std::remove_cvref_t<Record>> own;
  if (pieces > 1) {
    own.emplace(record);
    other = start([&] {
      try {
        make(*own, 1, 2);
      } catch (...) {
        error = std::current_exception();
        order.abandon();
      }
    });
  }
  const bool two = other.joinable();
  try {
    make(record, 0, two ? 2 : 1);
  } catch (...) {
    order.abandon();
    if (two) other.join();
    throw;
  }
  if (two) other.join();
  if (error) std::rethrow_exception(error);
  if (!order.finish()) return fail(osError("write", name, order.savedErrno() != 0 ? order.savedErrno() : EIO));
  return {};
}

// Whether appendCSVCell would append the separator and cell as they are,
// told of the usual cell without a branch per byte: one of at least 8 bytes
// that begins with a printable ASCII character that no rule of the guard or
// the writer looks at, and holds no separator, quote or control character.
// False says nothing.
inline bool plainCSVCell(std::string_view cell, char separator) {
#if defined(__SSE2__)
  const size_t n = cell.size();
  if (n < 8) return false;
  const auto first = static_cast<unsigned char>(cell.front());
  if (first <= ' ' || first >= 0x7f ||
      std::string_view("=+-@\\").find(static_cast<char>(first)) != std::string_view::npos) {
    return false;
  }
  const __m128i sep = _mm_set1_epi8(separator), quote = _mm_set1_epi8('"'), control = _mm_set1_epi8(0x1f);
  // Bytes that are the separator, a quote or at most 0x1f.
  const auto bad = [&](__m128i v) {
    const __m128i low = _mm_cmpeq_epi8(_mm_max_epu8(v, control), control);
    return _mm_movemask_epi8(_mm_or_si128(low, _mm_or_si128(_mm_cmpeq_epi8(v, sep), _mm_cmpeq_epi8(v, quote)))) != 0;
  };
  const char* p = cell.data();
  const auto load = [](const char* at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at)); };
  if (n < 16) {
    // Two words that overlap cover the cell.
    uint64_t lo, hi;
    std::memcpy(&lo, p, 8);
    std::memcpy(&hi, p + n - 8, 8);
    return !bad(_mm_set_epi64x(static_cast<int64_t>(hi), static_cast<int64_t>(lo)));
  }
  for (size_t i = 0; i + 16 < n; i += 16) {
    if (bad(load(p + i))) return false;
  }
  return !bad(load(p + n - 16));
#else
  (void)cell;
  (void)separator;
  return false;
#endif
}

// Appends the first two cells of a results record: the row's number from 1
// and, after the separator, the address as a CSV cell (appendCSVCell).
inline void appendRowStart(std::string& buf, size_t row, std::string_view address, char separator = ',') {
  std::array<char, 24> num{};
  auto [end, ec] = std::to_chars(num.data(), num.data() + num.size(), row + 1);
  (void)ec;
  buf.append(num.data(), end);
  if (plainCSVCell(address, separator)) {
    buf.push_back(separator);
    buf.append(address);
  } else {
    appendCSVCell(buf, address, separator);
  }
}

// writeRecords of one record per row: appendRowStart, then what rest(buffer,
// row, of) appends, which ends the record. rest is copied for each thread.
template <class T, class Rest>
Status writeRows(std::ostream& os, std::string_view name, std::string_view header, std::span<const uint32_t> rowAddress,
                 const textIndex& addresses, std::span<const T> perAddress, Rest&& rest,
                 threadStart start = systemThread, char separator = ',') {
  return writeRecords(
      os, name, header, rowAddress, addresses, perAddress,
      [rest, rowAddress, &addresses, separator](std::string& buf, size_t i, const T& of) mutable {
        appendRowStart(buf, i, addresses[rowAddress[i]], separator);
        rest(buf, i, of);
      },
      start);
}

}  // namespace truvello
