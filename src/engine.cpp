#include "engine.h"

#include <algorithm>
#include <cstring>

#include "os.h"

namespace truvello {

namespace {

// a == b for the short texts of an index, a word at a time: a call of
// memcmp costs more than the compare.
bool sameText(std::string_view a, std::string_view b) {
  const size_t n = a.size();
  if (n != b.size()) return false;
  const char* p = a.data();
  const char* q = b.data();
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t x, y;
    std::memcpy(&x, p + i, 8);
    std::memcpy(&y, q + i, 8);
    if (x != y) return false;
  }
  for (; i < n; ++i) {
    if (p[i] != q[i]) return false;
  }
  return true;
}

}  // namespace

textIndex::textIndex(size_t expected) {
  size_t cap = 16;
  while (cap < expected) cap *= 2;
  slots_.resize(cap);
  texts_.reserve(expected);
}

bool textIndex::holds(const slot& t, std::string_view s) const {
  if (t.text == 0) return sameText((*this)[slots::numberOf(t.key)], s);
  if (t.text >> 48 != s.size()) return false;
  return sameText({packedData(t.text), s.size()}, s);
}

std::pair<uint32_t, bool> textIndex::add(std::string_view s, uint64_t h, keep how) {
  const size_t mask = slots_.size() - 1;
  for (size_t i = firstSlot(h);; i = (i + 1) & mask) {
    slot& t = slots_[i];
    if (t.key == 0) {
      const auto next = static_cast<uint32_t>(texts_.size());
      const std::string_view kept = how == keep::view ? s : copies_.put(s);
      const uint64_t packed = packText(kept);
      if (packed != 0 || kept.empty()) {
        texts_.push_back(packed);
      } else {
        texts_.push_back(farText << 48 | far_.size());
        far_.push_back(kept);
      }
      t = {packed, slots::make(h, next)};
      if (slots::mustGrow(texts_.size(), slots_.size())) grow();
      return {next, true};
    }
    if (slots::tagMatches(t.key, h) && holds(t, s)) return {slots::numberOf(t.key), false};
  }
}

void textIndex::grow() {
  largeVector<slot> old(slots_.size() * 2);
  old.swap(slots_);
  const size_t mask = slots_.size() - 1;
  for (const slot& t : old) {
    if (t.key == 0) continue;
    size_t i = firstSlot(hashText((*this)[slots::numberOf(t.key)]));
    while (slots_[i].key != 0) i = (i + 1) & mask;
    slots_[i] = t;
  }
}

void textIndex::add(std::span<const textKey> keys, std::span<uint32_t> numbers) {
  for (size_t base = 0; base < keys.size(); base += lookupBatch) {
    const auto batch = keys.subspan(base, std::min(lookupBatch, keys.size() - base));
    fetch(batch);
    for (size_t j = 0; j < batch.size(); ++j) numbers[base + j] = add(batch[j].text, batch[j].hash, batch[j].how).first;
  }
}

uint32_t textIndex::find(std::string_view s, uint64_t h) const {
  const size_t mask = slots_.size() - 1;
  for (size_t i = firstSlot(h);; i = (i + 1) & mask) {
    const slot& t = slots_[i];
    if (t.key == 0) return npos;
    if (slots::tagMatches(t.key, h) && holds(t, s)) return slots::numberOf(t.key);
  }
}

void textIndex::find(std::span<const textKey> keys, std::span<uint32_t> numbers) const {
  for (size_t base = 0; base < keys.size(); base += lookupBatch) {
    const auto batch = keys.subspan(base, std::min(lookupBatch, keys.size() - base));
    fetch(batch);
    for (size_t j = 0; j < batch.size(); ++j) numbers[base + j] = find(batch[j].text, batch[j].hash);
  }
}

void textIndex::fetch(std::span<const textKey> keys) const {
  for (int round = 1; round <= 2; ++round) prefetch(keys, round);
}

const char* textIndex::likelyText(uint64_t h) const {
  const size_t mask = slots_.size() - 1;
  const size_t first = firstSlot(h);
  for (size_t i = first; i < first + slotsPerLine; ++i) {
    const slot& t = slots_[i & mask];
    if (t.key == 0) return nullptr;
    if (slots::tagMatches(t.key, h)) {
      if (t.text != 0) return packedData(t.text);
      return reinterpret_cast<const char*>(&texts_[slots::numberOf(t.key)]);
    }
  }
  return reinterpret_cast<const char*>(&slots_[(first + slotsPerLine) & mask]);
}

