#include "workbook.h"

#include <expat.h>
#include <unzip.h>
#include <utf8proc.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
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
  for (;;) {
    const size_t at = s.find('_');
    out.append(s.substr(0, at));
    if (at == std::string_view::npos) return;
    s.remove_prefix(at);
    if (s.size() >= 7 && s[1] == 'x' && s[6] == '_') {
      unsigned cp = 0;
      auto r = std::from_chars(s.data() + 2, s.data() + 6, cp, 16);
      if (r.ec == std::errc() && r.ptr == s.data() + 6) {
        if (cp == 0x5F && s.size() >= 14 && s[7] == '_' && s[8] == 'x' && s[13] == '_') {
          out.append(s.substr(7, 7));
          s.remove_prefix(14);
          continue;
        }
        char buf[4];
        const auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(cp), reinterpret_cast<uint8_t*>(buf));
        out.append(buf, static_cast<size_t>(n));
        s.remove_prefix(7);
        continue;
      }
    }
    out.push_back('_');
    s.remove_prefix(1);
  }
}

// Whether name, without its namespace prefix, is want: without measuring
// the name first, since expat calls for every element of the sheet.
bool named(const XML_Char* name, std::string_view want) {
  const XML_Char* local = name;
  for (const XML_Char* c = name; *c != 0; ++c) {
    if (*c == ':') local = c + 1;
  }
  size_t i = 0;
  for (; i < want.size(); ++i) {
    if (local[i] != want[i]) return false;
  }
  return local[i] == 0;
}

// The value of the unprefixed attribute named by the one character key.
const XML_Char* shortAttribute(const XML_Char** atts, char key) {
  for (size_t i = 0; atts[i] != nullptr; i += 2) {
    if (atts[i][0] == key && atts[i][1] == 0) return atts[i + 1];
  }
  return nullptr;
}

// A part's text is handed on in blocks of this size.
constexpr size_t blockBytes = size_t{1} << 18;

// Takes a part's text block by block, in order: the block's first used bytes;
// last on the final call (whose block may be empty). It may swap block for
// another string (the caller sizes it again). False stops the inflating.
using blockTaker = std::function<bool(std::string& block, size_t used, bool last)>;

// Blocks handed over in order from the thread that inflates a part to the
// one that parses it, a few at a time (the memory of a few blocks, however
// large the part). Either side may end it early: the giver by close(), the
// taker by stop().
class blockQueue {
 public:
  // False when the taker has stopped.
  bool push(std::string& block, size_t used, bool last) {
    std::unique_lock lock(m_);
    changed_.wait(lock, [&] { return stopped_ || items_.size() < depth; });
    if (stopped_) return false;
    items_.push_back({std::move(block), used, last});
    block = spares_.empty() ? std::string() : std::move(spares_.back());
    if (!spares_.empty()) spares_.pop_back();
    changed_.notify_all();
    return true;
  }
  // The next block (the one given before goes back to be used again); false
  // when nothing more comes.
  bool pop(std::string& block, size_t& used, bool& last) {
    std::unique_lock lock(m_);
    if (!block.empty()) spares_.push_back(std::move(block));
    changed_.wait(lock, [&] { return closed_ || !items_.empty(); });
    if (items_.empty()) return false;
    block = std::move(items_.front().block);
    used = items_.front().used;
    last = items_.front().last;
    items_.pop_front();
    changed_.notify_all();
    return true;
  }
  void close() {
    std::lock_guard lock(m_);
    closed_ = true;
    changed_.notify_all();
  }
  void stop() {
    std::lock_guard lock(m_);
    stopped_ = true;
    changed_.notify_all();
  }

 private:
  static constexpr size_t depth = 4;
  struct item {
    std::string block;
    size_t used;
    bool last;
  };
  std::mutex m_;
  std::condition_variable changed_;
  std::deque<item> items_;
  std::vector<std::string> spares_;
  bool closed_ = false, stopped_ = false;
};

// A thread that is joined when it goes, however the scope ends.
struct joined {
  std::thread t;
  ~joined() {
    if (t.joinable()) t.join();
  }
};

