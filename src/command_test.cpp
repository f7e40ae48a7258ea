/*
 * Checks two helpers of the command: finish, which turns a report and an optional error into an
 * exit status and perhaps a message, and openOut, which picks the stream that results go to. The
 * finish calls share one testEnv and its captured error stream. The openOut tests work on scratch
 * files, with a string stream as the fallback, and read the files back afterwards.
 */
#include "command.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "support/fakes.h"
#include "support/private_file.h"
#include "support/scratch.h"

namespace truvello {
namespace {

namespace fs = std::filesystem;

TEST(Finish, ErrorBeatsPendingAndPendingGivesThree) {
  testEnv t;
  env& e = t.e;
  std::ostringstream& err = t.err;
  options o;
  o.statePath = "state.json";
  probeReport pending;
  pending.pending = true;

  // The report is pending here as well, so this call settles the precedence: the error comes back
  // in the status and nothing is printed about the batch.
  exitStatus s = finish(e, translate("en"), o, pending, Error("boom"));
  EXPECT_EQ(s.code, exitError);
  ASSERT_TRUE(s.err);
  EXPECT_EQ(s.err->text(), "boom");
  EXPECT_EQ(err.str(), "");

  s = finish(e, translate("en"), o, probeReport{}, std::nullopt);
  EXPECT_EQ(s.code, exitOK);
  EXPECT_FALSE(s.err);
  EXPECT_EQ(err.str(), "");

  // err collects the output of all three calls, so the exact match below relies on the first two
  // having written nothing.
  s = finish(e, translate("en"), o, pending, std::nullopt);
  EXPECT_EQ(s.code, exitPending);
  EXPECT_FALSE(s.err);
  EXPECT_EQ(err.str(),
            "A batch is still running. Run the same command again to collect its results (state kept in "
            "state.json).\n");
}

TEST_F(scratchTest, OpenOutWithoutPathUsesTheFallback) {
  std::ostringstream fallback;
  auto o = openOut("", fallback, {scratch.path("list.csv")});
  ASSERT_TRUE(o);
  EXPECT_EQ(o->stream, &fallback);
  EXPECT_TRUE(o->close());
}

TEST_F(scratchTest, OpenOutRefusesAnInputFileByIdentity) {
  scratch.write("list.csv", "email\na@b.test\n");
  // The directory has to exist, or on POSIX systems sub/../list.csv would not resolve.
  fs::create_directory(scratch.dir() / "sub");
  fs::create_hard_link(scratch.dir() / "list.csv", scratch.dir() / "hard.csv");
  // The hard link has a name that no tidying of paths turns into list.csv, so comparing names
  // alone would miss it.
  std::vector<std::string> names{scratch.path("list.csv"), scratch.path("sub/../list.csv"), scratch.path("hard.csv")};
#ifndef _WIN32
  // Windows lets only administrators make symbolic links.
  fs::create_symlink(scratch.dir() / "list.csv", scratch.dir() / "sym.csv");
  names.push_back(scratch.path("sym.csv"));
#endif
  std::ostringstream fallback;
  for (const std::string& out : names) {
    // An empty and a missing input come first: the check must get past both to reach the real one.
    auto o = openOut(out, fallback, {"", scratch.path("missing.csv"), scratch.path("list.csv")});
    ASSERT_FALSE(o) << out;
    EXPECT_EQ(o.error().text(), "--out " + out + " is one of the input files; choose another name");
  }
  // The history is an input too.
  auto o = openOut(scratch.path("hard.csv"), fallback, {scratch.path("other.csv"), scratch.path("list.csv")});
  EXPECT_FALSE(o);
  // A refusal has to come before any truncation, so the input keeps its content.
  EXPECT_EQ(scratch.read("list.csv"), "email\na@b.test\n");
}

TEST_F(scratchTest, OpenOutCreatesPrivateFileAndTruncates) {
  scratch.write("list.csv", "email\n");
  std::ostringstream fallback;
  auto o = openOut(scratch.path("new.csv"), fallback, {scratch.path("list.csv"), ""});
  ASSERT_TRUE(o);
  *o->stream << "abc";
  EXPECT_TRUE(o->close());
  EXPECT_EQ(scratch.read("new.csv"), "abc");
  EXPECT_TRUE(privateToOwner(scratch.path("new.csv")));

  // The old content is longer than the new, so leftover bytes would show.
  scratch.write("old.csv", "a much longer old content\n");
  o = openOut(scratch.path("old.csv"), fallback, {scratch.path("list.csv")});
  ASSERT_TRUE(o);
  *o->stream << "new";
  EXPECT_TRUE(o->close());
  EXPECT_EQ(scratch.read("old.csv"), "new");

  o = openOut(scratch.path("no/such/dir.csv"), fallback, {});
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error().text(), "open " + scratch.path("no/such/dir.csv") + ": no such file or directory");
}

}  // namespace
}  // namespace truvello