void textIndex::prefetch(std::span<const textKey> keys, int round) const {
  if (round == 1) {
    // Loads, not prefetch instructions: on virtual machines, prefetches into
    // a large table were seen to hide little of its misses, while a batch's
    // loads, issued together, wait for memory about once per batch.
    uint64_t any = 0;
    for (const textKey& key : keys) any |= slots_[firstSlot(key.hash)].key;
    __asm__ volatile("" : : "r"(any));
    return;
  }
  for (const textKey& key : keys) {
    if (const char* p = likelyText(key.hash)) __builtin_prefetch(p);
  }
}

void textIndex::addEach(std::span<const textKey> keys, std::span<uint32_t> numbers) {
  for (size_t j = 0; j < keys.size(); ++j) numbers[j] = add(keys[j].text, keys[j].hash, keys[j].how).first;
}

normaliser::normaliser(const records& recs, const column& col, textArena& copies, threadStart start, normaliserSizes z)
    : recs_(recs), col_(col), copies_(copies), rows_(recs.size()), ringSize_(z.ring), chunk_(z.chunk), ring_(z.ring) {
  thread_ = start([this] { run(); });
  if (!thread_.joinable()) lent_.resize(ringSize_);
}

normaliser::~normaliser() {
  stop_.store(true);
  consumed_.store(rows_, std::memory_order_release);
  wakeOne(consumed_);
  if (thread_.joinable()) thread_.join();
}

void normaliser::release(size_t row) {
  if (row < released_ + chunk_) return;
  released_ = row;
  consumed_.store(row, std::memory_order_release);
  wakeOne(consumed_);
}

const normaliser::item& normaliser::get(size_t row) {
  if (row >= ready_) {
    if (!thread_.joinable()) {
      while (ready_ <= row) {
        const size_t end = std::min(rows_, ready_ + chunk_);
        prepare(ready_, end, nullptr);
        ready_ = end;
      }
    } else {
      size_t p;
      while ((p = produced_.load(std::memory_order_acquire)) <= row) waitWhile(produced_, p);
      if (p == failed) std::rethrow_exception(error_);
      ready_ = p;
    }
  }
  // The items are in the other thread's cache: asked for some rows ahead,
  // so that they come while the reader works.
  if (row + ahead < ready_) __builtin_prefetch(&ring_[(row + ahead) & (ringSize_ - 1)]);
  return ring_[row & (ringSize_ - 1)];
}

void normaliser::run() {
  try {
    prepareAll();
  } catch (...) {
    // Out of memory for a copy: the reader meets the error at its next wait.
    error_ = std::current_exception();
    produced_.store(failed, std::memory_order_release);
    wakeOne(produced_);
  }
}

void normaliser::prepareAll() {
  std::string scratch;
  for (size_t base = 0; base < rows_; base += chunk_) {
    const size_t end = std::min(rows_, base + chunk_);
    size_t c;
    while (end > (c = consumed_.load(std::memory_order_acquire)) + ringSize_) {
      if (stop_.load()) return;
      waitWhile(consumed_, c);
    }
    if (stop_.load()) return;
    prepare(base, end, &scratch);
    produced_.store(end, std::memory_order_release);
    wakeOne(produced_);
  }
}

static_assert(sizeof(normaliser::item) == 32);

void normaliser::prepare(size_t base, size_t end, std::string* shared) {
  for (size_t i = base; i < end; ++i) {
    std::string& scratch = shared != nullptr ? *shared : lent_[i & (ringSize_ - 1)];
    const normalizedView v = normalizeView(recs_.cell(i, col_), scratch);
    item it{.address = v.address};
    it.lent = !v.address.empty() && v.address.data() == scratch.data();
    if (it.lent && shared != nullptr) {
      it.address = copies_.put(scratch);
      it.lent = false;
    }
    it.hash = textIndex::hashText(it.address);
    if (v.ok) {
      it.domainHashLow = static_cast<uint32_t>(textIndex::hashText(v.domain));
      it.domainSize = static_cast<uint16_t>(v.domain.size());
      it.ok = true;
    }
    ring_[i & (ringSize_ - 1)] = it;
  }
}

