#include "os.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <numeric>
#include <thread>
#include <vector>

#include "support/private_file.h"
#include "support/scratch.h"

namespace truvello {
namespace {

// Names in the scratch directory, sorted.
std::vector<std::string> namesIn(const scratchDir& s) {
  std::vector<std::string> names;
  for (const auto& f : std::filesystem::directory_iterator(s.dir())) names.push_back(f.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(scratchTest, AtomicWriteIsPrivateAndLeavesNothingBeside) {
  std::string target = scratch.write("state.json", "old\n");
  std::filesystem::permissions(target, std::filesystem::perms::others_read | std::filesystem::perms::group_read,
                               std::filesystem::perm_options::add);
  // Someone else's file with the name an older version used: not ours to touch.
  scratch.write("state.json.tmp", "half a sa");

  ASSERT_TRUE(writeFileAtomic(target, "{\"plan\": \"x\"}\n"));
  EXPECT_EQ(scratch.read("state.json"), "{\"plan\": \"x\"}\n");
  EXPECT_TRUE(privateToOwner(target));
  EXPECT_EQ(scratch.read("state.json.tmp"), "half a sa");
  EXPECT_EQ(namesIn(scratch), (std::vector<std::string>{"state.json", "state.json.tmp"}));

  EXPECT_EQ(writeFileAtomic(scratch.path("no/state.json"), "{}").error().text(),
            "open " + scratch.path("no/state.json") + ": no such file or directory");
}

TEST_F(scratchTest, OutFileReplacesTheOldFileOnlyWhenClosed) {
  const std::string path = scratch.write("out.csv", "old results\n");
  std::filesystem::permissions(path, std::filesystem::perms::others_read | std::filesystem::perms::group_read,
                               std::filesystem::perm_options::add);
  {
    // Abandoned before close (an error on the way): the old file stays.
    auto f = outFile::create(path);
    ASSERT_TRUE(f);
    (*f)->stream() << "row\n" << std::flush;
    EXPECT_EQ(scratch.read("out.csv"), "old results\n");
  }
  EXPECT_EQ(namesIn(scratch), std::vector<std::string>{"out.csv"});

  auto f = outFile::create(path);
  ASSERT_TRUE(f);
  (*f)->stream() << "row\n";
  EXPECT_EQ(scratch.read("out.csv"), "old results\n");
  ASSERT_TRUE((*f)->close());
  EXPECT_EQ(scratch.read("out.csv"), "row\n");
  EXPECT_TRUE(privateToOwner(path));
  EXPECT_EQ(namesIn(scratch), std::vector<std::string>{"out.csv"});

#ifdef _WIN32
  // A device is written in place, under any folder and with any extension.
  for (const char* device : {"NUL", "nul.csv"}) {
    auto dev = outFile::create(scratch.path(device));
    ASSERT_TRUE(dev) << device;
    (*dev)->stream() << "row\n";
    EXPECT_TRUE((*dev)->close()) << device;
  }
#else
  // A link to a results file stays a link; its target gets the new content.
  const std::string real = scratch.write("real.csv", "old\n");
  ASSERT_EQ(::symlink(real.c_str(), scratch.path("link.csv").c_str()), 0);
  auto viaLink = outFile::create(scratch.path("link.csv"));
  ASSERT_TRUE(viaLink);
  (*viaLink)->stream() << "new\n";
  ASSERT_TRUE((*viaLink)->close());
  EXPECT_TRUE(std::filesystem::is_symlink(scratch.path("link.csv")));
  EXPECT_EQ(scratch.read("real.csv"), "new\n");

  // A device is written in place.
  auto dev = outFile::create("/dev/null");
  ASSERT_TRUE(dev);
  (*dev)->stream() << "row\n";
  EXPECT_TRUE((*dev)->close());
#endif

  auto missing = outFile::create(scratch.path("no/such/dir/out.csv"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "open " + scratch.path("no/such/dir/out.csv") + ": no such file or directory");
}

TEST_F(scratchTest, LargeFilesReadWholeFromFilesAndPipes) {
  // Bigger than one large piece, with a last line that has no line feed.
  std::string big;
  for (int i = 0; big.size() < (size_t{3} << 20); ++i) big += "row " + std::to_string(i) + "\n";
  big += "tail";
  const std::string path = scratch.write("big.csv", big);
  auto read = readLargeFile(path);
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->view() == big);

#ifndef _WIN32
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string small = "email\na@b.test\n";
  ASSERT_EQ(::write(fds[1], small.data(), small.size()), static_cast<ssize_t>(small.size()));
  ::close(fds[1]);
  auto piped = readLargeFile("/dev/fd/" + std::to_string(fds[0]));
  ::close(fds[0]);
  ASSERT_TRUE(piped);
  EXPECT_EQ(piped->view(), small);
#endif

  EXPECT_EQ(readLargeFile(scratch.path("missing.csv")).error().text(),
            "open " + scratch.path("missing.csv") + ": no such file or directory");
  auto empty = readLargeFile(scratch.write("empty.csv", ""));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->view().empty());
}

// What was read is the program's own: another program writing over the file
// afterwards, in place or by truncating it, changes nothing of it.
TEST_F(scratchTest, WhatWasReadStaysWhenTheFileIsOverwritten) {
  const std::string first(size_t{1} << 20, 'a');
  const std::string path = scratch.write("list.csv", first);
  auto read = readLargeFile(path);
  ASSERT_TRUE(read);
  scratch.write("list.csv", std::string(first.size(), 'b'));
  EXPECT_TRUE(read->view() == first);
  std::filesystem::resize_file(path, 0);
  EXPECT_TRUE(read->view() == first);
}

// A file that grows while it is read is reported, not read in part.
TEST_F(scratchTest, FileChangedWhileBeingReadIsAnError) {
  const std::string path = scratch.write("list.csv", std::string(size_t{8} << 20, 'x'));
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    std::FILE* f = std::fopen(path.c_str(), "ab");
    while (f != nullptr && !stop.load()) {
      std::fputs("y\n", f);
      std::fflush(f);
    }
    if (f != nullptr) std::fclose(f);
  });
  std::string seen;
  for (int i = 0; i < 200 && seen.empty(); ++i) {
    auto r = readLargeFile(path);
    if (!r) seen = r.error().text();
  }
  stop.store(true);
  writer.join();
  EXPECT_EQ(seen, path + " changed while it was being read");
}

TEST_F(scratchTest, FileLockIsExclusiveAndGoesWithItsHolder) {
  const std::string path = scratch.path("state.json.lock");
  auto first = fileLock::tryAcquire(path);
  ASSERT_TRUE(first && *first);
  auto second = fileLock::tryAcquire(path);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, nullptr) << "two holders of one lock";
  first->reset();
  EXPECT_FALSE(fileExists(path));
  // A lock file that a killed run left behind is taken over.
  scratch.write("state.json.lock", "");
  auto third = fileLock::tryAcquire(path);
  ASSERT_TRUE(third && *third);

