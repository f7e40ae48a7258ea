// Files that users export from other tools, in every broken shape met in
// practice, run through the built program: each run ends with one clear line
// and the right exit code, never touches an input, and leaves no results file
// behind when it stopped before writing.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "support/run_binary.h"
#include "support/scratch.h"

namespace truvello {
namespace {

namespace fs = std::filesystem;

const std::string resultsHeader = "row,email,action,source,api,reason_code,reason\n";
const std::string invalidTail = ",do_not_send,local_rules,no,syntax_invalid,Not a valid email address\n";
const std::string unsupportedTail =
    ",review,local_rules,no,address_unsupported,Internationalised (non-ASCII) address: it cannot be checked\n";
// This is the outcome of an address that passes the local rules: the runs here pass --no-dns and
// no --budget, so nothing further can decide about it.
const std::string uncheckedTail =
    ",not_checked,none,no,domain_not_checked,Neither the domain nor the mailbox was checked (--no-dns; "
    "run with --budget to check them)\n";
// U+2026 as its three UTF-8 bytes. The program puts it after text that it has cut, such as a
// header list after 1000 characters.
const std::string ellipsis = "\xE2\x80\xA6";
// The order counts too: the messages with this list are compared as whole strings, so a kind added
// or moved in the program has to be added or moved here.
const std::string kinds =
    "reply, click, open, delivered, soft_bounce, hard_bounce, policy_bounce, auto_reply, signup, payment, "
    "activation, fraud";

// Bytes that no export tool writes on purpose: every byte value, shuffled by a
// fixed generator, with line feeds and commas among them.
std::string binaryBytes(size_t n) {
  std::string s;
  // The state must not start at zero: the xor and shift steps below would keep it there and the
  // output would be NUL bytes alone. The fixed start gives the same bytes on each run, so a
  // failure can be repeated.
  uint32_t x = 2463534242u;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    s.push_back(static_cast<char>(x & 0xff));
  }
  return s;
}

// Text as a spreadsheet saves "Unicode text": UTF-16 with its byte-order
// mark, in either byte order.
std::string utf16(std::u16string_view text, bool bigEndian) {
  // Works on 16-bit units, not on characters, so a lone surrogate passes through unchanged and a
  // character above U+FFFF goes out as its two units. For 'e' (0x0065) the bytes are 65 00 in
  // little-endian order and 00 65 in big-endian order.
  std::string out = bigEndian ? "\xFE\xFF" : "\xFF\xFE";
  for (char16_t u : text) {
    const char hi = static_cast<char>(u >> 8), lo = static_cast<char>(u & 0xFF);
    // The braces make a string of exactly two bytes, so the zero high byte of an ASCII character
    // is kept; going through a C string would lose it.
    out += bigEndian ? std::string{hi, lo} : std::string{lo, hi};
  }
  return out;
}

std::string lower(std::string s) {
  // The cast to unsigned char is needed because tolower is undefined for negative values, which
  // bytes above 0x7F have where char is signed.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// How the error line is checked: the whole text where the program's own
// message fixes it, else the start of the line and the system's reason.
struct wantError {
  // When this is not empty it decides alone, and the two fields below are not looked at.
  std::string exact{};   // the whole of standard error
  std::string prefix{};  // or: the line starts with this...
  int errnum = 0;        // ...and ends with strerror(errnum) (any letter case)
};

// The cases fill this with designated initializers, which C++ wants in the order of declaration,
// so moving a field here means reordering the cases. What a case leaves out keeps its default:
// exit code 0, no files, no warnings, no results file.
struct badInputCase {
  std::string name{};
  std::map<std::string, std::string> files{};      // name -> content, written before the run
  std::function<void(const scratchDir&)> setup{};  // anything files cannot express
  std::vector<std::string> args{};
  int code = 0;
  wantError err{};           // checked when the run fails
  std::string results{};     // the whole results file of a run that succeeds
  // Checked after failing runs as well, and with a test that a directory of that name also
  // satisfies.
  bool resultsFile = false;  // a results file exists afterwards
  std::string warnings{};    // the lines "warning: ..." of a run that succeeds
};

// Keeps the warning lines with their line feeds and drops the rest, such as the summary, so a case
// can list its warnings in order and compare them as one string. "warning: a\nother\nwarning: b\n"
// gives "warning: a\nwarning: b\n".
std::string warningLines(const std::string& err) {
  std::string out;
  for (size_t at = 0; at < err.size();) {
    size_t end = err.find('\n', at);
    // From here end is one past the line feed, or the end of the text when the last line has none,
    // so the loop moves forward in both cases and stops.
    end = end == std::string::npos ? err.size() : end + 1;
    if (err.compare(at, 9, "warning: ") == 0) out += err.substr(at, end - at);
    at = end;
  }
  return out;
}

// The whole table exists before the first case runs, so the inputs of several MiB are held in
// memory together. A new case needs no other change than one more entry.
std::vector<badInputCase> cases() {
  const std::vector<std::string> clean = {"clean", "--list", "list.csv", "--no-dns", "--out", "results.csv"};
  const std::vector<std::string> cleanJSONL = {"clean", "--list", "list.jsonl", "--no-dns", "--out", "results.csv"};
  // Takes the arguments by value, so the base command it extends stays as it was for the other
  // cases.
  auto with = [](std::vector<std::string> a, std::initializer_list<std::string> more) {
    a.insert(a.end(), more);
    return a;
  };
  // A list with nothing wrong in it, for the cases about the output path and the history: if such
  // a run fails, the list is not the cause.
  const std::string goodList = "email\na@example.test\n";
  // 4 MiB counting the line feed: the longest line a JSONL file may hold.
  std::string exactLine = "{\"email\": \"a@example.test\", \"n\": \"";
  // The 3 stands for the closing quote, the brace and the line feed. The text so far is 34 bytes,
  // so 4194304 - 34 - 3 = 4194267 letters are added and the line comes to exactly 4 MiB.
  exactLine += std::string((4 << 20) - exactLine.size() - 3, 'x') + "\"}\n";
  std::vector<badInputCase> t;

  // --- The list itself.
  t.push_back({.name = "binary data without a header",
               .files = {{"list.csv", binaryBytes(4096)}},
               .args = clean,
               .code = 1,
               .err = {.prefix = "error: list.csv: "}});
  // Bytes outside printable ASCII make an address unsupported rather than
  // invalid; the results keep them as they were read, as UTF-8: text that is
  // not UTF-8 is read as Windows-1252, with a warning.
  const std::string notUTF8 =
      "warning: list.csv is not UTF-8: it was read as Windows-1252; save it as CSV UTF-8 to be sure of its accents\n";
  // The explicit length 9 counts the bytes of the literal. Read as Windows-1252, FE and FF become
  // U+00FE and U+00FF, in UTF-8 C3 BE and C3 BF; the final J comes out as j because addresses are
  // lower-cased. The control bytes stay in the results.
  t.push_back({.name = "binary rows under a header",
               .files = {{"list.csv", "email\n" + std::string("\x01\x02\xfe\xff\x7f\x1b[2J", 9) + "\n"}},
               .args = clean,
               .code = 0,
               .results = resultsHeader + "1,\x01\x02\xC3\xBE\xC3\xBF\x7F\x1B[2j" + unsupportedTail,
               .resultsFile = true,
               .warnings = notUTF8});
  // The results stay text: the NUL byte is written as U+FFFD.
  t.push_back({.name = "NUL byte inside an address",
               .files = {{"list.csv", std::string("email\na\0b@example.test\nc@example.test\n", 38)}},
               .args = clean,
               .code = 0,
               .results = resultsHeader +
                          "1,a\xEF\xBF\xBD"
                          "b@example.test" +
                          invalidTail + "2,c@example.test" + uncheckedTail,
               .resultsFile = true});
  // The length 30 has to be given: without it the string would end at the NUL and the file would
  // hold only the start of the object. Where the CSV reader marks one row invalid and goes on, a
  // JSONL line like this stops the run.
  t.push_back({.name = "NUL byte in a JSONL line",
               .files = {{"list.jsonl", std::string("{\"email\": \"a\0b@example.test\"}\n", 30)}},
               .args = cleanJSONL,
               .code = 1,
               .err = {.prefix = "error: list.jsonl line 1: "}});
  // The bytes FF FE are also the UTF-16 little-endian mark, but they count as one only at the
  // start of the file; here they follow the header and are read as two letters.
  t.push_back({.name = "invalid UTF-8 in an address",
               .files = {{"list.csv", "email\n\xff\xfe@example.test\n"}},
               .args = clean,
               .code = 0,
               .results = resultsHeader + "1,\xC3\xBF\xC3\xBE@example.test" + unsupportedTail,
               .resultsFile = true,
               .warnings = notUTF8});
  // There is no fallback to Windows-1252 for JSONL. The first line is good, yet the run ends
  // without a results file because of the second.
  t.push_back({.name = "invalid UTF-8 in a JSONL line",
               .files = {{"list.jsonl", "{\"email\": \"a@example.test\"}\n{\"email\": \"\xff@example.test\"}\n"}},
               .args = cleanJSONL,
               .code = 1,
               .err = {.prefix = "error: list.jsonl line 2: "}});
  // The open quote makes a header row of one empty name, which is why nothing follows "found:".
  t.push_back({.name = "a lone quote as the whole file",
               .files = {{"list.csv", "\""}},
               .args = clean,
               .code = 1,
               .err = {.exact = "error: list.csv: no \"email\" column (found: )\n"}});
  // Lazy quotes let a quote that is never closed take in the rest of the
  // file: the reading stays, and a warning names the line.
  t.push_back({.name = "a lone quote on a line swallows the rest of the file",
               .files = {{"list.csv", "email\n\"\na@example.test\n"}},
               .args = clean,
               .code = 0,
               .results = resultsHeader + "1,a@example.test" + uncheckedTail,
               .resultsFile = true,
               .warnings = "warning: list.csv line 2: a quoted field opens here and, its closing quote missing, runs "
                           "to the end of the file (lines taken in: 1); check the quote marks on that line\n"});
  t.push_back({.name = "a stray quote at the start of a cell swallows the rest of the list",
               .files = {{"list.csv", "email\r\na@example.test\r\n\"b@example.test\r\nc@example.test\r\n\r\nd\r\n"}},
               .args = clean,
               .code = 0,
               .results = resultsHeader + "1,a@example.test" + uncheckedTail +
                          "2,\"b@example.test\nc@example.test\n\nd\"" + invalidTail,
               .resultsFile = true,
               .warnings = "warning: list.csv line 3: a quoted field opens here and, its closing quote missing, runs "
                           "to the end of the file (lines taken in: 3); check the quote marks on that line\n"});
  t.push_back({.name = "a quoted field over two lines that is closed",
               .files = {{"list.csv", "email,note\na@example.test,\"two\nlines\"\nb@example.test,\"x\"\n"}},
               .args = clean,
               .code = 0,
               .results = resultsHeader + "1,a@example.test" + uncheckedTail + "2,b@example.test" + uncheckedTail,
               .resultsFile = true});
  // The quote is just as unclosed as in the cases above, but no later line is taken in, so the
  // address is read normally and no warning is expected.
  t.push_back({.name = "a quote open on the last line alone",
               .files = {{"list.csv", "email\na@example.test\n\"b@example.test"}},
               .args = clean,
               .code = 0,
               .results = resultsHeader + "1,a@example.test" + uncheckedTail + "2,b@example.test" + uncheckedTail,
               .resultsFile = true});
  t.push_back(
      {.name = "a JSONL line longer than 4 MiB",
       .files = {{"list.jsonl", "{\"email\": \"a@example.test\", \"note\": \"" + std::string(5 << 20, 'x') + "\"}\n"}},
       .args = cleanJSONL,
       .code = 1,
       .err = {.prefix = "error: "}});
  // Together with the case before it this fixes the limit from both sides: a line of 4 MiB passes,
  // a line of over 5 MiB does not.
  t.push_back({.name = "a JSONL line of exactly 4 MiB with its line feed",
               .files = {{"list.jsonl", exactLine}},
               .args = cleanJSONL,
               .code = 0,
               .results = resultsHeader + "1,a@example.test" + uncheckedTail,
               .resultsFile = true});
  // The limit on line length holds for JSONL only; a CSV record longer than that is read.
  t.push_back({.name = "a CSV cell of 5 MiB",
               .files = {{"list.csv", "email,note\na@example.test," + std::string(5 << 20, 'x') + "\n"}},
               .args = clean,
               .code = 0,
               .results = resultsHeader + "1,a@example.test" + uncheckedTail,
               .resultsFile = true});
  // A first line that is one address starts a list without a header.
  t.push_back({.name = "an address in the header row",
               .files = {{"list.csv", "a@example.test\nb@example.test\n"}},
               .args = clean,
               .code = 0,
               .results = resultsHeader + "1,a@example.test" + uncheckedTail + "2,b@example.test" + uncheckedTail,
               .resultsFile = true});
  // Only an address alone on the first line starts a list without a header. With another cell
  // beside it the row is refused, and the message says what is expected.
  t.push_back({.name = "an address among other cells in the header row",
               .files = {{"list.csv", "Ana,a@example.test\nb@example.test\n"}},
               .args = clean,
               .code = 1,
               .err = {.exact = "error: list.csv: the first row must be a header (for example: email), not data\n"}});
  // The literal is split after \xbf because a hex escape takes in all the hex digits that follow:
  // written in one piece, the a of the address would become part of the escape.
  t.push_back({.name = "a byte-order mark in the middle stays part of the text",
               .files = {{"list.csv",
                          "email\n\xef\xbb\xbf"
                          "a@example.test\n"}},
               .args = clean,
               .code = 0,
               .results = resultsHeader +
                          "1,\xef\xbb\xbf"
                          "a@example.test" +
                          unsupportedTail,
               .resultsFile = true});
  // The mark left in the name is invisible: the name is the usual one.
  t.push_back({.name = "a second byte-order mark before the header",
               .files = {{"list.csv",
                          "\xef\xbb\xbf\xef\xbb\xbf"
                          "email\na@example.test\n"}},
               .args = clean,
               .code = 0,
               .results = resultsHeader + "1,a@example.test" + uncheckedTail,
               .resultsFile = true});
  // Header names reach the terminal in the missing-column message: control
  // characters escaped (these would set the terminal's title), and no more
  // of them than make a readable line.
  t.push_back({.name = "control characters in the header",
               .files = {{"list.csv", "Name\x1b]0;pwned\x07,other\nx,y\n"}},
               .args = clean,
               .code = 1,
               .err = {.exact = "error: list.csv: no \"email\" column (found: name\\x1b]0;pwned\\a, other)\n"}});
  // The cut is at 1000 characters of the joined names, whatever their number, so one huge name is
  // shortened in the same way as many small ones.
  t.push_back(
      {.name = "a header of one 2 MiB name",
       .files = {{"list.csv", std::string(2 << 20, 'h') + "\nx\n"}},
       .args = clean,
       .code = 1,
       .err = {.exact = "error: list.csv: no \"email\" column (found: " + std::string(1000, 'h') + ellipsis + ")\n"}});
  {
    std::string header, found;
    for (int i = 0; i < 200000; ++i) header += (i > 0 ? "," : "") + std::string("col");
    // Builds the list of names as the message joins them until it reaches 1000 characters. "col, "
    // is 5 characters long, so the loop stops at 201 names and 1003 characters, and the cut to
    // 1000 leaves 200 names, each with its comma and space, before the ellipsis.
    for (int i = 0; found.size() < 1000; ++i) found += (i > 0 ? ", " : "") + std::string("col");
    t.push_back(
        {.name = "a header of 200,000 names",
         .files = {{"list.csv", header + "\nx\n"}},
         .args = clean,
         .code = 1,
         .err = {.exact = "error: list.csv: no \"email\" column (found: " + found.substr(0, 1000) + ellipsis + ")\n"}});
  }
  // Files that a spreadsheet saved with the separator named on a first line.
  const std::string twoRows = resultsHeader + "1,a@example.test" + uncheckedTail + "2,b@example.test" + uncheckedTail;
  // The sep= line is taken off before the header is looked for and does not count as a row. With ;
  // as the separator, the comma in "Ann, Lee" stays inside the name.
  t.push_back({.name = "a first line sep=; names the separator",
               .files = {{"list.csv", "sep=;\r\nName;Email\r\nAnn, Lee;a@example.test\r\nBo;b@example.test\r\n"}},
               .args = clean,
               .code = 0,
               .results = twoRows,
               .resultsFile = true});
  // The reverse of the case above: the semicolons are plain text now, and the byte-order mark does
  // not hide the sep= line.
  t.push_back({.name = "a first line sep=, after a byte-order mark",
               .files = {{"list.csv", "\xef\xbb\xbfsep=,\nname;x,email\nA;1,a@example.test\nB;2,b@example.test\n"}},
               .args = clean,
               .code = 0,
               .results = twoRows,
               .resultsFile = true});
  t.push_back({.name = "a first line sep=; and nothing else",
               .files = {{"list.csv", "sep=;\n"}},
               .args = clean,
               .code = 1,
               .err = {.exact = "error: list.csv: empty file\n"}});
  t.push_back({.name = "an address right after sep=;",
               .files = {{"list.csv", "sep=;\na@example.test\n"}},
               .args = clean,
               .code = 0,
               .results = resultsHeader + "1,a@example.test" + uncheckedTail,
               .resultsFile = true});
  // UTF-16 files are read as the text they hold.
  const std::u16string unicodeText =
      u"Name\tE-mail\tEmail\r\nJos\u00e9 \U0001F600\tx\ta@example.test\r\nBo\t\tb@example.test\r\n";
  // The tab separates the cells here. The text has both an E-mail and an Email column, and the
  // addresses must come from the second: the first holds an x and an empty cell. Nor may UTF-16
  // with its mark cause the warning about Windows-1252.
  t.push_back({.name = "UTF-16 little-endian with its mark",
               .files = {{"list.csv", utf16(unicodeText, false)}},
               .args = clean,
               .code = 0,
               .results = twoRows,
               .resultsFile = true});
  t.push_back({.name = "UTF-16 big-endian with its mark",
               .files = {{"list.csv", utf16(unicodeText, true)}},
               .args = clean,
               .code = 0,
               .results = twoRows,
               .resultsFile = true});
  // The lone surrogate and the single byte left at the end each become U+FFFD. That byte comes
  // after a line feed, so it forms a row of its own, and both rows are unsupported because they
  // are no longer ASCII.
  t.push_back(
      {.name = "UTF-16 with a lone surrogate and an odd last byte",
       .files = {{"list.csv", utf16(u"email\n\xD800@example.test\n", false) + "x"}},
       .args = clean,
       .code = 0,
       .results = resultsHeader + "1,\xEF\xBF\xBD@example.test" + unsupportedTail + "2,\xEF\xBF\xBD" + unsupportedTail,
       .resultsFile = true});
  t.push_back({.name = "UTF-16 without a header",
               .files = {{"list.csv", utf16(u"a@example.test\r\n", false)}},
               .args = clean,
               .code = 0,
               .results = resultsHeader + "1,a@example.test" + uncheckedTail,
               .resultsFile = true});
  t.push_back({.name = "an empty file",
               .files = {{"list.csv", ""}},
               .args = clean,
               .code = 1,
               .err = {.exact = "error: list.csv: empty file\n"}});
  t.push_back({.name = "only blank lines",
               .files = {{"list.csv", "\n\r\n\n"}},
               .args = clean,
               .code = 1,
               .err = {.exact = "error: list.csv: empty file\n"}});
  // Unlike an empty CSV file, which is called empty, a JSONL file without records is reported as
  // having no email column.
  t.push_back({.name = "an empty JSONL file",
               .files = {{"list.jsonl", "\n\n"}},
               .args = cleanJSONL,
               .code = 1,
               .err = {.exact = "error: list.jsonl: no \"email\" column (found: )\n"}});
  t.push_back({.name = "a directory given as the list",
               .setup = [](const scratchDir& s) { fs::create_directory(s.path("list.csv")); },
               .args = clean,
               .code = 1,
               .err = {.prefix = "error: ", .errnum = EISDIR}});
  t.push_back({.name = "a missing list", .args = clean, .code = 1, .err = {.prefix = "error: ", .errnum = ENOENT}});

  // --- The output path.
  t.push_back({.name = "an output path in a missing folder",
               .files = {{"list.csv", goodList}},
               .args = {"clean", "--list", "list.csv", "--no-dns", "--out", "nowhere/results.csv"},
               .code = 1,
               .err = {.prefix = "error: ", .errnum = ENOENT}});
  // A results.csv exists afterwards because setup made it a directory; the check also shows that
  // the failed run did not remove it.
  t.push_back({.name = "an output path that is a directory",
               .files = {{"list.csv", goodList}},
               .setup = [](const scratchDir& s) { fs::create_directory(s.path("results.csv")); },
               .args = clean,
               .code = 1,
               .err = {.prefix = "error: ", .errnum = EISDIR},
               .resultsFile = true});
  // The list is among the files snapshotted before the run, so this case and the next ones also
  // prove that it was refused before being opened for writing: neither its content nor its
  // modification time may change.
  t.push_back({.name = "the output is the list",
               .files = {{"list.csv", goodList}},
               .args = {"clean", "--list", "list.csv", "--no-dns", "--out", "list.csv"},
               .code = 1,
               .err = {.exact = "error: --out list.csv is one of the input files; choose another name\n"}});
  t.push_back({.name = "the output is the list through ./",
               .files = {{"list.csv", goodList}},
               .args = {"clean", "--list", "list.csv", "--no-dns", "--out", "./list.csv"},
               .code = 1,
               .err = {.exact = "error: --out ./list.csv is one of the input files; choose another name\n"}});
  // A hard link is a second name of equal rank, so neither comparing the paths nor resolving links
  // shows that both are one file; it takes the identity of the file itself.
  t.push_back({.name = "the output is the list through a hard link",
               .files = {{"list.csv", goodList}},
               .setup = [](const scratchDir& s) { fs::create_hard_link(s.path("list.csv"), s.path("link.csv")); },
               .args = {"clean", "--list", "list.csv", "--no-dns", "--out", "link.csv"},
               .code = 1,
               .err = {.exact = "error: --out link.csv is one of the input files; choose another name\n"}});
  // The target is relative and is resolved from the folder of the link, so it points at the list
  // in the scratch directory.
  t.push_back({.name = "the output is the list through a symbolic link",
               .files = {{"list.csv", goodList}},
               .setup = [](const scratchDir& s) { fs::create_symlink("list.csv", s.path("link.csv")); },
               .args = {"clean", "--list", "list.csv", "--no-dns", "--out", "link.csv"},
               .code = 1,
               .err = {.exact = "error: --out link.csv is one of the input files; choose another name\n"}});
  t.push_back({.name = "the output is the history",
               .files = {{"list.csv", goodList}, {"history.csv", "email,kind,at\na@example.test,reply,2026-11-01\n"}},
               .args = {"clean", "--list", "list.csv", "--history", "history.csv", "--no-dns", "--out", "history.csv"},
               .code = 1,
               .err = {.exact = "error: --out history.csv is one of the input files; choose another name\n"}});
  t.push_back({.name = "the output is the sign-ups of a rehearsal",
               .files = {{"list.csv", "email,outcome\na@example.test,paid\n"}},
               .args = {"rehearse", "--signups", "list.csv", "--no-dns", "--out", "./list.csv"},
               .code = 1,
               .err = {.exact = "error: --out ./list.csv is one of the input files; choose another name\n"}});
  // Windows has no /dev/full; its full disk is left to reasoning.
  if (!testingWindowsProgram()) {
    // /dev/full can be opened, but writes to it fail with ENOSPC, so the error comes up while the
    // results are written and not when the path is opened. The exact text is compared without
    // folding case, so the program itself must print the reason in lower case.
    t.push_back({.name = "an output that cannot take the results",
                 .files = {{"list.csv", goodList}},
                 .args = {"clean", "--list", "list.csv", "--no-dns", "--out", "/dev/full"},
                 .code = 1,
                 .err = {.exact = "error: write /dev/full: " + lower(std::strerror(ENOSPC)) + "\n"}});
  }

  // --- The history.
  const std::vector<std::string> withHistory = with(clean, {"--history", "history.csv"});
  // Rows are counted from the first one below the header. "Bogus " is quoted as "bogus": the kind
  // is trimmed and lower-cased before it is looked up.
  t.push_back({.name = "a history with an unknown kind",
               .files = {{"list.csv", goodList},
                         {"history.csv",
                          "email,kind,at\na@example.test,reply,2026-11-01\nb@example.test,Bogus ,"
                          "2026-11-01\n"}},
               .args = withHistory,
               .code = 1,
               .err = {.exact = "error: history.csv row 2: unknown kind \"bogus\" (use one of: " + kinds + ")\n"}});
  // A value quoted in a message is cut to 256 characters, and the ellipsis stands after the
  // closing quote.
  t.push_back(
      {.name = "a history with a kind of 1 MiB",
       .files = {{"list.csv", goodList},
                 {"history.csv", "email,kind,at\na@example.test," + std::string(1 << 20, 'k') + ",2026-11-01\n"}},
       .args = withHistory,
       .code = 1,
       .err = {.exact = "error: history.csv row 1: unknown kind \"" + std::string(256, 'k') + "\"" + ellipsis +
                        " (use one of: " + kinds + ")\n"}});
  t.push_back({.name = "a history with an empty kind",
               .files = {{"list.csv", goodList}, {"history.csv", "email,kind,at\na@example.test,,2026-11-01\n"}},
               .args = withHistory,
               .code = 1,
               .err = {.exact = "error: history.csv row 1: unknown kind \"\" (use one of: " + kinds + ")\n"}});
  t.push_back({.name = "a history with a bad date",
               .files = {{"list.csv", goodList}, {"history.csv", "email,kind,at\na@example.test,reply,31/12/2026\n"}},
               .args = withHistory,
               .code = 1,
               .err = {.exact = "error: history.csv row 1: \"31/12/2026\" is not a date (use 2026-11-17 or "
                                "2026-11-17T09:00:00Z)\n"}});
  t.push_back(
      {.name = "a history with a control character in the date",
       .files = {{"list.csv", goodList}, {"history.csv", "email,kind,at\na@example.test,reply,2026-11-01\x1b\n"}},
       .args = withHistory,
       .code = 1,
       .err = {.exact = "error: history.csv row 1: \"2026-11-01\\x1b\" is not a date (use 2026-11-17 or "
                        "2026-11-17T09:00:00Z)\n"}});
  t.push_back({.name = "a history without an at column",
               .files = {{"list.csv", goodList}, {"history.csv", "email,kind\na@example.test,reply\n"}},
               .args = withHistory,
               .code = 1,
               .err = {.exact = "error: history.csv: no \"at\" column (found: email, kind)\n"}});
  t.push_back({.name = "a history that is a directory",
               .files = {{"list.csv", goodList}},
               .setup = [](const scratchDir& s) { fs::create_directory(s.path("history.csv")); },
               .args = withHistory,
               .code = 1,
               .err = {.prefix = "error: ", .errnum = EISDIR}});

  // --- The same reader behind rehearse.
  t.push_back({.name = "rehearse: an empty sign-ups file",
               .files = {{"signups.csv", ""}},
               .args = {"rehearse", "--signups", "signups.csv", "--no-dns", "--out", "results.csv"},
               .code = 1,
               .err = {.exact = "error: signups.csv: empty file\n"}});
  t.push_back({.name = "rehearse: binary sign-ups",
               .files = {{"signups.csv", binaryBytes(4096)}},
               .args = {"rehearse", "--signups", "signups.csv", "--no-dns", "--out", "results.csv"},
               .code = 1,
               .err = {.prefix = "error: signups.csv: "}});
  // The kind fraud is a known one, so the date is the only thing wrong with the row.
  t.push_back(
      {.name = "rehearse: a history with a bad date",
       .files = {{"signups.csv", "email,outcome\na@example.test,paid\n"},
                 {"history.csv", "email,kind,at\na@example.test,fraud,soon\n"}},
       .args = {"rehearse", "--signups", "signups.csv", "--history", "history.csv", "--no-dns", "--out", "results.csv"},
       .code = 1,
       .err = {.exact = "error: history.csv row 1: \"soon\" is not a date (use 2026-11-17 or "
                        "2026-11-17T09:00:00Z)\n"}});
  return t;
}

struct fileSnapshot {
  std::string content;
  struct stat st {};
};

// The order matters: files first, then setup, which may link to them, then the snapshot, then the
// run. An EXPECT that fails lets the remaining cases go on, while an ASSERT ends the whole test
// with the cases still to come.
TEST(BadInputE2E, EndsWithOneClearLineAndTouchesNoInput) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    scratchDir s;
    for (const auto& [name, content] : c.files) s.write(name, content);
    if (c.setup) c.setup(s);
    std::map<std::string, fileSnapshot> before;
    for (const auto& [name, content] : c.files) {
      // The content is taken from the case and not read back, so the comparison after the run is
      // against what the case states.
      fileSnapshot f{content, {}};
      ASSERT_EQ(::stat(s.path(name).c_str(), &f.st), 0);
      before[name] = f;
    }

    // The program runs inside the scratch directory, so the relative names in the arguments appear
    // unchanged in its messages.
    runResult r = runBinary(c.args, {.vars = {}, .dir = s.dir().string()});

    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_EQ(r.out, "");
    if (c.code != 0) {
      // Nothing but the one error line: no summary, no half a report.
      if (!c.err.exact.empty()) {
        EXPECT_EQ(r.err, c.err.exact);
      } else {
        EXPECT_TRUE(r.err.starts_with(c.err.prefix)) << r.err;
        EXPECT_TRUE(r.err.ends_with("\n")) << r.err;
        // With only a prefix to compare, a summary printed after the error would go unnoticed;
        // this rules it out.
        EXPECT_EQ(r.err.find("truvello-local clean:"), std::string::npos) << r.err;
        if (c.err.errnum != 0) {
          // The added line feed makes the system's reason the last thing on standard error. Both
          // sides are lower-cased because its wording may begin with a capital.
          EXPECT_TRUE(lower(r.err).ends_with(lower(std::strerror(c.err.errnum)) + "\n")) << r.err;
        }
      }
    } else {
      EXPECT_EQ(s.read("results.csv"), c.results);
      // Runs for successful cases without warnings too, where the empty string means that no
      // warning may appear.
      EXPECT_EQ(warningLines(r.err), c.warnings);
    }
    EXPECT_EQ(fs::exists(s.path("results.csv")), c.resultsFile);

    for (const auto& [name, f] : before) {
      struct stat now {};
      ASSERT_EQ(::stat(s.path(name).c_str(), &now), 0) << name;
      EXPECT_EQ(s.read(name), f.content) << name << " changed";
      // The content alone would not show a file rewritten with the same bytes; the modification
      // time, down to nanoseconds, does.
      EXPECT_EQ(now.st_mtim.tv_sec, f.st.st_mtim.tv_sec) << name;
      EXPECT_EQ(now.st_mtim.tv_nsec, f.st.st_mtim.tv_nsec) << name;
    }
  }
}

// The resume state file holds the ids of batches already paid for; results
// written over it would lose them, and the next run would pay again.
TEST(BadInputE2E, OutputOverTheResumeStateIsRefused) {
  // The run has no --budget, so the state file would not be needed for the API; naming it in
  // --state is enough for --out to be refused.
  scratchDir s;
  const std::string state =
      "{\n  \"plan\": \"00112233445566778899aabbccddeeff\",\n  \"left\": 1,\n  \"batches\": {\n"
      "    \"ffeeddccbbaa99887766554433221100\": {\n      \"batch\": \"batch_9\",\n      \"attempt\": 0\n"
      "    }\n  }\n}\n";
  s.write("list.csv", "email\na@example.test\n");
  s.write("state.json", state);
  runResult r = runBinary({"clean", "--list", "list.csv", "--no-dns", "--state", "state.json", "--out", "state.json"},
                          {.vars = {}, .dir = s.dir().string()});
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_TRUE(r.err.starts_with("error: --out state.json ")) << r.err;
  // Compared byte for byte, so even the same state written in another layout would fail.
  EXPECT_EQ(s.read("state.json"), state);
}

}  // namespace
}  // namespace truvello
