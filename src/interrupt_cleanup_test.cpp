/*
 * Exercises the table in one thread, with callbacks that record paths or count calls instead of
 * touching files, so only the bookkeeping of entries and the refusal after an interrupt are
 * tested.
 */
#include "interrupt_cleanup.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace truvello {
namespace {

// Copies each path, in entry order. The call leaves the entries held, so it can be repeated, but
// it marks the table interrupted for good.
std::vector<std::string> removedBy(interruptCleanup<char>& table) {
  std::vector<std::string> removed;
  table.interrupt([&](const char* path) { removed.emplace_back(path); });
  return removed;
}

TEST(InterruptCleanup, InterruptRemovesTheEntriesStillHeld) {
  interruptCleanup<char> table;
  int a = table.add("a.tmp"), b = table.add("b.tmp"), c = table.add("c.tmp");
  EXPECT_EQ((std::vector{a, b, c}), (std::vector{0, 1, 2}));
  table.drop(b);
  EXPECT_EQ(b, -1);
  table.drop(b);  // dropping twice is harmless
  // A freed entry is used again.
  EXPECT_EQ(table.add("d.tmp"), 1);
  // d.tmp took b's old entry 1, so it comes between a.tmp and c.tmp although it was added last.
  EXPECT_EQ(removedBy(table), (std::vector<std::string>{"a.tmp", "d.tmp", "c.tmp"}));
  // A second interrupt removes them again, for whichever ends the process.
  EXPECT_EQ(removedBy(table), (std::vector<std::string>{"a.tmp", "d.tmp", "c.tmp"}));
}

TEST(InterruptCleanup, FullTableAndLongPathsAreLeftOut) {
  interruptCleanup<wchar_t> table;
  // An entry has 4096 characters including the terminator, so 4095 is the longest path that fits.
  EXPECT_EQ(table.add(std::wstring(4096, L'x')), -1);
  EXPECT_EQ(table.add(std::wstring(4095, L'x')), 0);
  for (int i = 1; i < 16; ++i) EXPECT_EQ(table.add(L"f" + std::to_wstring(i)), i);
  EXPECT_EQ(table.add(L"one too many"), -1);
  int removed = 0;
  table.interrupt([&](const wchar_t*) { ++removed; });
  EXPECT_EQ(removed, 16);
}

TEST(InterruptCleanup, AfterAnInterruptNothingIsCreated) {
  interruptCleanup<char> table;
  int cleanup = -1, created = 0;
  auto create = [&] { return ++created; };
  auto made = [](int h) { return h > 0; };
  auto refused = [] { return -1; };
  EXPECT_EQ(table.createEntered("a.tmp", cleanup, create, made, refused), 1);
  EXPECT_EQ(cleanup, 0);
  EXPECT_EQ(removedBy(table), (std::vector<std::string>{"a.tmp"}));
  // Cleared so that the last check shows a refused call leaves cleanup alone.
  cleanup = -1;
  EXPECT_EQ(table.createEntered("b.tmp", cleanup, create, made, refused), -1);
  EXPECT_EQ(created, 1);
  EXPECT_EQ(cleanup, -1);
}

}  // namespace
}  // namespace truvello