// The thread on one side of a blockQueue: the queue is ended both ways, then
// the thread joined, when it goes, so that it never waits for a side that has
// gone.
struct queueThread {
  blockQueue& queue;
  std::thread t;
  ~queueThread() {
    queue.stop();
    queue.close();
    if (t.joinable()) t.join();
  }
};

class workbookReader {
 public:
  workbookReader(const std::string& path, std::string_view content, const workbookLimits& limits, threadStart start)
      : path_(path), content_(content), limits_(limits), start_(start) {}

  Result<largeString> read(std::string_view sheet);

 private:
  Error broken(const Error& why) const { return messageError("wb_broken", {path_, why}); }
  Error tooLarge(const Error& why) const { return messageError("wb_too_large", {path_, why}); }

  // Inflates the part name of the zip for take, at most the limit. Each call
  // reads the archive through a handle of its own, so that two parts can be
  // inflated on two threads at once. A missing part gives false.
  Result<bool> inflatePart(const std::string& name, const blockTaker& take) const;

  // The inflated size that the part name declares; 0 when it has none.
  uint64_t declaredSize(const std::string& name) const;

  // Feeds the part name to parser. A missing part gives false.
  Result<bool> parsePart(const std::string& name, XML_Parser parser) const;

  // Gives one block to parser: nothing when it took it or a handler stopped
  // it (stopped is then set), else the XML error.
  std::optional<Error> feed(XML_Parser parser, const std::string& name, const std::string& block, size_t used,
                            bool last, bool& stopped) const;

  const std::string& path_;
  std::string_view content_;
  const workbookLimits& limits_;
  threadStart start_;
};

