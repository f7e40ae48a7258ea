/*
 * Checks the decoder by turning its results into strings or reading them directly, and comparing
 * them with what a line should give. One test decodes the same members with and without an extra
 * integer in front and expects no difference; the others fix the sign and value of numbers, the
 * text kept for arrays and objects, and the verdict on lines that are no object. A result's texts
 * last only until the decoder's next call, so they are copied or compared before it.
 */
#include "jsonline.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace truvello {
namespace {

std::string show(const jsonlineValue& v) {
  switch (v.type) {
    case jsonlineType::string:
      return "string " + std::string(v.text);
    case jsonlineType::array:
      return "array " + std::string(v.text);
    case jsonlineType::object:
      return "object " + std::string(v.text);
    case jsonlineType::number: {
      char buf[64];
      // Seventeen significant digits tell any two doubles apart, and a negative zero prints as -0,
      // so comparing the strings compares the numbers exactly.
      std::snprintf(buf, sizeof buf, "number %.17g", v.number);
      return buf;
    }
    case jsonlineType::boolean:
      return v.boolean ? "true" : "false";
    case jsonlineType::null:
      return "null";
  }
  return "?";
}

// The line's members, one "key: value" each, or its error.
std::vector<std::string> members(jsonlineDecoder& d, const std::string& line) {
  auto r = d.decode(line, false);
  // Cannot be taken for a member, as those hold a colon and a space.
  if (!r) return {"error"};
  std::vector<std::string> out;
  for (const jsonlineMember& m : r->members) out.push_back(std::string(m.key) + ": " + show(m.value));
  return out;
}

std::string nested(int depth, const std::string& inner) {
  return std::string(static_cast<size_t>(depth), '[') + inner + std::string(static_cast<size_t>(depth), ']');
}

// A line with an integer zero (which may be -0) or an integer past 64 bits
// is read value by value; every other member of it must come out as from
// any other line, and a fault anywhere in it must still be one.
TEST(JSONLine, LinesReadValueByValueAgreeWithTheOthers) {
  // Each entry is the inside of an object, without its braces, so that another member can go in
  // front. The object counts as a level too: the arrays of "deep" reach 1022 + 1 = 1023 levels and
  // those of "deeper" 1024, on either side of the limit.
  const std::vector<std::string> lines = {
      R"("s": "caf\u00e9 \"q\"\n")",
      R"("t": true, "f": false, "n": null)",
      R"("i": 42, "m": -7, "u": 18446744073709551615)",
      R"("d": 1.5e300, "p": 100e-2)",
      R"("e": 0e999999999999999999999)",
      R"("long": 0.999999999999999999999)",
      R"("frac": 18446744073709551.616, "neg": -7530507370665634723.3873)",
      R"("tiny": 2.4703282292062327e-324, "under": -1e-400)",
      R"("a": [1e2, 5, -0, "caf\u00e9", {"k": [true, null]}])",
      R"("o": {"x": {"y": 1}, "x": 2}, "empty": {}, "none": [])",
      R"("dup": 1, "DUP": 2, "dup": null)",
      R"("\u0041": "key with an escape", "": "")",
      R"("deep": )" + nested(1022, "1"),
      R"("deeper": )" + nested(1023, "1"),
      R"("a": [1,])",
      R"("a": 01)",
      R"("a": 1e400)",
      R"("a": tru)",
      R"("a": "\q")",
      R"("a" 1)",
  };
  jsonlineDecoder d;
  for (const std::string& m : lines) {
    const std::vector<std::string> plain = members(d, "{" + m + "}");
    for (const std::string& first : {std::string("0"), std::string("123456789012345678901234")}) {
      std::vector<std::string> got = members(d, "{\"z\": " + first + ", " + m + "}");
      // A valid line must lose the added member z before the comparison, while a faulty one must
      // give the same single error. Were only the longer line refused, the erase would leave
      // nothing, which still differs from plain.
      if (plain != std::vector<std::string>{"error"}) {
        ASSERT_FALSE(got.empty()) << first << ", " << m;
        got.erase(got.begin());
      }
      EXPECT_EQ(got, plain) << first << ", " << m;
    }
  }
}

