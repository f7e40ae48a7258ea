#include "os.h"

#include <sys/stat.h>
#include <unistd.h>

#include <numeric>

#include <gtest/gtest.h>

#include "support/scratch.h"

namespace truvello {
namespace {

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

TEST_F(scratchTest, AtomicWriteIsPrivateEvenOverALeftoverTemporaryFile) {
  std::string target = scratch.path("state.json");
  std::string leftover = scratch.write("state.json.tmp", "half a sa");
  ASSERT_EQ(::chmod(leftover.c_str(), 0644), 0);

  ASSERT_TRUE(writeFileAtomic(target, "{}\n"));
  EXPECT_EQ(scratch.read("state.json"), "{}\n");
  EXPECT_EQ(modeOf(target), 0600u);
  EXPECT_FALSE(fileExists(leftover));

  ASSERT_TRUE(writeFileAtomic(target, "{\"plan\": \"x\"}\n"));
  EXPECT_EQ(scratch.read("state.json"), "{\"plan\": \"x\"}\n");
}

TEST_F(scratchTest, OutFileIsCreatedPrivateAndReportsOpenErrors) {
  auto f = outFile::create(scratch.path("out.csv"));
  ASSERT_TRUE(f);
  (*f)->stream() << "row\n";
  ASSERT_TRUE((*f)->close());
  EXPECT_EQ(modeOf(scratch.path("out.csv")), 0600u);
  EXPECT_EQ(scratch.read("out.csv"), "row\n");

  auto missing = outFile::create(scratch.path("no/such/dir/out.csv"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(),
            "open " + scratch.path("no/such/dir/out.csv") + ": no such file or directory");
}

TEST_F(scratchTest, LargeFilesReadWholeFromFilesAndPipes) {
  // Bigger than one large piece, with a last line that has no line feed.
  std::string big;
  for (int i = 0; big.size() < (size_t{3} << 20); ++i) big += "row " + std::to_string(i) + "\n";
  big += "tail";
  const std::string path = scratch.write("big.csv", big);
  auto mapped = readLargeFile(path);
  ASSERT_TRUE(mapped);
  EXPECT_TRUE(mapped->view() == big);

  // A pipe cannot be mapped: it is read.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string small = "email\na@b.test\n";
  ASSERT_EQ(::write(fds[1], small.data(), small.size()), static_cast<ssize_t>(small.size()));
  ::close(fds[1]);
  auto piped = readLargeFile("/dev/fd/" + std::to_string(fds[0]));
  ::close(fds[0]);
  ASSERT_TRUE(piped);
  EXPECT_EQ(piped->view(), small);

  EXPECT_EQ(readLargeFile(scratch.path("missing.csv")).error().text(),
            "open " + scratch.path("missing.csv") + ": no such file or directory");
  auto empty = readLargeFile(scratch.write("empty.csv", ""));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->view().empty());
}

// A list cut short by another program while it is being read ends the run
// with a message, and the results file being written goes with it.
TEST_F(scratchTest, FileCutShortWhileMappedEndsTheRunAndRemovesTheOutput) {
  const std::string list = scratch.write("list.csv", std::string(size_t{1} << 20, 'x'));
  const std::string out = scratch.path("results.csv");
  EXPECT_EXIT(
      {
        auto f = readLargeFile(list);
        auto o = outFile::create(out);
        if (!f || !o) std::_Exit(3);
        (*o)->stream() << "row,email\n" << std::flush;
        if (::truncate(list.c_str(), 0) != 0) std::_Exit(4);
        const std::string_view v = f->view();
        volatile char c = v[v.size() - 1];
        (void)c;
        std::_Exit(5);
      },
      testing::ExitedWithCode(1), "error: " + list + " changed while it was being read");
  EXPECT_FALSE(fileExists(out));
  EXPECT_TRUE(fileExists(list));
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
