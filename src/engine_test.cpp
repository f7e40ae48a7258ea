#include "engine.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <unordered_map>

#include "csv.h"
#include "support/scratch.h"

namespace truvello {
namespace {

// The engine's two ways of running: on threads of their own, and on the
// calling thread when none can be started.
const threadStart starts[] = {systemThread, noThread};

// A list whose first column holds cells (a second one keeps an empty cell
// from making a blank line, which the reader skips).
records listOf(const scratchDir& scratch, const std::vector<std::string>& cells) {
  std::string csv = "email,n\n";
  for (const auto& c : cells) appendCSVRecord(csv, {c, "x"});
  auto recs = readRecords(scratch.write("list.csv", csv));
  EXPECT_TRUE(recs) << recs.error().text();
  return std::move(*recs);
}

// Rows that repeat addresses far apart, in another case or with blanks, so
// that equal addresses meet across batches, chunks and the ring.
std::vector<std::string> repeatingCells(int distinct, int rows) {
  std::vector<std::string> cells;
  for (int i = 0; i < rows; ++i) {
    const int n = i < distinct ? i : (i * 7919) % distinct;
    const std::string a = "u" + std::to_string(n) + "@d" + std::to_string(n % 13) + ".test";
    cells.push_back(i % 3 == 0 ? a : i % 3 == 1 ? " " + a + "\t" : "U" + a.substr(1, a.size() - 5) + "TEST");
  }
  return cells;
}

TEST_F(scratchTest, NumberingKeepsFirstAppearanceAcrossBatchesAndTheRing) {
  struct {
    std::vector<std::string> cells;
    const char* what;
  } cases[] = {
      {{}, "no rows"},
      {{"A@X.TEST", " a@x.test", "b@x.test", "a@x.test", "not an address", "NOT AN ADDRESS", ""},
       "equal after normalising, invalid ones too"},
      {repeatingCells(20, 100), "repeats across batches of 16"},
      {repeatingCells(50000, 140000), "repeats beyond the normaliser's ring"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const records recs = listOf(scratch, c.cells);
    // What a plain loop gives: numbers in order of first appearance.
    std::unordered_map<std::string, uint32_t> number, domainNumber;
    std::vector<std::string> texts, domainTexts;
    std::vector<uint32_t> rowAddress, domainOf;
    for (const auto& cell : c.cells) {
      const normalized n = normalize(cell);
      auto [it, fresh] = number.try_emplace(n.address, static_cast<uint32_t>(texts.size()));
      rowAddress.push_back(it->second);
      if (!fresh) continue;
      texts.push_back(n.address);
      if (!n.ok) {
        domainOf.push_back(textIndex::npos);
        continue;
      }
      auto [d, freshDomain] = domainNumber.try_emplace(n.domain, static_cast<uint32_t>(domainTexts.size()));
      if (freshDomain) domainTexts.push_back(n.domain);
      domainOf.push_back(d->second);
    }
    for (threadStart start : starts) {
      const addressBook b =
          numberAddresses(recs, column{"email", {0}},
                          {.domains = domainNumbers::keep, .hashes = addressHashes::keep, .normaliseOn = start});
      ASSERT_EQ(b.addresses.size(), texts.size());
      EXPECT_TRUE(std::equal(b.rowAddress.begin(), b.rowAddress.end(), rowAddress.begin(), rowAddress.end()));
      for (uint32_t k = 0; k < texts.size(); ++k) {
        ASSERT_EQ(b.addresses[k], texts[k]) << k;
        ASSERT_EQ(b.domainOf[k], domainOf[k]) << k;
        ASSERT_EQ(b.hashes[k], textIndex::hashText(texts[k])) << k;
      }
      ASSERT_EQ(b.domains.size(), domainTexts.size());
      for (uint32_t d = 0; d < domainTexts.size(); ++d) EXPECT_EQ(b.domains[d], domainTexts[d]);
    }
  }
}

TEST_F(scratchTest, NormaliserRingAcrossChunksAndWraps) {
  // Row counts on and off the chunk and ring sizes, a small ring so that it
  // wraps many times; the reader releases rows as numbering does.
  const std::vector<std::string> cells = repeatingCells(30, 101);
  const records recs = listOf(scratch, cells);
  const column col{"email", {0}};
  for (threadStart start : starts) {
    for (normaliserSizes z : {normaliserSizes{4, 1}, normaliserSizes{8, 2}, normaliserSizes{16, 16}}) {
      SCOPED_TRACE(std::to_string(z.ring) + "/" + std::to_string(z.chunk));
      textArena copies;
      normaliser ahead(recs, col, copies, start, z);
      for (size_t base = 0; base < cells.size(); base += 2) {
        ahead.release(base);
        for (size_t i = base; i < std::min(cells.size(), base + 2); ++i) {
          const normaliser::item& it = ahead.get(i);
          const normalized want = normalize(cells[i]);
          ASSERT_EQ(it.address, want.address) << i;
          ASSERT_EQ(it.domain(), want.domain) << i;
          ASSERT_EQ(it.ok, want.ok) << i;
          ASSERT_EQ(it.domainHashLow, want.ok ? static_cast<uint32_t>(textIndex::hashText(want.domain)) : 0) << i;
          ASSERT_EQ(it.hash, textIndex::hashText(want.address)) << i;
        }
      }
    }
    // Dropped half-way: the thread stops without the other rows.
    textArena copies;
    normaliser dropped(recs, col, copies, start, {8, 2});
    EXPECT_EQ(dropped.get(3).address, normalize(cells[3]).address);
  }
}

TEST(TextIndex, CollidingHashesWrapAroundAndGrowth) {
  // Hashes chosen to collide: the same tag and slot, and more texts than
  // the four slots of the table's last cache line holds, whose searches go
  // on at its start. Few enough that the table does not grow, which would
  // hash the texts themselves.
  const uint64_t sameAll = 0x1234567800000005u;
  const uint64_t lastSlot = 0x9999999900000000u | 15u;  // a new index has 16 slots
  // Texts of 64 KiB and more are compared through the list of texts, not
  // the slot: two of the same length that differ only in the last byte.
  const std::string longA(70000, 'x'), longB = std::string(69999, 'x') + "y";
  const std::vector<std::pair<std::string, uint64_t>> keys = {
      {"a", sameAll}, {"b", sameAll},   {"c", lastSlot},  {"d", lastSlot}, {"e", lastSlot},
      {"f", sameAll}, {longA, sameAll}, {longB, sameAll}, {"h", lastSlot}, {"i", lastSlot},
  };
  textIndex index;
  for (size_t i = 0; i < keys.size(); ++i) {
    EXPECT_EQ(index.add(keys[i].first, keys[i].second, textIndex::keep::copy), std::make_pair(uint32_t(i), true));
  }
  for (size_t i = 0; i < keys.size(); ++i) {
    EXPECT_EQ(index.add(keys[i].first, keys[i].second, textIndex::keep::copy), std::make_pair(uint32_t(i), false));
    EXPECT_EQ(index.find(keys[i].first, keys[i].second), i);
  }
  EXPECT_EQ(index.find("g", sameAll), textIndex::npos);
  EXPECT_EQ(index.find("g", lastSlot), textIndex::npos);

  // Growing many times keeps every number; copies outlive their sources.
  textIndex grown;
  for (int i = 0; i < 5000; ++i) {
    const std::string s = "t" + std::to_string(i);
    EXPECT_EQ(grown.add(s, textIndex::keep::copy).first, uint32_t(i));
  }
  for (int i = 0; i < 5000; ++i) ASSERT_EQ(grown.find("t" + std::to_string(i)), uint32_t(i));
  EXPECT_EQ(grown.find("t5000"), textIndex::npos);
}

TEST(TextIndex, BatchesGiveTheNumbersOfOneByOne) {
  // Texts that repeat within a batch, across batches, and batches longer
  // than the engine's.
  std::vector<std::string> texts;
  for (int i = 0; i < 300; ++i) texts.push_back("x" + std::to_string(i % 37 + i / 100));
  std::vector<textKey> keys;
  for (const auto& t : texts) keys.push_back({t, textIndex::hashText(t)});

  textIndex one, batched;
  std::vector<uint32_t> want, got(keys.size());
  for (const auto& k : keys) want.push_back(one.add(k.text, k.hash, textIndex::keep::view).first);
  for (size_t size : {size_t{1}, size_t{5}, size_t{16}, size_t{40}}) {
    textIndex index;
    for (size_t base = 0; base < keys.size(); base += size) {
      const size_t m = std::min(size, keys.size() - base);
      index.add(std::span(keys).subspan(base, m), std::span(got).subspan(base, m));
    }
    EXPECT_EQ(got, want) << size;
  }
  batched.add(keys, got);
  std::vector<textKey> asked = keys;
  asked.push_back({"missing", textIndex::hashText("missing")});
  std::vector<uint32_t> found(asked.size());
  batched.find(asked, found);
  want.push_back(textIndex::npos);
  EXPECT_EQ(found, want);

  std::vector<uint32_t> each;
  findEach(
      batched, asked.size(), [&](size_t i) { return asked[i]; },
      [&](size_t i, uint32_t k) {
        EXPECT_EQ(i, each.size());
        each.push_back(k);
      });
  EXPECT_EQ(each, want);
}

TEST_F(scratchTest, RowsWrittenInPiecesAreThoseOfAPlainLoop) {
  // Many pieces of rows, with addresses that need a guard or quotes.
  textIndex addresses;
  std::vector<uint32_t> rowAddress;
  std::vector<int> perAddress;
  const std::vector<std::string> odd = {"=cmd@x.test", "a,b@x.test", "\"q\"@x.test", "-x@y.test"};
  for (int i = 0; i < 80000; ++i) {
    const std::string a = i % 10 == 0 ? odd[i / 10 % odd.size()] : "user" + std::to_string(i % 9000) + "@x.test";
    const auto [k, fresh] = addresses.add(a, textIndex::keep::copy);
    if (fresh) perAddress.push_back(static_cast<int>(k) * 3);
    rowAddress.push_back(k);
  }
  // Scratch of its own on each thread, as writeRecords asks.
  auto rest = [scratch = std::string()](std::string& buf, size_t row, int of) mutable {
    scratch = "," + std::to_string(row % 5);
    buf += scratch + "," + std::to_string(of) + "\n";
  };
  std::string want = "row,email,a,b\n";
  for (size_t i = 0; i < rowAddress.size(); ++i) {
    want += std::to_string(i + 1);
    appendCSVCell(want, addresses[rowAddress[i]]);
    rest(want, i, perAddress[rowAddress[i]]);
  }
  ASSERT_GT(rowAddress.size(), 8 * rowsPerPiece);
  for (threadStart start : starts) {
    std::ostringstream out;
    auto st =
        writeRows(out, "out", "row,email,a,b\n", rowAddress, addresses, std::span<const int>(perAddress), rest, start);
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_TRUE(out.str() == want);

    std::ostringstream none;
    ASSERT_TRUE(writeRows(none, "none", "h\n", {}, addresses, std::span<const int>(perAddress), rest, start));
    EXPECT_EQ(none.str(), "h\n");

    if (std::filesystem::exists("/dev/full")) {
      std::ofstream full("/dev/full", std::ios::binary);
      auto failed =
          writeRows(full, "/dev/full", "h\n", rowAddress, addresses, std::span<const int>(perAddress), rest, start);
      ASSERT_FALSE(failed);
      EXPECT_EQ(failed.error().text(), "write /dev/full: no space left on device");
    }

    // A row that throws, in the caller's first piece or in the second
    // thread's, ends the writing with its exception instead of a wait for
    // a piece that never comes.
    for (size_t bad : {size_t{10}, rowsPerPiece + 10, 5 * rowsPerPiece + 10}) {
      std::ostringstream partial;
      auto throwing = [bad](std::string& buf, size_t row, int) {
        if (row == bad) throw std::runtime_error("row");
        buf += "\n";
      };
      EXPECT_THROW((void)writeRows(partial, "out", "h\n", rowAddress, addresses, std::span<const int>(perAddress),
                                   throwing, start),
                   std::runtime_error);
    }
  }
}

// The quick test of a results cell is right whenever it says yes, at every
// length about its blocks and with the byte that the writer or the guard
// would change at every place; and it says yes to the usual address.
TEST(RowStart, QuickPlainCellsAreWrittenAsTheyAre) {
  const std::string changing[] = {",", ";", "\"", "\r", "\n",       "\t",   std::string(1, '\0'), "\x1f", "=", "+",
                                  "-", "@", " ",  "\\", "\xC2\xA0", "\x7f", "\xE2\x80\xA8"};
  size_t plain = 0;
  for (char sep : {',', ';', '\t'}) {
    for (size_t n : {7u, 8u, 9u, 15u, 16u, 17u, 31u, 32u, 33u, 48u}) {
      const std::string base(n, 'a');
      std::vector<std::string> cells = {base};
      for (const std::string& c : changing) {
        for (size_t at = 0; at + c.size() <= n; ++at)
          cells.push_back(base.substr(0, at) + c + base.substr(at + c.size()));
      }
      for (const std::string& cell : cells) {
        if (!plainCSVCell(cell, sep)) continue;
        ++plain;
        std::string want;
        appendCSVCell(want, cell, sep);
        EXPECT_EQ(std::string(1, sep) + cell, want) << cell;
      }
    }
  }
  EXPECT_GT(plain, 0u);
  EXPECT_TRUE(plainCSVCell("ana.garcia+news@example.com", ','));
  EXPECT_FALSE(plainCSVCell("\\.", ','));
}

TEST(Background, WithoutAThreadGetDoesTheWork) {
  for (threadStart start : starts) {
    int runs = 0;
    background<int> b([&] { return ++runs * 7; }, start);
    EXPECT_EQ(b.get(), 7);
    EXPECT_EQ(runs, 1);

    background<int> thrown([]() -> int { throw std::runtime_error("boom"); }, start);
    EXPECT_THROW(thrown.get(), std::runtime_error);
  }
}

}  // namespace
}  // namespace truvello
