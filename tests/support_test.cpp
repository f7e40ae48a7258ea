// Checks of the shared test helpers themselves.

#include <gtest/gtest.h>

#include "support/run_binary.h"
#include "support/scratch.h"

namespace truvello {
namespace {

TEST_F(scratchTest, WritesAndReadsFilesInsideTheDirectory) {
  // The directory is new and has no sub yet, so this also covers the creation of parent
  // directories.
  std::string p = scratch.write("sub/a.csv", "email\nx@y.test\n");
  EXPECT_EQ(p, scratch.path("sub/a.csv"));
  EXPECT_EQ(scratch.read("sub/a.csv"), "email\nx@y.test\n");
}

TEST(ScratchDir, RemovesItselfWithItsFiles) {
  // Declared outside the block because the path is still needed once s is destroyed.
  std::filesystem::path dir;
  {
    scratchDir s;
    dir = s.dir();
    s.write("f", "x");
    EXPECT_TRUE(std::filesystem::is_directory(dir));
  }
  EXPECT_FALSE(std::filesystem::exists(dir));
}

TEST(RunBinary, RunsInTheGivenDirectory) {
  scratchDir s;
  // Nothing puts missing.csv in the fresh directory, so a message is expected in err; its wording
  // and the exact exit code are left open.
  runResult r = runBinary({"clean", "--list", "missing.csv", "--no-dns"},
                          {.vars = {{"TRUVELLO_API_KEY", "k"}}, .dir = s.dir().string()});
  EXPECT_NE(r.code, -1);
  EXPECT_NE(r.err, "");
}

}  // namespace
}  // namespace truvello