addressBook numberAddresses(const records& recs, const column& col, numbering how) {
  const size_t rows = recs.size();
  const bool withDomains = how.domains == domainNumbers::keep;
  const bool withHashes = how.hashes == addressHashes::keep;
  addressBook b{.changed = {},
                .addresses = textIndex(rows),
                .rowAddress = largeVector<uint32_t>(rows),
                // Lists have far fewer domains than rows: room for one in
                // eight, which spares a large list growing its table.
                .domains = textIndex(withDomains ? rows / 8 : 0),
                .domainOf = {},
                .hashes = {}};
  if (withDomains) b.domainOf.reserve(rows);
  if (withHashes) b.hashes.reserve(rows);
  {
    // Batch n + 6's first slots are loaded before batch n is added, and
    // the texts that batch n + 2's will compare are asked for
    // (textIndex::prefetch): round 2 reads the slots of round 1, which must
    // have come by then. The normaliser's items of seven batches are held at
    // a time. On the calling thread, rows are normalised just before they
    // are numbered, while their cells are still in the cache.
    constexpr size_t apart = 2;  // batches between round 2 and the adds
    constexpr size_t held = 16 * lookupBatch;
    const normaliserSizes z = how.normaliseOn == noThread ? normaliserSizes{held, lookupBatch} : normaliserSizes{};
    normaliser ahead(recs, col, b.changed, how.normaliseOn, z);
    // The domains' first slots are loaded the same way, for every row:
    // whether a row's address is new, which is when its domain is looked up,
    // is known only at its add.
    struct batch {
      std::array<const normaliser::item*, lookupBatch> items{};
      std::array<textKey, lookupBatch> keys, domainKeys;
      size_t size = 0;
      std::span<const textKey> span() const { return std::span(keys).first(size); }
      std::span<const textKey> domainSpan() const { return std::span(domainKeys).first(size); }
    };
    std::array<batch, 4 * apart> q;
    const size_t batches = (rows + lookupBatch - 1) / lookupBatch;
    // Takes batch n's items and asks for its first slots.
    auto load = [&](size_t n) {
      batch& t = q[n % q.size()];
      const size_t base = n * lookupBatch;
      t.size = std::min(lookupBatch, rows - base);
      for (size_t j = 0; j < t.size; ++j) {
        const normaliser::item& it = ahead.get(base + j);
        t.items[j] = &it;
        // An address that is not lent stays valid with recs and b.changed.
        // Field by field: a key built whole and copied was read back across
        // the halves of its stores, which the processor cannot forward.
        textKey& k = t.keys[j];
        k.text = it.address;
        k.hash = it.hash;
        k.how = it.lent ? textKeep::copy : textKeep::view;
        t.domainKeys[j] = {{}, it.domainHashLow};
        // The address's own text, which its add compares and whose domain
        // is hashed here when it is new, was last in the normaliser's
        // cache: asked for with the batch's first slots.
        if (!it.address.empty()) {
          __builtin_prefetch(it.address.data());
          __builtin_prefetch(&it.address.back());
        }
      }
      b.addresses.prefetch(t.span(), 1);
      if (withDomains) b.domains.prefetch(t.domainSpan(), 1);
    };
    // Round 2 of batch n.
    auto fetch = [&](size_t n) { b.addresses.prefetch(q[n % q.size()].span(), 2); };
    for (size_t n = 0; n < std::min<size_t>(3 * apart, batches); ++n) load(n);
    for (size_t n = 0; n < std::min<size_t>(apart, batches); ++n) fetch(n);
    std::array<uint32_t, lookupBatch> numbers{};
    uint32_t known = 0;  // addresses numbered so far
    for (size_t n = 0; n < batches; ++n) {
      const size_t base = n * lookupBatch;
      ahead.release(base);
      if (n + 3 * apart < batches) load(n + 3 * apart);
      if (n + apart < batches) fetch(n + apart);
      const batch& t = q[n % q.size()];
      b.addresses.addEach(t.span(), std::span(numbers).first(t.size));
      for (size_t j = 0; j < t.size; ++j) {
        const uint32_t k = numbers[j];
        b.rowAddress[base + j] = k;
        if (k < known) continue;
        ++known;
        if (withHashes) b.hashes.push_back(t.keys[j].hash);
        if (withDomains) {
          const normaliser::item& it = *t.items[j];
          b.domainOf.push_back(it.ok ? b.domains.add(it.domain(), textIndex::keep::copy).first : textIndex::npos);
        }
      }
    }
  }
  return b;
}

bool pieceOrder::write(size_t n, std::string_view piece) {
  std::unique_lock lock(m_);
  cv_.wait(lock, [&] { return next_ == n || stopped_; });
  if (stopped_) return false;
  // The turn is this thread's: the other waits, and never writes meanwhile.
  errno = 0;
  os_.write(piece.data(), static_cast<std::streamsize>(piece.size()));
  if (!os_) {
    errno_ = errno;
    stopped_ = true;
  }
  ++next_;
  cv_.notify_all();
  return !stopped_;
}

void pieceOrder::abandon() {
  std::lock_guard lock(m_);
  stopped_ = true;
  cv_.notify_all();
}

bool pieceOrder::finish() {
  std::lock_guard lock(m_);
  if (os_) {
    errno = 0;
    os_.flush();
    if (!os_ && errno_ == 0) errno_ = errno;
  }
  return static_cast<bool>(os_);
}

}  // namespace truvello
