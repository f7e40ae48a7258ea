/*
 * Pins the exact text that alignColumns returns, first with the default padding and no width
 * limit, then for screens of several widths. Each case compares the whole result, so padding, line
 * breaks and the final line feed all count.
 */
#include "tabwriter.h"

#include <gtest/gtest.h>

namespace truvello {
namespace {

// Expected layouts are those of Go's text/tabwriter (minwidth 0, tabwidth 4,
// padding 2, space padding, no flags).
TEST(AlignColumns, MatchesTheReferenceLayouts) {
  // Widths are counted in characters. The longest rule name has 31, so with padding 2 its column
  // takes 33. BLOQUEARÍA is 10 characters in 11 bytes and takes 12, where counting bytes would
  // shift the columns after it by one.
  struct {
    std::string name;
    std::vector<std::string> lines;
    // Each input line adds one line feed, the last one included, so an empty list gives an empty
    // text.
    std::string want;
  } cases[] = {
      {"Spanish, seven rules, zeros: accented header letters count as one character",
       {"REGLA\tBLOQUEARÍA\tBUENAS PERDIDAS\tBASURA FRENADA\tSIN DESENLACE\tQUÉ HACE",
        "reject_syntax\t0\t0\t0\t0\tRechazar direcciones con sintaxis inválida",
        "require_mx\t0\t0\t0\t0\tRechazar dominios que no pueden recibir correo",
        "reject_invalid\t0\t0\t0\t0\tRechazar lo que el modo basic llama invalid (las dos reglas anteriores)",
        "block_disposable\t0\t0\t0\t0\tBloquear dominios desechables",
        "block_legacy\t0\t0\t0\t0\tBloquear dominios de proveedores desaparecidos",
        "block_free\t0\t0\t0\t0\tBloquear correo gratuito (Gmail, Outlook, Yahoo...)",
        // NOLINTNEXTLINE(bugprone-suspicious-missing-comma): one text over two lines
        "reject_invalid_block_disposable\t0\t0\t0\t0\tRechazar invalid y bloquear desechables (el patrón documentado "
        "para registros)"},
       "REGLA                            BLOQUEARÍA  BUENAS PERDIDAS  BASURA FRENADA  SIN DESENLACE  QUÉ "
       "HACE\nreject_syntax                    0           0                0               0              Rechazar "
       "direcciones con sintaxis inválida\nrequire_mx                       0           0                0             "
       "  0              Rechazar dominios que no pueden recibir correo\nreject_invalid                   0           "
       "0                0               0              Rechazar lo que el modo basic llama invalid (las dos reglas "
       "anteriores)\nblock_disposable                 0           0                0               0              "
       "Bloquear dominios desechables\nblock_legacy                     0           0                0               0 "
       "             Bloquear dominios de proveedores desaparecidos\nblock_free                       0           0    "
       "            0               0              Bloquear correo gratuito (Gmail, Outlook, "
       "Yahoo...)\nreject_invalid_block_disposable  0           0                0               0              "
       "Rechazar invalid y bloquear desechables (el patrón documentado para registros)\n"},
      {"Only the header row",
       {"RULE\tWOULD BLOCK\tGOOD LOST\tJUNK STOPPED\tNO OUTCOME\tWHAT IT DOES"},
       "RULE  WOULD BLOCK  GOOD LOST  JUNK STOPPED  NO OUTCOME  WHAT IT DOES\n"},
      {"Multi-byte cells (widths in runes)",
       {"ñ\tü\t日本語\té\tx\tend", "aaaa\tb\tc\tdd\te\tż"},
       "ñ     ü  日本語  é   x  end\naaaa  b  c    dd  e  ż\n"},
      {"Trailing text with spaces and a long first column",
       {"reject_invalid_block_disposable\t1\t2\t3\t4\t  two leading spaces", "r\t10\t20\t30\t40\tx"},
       "reject_invalid_block_disposable  1   2   3   4     two leading spaces\nr                                10  20 "
       " 30  40  x\n"},
      {"a line without a TAB ends the column block", {"a\tb", "xxxxx", "cccc\td"}, "a  b\nxxxxx\ncccc  d\n"},
      {"a column ends where lines stop having it", {"a\tb\tc", "xx\ty"}, "a   b  c\nxx  y\n"},
      {"no lines", {}, ""},
  };
  // Without a width the trailing text is never wrapped, however long it is.
  for (const auto& c : cases) EXPECT_EQ(alignColumns(c.lines), c.want) << c.name;
}

// For a screen of a given width: the trailing text wraps at spaces under
// itself, goes below its line where too little room is left, and no line
// ends in spaces.
TEST(AlignColumns, WrapsToAWidth) {
  // The first column is 4 + 2 = 6 wide and the second 5 + 2 = 7, so trailing text starts after 13
  // characters. The first line ends in a TAB: its trailing text is empty, and the padding after
  // TOP must not remain.
  const std::vector<std::string> lines{"\tTOP\t", "name\tcount\tWHAT", "rule\t7\tone two three four five six seven"};
  struct {
    // The widths sit at the turning points for the 33 characters of the longest trailing text. At
    // 46, 13 + 33 fits exactly; at 45 the last word wraps. At 33, 20 characters are left, which is
    // just minTrailing, so the text stays under itself. At 30 only 17 are left, so it goes below
    // with an indent of 4, and the 26 that gives hold the words up to "five" (23) but not "six"
    // (27).
    size_t width;
    std::string want;
  } cases[] = {
      {46,
       "      TOP\n"
       "name  count  WHAT\n"
       "rule  7      one two three four five six seven\n"},
      {45,
       "      TOP\n"
       "name  count  WHAT\n"
       "rule  7      one two three four five six\n"
       "             seven\n"},
      {33,
       "      TOP\n"
       "name  count  WHAT\n"
       "rule  7      one two three four\n"
       "             five six seven\n"},
      {30,
       "      TOP\n"
       "name  count  WHAT\n"
       "rule  7\n"
       "    one two three four five\n"
       "    six seven\n"},
  };
  // The width printed on failure tells the cases apart, as all of them share the same lines.
  for (const auto& c : cases) EXPECT_EQ(alignColumns(lines, 2, c.width), c.want) << c.width;
}

}  // namespace
}  // namespace truvello
