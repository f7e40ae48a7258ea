#include "workbook.h"

#include <expat.h>
#include <unzip.h>
#include <utf8proc.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <vector>

#include "csv.h"
#include "i18n.h"
#include "text.h"

namespace truvello {

std::string generalNumber(double v) {
  if (v == 0 || !std::isfinite(v)) return "0";
  char buf[64];
  const double a = std::fabs(v);
  std::string out = v < 0 ? "-" : "";
  // The decimal exponent of the number as rounded to the digits shown.
  auto exponentOf = [&](double x) {
    auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific, 10);
    std::string_view s(buf, static_cast<size_t>(r.ptr - buf));
    int e = 0;
    const size_t at = s.find('e');
    std::from_chars(s.data() + at + (s[at + 1] == '+' ? 2 : 1), s.data() + s.size(), e);
    return e;
  };
  const int e = exponentOf(a);
  if (e >= -4 && e <= 10) {
    // Eleven characters: the integer digits, the point and the decimals.
    const int decimals = e < 0 ? 9 : std::max(0, 9 - e);
    auto r = std::to_chars(buf, buf + sizeof buf, a, std::chars_format::fixed, decimals);
    std::string_view s(buf, static_cast<size_t>(r.ptr - buf));
    if (s.find('.') != std::string_view::npos) {
      while (s.ends_with('0')) s.remove_suffix(1);
      if (s.ends_with('.')) s.remove_suffix(1);
    }
    const size_t point = s.find('.');
    if ((point == std::string_view::npos ? s.size() : point) <= 11) {
      if (s == "0") return "0";
      out += s;
      return out;
    }
  }
  auto r = std::to_chars(buf, buf + sizeof buf, a, std::chars_format::scientific, 5);
  std::string_view s(buf, static_cast<size_t>(r.ptr - buf));
  const size_t at = s.find('e');
  std::string_view mant = s.substr(0, at), exp = s.substr(at + 1);
  while (mant.ends_with('0')) mant.remove_suffix(1);
  if (mant.ends_with('.')) mant.remove_suffix(1);
  out += mant;
  out += 'E';
  out += exp;  // a sign and two digits or more, as to_chars writes them
  return out;
}

namespace {

// minizip reads the archive from memory through these.
struct memoryFile {
  std::string_view data;
  uint64_t pos = 0;
};

voidpf ZCALLBACK memOpen(voidpf opaque, const void*, int) { return opaque; }
uLong ZCALLBACK memRead(voidpf, voidpf stream, void* buf, uLong size) {
  auto* f = static_cast<memoryFile*>(stream);
  const uint64_t left = f->pos < f->data.size() ? f->data.size() - f->pos : 0;
  const uLong n = static_cast<uLong>(std::min<uint64_t>(size, left));
  std::memcpy(buf, f->data.data() + f->pos, n);
  f->pos += n;
  return n;
}
uLong ZCALLBACK memWrite(voidpf, voidpf, const void*, uLong) { return 0; }
ZPOS64_T ZCALLBACK memTell(voidpf, voidpf stream) { return static_cast<memoryFile*>(stream)->pos; }
long ZCALLBACK memSeek(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
  auto* f = static_cast<memoryFile*>(stream);
  uint64_t base = 0;
  if (origin == ZLIB_FILEFUNC_SEEK_CUR) base = f->pos;
  if (origin == ZLIB_FILEFUNC_SEEK_END) base = f->data.size();
  if (base + offset > f->data.size()) return -1;
  f->pos = base + offset;
  return 0;
}
int ZCALLBACK memClose(voidpf, voidpf) { return 0; }
int ZCALLBACK memError(voidpf, voidpf) { return 0; }

struct unzCloser {
  void operator()(void* z) const { unzClose(z); }
};
using unzPtr = std::unique_ptr<void, unzCloser>;

struct parserFree {
  void operator()(XML_ParserStruct* p) const { XML_ParserFree(p); }
};
using parserPtr = std::unique_ptr<XML_ParserStruct, parserFree>;

// An element's or attribute's name without its namespace prefix.
std::string_view localName(const XML_Char* name) {
  std::string_view n(name);
  const size_t colon = n.rfind(':');
  return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

const XML_Char* attribute(const XML_Char** atts, std::string_view name, bool prefixed = false) {
  for (size_t i = 0; atts[i] != nullptr; i += 2) {
    std::string_view n(atts[i]);
    if (prefixed ? n.find(':') != std::string_view::npos && localName(atts[i]) == name : n == name) return atts[i + 1];
  }
  return nullptr;
}

// Texts in the workbook's XML write the characters XML cannot hold as
// _xHHHH_ (a carriage return as _x000D_); _x005F_ before such a form keeps it
// as it reads.
void appendUnescaped(std::string& out, std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (s[i] == '_' && i + 7 <= s.size() && s[i + 1] == 'x' && s[i + 6] == '_') {
      unsigned cp = 0;
      auto r = std::from_chars(s.data() + i + 2, s.data() + i + 6, cp, 16);
      if (r.ec == std::errc() && r.ptr == s.data() + i + 6) {
        if (cp == 0x5F && i + 14 <= s.size() && s[i + 7] == '_' && s[i + 8] == 'x' && s[i + 13] == '_') {
          out.append(s, i + 7, 7);
          i += 14;
          continue;
        }
        char buf[4];
        const auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(cp), reinterpret_cast<uint8_t*>(buf));
        out.append(buf, static_cast<size_t>(n));
        i += 7;
        continue;
      }
    }
    out.push_back(s[i]);
    ++i;
  }
}

