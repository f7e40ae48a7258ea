/*
 * Feeds argument lists to parseOptions and run, and ready-made statuses to endCommand, then
 * compares exit codes, options and printed text exactly. Each call writes to its own testEnv,
 * whose err and out are string streams, so no process is started. Command lines that must stop
 * early go through a table in EarlyEnds, while valid ones go through the helper parsed, which also
 * demands an empty err. The rows for run all end in dispatch or flag reading, before a command
 * does its work. Since messages are compared byte for byte, any rewording in the program needs the
 * same change here.
 */
#include "cli.h"

#include <gtest/gtest.h>

#include <sstream>

#include "support/cli_texts.h"
#include "support/fakes.h"

namespace truvello {
namespace {

using namespace std::chrono_literals;

using console = testEnv;

// Every way that reading and validating the flags can end early, with what
// it prints. <HELP> stands for the command's whole help text.
TEST(ParseOptions, EarlyEnds) {
  // The rows also fix which problem is reported when there are several. Arguments are read from
  // left to right and the first stop wins: "-h" before "--bogus" gives the help and 0, while the
  // reverse order gives 2. A stray argument is reported before a missing list, a missing list
  // before a wrong --lang, and --lang before a negative --budget. Both --budget and --api-url are
  // refused before --poll-interval. Reordering the validation therefore breaks rows that hold two
  // mistakes.
  struct {
    // Selects the flag set as well as the help text. The list is --list for clean and --signups
    // for rehearse, and each command rejects the other's name as undefined. The last rows repeat
    // the main kinds of failure for rehearse.
    std::string command;
    // One or two leading dashes are equal, three are bad syntax, and a lone "-" is a plain
    // argument. The first plain argument ends flag reading, so in "x --budget 5" only "x" is
    // reported. A first "--" also ends it and is dropped, which makes a second "--" the unexpected
    // argument. A flag that needs a value fails when it comes last, but "--list=" does have a
    // value, the empty one, and so counts as a list not given.
    std::vector<std::string> args;
    // 0 is for help, even when written as "--help=false". 2 is for a command line that cannot be
    // read, or that lacks its list or has a stray argument, and the help follows the message. 1 is
    // for a value refused by validation, with the message alone. So "--budget -1" ends with 1, but
    // "--budget 08" with 2, because 8 is no octal digit.
    int code;
    // Undefined flags are named with a single dash however they were typed. A suggestion follows
    // for near misses such as "-List" or "--dry_run", but not for "-signups". The hint "give the
    // list with" appears only while no list has been read, so "extra" gets it before --list and
    // not after. Range errors differ by type: 9223372036854775808 is one above the int64_t maximum
    // and is "value out of range" for --budget, whereas 2562048h, which exceeds that many
    // nanoseconds, is a plain "parse error" for --wait.
    std::string err;
  } cases[] = {
      {"clean", {"-h"}, 0, "<HELP>"},
      {"clean", {"--help"}, 0, "<HELP>"},
      {"clean", {"-h=1"}, 0, "<HELP>"},
      {"clean", {"--help=false"}, 0, "<HELP>"},
      {"clean", {"-help=anything"}, 0, "<HELP>"},
      {"clean", {"--list", "list.csv", "-h"}, 0, "<HELP>"},
      {"clean", {"-h", "--bogus"}, 0, "<HELP>"},
      {"clean", {"--bogus", "-h"}, 2, "flag provided but not defined: -bogus\n<HELP>"},
      {"clean", {"-H"}, 2, "flag provided but not defined: -H\n<HELP>"},
      {"clean", {"-?"}, 2, "flag provided but not defined: -?\n<HELP>"},
      {"clean", {"-hh"}, 2, "flag provided but not defined: -hh\n<HELP>"},
      {"clean", {"--HELP"}, 2, "flag provided but not defined: -HELP\n<HELP>"},
      {"clean", {"--", "-h"}, 2, "error: unexpected argument \"-h\": give the list with --list -h\n<HELP>"},
      {"clean", {"-x"}, 2, "flag provided but not defined: -x\n<HELP>"},
      {"clean", {"--x=1"}, 2, "flag provided but not defined: -x\n<HELP>"},
      {"clean", {"-List", "list.csv"}, 2, "flag provided but not defined: -List; did you mean --list?\n<HELP>"},
      {"clean", {"--LIST=list.csv"}, 2, "flag provided but not defined: -LIST; did you mean --list?\n<HELP>"},
      {"clean", {"--signups", "list.csv"}, 2, "flag provided but not defined: -signups\n<HELP>"},
      {"clean", {"--outcome-column", "x"}, 2, "flag provided but not defined: -outcome-column\n<HELP>"},
      {"clean", {"--dry_run"}, 2, "flag provided but not defined: -dry_run; did you mean --dry-run?\n<HELP>"},
      {"clean", {"-lïst", "a"}, 2, "flag provided but not defined: -lïst; did you mean --list?\n<HELP>"},
      {"clean", {"--list", "list.csv", "--unknown"}, 2, "flag provided but not defined: -unknown\n<HELP>"},
      {"clean", {"-x=", "--list", "list.csv"}, 2, "flag provided but not defined: -x\n<HELP>"},
      {"clean", {"--list ", "list.csv"}, 2, "flag provided but not defined: -list ; did you mean --list?\n<HELP>"},
      {"clean", {"- list", "list.csv"}, 2, "flag provided but not defined: - list; did you mean --list?\n<HELP>"},
      {"clean", {"---x"}, 2, "bad flag syntax: ---x\n<HELP>"},
      {"clean", {"---list=list.csv"}, 2, "bad flag syntax: ---list=list.csv\n<HELP>"},
      {"clean", {"-=x"}, 2, "bad flag syntax: -=x\n<HELP>"},
      {"clean", {"--=x"}, 2, "bad flag syntax: --=x\n<HELP>"},
      {"clean", {"-="}, 2, "bad flag syntax: -=\n<HELP>"},
      {"clean", {"--list", "list.csv", "---"}, 2, "bad flag syntax: ---\n<HELP>"},
      {"clean", {"--=list", "list.csv"}, 2, "bad flag syntax: --=list\n<HELP>"},
      {"clean", {"--list"}, 2, "flag needs an argument: -list\n<HELP>"},
      {"clean", {"--list", "list.csv", "--budget"}, 2, "flag needs an argument: -budget\n<HELP>"},
      {"clean", {"--budget"}, 2, "flag needs an argument: -budget\n<HELP>"},
      {"clean", {"--dry-run", "--wait"}, 2, "flag needs an argument: -wait\n<HELP>"},
      {"clean", {"--lang"}, 2, "flag needs an argument: -lang\n<HELP>"},
      {"clean", {"--list", "list.csv", "--api-url"}, 2, "flag needs an argument: -api-url\n<HELP>"},
      {"clean",
       {"--list=", "list.csv"},
       2,
       "error: unexpected argument \"list.csv\": give the list with --list list.csv\n<HELP>"},
      {"clean", {"--list", ""}, 2, "<REQUIRED><HELP>"},
      {"clean", {"--list", "list.csv", "--lang", "ES"}, 1, "error: --lang must be en or es\n"},
      {"clean", {"--list", "list.csv", "--lang", " es"}, 1, "error: --lang must be en or es\n"},
      {"clean", {"--list", "list.csv", "--lang="}, 1, "error: --lang must be en or es\n"},
      {"clean",
       {"--list", "list.csv", "--dry-run", "--budget", "08"},
       2,
       "invalid value \"08\" for flag -budget: parse error\n<HELP>"},
      {"clean",
       {"--list", "list.csv", "--dry-run", "--budget", "0x"},
       2,
       "invalid value \"0x\" for flag -budget: parse error\n<HELP>"},
      {"clean",
       {"--list", "list.csv", "--dry-run", "--budget", "0b2"},
       2,
       "invalid value \"0b2\" for flag -budget: parse error\n<HELP>"},
      {"clean",
       {"--list", "list.csv", "--dry-run", "--budget", "0o8"},
       2,
       "invalid value \"0o8\" for flag -budget: parse error\n<HELP>"},
      {"clean",
       {"--list", "list.csv", "--dry-run", "--budget", "1__0"},
       2,
       "invalid value \"1__0\" for flag -budget: parse error\n<HELP>"},
      {"clean",
       {"--list", "list.csv", "--dry-run", "--budget", "_1"},
       2,
       "invalid value \"_1\" for flag -budget: parse error\n<HELP>"},
      {"clean",
       {"--list", "list.csv", "--dry-run", "--budget", "1_"},
       2,
       "invalid value \"1_\" for flag -budget: parse error\n<HELP>"},
      {"clean",
       {"--list", "list.csv", "--dry-run", "--budget", "0x_"},
       2,
       "invalid value \"0x_\" for flag -budget: parse error\n<HELP>"},
      {"clean",
       {"--list", "list.csv", "--dry-run", "--budget", " 5"},
       2,
       "invalid value \" 5\" for flag -budget: parse error\n<HELP>"},
      {"clean",
       {"--list", "list.csv", "--dry-run", "--budget", "5 "},
       2,
       "invalid value \"5 \" for flag -budget: parse error\n<HELP>"},
      {"clean",
       {"--list", "list.csv", "--dry-run", "--budget", "9223372036854775808"},
       2,
       "invalid value \"9223372036854775808\" for flag -budget: value out of range\n<HELP>"},
      {"clean",
       {"--list", "list.csv", "--dry-run", "--budget", "-9223372036854775808"},
       1,
       "error: --budget cannot be negative\n"},
      {"clean",
       {"--list", "list.csv", "--dry-run", "--budget", "0x8000000000000000"},
       2,
       "invalid value \"0x8000000000000000\" for flag -budget: value out of range\n<HELP>"},
      {"clean",
       {"--list", "list.csv", "--dry-run", "--budget", "99999999999999999999999"},
       2,
       "invalid value \"99999999999999999999999\" for flag -budget: value out of range\n<HELP>"},
      {"clean", {"--list", "list.csv", "--dry-run", "--budget", "-1"}, 1, "error: --budget cannot be negative\n"},
      {"clean", {"--list", "list.csv", "--dry-run", "--budget", "-0x1"}, 1, "error: --budget cannot be negative\n"},
      {"clean",
       {"--list", "list.csv", "--dry-run", "--budget", "0x-1"},
       2,
       "invalid value \"0x-1\" for flag -budget: parse error\n<HELP>"},
      {"clean",
       {"--list", "list.csv", "--dry-run", "--budget", "--1"},
       2,
       "invalid value \"--1\" for flag -budget: parse error\n<HELP>"},
      {"clean",
       {"--list", "list.csv", "--dry-run", "--budget", "１"},
       2,
       "invalid value \"１\" for flag -budget: parse error\n<HELP>"},
      {"clean",
       {"--list", "list.csv", "--dry-run", "--budget", "٣"},
       2,
       "invalid value \"٣\" for flag -budget: parse error\n<HELP>"},
      {"clean",
       {"--list", "list.csv", "--dry-run", "--budget", "0xFFFFFFFFFFFFFFFF"},
       2,
       "invalid value \"0xFFFFFFFFFFFFFFFF\" for flag -budget: value out of range\n<HELP>"},
      {"clean",
       {"--list", "list.csv", "--dry-run", "--budget", "1,000"},
       2,
       "invalid value \"1,000\" for flag -budget: parse error\n<HELP>"},
      {"clean",
       {"--list", "list.csv", "--dry-run", "--budget="},
       2,
       "invalid value \"\" for flag -budget: parse error\n<HELP>"},
      {"clean",
       {"--list", "list.csv", "--wait", "-5s"},
       1,
       "error: --poll-interval must be positive and --wait cannot be negative\n"},
      {"clean",
       {"--list", "list.csv", "--wait", "5"},
       2,
       "invalid value \"5\" for flag -wait: parse error; use a number and a unit, for example 90s, 30m or "
       "1h30m\n<HELP>"},
      {"clean",
       {"--list", "list.csv", "--wait", "5x"},
       2,
       "invalid value \"5x\" for flag -wait: parse error; use a number and a unit, for example 90s, 30m or "
       "1h30m\n<HELP>"},
      {"clean",
       {"--list", "list.csv", "--wait", "1d"},
       2,
       "invalid value \"1d\" for flag -wait: parse error; use a number and a unit, for example 90s, 30m or "
       "1h30m\n<HELP>"},
      {"clean",
       {"--list", "list.csv", "--wait", "1H"},
       2,
       "invalid value \"1H\" for flag -wait: parse error; use a number and a unit, for example 90s, 30m or "
       "1h30m\n<HELP>"},
      {"clean",
       {"--list", "list.csv", "--wait", "1h 30m"},
       2,
       "invalid value \"1h 30m\" for flag -wait: parse error; use a number and a unit, for example 90s, 30m or "
       "1h30m\n<HELP>"},
      {"clean",
       {"--list", "list.csv", "--wait", ""},
       2,
       "invalid value \"\" for flag -wait: parse error; use a number and a unit, for example 90s, 30m or "
       "1h30m\n<HELP>"},
      {"clean",
       {"--list", "list.csv", "--wait", "9223372036854775808ns"},
       2,
       "invalid value \"9223372036854775808ns\" for flag -wait: parse error; use a number and a unit, for example 90s, "
       "30m or 1h30m\n<HELP>"},
      {"clean",
       {"--list", "list.csv", "--wait", "2562048h"},
       2,
       "invalid value \"2562048h\" for flag -wait: parse error; use a number and a unit, for example 90s, 30m or "
       "1h30m\n<HELP>"},
      {"clean",
       {"--list", "list.csv", "--wait", "1e3s"},
       2,
       "invalid value \"1e3s\" for flag -wait: parse error; use a number and a unit, for example 90s, 30m or "
       "1h30m\n<HELP>"},
      {"clean",
       {"--list", "list.csv", "--wait", "-1h-1m"},
       2,
       "invalid value \"-1h-1m\" for flag -wait: parse error; use a number and a unit, for example 90s, 30m or "
       "1h30m\n<HELP>"},
      {"clean",
       {"--list", "list.csv", "--wait", "-"},
       2,
       "invalid value \"-\" for flag -wait: parse error; use a number and a unit, for example 90s, 30m or "
       "1h30m\n<HELP>"},
      {"clean",
       {"--list", "list.csv", "--wait", "+"},
       2,
       "invalid value \"+\" for flag -wait: parse error; use a number and a unit, for example 90s, 30m or "
       "1h30m\n<HELP>"},
      {"clean",
       {"--list", "list.csv", "--poll-interval", "0"},
       1,
       "error: --poll-interval must be positive and --wait cannot be negative\n"},
      {"clean",
       {"--list", "list.csv", "--poll-interval", "0s"},
       1,
       "error: --poll-interval must be positive and --wait cannot be negative\n"},
      {"clean",
       {"--list", "list.csv", "--poll-interval", "-1s"},
       1,
       "error: --poll-interval must be positive and --wait cannot be negative\n"},
      {"clean",
       {"--list", "list.csv", "--poll-interval", "x"},
       2,
       "invalid value \"x\" for flag -poll-interval: parse error; use a number and a unit, for example 90s, 30m or "
       "1h30m\n<HELP>"},
      {"clean",
       {"--list", "list.csv", "--dry-run=yes"},
       2,
       "invalid boolean value \"yes\" for -dry-run: parse error\n<HELP>"},
      {"clean",
       {"--list", "list.csv", "--dry-run="},
       2,
       "invalid boolean value \"\" for -dry-run: parse error\n<HELP>"},
      {"clean",
       {"--list", "list.csv", "--dry-run=2"},
       2,
       "invalid boolean value \"2\" for -dry-run: parse error\n<HELP>"},
      {"clean",
       {"--list", "list.csv", "--dry-run=on"},
       2,
       "invalid boolean value \"on\" for -dry-run: parse error\n<HELP>"},
      {"clean",
       {"-", "--list", "list.csv"},
       2,
       "error: unexpected argument \"-\": give the list with --list -\n<HELP>"},
      {"clean", {"--list", "list.csv", ""}, 2, "error: unexpected argument \"\"\n<HELP>"},
      {"clean", {"--list", "list.csv", "extra"}, 2, "error: unexpected argument \"extra\"\n<HELP>"},
      {"clean",
       {"extra", "--list", "list.csv"},
       2,
       "error: unexpected argument \"extra\": give the list with --list extra\n<HELP>"},
      {"clean", {"--list", "list.csv", "--", "--"}, 2, "error: unexpected argument \"--\"\n<HELP>"},
      {"clean",
       {"--list", "list.csv", "--dry-run", "x", "--budget", "5"},
       2,
       "error: unexpected argument \"x\"\n<HELP>"},
      {"clean", {}, 2, "<REQUIRED><HELP>"},
      {"clean", {"--list", "list.csv", "--list="}, 2, "<REQUIRED><HELP>"},
      {"clean", {"--list", "list.csv", "--lang", "es", "--lang", "xx"}, 1, "error: --lang must be en or es\n"},
      {"clean", {"--list", "list.csv", "--lang", "ES", "--budget", "-1"}, 1, "error: --lang must be en or es\n"},
      {"clean",
       {"--list", "list.csv", "--budget", "-1", "--poll-interval", "0"},
       1,
       "error: --budget cannot be negative\n"},
      {"clean",
       {"--list", "list.csv", "--api-url", "ftp://x", "--poll-interval", "0"},
       1,
       "error: --api-url must use https (plain http is only accepted for localhost)\n"},
      {"clean",
       {"--list", "list.csv", "--now", "bad"},
       1,
       "error: --now: \"bad\" is not a date (use 2026-11-17 or 2026-11-17T09:00:00Z)\n"},
      {"clean",
       {"--list", "list.csv", "--now=2026-02-30"},
       1,
       "error: --now: \"2026-02-30\" is not a date (use 2026-11-17 or 2026-11-17T09:00:00Z)\n"},
      {"clean", {"--lang", "ES"}, 2, "<REQUIRED><HELP>"},
      {"clean",
       {"--list", "list.csv", "--api-url", "http://example.test/v1"},
       1,
       "error: --api-url must use https (plain http is only accepted for localhost)\n"},
      {"clean", {"--list", "list.csv", "--api-url", ""}, 1, "error: --api-url \"\" is not a URL\n"},
      {"rehearse", {"--list", "signups.csv"}, 2, "flag provided but not defined: -list\n<HELP>"},
      {"rehearse", {"--outcome-column"}, 2, "flag needs an argument: -outcome-column\n<HELP>"},
      {"rehearse", {"--signups", "signups.csv", "--budget", "-1"}, 1, "error: --budget cannot be negative\n"},
      {"rehearse", {"--signups", "signups.csv", "x"}, 2, "error: unexpected argument \"x\"\n<HELP>"},
      {"rehearse", {"--signups="}, 2, "<REQUIRED><HELP>"},
      {"rehearse", {"---signups"}, 2, "bad flag syntax: ---signups\n<HELP>"},
  };
  for (const auto& c : cases) {
    // A new console for each row keeps the text of earlier rows out of the comparison.
    console con;
    auto o = parseOptions(c.command, c.args, con.e);
    std::string want = c.err;
    // Both markers are optional, and only the first occurrence of each is replaced, so a row may
    // hold each of them once.
    if (auto p = want.find("<REQUIRED>"); p != std::string::npos) {
      // 10 is the length of "<REQUIRED>". The message differs by command because it names that
      // command's own list flag and example.
      want.replace(p, 10,
                   c.command == "clean"
                       ? "error: --list is required (for example: truvello-local clean --list contacts.csv)\n"
                       : "error: --signups is required (for example: truvello-local rehearse --signups signups.csv)\n");
    }
    if (auto p = want.find("<HELP>"); p != std::string::npos) {
      // 6 is the length of "<HELP>"; a marker that is renamed needs its new length here.
      want.replace(p, 6, c.command == "clean" ? cleanHelp : rehearseHelp);
    }
    // Added to every check below, since a bare mismatch would not tell which row failed.
    std::string where = c.command + " " + testing::PrintToString(c.args);
    // This must be an ASSERT: o.error() below may be read only when o holds no options. A row that
    // parses by mistake therefore ends the whole test, and the rows after it do not run.
    ASSERT_FALSE(o) << where;
    EXPECT_EQ(o.error(), c.code) << where;
    EXPECT_EQ(con.err.str(), want) << where;
    // Help requested with a flag goes to err as well, so out stays empty in every row.
    EXPECT_EQ(con.out.str(), "") << where;
  }
}

// Returns the options of a command line that must be accepted. A refusal is recorded with its
// arguments and the printed message, and success must print nothing.
options parsed(const std::vector<std::string>& args, const std::string& command = "clean") {
  console con;
  auto o = parseOptions(command, args, con.e);
  EXPECT_TRUE(o) << testing::PrintToString(args) << ": " << con.err.str();
  EXPECT_EQ(con.err.str(), "");
  // After a failure the caller gets default options instead of a dereferenced error, so its own
  // comparisons still run; the test is already marked as failed by then.
  return o ? *o : options{};
}

// Only the required list is given, so every other value checked for clean comes from the defaults
// that parseOptions sets. Several of them, such as emailCol and wait, differ from what a bare
// options{} holds.
TEST(ParseOptions, Defaults) {
  options o = parsed({"--list", "list.csv"});
  EXPECT_EQ(o.list, "list.csv");
  EXPECT_EQ(o.history, "");
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.emailCol, "email");
  EXPECT_EQ(o.outcomeCol, "");
  EXPECT_EQ(o.lang, "en");
  EXPECT_EQ(o.apiURL, defaultAPIURL);
  EXPECT_EQ(o.statePath, ".truvello-local-state.json");
  EXPECT_EQ(o.budget, 0);
  EXPECT_FALSE(o.dryRun);
  EXPECT_FALSE(o.noDNS);
  EXPECT_EQ(o.wait, 30min);
  EXPECT_EQ(o.poll, 15s);

