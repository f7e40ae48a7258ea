/*
 * Pins down how a person's own mail history becomes evidence, a decision and a worded reason, and
 * how history files are read or refused. The ownEvidence and decideOwn tests build events in
 * memory around one fixed instant, so no result depends on the clock. The file tests write small
 * CSV or JSONL texts through the HistoryFile fixture and pass the returned path to readHistory.
 * Most checks are tables of cases in a loop, each with a label or input printed on failure.
 */
#include "history.h"

#include <gtest/gtest.h>

#include "support/scratch.h"

namespace truvello {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// Noon UTC on 2026-11-17. A fixed instant lets the cases test an age limit to the exact second.
const instant now = sys_days{2026y / 11 / 17} + 12h;

// A negative ago puts the event after now. The offset changes only the wall clock the event was
// written in, not its instant.
Event ev(std::string_view kind, nanoseconds ago, int offsetSeconds = 0) {
  return Event{"a@x.test", kind, timeValue{now - ago, offsetSeconds}};
}

// The limits are inclusive: a reply exactly 180 days old counts, and one second more rules it out.
// Kinds that carry no evidence are given recent times, so their age cannot be the cause of the
// refusal.
TEST(OwnEvidence, WindowsAndFuture) {
  struct {
    std::string kind;
    nanoseconds ago;
    bool usable;
  } cases[] = {
      {"reply", 180 * 24h, true},
      {"reply", 180 * 24h + 1s, false},
      {"click", 180 * 24h, true},
      {"click", 180 * 24h + 1s, false},
      {"open", 90 * 24h, true},
      {"open", 90 * 24h + 1s, false},
      {"delivered", 90 * 24h, true},
      {"delivered", 90 * 24h + 1s, false},
      {"soft_bounce", 90 * 24h, true},
      {"soft_bounce", 90 * 24h + 1s, false},
      {"hard_bounce", 365 * 24h, true},
      {"hard_bounce", 365 * 24h + 1s, false},
      {"reply", 0s, true},
      {"reply", -1s, false},  // one second after now
      {"payment", 1h, false},
      {"fraud", 1h, false},
      {"signup", 0s, false},
      {"policy_bounce", 1h, false},
      {"auto_reply", 1h, false},
      {"activation", 1h, false},
  };
  for (const auto& c : cases) {
    // One event per list, so nothing newer or older can affect the result.
    std::vector<Event> events{ev(c.kind, c.ago)};
    const Event* got = ownEvidence(events, now);
    EXPECT_EQ(got != nullptr, c.usable) << c.kind << " " << duration_cast<seconds>(c.ago).count();
  }
}

// The two dates are 550 years apart. Each fits in 64-bit nanoseconds around 1970, which reach
// about 292 years either way, but their difference does not, so an age found by plain subtraction
// would overflow.
TEST(OwnEvidence, EventsCenturiesBeforeNowAreTooOld) {
  std::vector<Event> events{Event{"a@x.test", "reply", timeValue{sys_days{1700y / 1 / 1}, 0}}};
  const instant later = sys_days{2250y / 1 / 1};
  EXPECT_EQ(ownEvidence(events, later), nullptr);
}

// Instants are compared, not local times. The click 1 h ago at -05:00 reads 06:00 and the open 3 h
// ago at +10:00 reads 19:00, yet the click is newer and wins. A soft bounce in its window that is
// the newest evidence gives no decision, and the older reply is not used in its place.
TEST(DecideOwn, NewestEvidenceDecides) {
  struct {
    std::string name;
    std::vector<Event> events;
    std::optional<std::string> code;  // nullopt: no decision
  } cases[] = {
      {"older bounce, newer reply", {ev("hard_bounce", 10 * 24h), ev("reply", 5 * 24h)}, "own_reply"},
      {"older reply, newer bounce", {ev("reply", 5 * 24h), ev("hard_bounce", 3 * 24h)}, "own_hard_bounce"},
      {"recent soft bounce hides reply", {ev("soft_bounce", 24h), ev("reply", 30 * 24h)}, std::nullopt},
      {"old soft bounce is out of its window", {ev("soft_bounce", 100 * 24h), ev("reply", 30 * 24h)}, "own_reply"},
      {"same instant: first in file wins", {ev("open", 2h), ev("reply", 2h)}, "own_open"},
      {"same instant, other order", {ev("reply", 2h), ev("open", 2h)}, "own_reply"},
      // Same instant written at +02:00 after an event at UTC: still a tie.
      {"tie across offsets", {ev("delivered", 2h), ev("click", 2h, 7200)}, "own_delivered"},
      {"instant, not wall clock, decides", {ev("click", 1h, -18000), ev("open", 3h, 36000)}, "own_click"},
      {"other kinds never decide", {ev("payment", 1h), ev("fraud", 1h), ev("signup", 0s)}, std::nullopt},
      {"no events", {}, std::nullopt},
  };
  const auto tr = translate("en");
  for (const auto& c : cases) {
    auto d = decideOwn(c.events, now, tr);
    // ASSERT leaves the test on a mismatch, so neither optional is dereferenced below while empty.
    ASSERT_EQ(d.has_value(), c.code.has_value()) << c.name;
    if (!d) continue;
    EXPECT_EQ(d->Code, *c.code) << c.name;
    // Of the decisions in this table, only the hard bounce forbids sending.
    EXPECT_EQ(d->Action, *c.code == "own_hard_bounce" ? "do_not_send" : "send") << c.name;
    EXPECT_EQ(d->Source, "own_history");
    EXPECT_EQ(d->API, "no");
  }
}

TEST(DecideOwn, ReasonShowsTheDateInItsOwnOffset) {
  // 2026-11-10 23:30 at -05:00 is already 2026-11-11 in UTC.
  const instant at = sys_days{2026y / 11 / 11} + 4h + 30min;
  // 04:30 UTC less five hours is 23:30 of the day before, so the reason must say the 10th.
  std::vector<Event> events{Event{"a@x.test", "reply", timeValue{at, -5 * 3600}}};
  auto en = decideOwn(events, now, translate("en"));
  ASSERT_TRUE(en);
  EXPECT_EQ(en->Reason, "Replied to you on 2026-11-10");
  auto es = decideOwn(events, now, translate("es"));
  ASSERT_TRUE(es);
  EXPECT_EQ(es->Reason, "Te escribió el 2026-11-10");
  // Only the reason follows the language; the code stays the same for scripts.
  EXPECT_EQ(es->Code, "own_reply");
}

class HistoryFile : public scratchTest {
 protected:
  // Returns the path to hand to readHistory, which the error tests also expect at the start of the
  // message.
  std::string write(const std::string& name, const std::string& content) { return scratch.write(name, content); }
};

// No history given is a valid, empty history, not an error.
TEST_F(HistoryFile, EmptyPathReadsNothing) {
  auto h = readHistory("");
  ASSERT_TRUE(h);
  EXPECT_TRUE(h->empty());
}

// Header names and values are matched after trimming and lowercasing, columns may come in another
// order, and the extra note column is ignored.
TEST_F(HistoryFile, ReadsEventsNormalisedInFileOrder) {
  auto p = write("h.csv",
                 " Kind ,EMAIL,at,note\n"
                 "Reply ,  Ann@X.Test ,2026-11-10T23:30:00-05:00,x\n"
                 "signup,ann@x.test, 2026-01-02 ,\n"
                 "fraud,not an address,2030-01-01,\n");
  auto h = readHistory(p);
  ASSERT_TRUE(h) << h.error().text();
  // Counts addresses, not events: the three rows belong to two addresses.
  ASSERT_EQ(h->size(), 2u);
  const auto ann = h->find("ann@x.test");
  ASSERT_EQ(ann.size(), 2u);
  EXPECT_EQ(ann[0].Email, "ann@x.test");
  EXPECT_EQ(ann[0].Kind, "reply");
  EXPECT_EQ(ann[0].At.at, sys_days{2026y / 11 / 11} + 4h + 30min);
  EXPECT_EQ(ann[0].At.offsetSeconds, -5 * 3600);
  EXPECT_EQ(ann[1].Kind, "signup");
  // A date without a time means midnight UTC.
  EXPECT_EQ(ann[1].At.at, sys_days{2026y / 1 / 2});
  ASSERT_EQ(h->find("not an address").size(), 1u);  // invalid addresses are kept
  EXPECT_EQ(h->find("not an address")[0].Kind, "fraud");
  EXPECT_TRUE(h->find("bob@x.test").empty());
}

// Rows are counted from 1 after the header, so row 2 of the first case is the file's third line. A
// row too short to hold a kind is treated as one with an empty kind.
TEST_F(HistoryFile, Errors) {
  const std::string kinds =
      "reply, click, open, delivered, soft_bounce, hard_bounce, policy_bounce, auto_reply, signup, "
      "payment, activation, fraud";
  struct {
    std::string name, content, want;  // want: the text after the path
  } cases[] = {
      {"h.csv", "email,kind,at\na@x.test,reply,2026-01-01\nb@x.test, Bounce ,2026-01-01\n",
       " row 2: unknown kind \"bounce\" (use one of: " + kinds + ")"},
      {"h.csv", "email,kind,at\na@x.test,,2026-01-01\n", " row 1: unknown kind \"\" (use one of: " + kinds + ")"},
      {"h.csv", "email,kind,at\na@x.test\n", " row 1: unknown kind \"\" (use one of: " + kinds + ")"},
      {"h.csv", "email,at\na@x.test,2026-01-01\n", ": no \"kind\" column (found: email, at)"},
      {"h.csv", "email,kind,at\na@x.test,open,2026-01-01\na@x.test,open,17/11/2026\n",
       " row 2: \"17/11/2026\" is not a date (use 2026-11-17 or 2026-11-17T09:00:00Z)"},
      // A blank JSONL line does not count as a row.
      {"h.jsonl",
       "{\"email\":\"a@x.test\",\"kind\":\"open\",\"at\":\"2026-01-01\"}\n\n"
       "{\"email\":\"a@x.test\",\"kind\":\"open\",\"at\":\"soon\"}\n",
       " row 2: \"soon\" is not a date (use 2026-11-17 or 2026-11-17T09:00:00Z)"},
      {"h.csv", "kind,at,mail de contacto\nreply,2026-01-01,a@x.test\n",
       ": no \"email\" column (found: kind, at, mail de contacto); the column \"mail de contacto\" may hold them: "
       "rename the column \"mail de contacto\" to email"},
      {"h.csv", "kind,at,mail,correo\nreply,2026-01-01,a@x.test,a@x.test\n",
       ": several columns may hold the addresses (\"mail\", \"correo\"); choose one: rename the column \"mail\" to "
       "email or rename the column \"correo\" to email"},
      {"h.csv", "email,when,kind\na@x.test,2026-01-01,reply\n", ": no \"at\" column (found: email, when, kind)"},
  };
  for (const auto& c : cases) {
    auto p = write(c.name, c.content);
    auto h = readHistory(p);
    ASSERT_FALSE(h) << c.content;
    // The scratch path is known only at run time, so it is put before the expected text here.
    EXPECT_EQ(h.error().text(), p + c.want);
  }
}

// Only the path is checked, which leaves the wording of the reason free.
TEST_F(HistoryFile, MissingFileIsTheReadersError) {
  auto p = scratch.path("missing.csv");
  auto h = readHistory(p);
  ASSERT_FALSE(h);
  EXPECT_NE(h.error().text().find(p), std::string::npos);
}

}  // namespace
}  // namespace truvello
