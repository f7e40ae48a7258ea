#pragma once
// The one layout of the program's hash tables: the index of distinct texts
// (engine.h), the domain sets and the compiled-in disposable list (local.h).
//
// A table is a power-of-two array of 8-byte slots searched by linear probing
// from the slot that the hash's low bits pick. A slot holds the upper half of
// its entry's 64-bit hash (the tag) and the entry's number plus one; 0 is a
// free slot. The entries themselves are the owner's, numbered from 0: a
// search compares tags and asks the owner about an entry only when the tag
// matches. Tables never delete, and grow (grow()) before an insertion would
// fill more than 3/4 of them, so a search always ends at a free slot.
//
// Header-only and constexpr: the build-time tool that makes the disposable
// table uses it too.

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

namespace truvello::slots {

inline constexpr uint32_t none = UINT32_MAX;

constexpr uint64_t make(uint64_t hash, uint32_t number) { return (hash >> 32) << 32 | (uint64_t{number} + 1); }
constexpr uint32_t numberOf(uint64_t slot) { return static_cast<uint32_t>((slot & 0xffffffffu) - 1); }
constexpr bool tagMatches(uint64_t slot, uint64_t hash) { return slot >> 32 == hash >> 32; }
constexpr size_t first(std::span<const uint64_t> table, uint64_t hash) {
  return static_cast<size_t>(hash) & (table.size() - 1);
}

// Whether a table of size slots that holds entries entries must grow before
// one more goes in.
constexpr bool mustGrow(size_t entries, size_t size) { return 4 * (entries + 1) > 3 * size; }

// The size of a table for entries entries: the smallest power of two, 16 at
// least, that takes them without growing.
constexpr size_t sizeFor(size_t entries) {
  size_t size = 16;
  while (mustGrow(entries, size)) size *= 2;
  return size;
}

// The number of the entry with this hash for which same(number) is true, or
// none.
template <class Same>
constexpr uint32_t find(std::span<const uint64_t> table, uint64_t hash, Same&& same) {
  const size_t mask = table.size() - 1;
  for (size_t i = first(table, hash);; i = (i + 1) & mask) {
    const uint64_t slot = table[i];
    if (slot == 0) return none;
    if (tagMatches(slot, hash) && same(numberOf(slot))) return numberOf(slot);
  }
}

// find; else number goes into the free slot that ended the search. The
// number found or placed, and whether it was placed.
template <class Same>
constexpr std::pair<uint32_t, bool> findOrPlace(std::span<uint64_t> table, uint64_t hash, uint32_t number,
                                                Same&& same) {
  const size_t mask = table.size() - 1;
  for (size_t i = first(table, hash);; i = (i + 1) & mask) {
    const uint64_t slot = table[i];
    if (slot == 0) {
      table[i] = make(hash, number);
      return {number, true};
    }
    if (tagMatches(slot, hash) && same(numberOf(slot))) return {numberOf(slot), false};
  }
}

// Puts an entry that the table does not hold yet into the first free slot.
constexpr void place(std::span<uint64_t> table, uint64_t hash, uint32_t number) {
  const size_t mask = table.size() - 1;
  size_t i = first(table, hash);
  while (table[i] != 0) i = (i + 1) & mask;
  table[i] = make(hash, number);
}

// The entries of a table moved into a table of another size (each entry's
// hash given by hashAt(number)); the numbers stay.
template <class HashAt>
constexpr void move(std::span<const uint64_t> from, std::span<uint64_t> to, HashAt&& hashAt) {
  for (uint64_t slot : from) {
    if (slot != 0) place(to, hashAt(numberOf(slot)), numberOf(slot));
  }
}

// The entry that a search for this hash compares first: the first whose tag
// matches among the slots from the first up to a free one (eight at most,
// the slots that the first one's fetch mostly brought); else none. What a
// prefetch of the entry asks for.
constexpr uint32_t likely(std::span<const uint64_t> table, uint64_t hash) {
  const size_t mask = table.size() - 1;
  size_t i = first(table, hash);
  for (int n = 0; n < 8; ++n, i = (i + 1) & mask) {
    const uint64_t slot = table[i];
    if (slot == 0) return none;
    if (tagMatches(slot, hash)) return numberOf(slot);
  }
  return none;
}

}  // namespace truvello::slots