  EXPECT_EQ(fileLock::tryAcquire(scratch.path("no/x.lock")).error().text(),
            "open " + scratch.path("no/x.lock") + ": no such file or directory");
}

// One file reached by two names, whether it exists yet or not; a hard link
// meets the lock on the file itself.
TEST_F(scratchTest, NamesOfOneFileMeet) {
  scratch.write("list.csv", "email\n");
  std::filesystem::create_directory(scratch.dir() / "sub");
  std::filesystem::create_hard_link(scratch.dir() / "list.csv", scratch.dir() / "sub" / "hard.csv");
  const std::string d = scratch.dir().string();
  struct testCase {
    std::string a, b;
    bool same;
  };
  const std::vector<testCase> cases = {
      {d + "/list.csv", d + "/sub/hard.csv", true},
      {d + "/new.json", d + "/sub/../new.json", true},
      {d + "/new.json", d + "/sub/new.json", false},
      {d + "/new.json", d + "/other.json", false},
      {d + "/sub", d + "/sub/.", true},
      {"", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(sameLocation(c.a, c.b), c.same) << c.a << " and " << c.b;

  auto first = fileLock::tryAcquireExisting(d + "/list.csv");
  ASSERT_TRUE(first && *first);
  auto second = fileLock::tryAcquireExisting(d + "/sub/hard.csv");
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, nullptr) << "a hard link got past the lock";
  EXPECT_EQ(readFile(d + "/sub/hard.csv").value(), "email\n") << "the locked file stays readable";
  first->reset();
  EXPECT_TRUE(fileExists(d + "/list.csv"));
  auto missing = fileLock::tryAcquireExisting(d + "/none.json");
  ASSERT_TRUE(missing && *missing);
  EXPECT_FALSE(fileExists(d + "/none.json"));
}

// Names outside ASCII, as Spanish users give them: every call takes UTF-8.
TEST_F(scratchTest, FileNamesOutsideAsciiWork) {
  // The scratch folder's own name is ASCII; std::filesystem would read a
  // narrow name in the C library's locale, not as UTF-8.
  const std::string dir = scratch.dir().string() + "/Jos\xC3\xA9";
  ASSERT_TRUE(std::filesystem::create_directory(scratch.dir() / u8"Jos\u00e9"));
  const std::string list = dir + "/lista-se\xC3\xB1or-\xE6\x97\xA5\xE6\x9C\xAC.csv";
  auto written = writeFileAtomic(list, "email\na@b.test\n");
  ASSERT_TRUE(written) << written.error().text();
  EXPECT_TRUE(fileExists(list));
  auto read = readLargeFile(list);
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(read->view(), "email\na@b.test\n");
  auto out = outFile::create(dir +
                             "/resultados-d\xC3\xAD"
                             "a.csv");
  ASSERT_TRUE(out) << out.error().text();
  (*out)->stream() << "row\n";
  ASSERT_TRUE((*out)->close());
  EXPECT_EQ(readFile(dir + "/resultados-d\xC3\xAD"
                           "a.csv")
                .value(),
            "row\n");
  EXPECT_TRUE(sameFile(list, dir + "/../Jos\xC3\xA9/lista-se\xC3\xB1or-\xE6\x97\xA5\xE6\x9C\xAC.csv"));
  EXPECT_FALSE(sameFile(list, dir + "/resultados-d\xC3\xAD"
                                    "a.csv"));
  EXPECT_EQ(readFile(dir + "/no-est\xC3\xA1"
                           ".csv")
                .error()
                .text(),
            "open " + dir +
                "/no-est\xC3\xA1"
                ".csv: no such file or directory");
}

TEST_F(scratchTest, AFolderIsNoFile) {
  EXPECT_EQ(readLargeFile(scratch.dir().string()).error().text(),
            "read " + scratch.dir().string() + ": is a directory");
}

TEST(LargeAllocator, VectorsOfAnySizeKeepTheirContents) {
  for (size_t n : {size_t{10}, size_t{1} << 18, size_t{3} << 20}) {
    largeVector<uint32_t> v(n);
    std::iota(v.begin(), v.end(), 7u);
    v.push_back(1);  // grows past its first piece
    largeVector<uint32_t> w = v;
    EXPECT_EQ(w.size(), n + 1);
    EXPECT_EQ(w[n - 1], 7u + static_cast<uint32_t>(n - 1));
    EXPECT_EQ(w[n], 1u);
  }
}

}  // namespace
}  // namespace truvello