  // The signups path lands in the same field as clean's list. The spaces around the column name
  // must survive, because parsing does not trim it.
  options r = parsed({"--signups", "s.csv", "--outcome-column", " Outcome "}, "rehearse");
  EXPECT_EQ(r.list, "s.csv");
  EXPECT_EQ(r.outcomeCol, " Outcome ");
}

TEST(ParseOptions, Values) {
  struct {
    // The prefix sets the base, in either case: 0x is 16, 0o or a bare leading 0 is 8, 0b is 2.
    // "010" is thus 8, and "0x1f" would be 16 + 15 = 31 just like "0X1f". One underscore may stand
    // between digits or right after the prefix, so "0_10" is octal 10, again 8. "-0" passes the
    // check for negative budgets because its value is 0, and the last row is the largest int64_t.
    std::string budget;
    int64_t want;
  } ints[] = {{"0", 0},        {"5", 5},
              {"010", 8},      {"0x10", 16},
              {"0X1f", 31},    {"0o17", 15},
              {"0O17", 15},    {"0b101", 5},
              {"1_000", 1000}, {"0x_ff", 255},
              {"0_10", 8},     {"+7", 7},
              {"-0", 0},       {"9223372036854775807", INT64_MAX}};
  for (const auto& c : ints) {
    EXPECT_EQ(parsed({"--list", "l", "--budget", c.budget}).budget, c.want) << c.budget;
  }
  EXPECT_EQ(parsed({"--list", "l", "--budget=3", "--budget", "5"}).budget, 5);  // the last wins

  // A boolean takes a value only through "=", so "--dry-run" alone means true. When it is repeated
  // the last one decides, in both directions: "--dry-run=0" after "--dry-run" turns it off again.
  struct {
    std::vector<std::string> args;
    bool want;
  } bools[] = {{{"--dry-run"}, true},
               {{"-dry-run=T"}, true},
               {{"--dry-run=True"}, true},
               {{"--dry-run=1"}, true},
               {{"--dry-run=f"}, false},
               {{"--dry-run=FALSE"}, false},
               {{"--dry-run", "--dry-run=0"}, false},
               {{"--dry-run=false", "--dry-run"}, true}};
  for (const auto& c : bools) {
    // The list comes first in every row, because without it parsing would end with the "required"
    // error before dryRun could be read.
    std::vector<std::string> args{"--list", "l"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(parsed(args).dryRun, c.want) << testing::PrintToString(c.args);
  }

  // A non-boolean flag takes the next argument whatever it looks like.
  EXPECT_EQ(parsed({"--list", "--dry-run"}).list, "--dry-run");
  // The value starts after the first "=", so "-list=a=b" gives "a=b". --email-column swallows
  // "--lang" as its value, which leaves the language at its default. Fractions are allowed in
  // durations: 0.5m is 30s, hence 1h + 30s. The closing "--" with nothing after it is accepted.
  options o = parsed({"-list=a=b", "--email-column", "--lang", "--wait", "1h0.5m", "--"});
  EXPECT_EQ(o.list, "a=b");
  EXPECT_EQ(o.emailCol, "--lang");
  EXPECT_EQ(o.wait, 1h + 30s);
  // Zero is also the one number shown to need no unit; "5" without one is a parse error in
  // EarlyEnds. The same "0" is refused for --poll-interval, which must be positive.
  EXPECT_EQ(parsed({"--list", "l", "--wait", "0"}).wait, 0s);  // a zero wait is valid
}

// A shorter interval is raised to 15s without a message, not refused: parsed would fail if
// anything were printed.
TEST(ParseOptions, PollIntervalBelowFifteenSecondsOnlyForLoopback) {
  struct {
    std::string url;
    std::chrono::nanoseconds want;
  } cases[] = {
      {"https://api.truvello.com/v1", 15s},
      {"http://localhost:8080/v1", 5s},
      {"https://localhost/v1", 5s},
      {"http://127.0.0.2/", 5s},
      {"http://[::1]:1/", 5s},
      {"https://10.0.0.1/v1", 15s},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parsed({"--list", "l", "--api-url", c.url, "--poll-interval", "5s"}).poll, c.want) << c.url;
  }
  // Fifteen seconds is a lower bound only; a longer interval is kept as given.
  EXPECT_EQ(parsed({"--list", "l", "--poll-interval", "1m"}).poll, 1min);
}

TEST(ParseOptions, Now) {
  // The default is the clock at parsing time, which no fixed value can match, so it is checked
  // against readings taken just before and after the call.
  auto before = std::chrono::system_clock::now();
  options o = parsed({"--list", "l"});
  auto after = std::chrono::system_clock::now();
  EXPECT_GE(o.now, before);
  EXPECT_LE(o.now, after);

  // A date without a time means midnight UTC, whatever the local time zone is.
  EXPECT_EQ(parsed({"--list", "l", "--now", "2026-11-17"}).now,
            instant{std::chrono::sys_days{std::chrono::year{2026} / 11 / 17}});
  // The offset is subtracted: 09:00 at +01:00 is 08:00 UTC, hence the 8h added to the day.
  EXPECT_EQ(parsed({"--list", "l", "--now=2026-11-17T09:00:00+01:00"}).now,
            instant{std::chrono::sys_days{std::chrono::year{2026} / 11 / 17} + 8h});

  console con;
  // A trailing space is not trimmed away. The result is exitError rather than exitUsage, since a
  // bad date is a validation failure and prints no help.
  EXPECT_EQ(parseOptions("clean", {"--list", "l", "--now", "2026-11-17 "}, con.e).error(), exitError);
  EXPECT_EQ(con.err.str(), "error: --now: \"2026-11-17 \" is not a date (use 2026-11-17 or 2026-11-17T09:00:00Z)\n");
}

// The first argument alone picks the action, so "-h clean" prints the general usage and "version
// --bogus" ignores the rest. A flag placed before the command word is taken for an unknown
// command. "-help" is refused here, although parseOptions accepts it after a command.
TEST(Run, DispatchInProcess) {
  struct {
    std::vector<std::string> args;
    int code;
    // Usage that was asked for goes to out with code 0, while usage shown after a mistake goes to
    // err with code 2. A command's own help goes to err even when asked for. The bytes fe and ff,
    // which are not valid UTF-8, must appear as the visible text \xfe\xff.
    std::string out, err;
  } cases[] = {
      {{}, 2, "", usageText},
      {{"help"}, 0, usageText, ""},
      {{"-h", "clean"}, 0, usageText, ""},
      {{"--help"}, 0, usageText, ""},
      {{"version", "--bogus"}, 0, "0.2.1\n", ""},
      {{"-help"}, 2, "", "unknown command \"-help\"; did you mean help?\n\n" + usageText},
      {{"Clean"}, 2, "", "unknown command \"Clean\"; did you mean clean?\n\n" + usageText},
      {{"--list", "l", "clean"}, 2, "", "unknown command \"--list\"\n\n" + usageText},
      {{""}, 2, "", "unknown command \"\"\n\n" + usageText},
      {{"\xfe\xff"}, 2, "", "unknown command \"\\xfe\\xff\"\n\n" + usageText},
      {{"clean", "-h"}, 0, "", cleanHelp},
      {{"rehearse", "--help"}, 0, "", rehearseHelp},
      {{"clean", "--list", "l", "--lang", "ES", "--budget", "-1"}, 1, "", "error: --lang must be en or es\n"},
  };
  for (const auto& c : cases) {
    console con;
    EXPECT_EQ(run(c.args, con.e), c.code) << testing::PrintToString(c.args);
    EXPECT_EQ(con.out.str(), c.out) << testing::PrintToString(c.args);
    EXPECT_EQ(con.err.str(), c.err) << testing::PrintToString(c.args);
  }
}

// The code counts only when there is no error. A pending status gives 3 by itself, but the same
// status with an error gives 1, so a script that retries on 3 does not mistake a failure for a run
// still waiting.
TEST(Run, AnErrorFromTheCommandWinsOverItsCode) {
  struct {
    exitStatus st;
    int code;
    std::string err;
  } cases[] = {
      {{exitOK, std::nullopt}, 0, ""},
      {{exitPending, std::nullopt}, 3, ""},
      {{exitPending, Error("batch b1: 503 Service Unavailable")}, 1, "error: batch b1: 503 Service Unavailable\n"},
      {{exitOK, Error("x")}, 1, "error: x\n"},
  };
  for (const auto& c : cases) {
    console con;
    // No language is passed, so the messages use the default "en".
    EXPECT_EQ(endCommand(c.st, con.e), c.code);
    EXPECT_EQ(con.err.str(), c.err);
    EXPECT_EQ(con.out.str(), "");
  }
}

}  // namespace
}  // namespace truvello