uint64_t workbookReader::declaredSize(const std::string& name) const {
  memoryFile file{content_};
  zlib_filefunc64_def io{memOpen, memRead, memWrite, memTell, memSeek, memClose, memError, &file};
  unzPtr zip(unzOpen2_64("", &io));
  unz_file_info64 info{};
  if (!zip || unzLocateFile(zip.get(), name.c_str(), 1) != UNZ_OK ||
      unzGetCurrentFileInfo64(zip.get(), &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK) {
    return 0;
  }
  return info.uncompressed_size;
}

Result<bool> workbookReader::inflatePart(const std::string& name, const blockTaker& take) const {
  memoryFile file{content_};
  zlib_filefunc64_def io{memOpen, memRead, memWrite, memTell, memSeek, memClose, memError, &file};
  unzPtr zip(unzOpen2_64("", &io));
  if (!zip) return fail(broken(messageError("wb_no_directory")));
  if (unzLocateFile(zip.get(), name.c_str(), 1) != UNZ_OK) return false;
  unz_file_info64 info{};
  if (unzGetCurrentFileInfo64(zip.get(), &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK) {
    return fail(broken(messageError("wb_entry_unreadable", {name})));
  }
  if (info.uncompressed_size > limits_.partBytes) {
    return fail(tooLarge(messageError("wb_holds", {name, info.uncompressed_size})));
  }
  if (unzOpenCurrentFile(zip.get()) != UNZ_OK) return fail(broken(messageError("wb_entry_unopenable", {name})));
  struct closer {
    unzFile z;
    ~closer() {
      if (z != nullptr) unzCloseCurrentFile(z);
    }
  } close{zip.get()};
  std::string block;
  uint64_t total = 0;
  for (;;) {
    block.resize(blockBytes);
    const int n = unzReadCurrentFile(zip.get(), block.data(), static_cast<unsigned>(block.size()));
    if (n < 0) return fail(broken(messageError("wb_entry_damaged", {name})));
    total += static_cast<uint64_t>(n);
    // The size the entry declares may lie: what is inflated counts.
    if (total > limits_.partBytes) return fail(tooLarge(messageError("wb_inflates", {name})));
    if (n == 0) {
      // minizip stops at the declared size; an entry that holds more (or
      // other) data than it declares shows only in its checksum, known once
      // the entry is closed, and its text must not be taken as a whole part.
      close.z = nullptr;
      if (unzCloseCurrentFile(zip.get()) != UNZ_OK) return fail(broken(messageError("wb_entry_damaged", {name})));
    }
    if (!take(block, static_cast<size_t>(n), n == 0) || n == 0) break;
  }
  return true;
}

std::optional<Error> workbookReader::feed(XML_Parser parser, const std::string& name, const std::string& block,
                                          size_t used, bool last, bool& stopped) const {
  if (XML_Parse(parser, block.data(), static_cast<int>(used), last) != XML_STATUS_ERROR) return std::nullopt;
  if (XML_GetErrorCode(parser) == XML_ERROR_ABORTED) {
    stopped = true;
    return std::nullopt;
  }
  return broken(messageError(
      "wb_xml", {name, XML_GetCurrentLineNumber(parser), std::string_view(XML_ErrorString(XML_GetErrorCode(parser)))}));
}

Result<bool> workbookReader::parsePart(const std::string& name, XML_Parser parser) const {
  std::optional<Error> xml;
  bool stopped = false;
  TRY(bool found, inflatePart(name, [&](std::string& block, size_t used, bool last) {
        xml = feed(parser, name, block, used, last, stopped);
        return !xml && !stopped;
      }));
  if (xml) return fail(*xml);
  return found;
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

// The shared strings: every <si>'s texts, without the phonetic runs. One
// thread parses them while another, writing the sheet, reads those already
// published: the table grows in chunks that do not move once made, and a
// chunk is published, under the lock, once it is full (all of them at
// finish()). The reader waits only for a string that is not yet published.
class sharedStrings {
 public:
  explicit sharedStrings(const workbookLimits& limits)
      : limits_(limits), chunks_(static_cast<size_t>(limits.sharedStrings >> chunkBits) + 1) {}

  // Set before parsing: the parser that a table beyond its limit stops.
  XML_Parser parser = nullptr;
  bool tooMany = false;

  static void startEl(void* self, const XML_Char* name, const XML_Char**) {
    auto* s = static_cast<sharedStrings*>(self);
    if (named(name, "si")) {
      if (s->count_ >= s->limits_.sharedStrings) {
        s->tooMany = true;
        XML_StopParser(s->parser, XML_FALSE);
        return;
      }
      if ((s->count_ & chunkMask) == 0) s->chunks_[s->count_ >> chunkBits] = std::make_unique<chunk>();
      s->inString = true;
    } else if (named(name, "rPh")) {
      s->inPhonetic = true;
    } else if (named(name, "t") && s->inString && !s->inPhonetic) {
      s->inText = true;
      s->textFrom = s->current().text.size();
    }
  }
  static void endEl(void* self, const XML_Char* name) {
    auto* s = static_cast<sharedStrings*>(self);
    if (named(name, "rPh")) {
      s->inPhonetic = false;
    } else if (named(name, "t") && s->inText) {
      s->inText = false;
      // The text went in as it reads; its _xHHHH_ forms are decoded here.
      largeString& text = s->current().text;
      const std::string_view raw = std::string_view(text).substr(s->textFrom);
      if (raw.find("_x") != std::string_view::npos) {
        s->scratch.assign(raw);
        text.resize(s->textFrom);
        std::string plain;
        appendUnescaped(plain, s->scratch);
        text.append(plain);
      }
    } else if (named(name, "si") && s->inString) {
      s->inString = false;
      chunk& c = s->current();
      c.ends.push_back(c.text.size());
      ++s->count_;
      if ((s->count_ & chunkMask) == 0) s->publish(false);
    }
  }
  static void chars(void* self, const XML_Char* data, int len) {
    auto* s = static_cast<sharedStrings*>(self);
    if (s->inText) s->current().text.append(data, static_cast<size_t>(len));
  }

  // No more strings come: failed when the table could not be read.
  void finish(bool failed) { publish(true, failed); }

  enum class lookup { found, missing, failed };
  // String i, once published; missing when the table, finished, has no such
  // string; failed when it could not be read. Called by one thread.
  lookup at(uint64_t i, std::string_view& out) {
    if (i >= ready_) {
      std::unique_lock lock(m_);
      published_.wait(lock, [&] { return done_ || i < shown_; });
      ready_ = shown_;
      if (i >= ready_) return failed_ ? lookup::failed : lookup::missing;
    }
    const chunk& c = *chunks_[i >> chunkBits];
    const size_t j = i & chunkMask;
    const uint64_t from = j == 0 ? 0 : c.ends[j - 1];
    out = std::string_view(c.text).substr(from, c.ends[j] - from);
    return lookup::found;
  }

 private:
  static constexpr unsigned chunkBits = 12;
  static constexpr uint64_t chunkMask = (uint64_t{1} << chunkBits) - 1;
  struct chunk {
    largeString text;
    std::vector<uint64_t> ends;  // string j of the chunk ends at text[ends[j]]
  };

  chunk& current() { return *chunks_[count_ >> chunkBits]; }

  void publish(bool done, bool failed = false) {
    std::lock_guard lock(m_);
    shown_ = count_;
    done_ = done;
    failed_ = failed;
    published_.notify_all();
  }

  const workbookLimits& limits_;
  std::vector<std::unique_ptr<chunk>> chunks_;  // sized once: never moves
  // The parser's side.
  uint64_t count_ = 0;
  uint64_t textFrom = 0;
  bool inString = false, inText = false, inPhonetic = false;
  std::string scratch;
  // Between the two, under m_.
  std::mutex m_;
  std::condition_variable published_;
  uint64_t shown_ = 0;
  bool done_ = false, failed_ = false;
  // The reader's side: strings below it are published.
  uint64_t ready_ = 0;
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

// The kinds of cell a sheet holds.
enum class cellType : char { shared, inlineText, text, boolean, number };

// What the sheet's parser hands to its formatter, in order, as bytes: the
// parser checks the sheet's structure (rows and cells in order), the
// formatter looks the strings up and writes the CSV text.
namespace sheetOp {
constexpr char width = 'W';      // uint32: the width of the rows from now on
constexpr char emptyRows = 'R';  // uint64: rows the sheet leaves out
constexpr char cell = 'C';       // uint32 column, cellType, uint32 size, the value's text
constexpr char rowEnd = 'E';
}  // namespace sheetOp

template <class T>
void putNumber(std::string& ops, T v) {
  ops.append(reinterpret_cast<const char*>(&v), sizeof v);
}
template <class T>
T takeNumber(std::string_view& ops) {
  T v;
  std::memcpy(&v, ops.data(), sizeof v);
  ops.remove_prefix(sizeof v);
  return v;
}

// Writes the sheet's rows as CSV from the parser's operations.
struct sheetFormatter {
  sharedStrings* strings = nullptr;
  const workbookLimits* limits = nullptr;
  largeString out;
  std::optional<Error> fault;  // why the sheet cannot be read
  bool tooLarge = false, stringsFailed = false;

  // Formats a batch of operations; false once a fault stops the text.
  bool take(std::string_view ops) {
    while (!ops.empty()) {
      const char op = ops.front();
      ops.remove_prefix(1);
      if (op == sheetOp::width) {
        width_ = takeNumber<uint32_t>(ops);
      } else if (op == sheetOp::emptyRows) {
        for (uint64_t n = takeNumber<uint64_t>(ops); n > 0 && !tooLarge; --n) endRow();
      } else if (op == sheetOp::rowEnd) {
        endRow();
      } else {
        const uint32_t col = takeNumber<uint32_t>(ops);
        const auto type = static_cast<cellType>(ops.front());
        ops.remove_prefix(1);
        const uint32_t size = takeNumber<uint32_t>(ops);
        cell(col, type, ops.substr(0, size));
        ops.remove_prefix(size);
      }
      if (fault || tooLarge || stringsFailed) return false;
    }
    return true;
  }

 private:
  void pad(uint32_t to) {
    while (col_ < to) {
      if (col_ > 0) line_.push_back(',');
      ++col_;
    }
  }
  void endRow() {
    pad(width_);
    line_.push_back('\n');
    out.append(line_);
    line_.clear();
    col_ = 0;
    if (out.size() > limits->textBytes) tooLarge = true;
  }
  void cell(uint32_t col, cellType type, std::string_view value) {
    std::string_view text;
    switch (type) {
      case cellType::shared: {
        uint64_t i = 0;
        auto r = std::from_chars(value.data(), value.data() + value.size(), i);
        const auto got = r.ec == std::errc() ? strings->at(i, text) : sharedStrings::lookup::missing;
        if (got == sharedStrings::lookup::failed) {
          stringsFailed = true;
          return;
        }
        if (got == sharedStrings::lookup::missing) {
          fault = messageError("wb_missing_string", {value});
          return;
        }
        break;
      }
      case cellType::inlineText:
      case cellType::text:
        field_.clear();
        appendUnescaped(field_, value);
        text = field_;
        break;
      case cellType::boolean:
        text = trimSpace(value) == "1" ? "TRUE" : trimSpace(value).empty() ? "" : "FALSE";
        break;
      case cellType::number: {
        const std::string_view v = trimSpace(value);
        double d = 0;
        auto r = std::from_chars(v.data(), v.data() + v.size(), d);
        if (!v.empty() && r.ec == std::errc() && r.ptr == v.data() + v.size()) {
          field_ = generalNumber(d);
          text = field_;
        } else {
          text = v;
        }
        break;
      }
    }
    pad(col);
    appendCSVField(line_, text, col_ == 0);
    ++col_;
  }

  uint32_t width_ = 0;  // of the sheet's range, from <dimension>
  uint32_t col_ = 0;    // cells written in the current row
  std::string field_;
  std::string line_;  // the row being written
};

// Parses the worksheet into operations for the formatter, handed over in
// batches through hand, which says false once the formatter has stopped.
struct sheetParser {
  XML_Parser parser = nullptr;  // stopped at a fault
  std::function<bool(std::string& batch)> hand;
  uint64_t lastRow = 0;  // rows so far
  uint32_t nextCol = 0;  // the first column the next cell of the row may take
  bool inRow = false, inCell = false, inValue = false, inInline = false, inPhonetic = false;
  cellType type = cellType::number;
  std::string value, inlineText;
  uint32_t cellCol = 0;
  std::optional<Error> fault;  // why the sheet cannot be read
  bool formatterStopped = false;
  std::string batch;

  static constexpr size_t batchBytes = size_t{1} << 16;

  // Hands the batch over: when full, or at the end (whole).
  void handOver(bool whole) {
    if (formatterStopped || (!whole && batch.size() < batchBytes) || (whole && batch.empty())) return;
    if (!hand(batch)) formatterStopped = true;
    batch.clear();
  }
  void stop() { XML_StopParser(parser, XML_FALSE); }
  void rowStart(const XML_Char** atts) {
    const XML_Char* r = shortAttribute(atts, 'r');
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
    if (n > lastRow + 1) {
      batch.push_back(sheetOp::emptyRows);
      putNumber<uint64_t>(batch, n - lastRow - 1);
    }
    lastRow = n;
    inRow = true;
    nextCol = 0;
  }
  static cellType typeOf(const XML_Char* t) {
    if (t == nullptr) return cellType::number;
    if (t[0] != 0 && t[1] == 0) {
      switch (t[0]) {
        case 's':
          return cellType::shared;
        case 'e':
        case 'd':
          return cellType::text;
        case 'b':
          return cellType::boolean;
        default:
          return cellType::number;
      }
    }
    const std::string_view v(t);
    if (v == "inlineStr") return cellType::inlineText;
    if (v == "str") return cellType::text;
    return cellType::number;
  }
  void cellStart(const XML_Char** atts) {
    const XML_Char* r = shortAttribute(atts, 'r');
    type = typeOf(shortAttribute(atts, 't'));
    cellCol = nextCol;
    if (r != nullptr) {
      auto c = columnOf(r);
      if (!c || *c < nextCol) {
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
    const std::string& text = type == cellType::inlineText ? inlineText : value;
    batch.push_back(sheetOp::cell);
    putNumber<uint32_t>(batch, cellCol);
    batch.push_back(static_cast<char>(type));
    putNumber<uint32_t>(batch, static_cast<uint32_t>(text.size()));
    batch.append(text);
    nextCol = cellCol + 1;
  }

  static void startEl(void* self, const XML_Char* name, const XML_Char** atts) {
    auto* w = static_cast<sheetParser*>(self);
    if (named(name, "c")) {
      if (w->inRow) w->cellStart(atts);
    } else if (named(name, "v")) {
      if (w->inCell) w->inValue = true;
    } else if (named(name, "row")) {
      w->rowStart(atts);
    } else if (named(name, "is")) {
      if (w->inCell) w->inInline = true;
    } else if (named(name, "rPh")) {
      w->inPhonetic = true;
    } else if (named(name, "dimension")) {
      const XML_Char* ref = attribute(atts, "ref");
      if (ref != nullptr) {
        std::string_view r(ref);
        const size_t colon = r.find(':');
        if (auto c = columnOf(r.substr(colon == std::string_view::npos ? 0 : colon + 1))) {
          w->batch.push_back(sheetOp::width);
          putNumber<uint32_t>(w->batch, *c + 1);
        }
      }
    }
    if (w->fault || w->formatterStopped) w->stop();
  }
  static void endEl(void* self, const XML_Char* name) {
    auto* w = static_cast<sheetParser*>(self);
    if (named(name, "v")) {
      w->inValue = false;
    } else if (named(name, "c")) {
      if (w->inCell) w->cellEnd();
    } else if (named(name, "row")) {
      if (w->inRow) {
        w->inRow = false;
        w->batch.push_back(sheetOp::rowEnd);
        w->handOver(false);
      }
    } else if (named(name, "is")) {
      w->inInline = false;
    } else if (named(name, "rPh")) {
      w->inPhonetic = false;
    }
    if (w->fault || w->formatterStopped) w->stop();
  }
  static void chars(void* self, const XML_Char* data, int len) {
    auto* w = static_cast<sheetParser*>(self);
    if (w->inValue) w->value.append(data, static_cast<size_t>(len));
    if (w->inInline && !w->inPhonetic) w->inlineText.append(data, static_cast<size_t>(len));
  }
};

// A parser whose user data is state.
template <class State>
parserPtr parserFor(State& state) {
  parserPtr p(XML_ParserCreate(nullptr));
  if (!p) throw std::bad_alloc();
  XML_SetUserData(p.get(), &state);
  return p;
}

Result<largeString> workbookReader::read(std::string_view sheet) {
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

  // The shared strings are read on a thread of their own while the sheet is
  // read (and inflated on a third): the sheet waits only for a string not
  // yet read. Without threads, they are read first.
  // The strings are read to their end whatever the sheet meets, so that a
  // fault of theirs comes first, as it would one after the other.
  sharedStrings strings(limits_);
  Result<bool> stringsRead = true;
  bool stringsNoMemory = false;
  auto readStrings = [&] {
    try {
      auto p = parserFor(strings);
      strings.parser = p.get();
      XML_SetElementHandler(p.get(), sharedStrings::startEl, sharedStrings::endEl);
      XML_SetCharacterDataHandler(p.get(), sharedStrings::chars);
      std::optional<Error> xml;
      bool stopped = false;
      stringsRead = inflatePart(stringsPart, [&](std::string& block, size_t used, bool last) {
        xml = feed(p.get(), stringsPart, block, used, last, stopped);
        return !xml && !stopped;
      });
      if (xml) stringsRead = fail(*xml);
    } catch (const std::bad_alloc&) {
      stringsNoMemory = true;
    }
    strings.finish(!stringsRead || stringsNoMemory || strings.tooMany);
  };
  joined stringsThread;
  if (stringsPart.empty()) {
    strings.finish(false);  // a workbook without shared strings has none
  } else {
    stringsThread.t = start_(readStrings);
    if (!stringsThread.t.joinable()) readStrings();
  }

  // The sheet is parsed here, inflated on a thread of its own, and its text
  // written on another: each hands the next its blocks in order.
  sheetFormatter f;
  f.strings = &strings;
  f.limits = &limits_;
  // The text of a sheet is about half its XML or less: reserved at once, it
  // is neither copied nor its memory touched anew as it grows. Memory not
  // written stays the system's.
  f.out.reserve(std::min({declaredSize(sheetPart) / 2, limits_.partBytes / 2, limits_.textBytes}));
  blockQueue cells;
  bool formatterNoMemory = false;
  queueThread formatter{cells, {}};
  formatter.t = start_([&] {
    try {
      std::string batch;
      size_t used = 0;
      bool last = false;
      while (cells.pop(batch, used, last)) {
        if (!f.take(std::string_view(batch).substr(0, used))) break;
      }
    } catch (const std::bad_alloc&) {
      formatterNoMemory = true;
    }
    cells.stop();
  });
  sheetParser w;
  if (formatter.t.joinable()) {
    w.hand = [&](std::string& batch) { return cells.push(batch, batch.size(), false); };
  } else {
    w.hand = [&](std::string& batch) { return f.take(batch); };
  }
  Result<bool> sheetRead = true;
  {
    auto p = parserFor(w);
    w.parser = p.get();
    XML_SetElementHandler(p.get(), sheetParser::startEl, sheetParser::endEl);
    XML_SetCharacterDataHandler(p.get(), sheetParser::chars);
    std::optional<Error> xml;
    bool stopped = false;
    blockQueue blocks;
    Result<bool> inflated = false;
    bool inflaterNoMemory = false;
    queueThread inflater{blocks, {}};
    inflater.t = start_([&] {
      try {
        inflated = inflatePart(
            sheetPart, [&](std::string& block, size_t used, bool last) { return blocks.push(block, used, last); });
      } catch (const std::bad_alloc&) {
        inflaterNoMemory = true;
      }
      blocks.close();
    });
    if (inflater.t.joinable()) {
      std::string block;
      size_t used = 0;
      bool last = false;
      while (blocks.pop(block, used, last)) {
        xml = feed(p.get(), sheetPart, block, used, last, stopped);
        if (xml || stopped) break;
      }
      blocks.stop();
      inflater.t.join();
      if (inflaterNoMemory) throw std::bad_alloc();
      // The parser's fault comes before any that the inflating met further on.
      if (xml) {
        sheetRead = fail(*xml);
      } else if (!stopped) {
        sheetRead = std::move(inflated);
      }
    } else {
      sheetRead = inflatePart(sheetPart, [&](std::string& block, size_t used, bool last) {
        xml = feed(p.get(), sheetPart, block, used, last, stopped);
        return !xml && !stopped;
      });
      if (xml) sheetRead = fail(*xml);
    }
  }
  w.handOver(true);
  cells.close();
  if (formatter.t.joinable()) formatter.t.join();
  if (formatterNoMemory) throw std::bad_alloc();
  if (stringsThread.t.joinable()) stringsThread.t.join();
  if (stringsNoMemory) throw std::bad_alloc();
  // As the strings come before the sheet, so do their faults; the
  // formatter's come before the parser's, since it formats only what the
  // parser read before it stopped.
  if (!stringsRead) return fail(stringsRead.error());
  if (strings.tooMany) return fail(tooLarge(messageError("wb_shared_strings", {limits_.sharedStrings})));
  if (f.tooLarge) return fail(tooLarge(messageError("wb_text_bytes", {limits_.textBytes})));
  if (f.fault) return fail(broken(*f.fault));
  if (!sheetRead) return fail(sheetRead.error());
  if (!*sheetRead) return fail(broken(messageError("wb_no_part", {sheetPart})));
  if (w.fault) return fail(broken(*w.fault));
  return std::move(f.out);
}

}  // namespace

Result<largeString> workbookToCSV(const std::string& path, std::string_view content, std::string_view sheet,
                                  const workbookLimits& limits, threadStart start) {
  workbookReader r(path, content, limits, start);
  return r.read(sheet);
}

}  // namespace truvello
