#include "os.h"

#include <sys/stat.h>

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

}  // namespace
}  // namespace truvello