TEST(JSONLine, NumbersAsWritten) {
  jsonlineDecoder d;
  auto r = d.decode(R"({"a": -0, "b": 0, "c": -0.0, "d": 123456789012345678901234, "e": -9223372036854775809})", false);
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->members.size(), 5u);
  // -0 == 0 holds, so only the sign bit shows that the minus was kept.
  EXPECT_TRUE(std::signbit(r->members[0].value.number));
  EXPECT_FALSE(std::signbit(r->members[1].value.number));
  EXPECT_TRUE(std::signbit(r->members[2].value.number));
  EXPECT_EQ(r->members[3].value.number, 123456789012345678901234.0);
  EXPECT_EQ(r->members[4].value.number, -9223372036854775809.0);
}

// simdjson's own tree cannot hold an integer past 64 bits: an array or
// object holding one is kept as written.
TEST(JSONLine, WideIntegersInsideValues) {
  struct {
    std::string line, text;  // text: the member's, or "error"
  } cases[] = {
      {R"({"a": [ 1e2, 123456789012345678901234 , "caf\u00e9" ]})", R"([1e2,123456789012345678901234,"caf\u00e9"])"},
      {R"({"a": {"k": -123456789012345678901234}})", R"({"k":-123456789012345678901234})"},
      {R"({"a": [123456789012345678901234, 01]})", "error"},
      {R"({"a": [123456789012345678901234, "\q"]})", "error"},
      {R"({"a": [123456789012345678901234]} x)", "error"},
      // A line may nest arrays and objects 1023 deep, not counting empty ones.
      {R"({"a": [123456789012345678901234, )" + nested(1021, "1") + "]}",
       "[123456789012345678901234," + nested(1021, "1") + "]"},
      {R"({"a": [123456789012345678901234, )" + nested(1022, "1") + "]}", "error"},
      {R"({"a": [123456789012345678901234, )" + nested(1022, "") + "]}",
       "[123456789012345678901234," + nested(1022, "") + "]"},
  };
  jsonlineDecoder d;
  for (const auto& c : cases) {
    auto r = d.decode(c.line, false);
    if (c.text == "error") {
      EXPECT_FALSE(r) << c.line;
      continue;
    }
    ASSERT_TRUE(r) << c.line << ": " << r.error().text();
    ASSERT_EQ(r->members.size(), 1u) << c.line;
    EXPECT_EQ(r->members[0].value.text, c.text) << c.line;
  }
}

// A line that is no object is checked whole, wide integers and all.
TEST(JSONLine, LinesThatAreNoObject) {
  struct {
    std::string line;
    jsonlineType type;
    bool valid;
  } cases[] = {
      {R"("a@b.test")", jsonlineType::string, true},
      {R"(  "a@b.test" )", jsonlineType::string, true},
      {R"("a@b.test" "c")", jsonlineType::string, false},
      {"0", jsonlineType::number, true},
      {"123456789012345678901234", jsonlineType::number, true},
      {"[-0, 123456789012345678901234]", jsonlineType::array, true},
      {"[123456789012345678901234, x]", jsonlineType::array, false},
      {"null", jsonlineType::null, true},
  };
  jsonlineDecoder d;
  for (const auto& c : cases) {
    auto r = d.decode(c.line, false);
    ASSERT_EQ(static_cast<bool>(r), c.valid) << c.line;
    if (!r) continue;
    EXPECT_EQ(r->value.type, c.type) << c.line;
    // Both valid strings hold the same text; the spaces around the quotes must not get into it.
    if (c.type == jsonlineType::string) {
      EXPECT_EQ(r->value.text, "a@b.test");
    }
  }
}

}  // namespace
}  // namespace truvello