class workbookReader {
 public:
  workbookReader(const std::string& path, std::string_view content, const workbookLimits& limits)
      : path_(path), limits_(limits) {
    file_.data = content;
  }

  Result<largeString> read(std::string_view sheet);

 private:
  Error broken(const Error& why) const { return messageError("wb_broken", {path_, why}); }
  Error tooLarge(const Error& why) const { return messageError("wb_too_large", {path_, why}); }

  // Feeds the part name of the zip to parser, inflating at most the limit.
  // A part that is missing gives false.
  Result<bool> parsePart(const std::string& name, XML_Parser parser);

  const std::string& path_;
  const workbookLimits& limits_;
  memoryFile file_;
  unzPtr zip_;
};

Result<bool> workbookReader::parsePart(const std::string& name, XML_Parser parser) {
  if (unzLocateFile(zip_.get(), name.c_str(), 1) != UNZ_OK) return false;
  unz_file_info64 info{};
  if (unzGetCurrentFileInfo64(zip_.get(), &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK) {
    return fail(broken(messageError("wb_entry_unreadable", {name})));
  }
  if (info.uncompressed_size > limits_.partBytes) {
    return fail(tooLarge(messageError("wb_holds", {name, info.uncompressed_size})));
  }
  if (unzOpenCurrentFile(zip_.get()) != UNZ_OK) return fail(broken(messageError("wb_entry_unopenable", {name})));
  struct closer {
    unzFile z;
    ~closer() {
      if (z != nullptr) unzCloseCurrentFile(z);
    }
  } close{zip_.get()};
  std::vector<char> buf(1 << 16);
  uint64_t total = 0;
  for (;;) {
    const int n = unzReadCurrentFile(zip_.get(), buf.data(), static_cast<unsigned>(buf.size()));
    if (n < 0) return fail(broken(messageError("wb_entry_damaged", {name})));
    total += static_cast<uint64_t>(n);
    // The size the entry declares may lie: what is inflated counts.
    if (total > limits_.partBytes) return fail(tooLarge(messageError("wb_inflates", {name})));
    if (n == 0) {
      // minizip stops at the declared size; an entry that holds more (or
      // other) data than it declares shows only in its checksum, known once
      // the entry is closed, and its text must not be taken as a whole part.
      close.z = nullptr;
      if (unzCloseCurrentFile(zip_.get()) != UNZ_OK) return fail(broken(messageError("wb_entry_damaged", {name})));
    }
    if (XML_Parse(parser, buf.data(), n, n == 0) == XML_STATUS_ERROR) {
      if (XML_GetErrorCode(parser) == XML_ERROR_ABORTED) return true;
      return fail(broken(messageError("wb_xml", {name, XML_GetCurrentLineNumber(parser),
                                                 std::string_view(XML_ErrorString(XML_GetErrorCode(parser)))})));
    }
    if (n == 0) break;
  }
  return true;
}

// The parsers' states, each a handler object that expat calls through its
// user data.
struct sheetRef {
  std::string name, relId, target;
};

struct workbookParts {
  std::vector<sheetRef> sheets;
  static void start(void* self, const XML_Char* name, const XML_Char** atts) {
    auto* w = static_cast<workbookParts*>(self);
    if (localName(name) != "sheet") return;
    const XML_Char* n = attribute(atts, "name");
    const XML_Char* id = attribute(atts, "id", true);
    w->sheets.push_back({n != nullptr ? n : "", id != nullptr ? id : "", ""});
  }
};

struct relationships {
  struct rel {
    std::string id, type, target;
  };
  std::vector<rel> rels;
  static void start(void* self, const XML_Char* name, const XML_Char** atts) {
    auto* r = static_cast<relationships*>(self);
    if (localName(name) != "Relationship") return;
    const XML_Char* id = attribute(atts, "Id");
    const XML_Char* type = attribute(atts, "Type");
    const XML_Char* target = attribute(atts, "Target");
    r->rels.push_back({id ? id : "", type ? type : "", target ? target : ""});
  }
  // The zip entry that a target names, from the folder xl/.
  static std::string entry(std::string_view target) {
    if (target.starts_with('/')) return std::string(target.substr(1));
    std::string t(target);
    while (t.starts_with("../")) t.erase(0, 3);
    return "xl/" + t;
  }
};

// The shared strings: every <si>'s texts, without the phonetic runs.
struct sharedStrings {
  const workbookLimits* limits = nullptr;
  largeString text;
  largeVector<uint64_t> start;  // string i is text[start[i], start[i + 1])
  int depth = 0;                // inside <si>
  bool inText = false, inPhonetic = false, tooMany = false;
  std::string scratch;

  static void startEl(void* self, const XML_Char* name, const XML_Char**) {
    auto* s = static_cast<sharedStrings*>(self);
    const std::string_view n = localName(name);
    if (n == "si") {
      if (s->start.size() >= s->limits->sharedStrings) s->tooMany = true;
      s->start.push_back(s->text.size());
    } else if (n == "rPh") {
      s->inPhonetic = true;
    } else if (n == "t" && !s->inPhonetic) {
      s->inText = true;
      s->scratch.clear();
    }
  }
  static void endEl(void* self, const XML_Char* name) {
    auto* s = static_cast<sharedStrings*>(self);
    const std::string_view n = localName(name);
    if (n == "rPh") {
      s->inPhonetic = false;
    } else if (n == "t" && s->inText) {
      s->inText = false;
      std::string plain;
      appendUnescaped(plain, s->scratch);
      s->text.append(plain);
    }
  }
  static void chars(void* self, const XML_Char* data, int len) {
    auto* s = static_cast<sharedStrings*>(self);
    if (s->inText) s->scratch.append(data, static_cast<size_t>(len));
  }
  std::optional<std::string_view> at(uint64_t i) const {
    if (i >= start.size()) return std::nullopt;
    const uint64_t end = i + 1 < start.size() ? start[i + 1] : text.size();
    return std::string_view(text).substr(start[i], end - start[i]);
  }
};

// The column number (from 0) of a cell reference such as "AB12"; nothing
// when it has no letters or names a column beyond Excel's last (XFD).
std::optional<uint32_t> columnOf(std::string_view ref) {
  uint32_t col = 0;
  size_t i = 0;
  for (; i < ref.size() && i < 4; ++i) {
    char c = ref[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c < 'A' || c > 'Z') break;
    col = col * 26 + static_cast<uint32_t>(c - 'A' + 1);
  }
  if (i == 0 || col > 16384) return std::nullopt;
  return col - 1;
}

std::optional<uint64_t> rowOf(std::string_view ref) {
  size_t i = 0;
  while (i < ref.size() && !(ref[i] >= '0' && ref[i] <= '9')) ++i;
  uint64_t row = 0;
  auto r = std::from_chars(ref.data() + i, ref.data() + ref.size(), row);
  if (r.ec != std::errc() || row == 0 || row > 1048576) return std::nullopt;
  return row;
}

// The worksheet, written out as CSV as its cells come.
struct sheetWriter {
  const sharedStrings* strings = nullptr;
  const workbookLimits* limits = nullptr;
  largeString out;
  uint32_t width = 0;    // of the sheet's range, from <dimension>
  uint64_t lastRow = 0;  // rows written so far
  uint32_t col = 0;      // cells written in the current row
  bool inRow = false, inCell = false, inValue = false, inInline = false, inPhonetic = false;
  std::string type, value, inlineText;
  uint32_t cellCol = 0;
  std::optional<Error> fault;  // why the sheet cannot be read
  bool tooLarge = false;
  std::string field;
  std::string line;  // the row being written

  void pad(uint32_t to) {
    while (col < to) {
      if (col > 0) line.push_back(',');
      ++col;
    }
  }
  void endRow() {
    pad(width);
    line.push_back('\n');
    out.append(line);
    line.clear();
    col = 0;
    if (out.size() > limits->textBytes) tooLarge = true;
  }
  void rowStart(const XML_Char** atts) {
    const XML_Char* r = attribute(atts, "r");
    uint64_t n = lastRow + 1;
    if (r != nullptr) {
      auto got = rowOf(r);
      if (!got || *got <= lastRow) {
        fault = messageError("wb_row_order", {std::string_view(r)});
        return;
      }
      n = *got;
    }
    // Rows the sheet leaves out are empty rows of the range.
    while (lastRow + 1 < n && !tooLarge) {
      endRow();
      ++lastRow;
    }
    lastRow = n;
    inRow = true;
    col = 0;
  }
  void cellStart(const XML_Char** atts) {
    const XML_Char* r = attribute(atts, "r");
    const XML_Char* t = attribute(atts, "t");
    type = t != nullptr ? t : "n";
    cellCol = col;
    if (r != nullptr) {
      auto c = columnOf(r);
      if (!c || *c < col) {
        fault = messageError("wb_cell_order", {std::string_view(r)});
        return;
      }
      cellCol = *c;
    }
    inCell = true;
    value.clear();
    inlineText.clear();
  }
  void cellEnd() {
    inCell = false;
    field.clear();
    if (type == "s") {
      uint64_t i = 0;
      auto r = std::from_chars(value.data(), value.data() + value.size(), i);
      auto s = r.ec == std::errc() ? strings->at(i) : std::nullopt;
      if (!s) {
        fault = messageError("wb_missing_string", {value});
        return;
      }
      field = *s;
    } else if (type == "inlineStr") {
      appendUnescaped(field, inlineText);
    } else if (type == "str" || type == "e" || type == "d") {
      appendUnescaped(field, value);
    } else if (type == "b") {
      field = trimSpace(value) == "1" ? "TRUE" : trimSpace(value).empty() ? "" : "FALSE";
    } else {
      const std::string_view v = trimSpace(value);
      double d = 0;
      auto r = std::from_chars(v.data(), v.data() + v.size(), d);
      field = v.empty() ? "" : r.ec == std::errc() && r.ptr == v.data() + v.size() ? generalNumber(d) : std::string(v);
    }
    pad(cellCol);
    appendCSVField(line, field, col == 0);
    ++col;
  }

  static void startEl(void* self, const XML_Char* name, const XML_Char** atts) {
    auto* w = static_cast<sheetWriter*>(self);
    const std::string_view n = localName(name);
    if (n == "row") {
      w->rowStart(atts);
    } else if (n == "c" && w->inRow) {
      w->cellStart(atts);
    } else if (n == "v" && w->inCell) {
      w->inValue = true;
    } else if (n == "is" && w->inCell) {
      w->inInline = true;
    } else if (n == "rPh") {
      w->inPhonetic = true;
    } else if (n == "dimension") {
      const XML_Char* ref = attribute(atts, "ref");
      if (ref != nullptr) {
        std::string_view r(ref);
        const size_t colon = r.find(':');
        if (auto c = columnOf(r.substr(colon == std::string_view::npos ? 0 : colon + 1))) w->width = *c + 1;
      }
    }
  }
  static void endEl(void* self, const XML_Char* name) {
    auto* w = static_cast<sheetWriter*>(self);
    const std::string_view n = localName(name);
    if (n == "row" && w->inRow) {
      w->inRow = false;
      w->endRow();
    } else if (n == "c" && w->inCell) {
      w->cellEnd();
    } else if (n == "v") {
      w->inValue = false;
    } else if (n == "is") {
      w->inInline = false;
    } else if (n == "rPh") {
      w->inPhonetic = false;
    }
  }
  static void chars(void* self, const XML_Char* data, int len) {
    auto* w = static_cast<sheetWriter*>(self);
    if (w->inValue) w->value.append(data, static_cast<size_t>(len));
    if (w->inInline && !w->inPhonetic) w->inlineText.append(data, static_cast<size_t>(len));
  }
};

// A parser whose user data is state, with state's handlers. Stops at once
// when a handler finds a fault.
template <class State>
parserPtr parserFor(State& state) {
  parserPtr p(XML_ParserCreate(nullptr));
  if (!p) throw std::bad_alloc();
  XML_SetUserData(p.get(), &state);
  return p;
}

Result<largeString> workbookReader::read(std::string_view sheet) {
  zlib_filefunc64_def io{memOpen, memRead, memWrite, memTell, memSeek, memClose, memError, &file_};
  zip_.reset(unzOpen2_64("", &io));
  if (!zip_) return fail(broken(messageError("wb_no_directory")));

  workbookParts book;
  {
    auto p = parserFor(book);
    XML_SetStartElementHandler(p.get(), workbookParts::start);
    TRY(bool found, parsePart("xl/workbook.xml", p.get()));
    if (!found) return fail(broken(messageError("wb_no_part", {"xl/workbook.xml"})));
  }
  relationships rels;
  {
    auto p = parserFor(rels);
    XML_SetStartElementHandler(p.get(), relationships::start);
    TRY(bool found, parsePart("xl/_rels/workbook.xml.rels", p.get()));
    if (!found) return fail(broken(messageError("wb_no_part", {"xl/_rels/workbook.xml.rels"})));
  }
  if (book.sheets.empty()) return fail(broken(messageError("wb_no_sheet")));
  const sheetRef* chosen = &book.sheets.front();
  if (!sheet.empty()) {
    chosen = nullptr;
    std::string names;
    for (const auto& s : book.sheets) {
      if (lowerTrim(s.name) == lowerTrim(sheet)) chosen = &s;
      names += (names.empty() ? "" : ", ") + quote(s.name);
    }
    if (chosen == nullptr) {
      return fail(messageError("wb_no_such_sheet", {path_, sheet, names}));
    }
  }
  std::string sheetPart, stringsPart;
  for (const auto& r : rels.rels) {
    if (r.id == chosen->relId) sheetPart = relationships::entry(r.target);
    if (r.type.ends_with("/sharedStrings")) stringsPart = relationships::entry(r.target);
  }
  if (sheetPart.empty()) return fail(broken(messageError("wb_sheet_no_part", {chosen->name})));

  sharedStrings strings;
  strings.limits = &limits_;
  if (!stringsPart.empty()) {
    auto p = parserFor(strings);
    XML_SetElementHandler(p.get(), sharedStrings::startEl, sharedStrings::endEl);
    XML_SetCharacterDataHandler(p.get(), sharedStrings::chars);
    TRY(bool found, parsePart(stringsPart, p.get()));
    (void)found;  // a workbook without shared strings has none
    if (strings.tooMany) {
      return fail(tooLarge(messageError("wb_shared_strings", {limits_.sharedStrings})));
    }
  }

  sheetWriter w;
  w.strings = &strings;
  w.limits = &limits_;
  {
    auto p = parserFor(w);
    XML_SetElementHandler(p.get(), sheetWriter::startEl, sheetWriter::endEl);
    XML_SetCharacterDataHandler(p.get(), sheetWriter::chars);
    // Handlers stop the parser on a fault; its cause is then told.
    struct stopper {
      static void start(void* self, const XML_Char* name, const XML_Char** atts) {
        auto* ctx = static_cast<std::pair<sheetWriter*, XML_Parser>*>(self);
        sheetWriter::startEl(ctx->first, name, atts);
        if (ctx->first->fault || ctx->first->tooLarge) XML_StopParser(ctx->second, XML_FALSE);
      }
      static void end(void* self, const XML_Char* name) {
        auto* ctx = static_cast<std::pair<sheetWriter*, XML_Parser>*>(self);
        sheetWriter::endEl(ctx->first, name);
        if (ctx->first->fault || ctx->first->tooLarge) XML_StopParser(ctx->second, XML_FALSE);
      }
      static void chars(void* self, const XML_Char* data, int len) {
        sheetWriter::chars(static_cast<std::pair<sheetWriter*, XML_Parser>*>(self)->first, data, len);
      }
    };
    std::pair<sheetWriter*, XML_Parser> ctx{&w, p.get()};
    XML_SetUserData(p.get(), &ctx);
    XML_SetElementHandler(p.get(), stopper::start, stopper::end);
    XML_SetCharacterDataHandler(p.get(), stopper::chars);
    TRY(bool found, parsePart(sheetPart, p.get()));
    if (!found) return fail(broken(messageError("wb_no_part", {sheetPart})));
  }
  if (w.tooLarge) return fail(tooLarge(messageError("wb_text_bytes", {limits_.textBytes})));
  if (w.fault) return fail(broken(*w.fault));
  return std::move(w.out);
}

}  // namespace

Result<largeString> workbookToCSV(const std::string& path, std::string_view content, std::string_view sheet,
                                  const workbookLimits& limits) {
  workbookReader r(path, content, limits);
  return r.read(sheet);
}

}  // namespace truvello
