#include "clean.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace truvello {
namespace {

#define REQUIRE_CATALOGUE()                                                       \
  if (translate("en")("sum_title") == std::string_view("sum_title"))             \
  GTEST_SKIP() << "message catalogue not built yet"

namespace fs = std::filesystem;

// A scratch directory removed at the end of the test.
class CleanFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/truvello-clean-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override { fs::remove_all(dir); }
  std::string path(const std::string& name) const { return (dir / name).string(); }
  void write(const std::string& name, const std::string& content) const {
    std::ofstream(path(name), std::ios::binary) << content;
  }
  std::string read(const std::string& name) const {
    std::ifstream in(path(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  fs::path dir;
};

TEST(FromOutcome, NotCheckedKeepsApiAndCodeAndLooksTheReasonUp) {
  translator tr = translate("en");
  // A code that no catalogue holds comes back as its own reason.
  EXPECT_EQ(fromOutcome({"sent", "", "weird_code", "ignored", false}, tr),
            (decision{"not_checked", "none", "sent", "weird_code", "weird_code"}));
  EXPECT_EQ(fromOutcome({"no", "", "mailbox_not_checked", "", true}, tr),
            (decision{"not_checked", "none", "no", "mailbox_not_checked", std::string(tr("mailbox_not_checked"))}));
}

TEST(FromOutcome, VerdictsAndInference) {
  REQUIRE_CATALOGUE();
  struct {
    outcome in;
    decision want;
  } cases[] = {
      {{"sent", "valid", "ok", "Mailbox exists", false}, {"send", "api", "sent", "ok", "Mailbox exists"}},
      {{"sent", "invalid", "no_mailbox", "No such user", false},
       {"do_not_send", "api", "sent", "no_mailbox", "No such user"}},
      {{"sent", "Valid", "ok", "x", false}, {"review", "api", "sent", "ok", "x"}},
      {{"sent", "risky", "full", "Mailbox full", false}, {"review", "api", "sent", "full", "Mailbox full"}},
      {{"no", "invalid", "catch_all", "", true},
       {"review", "api_domain", "no", "catch_all",
        "Not sent: the server accepts any recipient (seen with another address of this domain), so checking "
        "this mailbox would add nothing"}},
      {{"no", "unknown", "opted_out", "", true},
       {"review", "api_domain", "no", "opted_out",
        "Not sent: the server did not let another address of this domain be checked (opted_out), so this one "
        "would not be resolved either"}},
      {{"no", "invalid", "disposable_domain", "", true},
       {"do_not_send", "api_domain", "no", "disposable_domain",
        "Not sent: the API answered disposable_domain for another address of this domain"}},
      {{"no", "valid", "100%_sure", "", true},
       {"send", "api_domain", "no", "100%_sure", "Not sent: the API answered 100%_sure for another address of this domain"}},
  };
  for (const auto& c : cases) EXPECT_EQ(fromOutcome(c.in, translate("en")), c.want) << c.in.Code;
  // The API's own words stay whatever the language.
  EXPECT_EQ(fromOutcome({"sent", "valid", "ok", "Mailbox exists", false}, translate("es")).Reason, "Mailbox exists");
  EXPECT_EQ(fromOutcome({"no", "", "budget_exhausted", "", false}, translate("es")).Reason,
            "No enviada: se agotó el presupuesto de créditos");
}

TEST(Finish, ErrorBeatsPendingAndPendingGivesThree) {
  REQUIRE_CATALOGUE();
  std::ostringstream out, err;
  env e;
  e.out = &out;
  e.err = &err;
  options o;
  o.statePath = "state.json";
  probeReport pending;
  pending.pending = true;

  exitStatus s = finish(e, translate("en"), o, pending, Error("boom"));
  EXPECT_EQ(s.code, exitError);
  ASSERT_TRUE(s.err);
  EXPECT_EQ(s.err->text(), "boom");
  EXPECT_EQ(err.str(), "");

  s = finish(e, translate("en"), o, probeReport{}, std::nullopt);
  EXPECT_EQ(s.code, exitOK);
  EXPECT_FALSE(s.err);
  EXPECT_EQ(err.str(), "");

  s = finish(e, translate("en"), o, pending, std::nullopt);
  EXPECT_EQ(s.code, exitPending);
  EXPECT_FALSE(s.err);
  EXPECT_EQ(err.str(),
            "A batch is still running. Run the same command again to collect its results (state kept in "
            "state.json).\n");
}

TEST_F(CleanFiles, OpenOutWithoutPathUsesTheFallback) {
  std::ostringstream fallback;
  auto o = openOut("", fallback, {path("list.csv")});
  ASSERT_TRUE(o);
  EXPECT_EQ(o->stream, &fallback);
  EXPECT_TRUE(o->close());
}

TEST_F(CleanFiles, OpenOutRefusesAnInputFileByIdentity) {
  write("list.csv", "email\na@b.test\n");
  fs::create_directory(dir / "sub");
  ASSERT_EQ(::link(path("list.csv").c_str(), path("hard.csv").c_str()), 0);
  fs::create_symlink(dir / "list.csv", dir / "sym.csv");
  std::ostringstream fallback;
  for (std::string out : {path("list.csv"), path("sub/../list.csv"), path("hard.csv"), path("sym.csv")}) {
    auto o = openOut(out, fallback, {"", path("missing.csv"), path("list.csv")});
    ASSERT_FALSE(o) << out;
    EXPECT_EQ(o.error().text(), "--out " + out + " is one of the input files; choose another name");
  }
  // The history is an input too.
  auto o = openOut(path("hard.csv"), fallback, {path("other.csv"), path("list.csv")});
  EXPECT_FALSE(o);
  EXPECT_EQ(read("list.csv"), "email\na@b.test\n");
}

TEST_F(CleanFiles, OpenOutCreatesPrivateFileAndTruncates) {
  write("list.csv", "email\n");
  std::ostringstream fallback;
  auto o = openOut(path("new.csv"), fallback, {path("list.csv"), ""});
  ASSERT_TRUE(o);
  *o->stream << "abc";
  EXPECT_TRUE(o->close());
  EXPECT_EQ(read("new.csv"), "abc");
  struct stat st {};
  ASSERT_EQ(::stat(path("new.csv").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  write("old.csv", "a much longer old content\n");
  o = openOut(path("old.csv"), fallback, {path("list.csv")});
  ASSERT_TRUE(o);
  *o->stream << "new";
  EXPECT_TRUE(o->close());
  EXPECT_EQ(read("old.csv"), "new");

  o = openOut(path("no/such/dir.csv"), fallback, {});
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error().text(), "open " + path("no/such/dir.csv") + ": no such file or directory");
}

}  // namespace
}  // namespace truvello
