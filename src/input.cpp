#include "input.h"

#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <thread>
#include <unordered_map>

#include "csv.h"
#include "decode.h"
#include "filling.h"
#include "i18n.h"
#include "jsonline.h"
#include "os.h"
#include "text.h"
#include "threads.h"
#include "workbook.h"

namespace truvello {

// A cell takes 8 bytes: its offset in content, counted from the base of its
// block of rows, and its length. A cell that cannot be told so (unescaped
// text kept in owned, or too far from the base) is a view in far instead.
// A CSV row holds its cells by position; a JSONL row holds only the members
// it has, each with its column in cellColumn.
struct records::impl {
  struct cellRef {
    uint32_t off, len;
  };
  static constexpr uint32_t isFar = UINT32_MAX;  // in len: off indexes far
  static constexpr int blockBits = 12;

  fileData file;        // CSV: the file
  largeString content;  // JSONL: the cells' texts
  textArena owned;
  std::vector<std::string> columns;
  std::vector<std::string> header;  // CSV: the header's cells as read
  largeVector<cellRef> cells;
  std::vector<uint64_t> blockBase;
  std::vector<std::string_view> far;
  bool sparse = false;
  largeVector<uint32_t> cellColumn;
  // CSV: position -> index among a row's stored cells, npos when the
  // column's cells are not stored; empty when every column is.
  std::vector<uint32_t> stored;
  static constexpr uint32_t npos = UINT32_MAX;
  largeVector<uint32_t> rowStart{0};  // row r is cells[rowStart[r], rowStart[r + 1])
  largeVector<cellRef> rowTexts;      // CSV with rowText::keep: by row, csvReader::recordText
  char separator = ',';               // CSV
  std::optional<runawayQuote> runaway;
  std::string_view convertedFrom;
  bool headerless = false;

  // Ends the row being added at cells[cellsEnd]. Past 2^32 cells, which no
  // memory holds beside their texts anyway, it is out of memory.
  void endRowAt(size_t cellsEnd) {
    if (cellsEnd > UINT32_MAX) throw std::bad_alloc();
    rowStart.push_back(static_cast<uint32_t>(cellsEnd));
  }

  // The cell of the row being added for content[at, at + len).
  cellRef inContent(size_t at, size_t len) { return inContent(at, text().substr(at, len)); }
  // The same, v being that text: for a reader whose content is not in file
  // yet.
  cellRef inContent(size_t at, std::string_view v) {
    size_t block = (rowStart.size() - 1) >> blockBits;
    if (block >= blockBase.size()) blockBase.resize(block + 1, UINT64_MAX);
    uint64_t& base = blockBase[block];
    if (base == UINT64_MAX) base = at;
    if (at >= base && at - base <= UINT32_MAX && v.size() < isFar) {
      return {static_cast<uint32_t>(at - base), static_cast<uint32_t>(v.size())};
    }
    return farCell(v);
  }

  cellRef farCell(std::string_view v) {
    far.push_back(v);
    return {static_cast<uint32_t>(far.size() - 1), isFar};
  }

  // What cells are offsets into.
  std::string_view text() const { return sparse ? std::string_view(content) : file.view(); }

  std::string_view view(cellRef c, size_t row) const {
    if (c.len == isFar) return far[c.off];
    if (c.len == 0) return {};
    return std::string_view(text().data() + blockBase[row >> blockBits] + c.off, c.len);
  }
};

records::records() : p_(std::make_unique<impl>()) {}
records::~records() = default;
records::records(records&&) noexcept = default;
records& records::operator=(records&&) noexcept = default;

const std::vector<std::string>& records::columns() const { return p_->columns; }

const std::vector<std::string>& records::header() const { return p_->sparse ? p_->columns : p_->header; }

size_t records::size() const { return p_->rowStart.size() - 1; }

void records::rowCells(size_t row, std::vector<std::string_view>& cells, textArena& owned) const {
  const impl& m = *p_;
  if (!m.rowTexts.empty()) {
    csvReader reader(m.view(m.rowTexts[row], row), m.separator);
    reader.next(cells, owned);
    cells.resize(m.columns.size());
    return;
  }
  const size_t begin = m.rowStart[row], end = m.rowStart[row + 1];
  cells.assign(m.columns.size(), {});
  if (m.sparse) {
    for (size_t i = begin; i < end; ++i) cells[m.cellColumn[i]] = m.view(m.cells[i], row);
    return;
  }
  const size_t width = end - begin;
  for (size_t pos = 0; pos < cells.size(); ++pos) {
    const size_t i = m.stored.empty() ? pos : pos < m.stored.size() ? m.stored[pos] : impl::npos;
    if (i < width) cells[pos] = m.view(m.cells[begin + i], row);
  }
}

namespace {

bool needsGuard(std::string_view cell) {
  return !cell.empty() && std::string_view("=+-@\t\r").find(cell.front()) != std::string_view::npos;
}

// Bits of plainText's classes of bytes.
constexpr uint8_t startsChange = 1, changes = 2;

}  // namespace

std::string_view records::plainText(size_t row, char separator) const {
  const impl& m = *p_;
  if (m.rowTexts.empty() || separator != m.separator) return {};
  std::string_view text = m.view(m.rowTexts[row], row);
  // The line break as csvReader cuts it. A row over several lines keeps a
  // line feed in one of its cells, which is then quoted.
  if (text.ends_with('\n')) text.remove_suffix(1);
  if (text.ends_with('\r')) text.remove_suffix(1);
  // Without a quote the cells are the pieces between separators; a quote
  // makes a piece that needs quotes when written. A cell whose first byte
  // may start what the guard or the writer changes (a formula sign, white
  // space, "\.", a character beyond ASCII) is asked of them; in any other
  // only a quote, a line break or a NUL byte changes anything.
  static constexpr auto byteClass = [] {
    std::array<uint8_t, 256> c{};
    for (const unsigned char b : std::string_view("=+-@\\\t\n\v\f\r ")) c[b] = startsChange;
    for (size_t b = 0x80; b < 256; ++b) c[b] = startsChange;
    for (const unsigned char b : std::string_view("\"\r\n\0", 4)) c[b] |= changes;
    return c;
  }();
  const char* p = text.data();
  const char* const end = p + text.size();
  size_t cells = 0;
  for (;; ++p) {
    ++cells;
    if (p != end && (byteClass[static_cast<unsigned char>(*p)] & startsChange) != 0) {
      const void* s = std::memchr(p, separator, static_cast<size_t>(end - p));
      const char* cellEnd = s != nullptr ? static_cast<const char*>(s) : end;
      const std::string_view cell(p, static_cast<size_t>(cellEnd - p));
      if (needsGuard(cell) || !csvFieldAsIs(cell, separator)) return {};
      p = cellEnd;
    } else {
      for (; p != end && *p != separator; ++p) {
        if ((byteClass[static_cast<unsigned char>(*p)] & changes) != 0) return {};
      }
    }
    if (p == end) break;
  }
  return cells == m.columns.size() ? text : std::string_view();
}

std::optional<runawayQuote> records::runaway() const { return p_->runaway; }

std::string_view records::convertedFrom() const { return p_->convertedFrom; }

bool records::headerless() const { return p_->headerless; }

std::string_view records::cell(size_t row, const column& c) const {
  const impl& m = *p_;
  size_t begin = m.rowStart[row], end = m.rowStart[row + 1];
  if (!m.sparse) {
    auto at = [&m](uint32_t pos) -> size_t {
      return m.stored.empty() ? pos : pos < m.stored.size() ? m.stored[pos] : impl::npos;
    };
    const size_t width = end - begin;
    if (c.positions.size() <= 4) {
      for (uint32_t pos : c.positions) {
        if (const size_t i = at(pos); i < width) return m.view(m.cells[begin + i], row);
      }
      return {};
    }
    // Many columns of one name: the row's cells of them fall right-most
    // first, so the first one that the row reaches is found by halving,
    // which keeps a header of thousands of equal names from costing as much
    // for every row.
    const auto first =
        std::partition_point(c.positions.begin(), c.positions.end(), [&](uint32_t pos) { return at(pos) >= width; });
    if (first == c.positions.end()) return {};
    return m.view(m.cells[begin + at(*first)], row);
  }
  for (uint32_t pos : c.positions) {
    for (size_t i = begin; i < end; ++i) {
      if (m.cellColumn[i] == pos) return m.view(m.cells[i], row);
    }
  }
  return {};
}

namespace {

constexpr size_t jsonlMaxLine = 4 * 1024 * 1024;

// The most of the column names that the missing-column message shows, in
// bytes.
constexpr size_t foundLimit = 1000;

// One address and nothing else: no white space, control character, quote
// or angle bracket inside, one "@" with text on both sides.
bool isBareAddress(std::string_view field) {
  const std::string_view t = trimSpace(field);
  const size_t at = t.find('@');
  if (at == 0 || at == std::string_view::npos || at + 1 == t.size() || t.find('@', at + 1) != std::string_view::npos) {
    return false;
  }
  return std::none_of(t.begin(), t.end(), [](char c) {
    return static_cast<unsigned char>(c) <= ' ' || c == '"' || c == '<' || c == '>' || c == ',' || c == ';';
  });
}

// Whether a content is UTF-8, checked a line at a time as it grows: where a
// checked part ends, after a line feed, no character is cut.
class utf8Lines {
 public:
  // Checks the lines of content (all of it so far) not checked yet; false
  // once one is not UTF-8.
  bool lines(std::string_view content) {
    if (ok_ && content.size() > looked_) {
      // Only the bytes not looked at yet: a content without a line feed
      // would be looked through again at every call.
      const size_t from = looked_;
      const size_t lf = content.substr(from).rfind('\n');
      looked_ = content.size();
      if (lf != std::string_view::npos) {
        const size_t end = from + lf + 1;
        ok_ = validUTF8(content.substr(checked_, end - checked_));
        checked_ = end;
      }
    }
    return ok_;
  }
  // Whether the whole content is UTF-8.
  bool whole(std::string_view content) {
    if (ok_ && content.size() > checked_) ok_ = validUTF8(content.substr(checked_));
    checked_ = looked_ = content.size();
    return ok_;
  }

 private:
  size_t checked_ = 0;
  size_t looked_ = 0;  // no line feed in [checked_, looked_)
  bool ok_ = true;
};

// The bytes that readCSV reads: a whole content, or the bytes in place of a
// filling, given as they come in prefixes that end after a line feed (so
// that no line is cut), checked to be UTF-8 before they are given when check
// is given (else the producer checks them). From the file's start.
class csvBytes {
 public:
  explicit csvBytes(std::string_view whole) : have_(whole), whole_(true) {}
  csvBytes(filling& f, utf8Lines* check) : f_(&f), check_(check) {}

  std::string_view have() const { return have_; }
  bool whole() const { return whole_; }
  // The size the whole content is expected to have.
  size_t expected() const { return f_ != nullptr ? std::max(f_->capacity(), have_.size()) : have_.size(); }
  // Waits for more bytes; false when no more will come to this reader: the
  // content is whole, or it must be read again once it is (again()).
  bool more();
  // The bytes given were not the whole content's start (the filling
  // stopped), or not UTF-8: what was read of them counts for nothing.
  bool again() const { return again_; }

 private:
  filling* f_ = nullptr;
  utf8Lines* check_ = nullptr;
  std::string_view have_;
  bool whole_ = false;
  bool again_ = false;
};

bool csvBytes::more() {
  if (whole_ || again_) return false;
  size_t want = have_.size() + 1;
  // No line feed in [have_.size(), looked): a long line is looked through
  // once, not again at every wait.
  size_t looked = have_.size();
  for (;;) {
    const filling::part p = f_->wait(want);
    if (p.is == filling::part::stopped) {
      again_ = true;
      return false;
    }
    size_t end = p.bytes.size();
    if (p.is == filling::part::growing) {
      const size_t lf = p.bytes.substr(looked).rfind('\n');
      if (lf == std::string_view::npos) {
        looked = end;
        want = end + 1;
        continue;
      }
      end = looked + lf + 1;
    }
    const std::string_view next = p.bytes.substr(0, end);
    if (check_ != nullptr && !(p.is == filling::part::whole ? check_->whole(next) : check_->lines(next))) {
      again_ = true;
      return false;
    }
    have_ = next;
    whole_ = p.is == filling::part::whole;
    return true;
  }
}

// Reads the CSV content of bytes from offset from into m, with the separator
// given (0: the one the content names or shows). Cells are views of the
// bytes, which m.file holds once they are whole.
Status readCSV(const std::string& path, records::impl& m, csvBytes& bytes, size_t from,
               const std::vector<std::string>& keep, rowText text, char given = 0) {
  // The first line at least.
  if (!bytes.whole() && !bytes.more()) return {};
  std::string_view content = bytes.have().substr(from);
  char separator = given;
  if (given != 0) {
  } else if (const auto named = readSeparatorLine(content)) {
    separator = named->separator;
    from += named->length;
    content.remove_prefix(named->length);
  } else {
    separator = chooseSeparator(content);
  }
  m.separator = separator;
  csvReader reader(content, separator);
  std::vector<std::string_view> fields;
  // The next record; one that may go on in bytes not there yet (the end of
  // what is there, in a quoted field) is read again with them.
  auto next = [&](size_t atMost) {
    for (;;) {
      const size_t mark = reader.position();
      const bool got = reader.next(fields, m.owned, atMost);
      if (bytes.whole() || (got && reader.runawayQuote() == std::string_view::npos)) return got;
      if (!bytes.more()) return false;
      reader.resume(bytes.have().substr(from), mark);
    }
  };
  if (!next(SIZE_MAX)) return fail(messageError("in_empty", {path}));
  // A first line that is one address and nothing else starts a bare list.
  m.headerless = fields.size() == 1 && isBareAddress(fields[0]);
  if (!m.headerless) {
    for (std::string_view f : fields) {
      if (f.find('@') != std::string_view::npos) {
        return fail(messageError("in_header_first", {path}));
      }
    }
  }
  if (m.headerless) {
    m.columns.emplace_back("email");
    m.header.emplace_back("email");
  } else {
    for (std::string_view f : fields) {
      m.columns.push_back(lowerTrim(f));
      m.header.emplace_back(f);
    }
  }
  size_t width = m.columns.size();
  // The one column of a bare list is kept whatever its caller wants: it is
  // the address column under any name.
  if (!keep.empty() && !m.headerless) {
    std::vector<std::string> wanted;
    for (const auto& k : keep) wanted.push_back(lowerTrim(k));
    uint32_t n = 0;
    for (const auto& name : m.columns) {
      const bool kept = keepsColumn(wanted, name);
      m.stored.push_back(kept ? n++ : records::impl::npos);
    }
    // The cells of a row up to its last stored column.
    while (!m.stored.empty() && m.stored.back() == records::impl::npos) m.stored.pop_back();
    if (n == width) m.stored.clear();
    width = n;
  }
  // Growing the cells by doubling would copy them and touch twice the memory.
  // Rows are at most the lines; reserve when the guess is plausible. Of a
  // content still coming, the lines are guessed from those there, a few
  // more than their share of the expected size.
  auto linesIn = [](std::string_view s) {
    size_t n = 0;
    for (const char *p = s.data(), *end = p + s.size();
         (p = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)))) != nullptr; ++p) {
      ++n;
    }
    return n;
  };
  const size_t expected = bytes.expected() - std::min(from, bytes.expected());
  size_t lines = 0;
  if (bytes.whole()) {
    lines = linesIn(content);
  } else if (!content.empty()) {
    const std::string_view sample = content.substr(0, size_t{1} << 20);
    lines = static_cast<size_t>(static_cast<double>(linesIn(sample)) * 1.05 * static_cast<double>(expected) /
                                static_cast<double>(sample.size())) +
            64;
  }
  m.rowStart.reserve(lines + 2);
  if (text == rowText::keep) m.rowTexts.reserve(lines + 2);
  if (lines * width * sizeof(records::impl::cellRef) <= 2 * expected) m.cells.reserve(lines * width);
  const char* const data = bytes.have().data();
  // Fields after the last stored one are not read.
  const size_t needed = m.stored.empty() ? width : m.stored.size();
  for (bool row = m.headerless; row || next(needed); row = false) {
    // Before the row's cells, which begin no earlier: the first place
    // stored in a block of rows is where the block's offsets count from.
    if (text == rowText::keep) {
      const std::string_view t = reader.recordText();
      m.rowTexts.push_back(m.inContent(static_cast<size_t>(t.data() - data), t));
    }
    const size_t n = std::min(fields.size(), needed);
    const size_t have = bytes.have().size();
    for (size_t i = 0; i < n; ++i) {
      if (!m.stored.empty() && m.stored[i] == records::impl::npos) continue;
      std::string_view f = fields[i];
      const bool inFile = f.data() >= data && f.data() <= data + have;
      m.cells.push_back(inFile ? m.inContent(static_cast<size_t>(f.data() - data), f) : m.farCell(f));
    }
    m.endRowAt(m.cells.size());
  }
  if (bytes.again()) return {};
  if (const size_t q = reader.runawayQuote(); q != std::string_view::npos) {
    // Lines are counted only now, in the rare file that needs them.
    const std::string_view file = bytes.have();
    const size_t at = from + q;
    const auto before = static_cast<size_t>(std::count(data, data + at, '\n'));
    auto after = static_cast<size_t>(std::count(data + at, data + file.size(), '\n'));
    if (file.ends_with('\n')) --after;
    if (after > 0) m.runaway = runawayQuote{before + 1, after};
  }
  return {};
}

// The shortest digits that read back to d, in exponent form (at least two
// exponent digits) when the decimal exponent is below -4 or at least 6.
std::string numberText(double d) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  size_t e = sci.find('e');
  int exp = 0;
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
  if (exp < -4 || exp >= 6) return std::string(sci);

  std::string_view mant = sci.substr(0, e);
  std::string out;
  if (mant.front() == '-') {
    out.push_back('-');
    mant.remove_prefix(1);
  }
  std::string digits;
  for (char c : mant) {
    if (c != '.') digits.push_back(c);
  }
  int point = exp + 1;  // digits before the decimal point
  int n = static_cast<int>(digits.size());
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (point >= n) {
    out += digits;
    out.append(static_cast<size_t>(point - n), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<size_t>(point));
  }
  return out;
}

// Builds the rows and columns of a JSONL file. Keys are numbered as they are
// met (null members included) and become columns only when a row keeps them.
class jsonlRows {
 public:
  jsonlRows(records::impl& m, const std::vector<std::string>& keep) : m_(m) {
    m_.sparse = true;
    for (const auto& k : keep) wanted_.push_back(lowerTrim(k));
  }

  // The number of the current row's next member, whose key is rawKey.
  uint32_t key(std::string_view rawKey) { return keyId(rawKey); }
  // Whether the caller wants the values of the key: when not, they are set
  // as empty texts and never copied.
  bool wanted(uint32_t id) const { return id != ignored && keyWanted_[id] != 0; }

  // A value of the current row's key; a later equal key replaces it, a null
  // member removes it.
  void set(uint32_t id, records::impl::cellRef value, bool null) {
    if (id == ignored) return;
    bool has = keyLine_[id] == line_ && m_.cellColumn[keySlot_[id]] != dead;
    if (null) {
      if (has) m_.cellColumn[keySlot_[id]] = dead;
      return;
    }
    if (has) {
      m_.cells[keySlot_[id]] = value;
      return;
    }
    keyLine_[id] = line_;
    keySlot_[id] = m_.cells.size();
    m_.cells.push_back(value);
    m_.cellColumn.push_back(id);
  }

  // Ends the current row: its keys become columns in the order met; only the
  // cells of the keys wanted stay.
  void endRow() {
    size_t w = m_.rowStart.back();
    for (size_t i = w; i < m_.cells.size(); ++i) {
      uint32_t id = m_.cellColumn[i];
      if (id == dead) continue;
      if (keyColumn_[id] == dead) {
        keyColumn_[id] = static_cast<uint32_t>(m_.columns.size());
        m_.columns.push_back(keyNames_[id]);
      }
      if (!keyWanted_[id]) continue;
      m_.cells[w] = m_.cells[i];
      m_.cellColumn[w] = keyColumn_[id];
      ++w;
    }
    m_.cells.resize(w);
    m_.cellColumn.resize(w);
    m_.endRowAt(w);
    ++line_;
    member_ = 0;
  }

 private:
  static constexpr uint32_t dead = UINT32_MAX;
  // The id of every key that is not wanted once unwantedBudget is spent: it
  // keeps nothing, not even its name.
  static constexpr uint32_t ignored = UINT32_MAX - 1;
  // The names of keys not wanted serve only the missing-column message,
  // which shows foundLimit bytes of them: this many bytes of names are kept,
  // enough for the message to read the same whichever half of a file that
  // is read in two finds them.
  static constexpr size_t unwantedBudget = 4 * foundLimit;

  // Lines of a file mostly repeat the keys of the line before, in the same
  // order: those are found without hashing.
  uint32_t keyId(std::string_view rawKey) {
    size_t i = member_++;
    if (i < recent_.size() && recent_[i].first == rawKey) return recent_[i].second;
    uint32_t id = lookup(rawKey);
    if (i < recent_.size()) {
      recent_[i] = {std::string(rawKey), id};
    } else {
      recent_.emplace_back(std::string(rawKey), id);
    }
    return id;
  }

  uint32_t lookup(std::string_view rawKey) {
    auto it = ids_.find(rawKey);
    if (it != ids_.end()) return it->second;
    std::string lower = toLower(rawKey);
    if (!lowerIds_.contains(lower)) {
      const bool want = wanted_.empty() || keepsColumn(wanted_, lower);
      if (!want && unwantedBytes_ >= unwantedBudget) return ignored;
      if (!want) unwantedBytes_ += lower.size() + 2;
    }
    auto [low, added] = lowerIds_.emplace(lower, static_cast<uint32_t>(keyNames_.size()));
    if (added) {
      keyWanted_.push_back(wanted_.empty() || keepsColumn(wanted_, lower));
      keyNames_.push_back(std::move(lower));
      keyColumn_.push_back(dead);
      keyLine_.push_back(SIZE_MAX);
      keySlot_.push_back(0);
    }
    ids_.emplace(std::string(rawKey), low->second);
    return low->second;
  }

  struct hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  records::impl& m_;
  size_t line_ = 0;                                                       // rows ended so far
  size_t member_ = 0;                                                     // members set on the current line
  std::vector<std::pair<std::string, uint32_t>> recent_;                  // raw key and id by member
  std::unordered_map<std::string, uint32_t, hash, std::equal_to<>> ids_;  // raw key to id
  std::unordered_map<std::string, uint32_t> lowerIds_;                    // lower-cased key to id
  std::vector<std::string> wanted_;                                       // lower-cased and trimmed; empty: every key
  std::vector<uint8_t> keyWanted_;
  std::vector<std::string> keyNames_;  // lower-cased
  std::vector<uint32_t> keyColumn_;
  std::vector<size_t> keyLine_;  // the row that last set the key
  std::vector<size_t> keySlot_;  // and the cell it set
  size_t unwantedBytes_ = 0;     // of the names of keys not wanted, kept so far
};

// Decodes one JSONL line into a row.
class lineDecoder {
 public:
  // Lines are views into the file; cell texts go to the records' content.
  lineDecoder(records::impl& m, std::string_view file, const std::vector<std::string>& keep)
      : m_(m), rows_(m, keep), content_(file) {}

  enum class fault { none, notJSON, notObject };

  // Appends the line's row, or tells why it cannot: not one JSON value (with
  // the decoder's words in why), or a value that is no object and no string.
  fault decode(std::string_view text, std::string& why) {
    auto v = parse(text);
    if (!v) {
      why = v.error().text();
      return fault::notJSON;
    }
    if (v->value.type == jsonlineType::string) {
      const uint32_t id = rows_.key("email");
      rows_.set(id, rows_.wanted(id) ? keep(v->value.text) : records::impl::cellRef{}, false);
    } else if (v->value.type == jsonlineType::object) {
      for (const jsonlineMember& member : v->members) {
        const jsonlineValue& value = member.value;
        const uint32_t id = rows_.key(member.key);
        records::impl::cellRef cell{};
        if (rows_.wanted(id)) {
          switch (value.type) {
            case jsonlineType::string:
            case jsonlineType::array:
            case jsonlineType::object:
              cell = keep(value.text);
              break;
            case jsonlineType::number:
              cell = keep(numberText(value.number));
              break;
            case jsonlineType::boolean:
              cell = keep(value.boolean ? "true" : "false");
              break;
            case jsonlineType::null:
              break;
          }
        }
        rows_.set(id, cell, value.type == jsonlineType::null);
      }
    } else {
      return fault::notObject;
    }
    rows_.endRow();
    return fault::none;
  }

 private:
  records::impl::cellRef keep(std::string_view text) {
    size_t at = m_.content.size();
    m_.content.append(text);
    return m_.inContent(at, text.size());
  }

  // The decoder reads up to its padding past the end of the text: in place
  // when that stays inside the content, else from a padded copy.
  Result<jsonlineResult> parse(std::string_view text) {
    const char* end = content_.data() + content_.size();
    const bool inside = text.data() >= content_.data() && text.data() <= end;
    const bool padded = inside && static_cast<size_t>(end - text.data()) >= text.size() + jsonlineDecoder::padding();
    return decoder_.decode(text, padded);
  }

  records::impl& m_;
  jsonlRows rows_;
  std::string_view content_;
  jsonlineDecoder decoder_;
};

// Why a JSONL line cannot be read; line counts from 1 within the part read.
struct jsonlFault {
  enum kind { tooLong, noMemory, notObject, notJSON } what;
  size_t line = 0;
  std::string why;  // notJSON: the decoder's words
};

// The lines of one part of a JSONL file, read into m as they come, in one
// text or in several that each end where a line does. room is the memory
// that the texts are in, which must hold the decoder's padding after the
// last byte of a text read from it, or the decoder works on a copy.
class jsonlPart {
 public:
  // Cell texts are mostly shorter than the lines they come from: reserving
  // the part's size (expected) spares copies when the texts grow, and only
  // the pages that are written take memory.
  jsonlPart(records::impl& m, std::string_view room, const std::vector<std::string>& keep, size_t expected)
      : decoder_(m, room, keep) {
    m.content.reserve(expected);
  }

  // Reads the lines of text, which starts a line: the last one may lack
  // its line feed only at the part's end.
  std::optional<jsonlFault> read(std::string_view text) {
    const char* data = text.data();
    const size_t size = text.size();
    for (size_t pos = 0; pos < size;) {
      const void* lf = std::memchr(data + pos, '\n', size - pos);
      size_t end = lf ? static_cast<size_t>(static_cast<const char*>(lf) - data) : size;
      // A line must fit, with its line feed, into a line buffer that may
      // grow (from 64 KiB, doubling) up to 4 MiB.
      if (end - pos + 1 > jsonlMaxLine) return jsonlFault{jsonlFault::tooLong, 0, {}};
      std::string_view line = trimSpace(std::string_view(data + pos, end - pos));
      pos = end + 1;
      ++lines_;
      if (line.empty()) continue;
      auto f = decoder_.decode(line, why_);
      if (f == lineDecoder::fault::none) continue;
      if (f == lineDecoder::fault::notObject) return jsonlFault{jsonlFault::notObject, lines_, {}};
      return jsonlFault{jsonlFault::notJSON, lines_, why_};
    }
    return std::nullopt;
  }

  // The lines read so far, blank ones too.
  size_t lines() const { return lines_; }

 private:
  lineDecoder decoder_;
  std::string why_;
  // Counted here: a caller's count may share a cache line with what the
  // other part's thread writes.
  size_t lines_ = 0;
};

// Reads the lines of part, which starts a line of file, into m; when they
// all read, lines is set to their number (blank ones too).
std::optional<jsonlFault> readJSONLLines(records::impl& m, std::string_view part, std::string_view file,
                                         const std::vector<std::string>& keep, size_t& lines) {
  jsonlPart reader(m, file, keep, part.size());
  auto f = reader.read(part);
  if (!f) lines = reader.lines();
  return f;
}

// The error for a fault of a part whose first line is line firstLine + 1.
Error faultError(const std::string& path, const jsonlFault& f, size_t firstLine) {
  const size_t line = firstLine + f.line;
  switch (f.what) {
    case jsonlFault::tooLong:
      return messageError("in_jsonl_too_long");
    case jsonlFault::noMemory:
      return noMemory(path);
    case jsonlFault::notObject:
      return messageError("in_jsonl_not_object", {path, line});
    case jsonlFault::notJSON:
      break;
  }
  return messageError("in_jsonl_line", Error(f.why), {path, line});
}

enum class byteOrder { little, big };

// Spreadsheet programs save "Unicode text" as UTF-16 that begins with its
// byte-order mark (FF FE or FE FF): which order, when content does.
std::optional<byteOrder> utf16Order(std::string_view content) {
  if (content.starts_with("\xFF\xFE")) return byteOrder::little;
  if (content.starts_with("\xFE\xFF")) return byteOrder::big;
  return std::nullopt;
}

// UTF-16 content, mark included, as UTF-8 without the mark. A surrogate
// without its pair, and an odd last byte, become U+FFFD.
largeString utf16ToUTF8(std::string_view content, byteOrder order) {
  const auto* b = reinterpret_cast<const unsigned char*>(content.data());
  const size_t n = content.size();
  auto unit = [&](size_t i) -> uint32_t {
    return order == byteOrder::little ? b[i] | uint32_t{b[i + 1]} << 8 : uint32_t{b[i]} << 8 | b[i + 1];
  };
  largeString out;
  out.reserve(n / 2 * 3 + 3);
  utf8proc_uint8_t buf[4];
  auto put = [&](uint32_t cp) {
    const auto len = utf8proc_encode_char(static_cast<utf8proc_int32_t>(cp), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(len));
  };
  size_t i = 2;
  for (; i + 1 < n; i += 2) {
    const uint32_t u = unit(i);
    if (u >= 0xD800 && u < 0xDC00 && i + 3 < n) {
      const uint32_t low = unit(i + 2);
      if (low >= 0xDC00 && low < 0xE000) {
        put(0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
        i += 2;
        continue;
      }
    }
    put(u >= 0xD800 && u < 0xE000 ? 0xFFFD : u);
  }
  if (i < n) put(0xFFFD);
  return out;
}

// Appends the rows of b, read from the lines that follow a's, to a: the
// columns that b adds come after a's, as they would have been met reading
// the lines in order, and b's texts move to a's content.
void appendRows(records::impl& a, const records::impl& b) {
  std::unordered_map<std::string, uint32_t> known;
  for (size_t j = 0; j < a.columns.size(); ++j) known.emplace(a.columns[j], static_cast<uint32_t>(j));
  std::vector<uint32_t> columnOf(b.columns.size());
  for (size_t j = 0; j < b.columns.size(); ++j) {
    auto [it, added] = known.emplace(b.columns[j], static_cast<uint32_t>(a.columns.size()));
    if (added) a.columns.push_back(b.columns[j]);
    columnOf[j] = it->second;
  }
  const size_t shift = a.content.size();
  a.content.append(b.content);
  a.cells.reserve(a.cells.size() + b.cells.size());
  a.cellColumn.reserve(a.cellColumn.size() + b.cellColumn.size());
  a.rowStart.reserve(a.rowStart.size() + b.rowStart.size() - 1);
  const size_t rows = b.rowStart.size() - 1;
  for (size_t r = 0; r < rows; ++r) {
    for (size_t i = b.rowStart[r]; i < b.rowStart[r + 1]; ++i) {
      const records::impl::cellRef c = b.cells[i];
      records::impl::cellRef moved{};
      if (c.len != 0) {
        // Every text of a JSONL row is in its content.
        const std::string_view v = b.view(c, r);
        moved = a.inContent(shift + static_cast<size_t>(v.data() - b.content.data()), v.size());
      }
      a.cells.push_back(moved);
      a.cellColumn.push_back(columnOf[b.cellColumn[i]]);
    }
    a.endRowAt(a.cells.size());
  }
}

}  // namespace

Result<records> readJSONL(const std::string& path, std::string_view content, const std::vector<std::string>& keep,
                          size_t splitFrom) {
  // A large file is read in two parts at once: from its first line that
  // starts in the second half, the lines are read on a second thread into
  // rows of their own, which are then joined to the first part's.
  size_t split = content.size();
  if (content.size() >= splitFrom && content.size() >= 2) {
    const size_t half = content.size() / 2;
    const void* lf = std::memchr(content.data() + half, '\n', content.size() - half);
    if (lf != nullptr) split = static_cast<size_t>(static_cast<const char*>(lf) - content.data()) + 1;
  }
  records first, second;
  std::optional<jsonlFault> secondFault;
  size_t firstLines = 0, secondLines = 0;
  std::thread reader;
  if (split < content.size()) {
    reader = systemThread([&] {
      try {
        secondFault = readJSONLLines(*second.p_, content.substr(split), content, keep, secondLines);
      } catch (const std::bad_alloc&) {
        secondFault = jsonlFault{jsonlFault::noMemory, 0, {}};
      }
    });
    if (!reader.joinable()) split = content.size();  // no second thread: one part
  }
  struct joiner {
    std::thread& t;
    ~joiner() {
      if (t.joinable()) t.join();
    }
  } join{reader};
  auto firstFault = readJSONLLines(*first.p_, content.substr(0, split), content, keep, firstLines);
  if (reader.joinable()) reader.join();
  if (firstFault) return fail(faultError(path, *firstFault, 0));
  if (split < content.size()) {
    if (secondFault) return fail(faultError(path, *secondFault, firstLines));
    appendRows(*first.p_, *second.p_);
  }
  return first;
}

namespace {

// How reading one part of a JSONL file from the file went.
struct pieceRead {
  std::optional<jsonlFault> fault;
  std::optional<Error> error;  // of a read
  bool cut = false;            // the file ended before the size it had
  size_t lines = 0;            // when no fault
};

// Makes room in m for the rows of rowsFrom bytes of lines like the first
// read bytes, which gave m's rows so far (rows of the lines after them may
// be joined to m's too): the rows' arrays then need not grow a copy at a
// time, each into memory never used before. False until m has rows. Only
// advice: no room is no fault.
bool reserveRows(records::impl& m, size_t read, size_t rowsFrom) {
  if (m.rowStart.size() < 2) return false;
  const double scale = 1.125 * static_cast<double>(rowsFrom) / static_cast<double>(std::max<size_t>(read, 1));
  // A row takes a few bytes of a line at least.
  const auto room = [&](size_t n) {
    return std::min(static_cast<size_t>(static_cast<double>(n) * scale), rowsFrom / 2);
  };
  try {
    m.cells.reserve(room(m.cells.size()));
    m.cellColumn.reserve(room(m.cellColumn.size()));
    m.rowStart.reserve(room(m.rowStart.size()));
  } catch (const std::bad_alloc&) {
  }
  return true;
}

// Reads a part of the content of file (its bytes from base on) into m, a
// piece of at most piece bytes at a time into memory of its own: the part
// that starts at begin, or after the first line feed from begin on when
// skipFirst (that line is the part's before), and ends after the first line
// feed at stop or later, else at end. After a fault the rest of the part is
// read all the same, so that a read error still comes first, as when the
// file is read whole. rowsFrom: the bytes of lines whose rows m will hold,
// this part's and those joined to it.
pieceRead readPieces(const filePieces& file, uint64_t base, size_t begin, size_t stop, size_t end, bool skipFirst,
                     size_t piece, size_t rowsFrom, records::impl& m, const std::vector<std::string>& keep) {
  pieceRead r;
  // A line of the longest a line may be, a piece after it and the
  // decoder's padding.
  const size_t room = jsonlMaxLine + piece + jsonlineDecoder::padding();
  const std::unique_ptr<char[]> memory(new char[room]);
  char* const buf = memory.get();
  jsonlPart part(m, std::string_view(buf, room), keep, std::min(end, stop) - begin);
  size_t at = begin;  // the content's next byte to read
  size_t have = 0;    // bytes in buf: the content's from at - have
  bool skipping = skipFirst, reading = true, reserved = false;
  for (bool done = false; !done;) {
    if (at < end) {
      auto got = file.readAt(base + at, buf + have, std::min(piece, end - at));
      if (!got) {
        r.error = std::move(got.error());
        return r;
      }
      if (*got == 0) {
        r.cut = true;
        return r;
      }
      at += *got;
      have += *got;
    }
    const bool last = at >= end;
    size_t upTo = 0;  // the lines to read now: buf[0, upTo)
    if (skipping) {
      const void* lf = std::memchr(buf, '\n', have);
      upTo = lf ? static_cast<size_t>(static_cast<const char*>(lf) - buf) + 1 : have;
      skipping = lf == nullptr;
      done = last && skipping;
    } else {
      const size_t first = at - have;
      const size_t from = stop > first ? stop - first : 0;
      if (stop < end && from < have) {
        if (const void* lf = std::memchr(buf + from, '\n', have - from)) {
          upTo = static_cast<size_t>(static_cast<const char*>(lf) - buf) + 1;
          done = true;
        }
      }
      if (!done && last) {
        upTo = have;
        done = true;
      } else if (!done) {
        const size_t lf = std::string_view(buf, have).rfind('\n');
        upTo = lf == std::string_view::npos ? 0 : lf + 1;
      }
      if (reading && upTo > 0) {
        r.fault = part.read(std::string_view(buf, upTo));
        reading = !r.fault;
        if (reading && !reserved) reserved = reserveRows(m, upTo, rowsFrom);
      }
    }
    std::memmove(buf, buf + upTo, have - upTo);
    have -= upTo;
    // What is left is the start of a line: one that does not fit already is
    // too long. Dropped once there is a fault, it holds no line feed.
    if (have >= jsonlMaxLine) {
      if (reading) r.fault = jsonlFault{jsonlFault::tooLong, 0, {}};
      reading = false;
      have = 0;
    }
  }
  r.lines = part.lines();
  return r;
}

}  // namespace

std::optional<Result<records>> readJSONLPieces(const std::string& path, const std::vector<std::string>& keep,
                                               size_t splitFrom, size_t piece, threadStart start) {
  auto opened = filePieces::open(path);
  if (!opened) return fail(opened.error());
  if (!*opened) return std::nullopt;
  const filePieces& file = **opened;
  // The kind of file, told by its head as readRecords tells it.
  std::string head(static_cast<size_t>(std::min<uint64_t>(file.size(), 4096)), '\0');
  for (size_t got = 0; got < head.size();) {
    auto more = file.readAt(got, head.data() + got, head.size() - got);
    if (!more) return fail(more.error());
    // The file had these bytes when it was opened.
    if (*more == 0) return fail(messageError("in_changed", {path}));
    got += *more;
  }
  if (sniffKind(head) != fileKind::text || utf16Order(head)) return std::nullopt;
  const uint64_t base = head.starts_with("\xEF\xBB\xBF") ? 3 : 0;
  if (file.size() - base < std::max<size_t>(splitFrom, 2) || file.size() - base > SIZE_MAX / 2) return std::nullopt;
  const auto size = static_cast<size_t>(file.size() - base), half = size / 2;
  // As readJSONL: the lines from the first one that starts in the second
  // half on are read on a second thread, into rows of their own.
  records first, second;
  pieceRead two;
  std::thread reader = start([&] {
    try {
      two = readPieces(file, base, half, SIZE_MAX, size, true, piece, size - half, *second.p_, keep);
    } catch (const std::bad_alloc&) {
      two.fault = jsonlFault{jsonlFault::noMemory, 0, {}};
    }
  });
  const bool both = reader.joinable();
  struct joiner {
    std::thread& t;
    ~joiner() {
      if (t.joinable()) t.join();
    }
  } join{reader};
  const pieceRead one = readPieces(file, base, 0, both ? half : SIZE_MAX, size, false, piece, size, *first.p_, keep);
  if (reader.joinable()) reader.join();
  if (one.error) return fail(*one.error);
  if (both && two.error) return fail(*two.error);
  if (one.cut || (both && two.cut)) return fail(messageError("in_changed", {path}));
  if (auto same = file.unchanged(); !same) return fail(same.error());
  if (one.fault) return fail(faultError(path, *one.fault, 0));
  if (both) {
    if (two.fault) return fail(faultError(path, *two.fault, one.lines));
    appendRows(*first.p_, *second.p_);
  }
  return first;
}

namespace {

// Whether the first byte after a UTF-8 byte-order mark and any blank space is {.
bool opensObject(std::string_view content) {
  if (content.starts_with("\xEF\xBB\xBF")) content.remove_prefix(3);
  const size_t first = content.find_first_not_of(" \t\r\n");
  return first != std::string_view::npos && content[first] == '{';
}

}  // namespace

// The two ways of readRecords: over a whole content, and following a
// filling. inflated: the content is a gzip file's.
struct recordsReader {
  const std::string& path;
  const std::vector<std::string>& keep;
  std::string_view sheet;
  rowText text;
  const reading& how;

  bool jsonlName() const {
    std::string lower = toLower(path);
    if (lower.ends_with(".gz")) lower.resize(lower.size() - 3);
    return lower.ends_with(".jsonl") || lower.ends_with(".ndjson");
  }

  Result<records> readWhole(fileData file, bool inflated) const {
    fileKind kind = sniffKind(file.view());
    if (kind == fileKind::gzip && !inflated) {
      TRY(largeString plain, gunzip(path, file.view()));
      file = fileData(std::move(plain));
      kind = sniffKind(file.view());
    }
    if (kind == fileKind::gzip) return fail(messageError("in_gzip_in_gzip", {path}));
    if (const std::string_view what = kindName(kind); !what.empty()) {
      return fail(messageError("in_not_list", {path, messageError(what)}));
    }
    if (kind == fileKind::workbook) {
      TRY(largeString csv, workbookToCSV(path, file.view(), sheet));
      records out;
      out.p_->file = fileData(std::move(csv));
      csvBytes bytes(out.p_->file.view());
      TRY_STATUS(readCSV(path, *out.p_, bytes, 0, keep, text, ','));
      return out;
    }
    // Standard input has no name to tell its form: a JSONL list is known by
    // its first line, which opens an object.
    const bool jsonl = path == "-" ? opensObject(file.view()) : jsonlName();
    std::string_view convertedFrom;
    if (const auto order = utf16Order(file.view())) {
      file = fileData(utf16ToUTF8(file.view(), *order));
    } else if (!jsonl && !validUTF8(file.view())) {
      // JSON is UTF-8 by definition: a JSONL line that is not says so.
      std::string_view body = file.view();
      if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
      file = fileData(windows1252ToUTF8(body));
      convertedFrom = "Windows-1252";
    }
    const std::string_view content = file.view();
    size_t from = 0;
    if (content.size() >= 3 && std::memcmp(content.data(), "\xEF\xBB\xBF", 3) == 0) from = 3;
    records out;
    if (jsonl) {
      TRY(out, readJSONL(path, content.substr(from), text == rowText::keep ? std::vector<std::string>{} : keep));
    } else {
      out.p_->file = std::move(file);
      csvBytes bytes(out.p_->file.view());
      TRY_STATUS(readCSV(path, *out.p_, bytes, from, keep, text));
    }
    out.p_->convertedFrom = convertedFrom;
    return out;
  }

  // What readWhole gives of the content that f fills. A CSV list in UTF-8
  // is read as it comes; the producer's error wins over any the reader
  // found in the bytes before it. Anything else, and a list whose bytes
  // turn out not to be UTF-8, is read once it is whole.
  Result<records> readFilling(filling& f, bool inflated, utf8Lines* producerChecks) const {
    // What the kind of a content is known by, except a zip's.
    const filling::part head = f.wait(4096);
    const std::string_view h = head.bytes;
    if (head.is != filling::part::stopped && !h.starts_with("PK")) {
      const fileKind kind = sniffKind(h);
      if (kind == fileKind::gzip && !inflated) {
        TRY(largeString packed, f.finish());
        gzipInflater inflater(path, packed);
        filling plain([&inflater](std::span<char> room) { return inflater.inflate(room); }, inflater.sizeGuess(),
                      how.start, how.piece);
        return readFilling(plain, true, nullptr);
      }
      if (kind == fileKind::text && !jsonlName() && !utf16Order(h)) {
        records out;
        utf8Lines own;
        utf8Lines& check = producerChecks != nullptr ? *producerChecks : own;
        csvBytes bytes(f, producerChecks != nullptr ? nullptr : &own);
        Status read;
        bool noRoom = false;
        try {
          read = readCSV(path, *out.p_, bytes, h.starts_with("\xEF\xBB\xBF") ? 3 : 0, keep, text);
        } catch (const std::bad_alloc&) {
          noRoom = true;
        }
        TRY(largeString whole, f.finish());
        if (!bytes.again() && check.whole(whole)) {
          if (noRoom) return fail(noMemory(path));
          TRY_STATUS(read);
          out.p_->file = fileData(std::move(whole));
          return out;
        }
        out = records();
        return readWhole(fileData(std::move(whole)), inflated);
      }
    }
    TRY(largeString whole, f.finish());
    return readWhole(fileData(std::move(whole)), inflated);
  }
};

Result<records> readRecords(const std::string& path, const std::vector<std::string>& keep, std::string_view sheet,
                            rowText text, const reading& how) {
  const recordsReader reader{path, keep, sheet, text, how};
  try {
    if (path == "-") {
      TRY(fileData in, readStandardInput());
      return reader.readWhole(std::move(in), false);
    }
    TRY(std::unique_ptr<largeFileReader> source, largeFileReader::open(path));
    // A JSONL file needs its bytes only while its lines are read: a regular
    // one is read a piece at a time. Only a regular file is opened again: a
    // pipe's writer may go with the reader that closes it.
    if (const std::string name = toLower(path);
        source->expected() > 0 && (name.ends_with(".jsonl") || name.ends_with(".ndjson"))) {
      if (auto read = readJSONLPieces(path, text == rowText::keep ? std::vector<std::string>{} : keep)) {
        return std::move(*read);
      }
    }
    if (source->expected() < how.followFrom) {
      // Too small to be worth a thread.
      filling f([&source](std::span<char> room) { return source->read(room); }, source->expected(), noThread, SIZE_MAX);
      TRY(largeString bytes, f.finish());
      return reader.readWhole(fileData(std::move(bytes)), false);
    }
    // Reading a file is quicker than reading its CSV: its thread checks the
    // UTF-8 too, a line at a time, while the bytes are in place (not past
    // the room reserved, where the rest is checked at the end).
    utf8Lines check;
    const size_t capacity = source->expected();
    const char* base = nullptr;
    size_t made = 0;
    filling f(
        [&](std::span<char> room) -> Result<size_t> {
          TRY(size_t got, source->read(room));
          if (base == nullptr) base = room.data();
          if (room.data() == base + made && made + got <= capacity) {
            made += got;
            check.lines(std::string_view(base, made));
          }
          return got;
        },
        capacity, how.start, how.piece);
    return reader.readFilling(f, false, &check);
  } catch (const std::bad_alloc&) {
    return fail(noMemory(path));
  }
}

Error noMemory(const std::string& path) { return messageError("in_no_memory", {path}); }

Result<column> pickColumn(const std::string& path, const std::vector<std::string>& columns, std::string_view wanted) {
  column c{lowerTrim(wanted), {}};
  for (size_t i = columns.size(); i-- > 0;) {
    if (columns[i] == c.name) c.positions.push_back(static_cast<uint32_t>(i));
  }
  if (!c.positions.empty()) return c;
  // The names come from the file: shown with their control characters
  // escaped, and only as many as make a readable line.
  std::string found;
  for (size_t i = 0; i < columns.size(); ++i) {
    if (found.size() > foundLimit) {
      found = shorten(found, foundLimit);
      break;
    }
    if (i > 0) found += ", ";
    found += escapeControls(shorten(columns[i], foundLimit));
  }
  if (found.size() > foundLimit) found = shorten(found, foundLimit);
  return fail(messageError("in_no_column", {path, c.name, found}));
}

const std::vector<std::string_view> usualAddressNames = {
    "email",
    "e-mail",
    "mail",
    "email address",
    "e-mail address",
    "mail address",
    "emailaddress",
    "correo",
    "correo electrónico",
    "correo-e",
    "dirección de correo",
    "dirección de correo electrónico",
    "dirección de email",
    "dirección email",
    "courriel",
    "adresse e-mail",
    "adresse mail",
    "endereço de e-mail",
    "e-mail-adresse",
    "emailadres",
    "indirizzo email",
};

std::string addressNameKey(std::string_view name) {
  std::string lower = toLower(name);
  utf8proc_uint8_t* mapped = nullptr;
  const auto n =
      utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(lower.data()), static_cast<utf8proc_ssize_t>(lower.size()),
                   &mapped, static_cast<utf8proc_option_t>(UTF8PROC_DECOMPOSE | UTF8PROC_STRIPMARK));
  std::string bare;
  if (n >= 0) {
    bare.assign(reinterpret_cast<const char*>(mapped), static_cast<size_t>(n));
  } else {
    bare = std::move(lower);  // not UTF-8: compared as it is
  }
  std::free(mapped);
  std::string key;
  for (size_t i = 0; i < bare.size();) {
    utf8proc_int32_t cp = 0;
    auto len = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(bare.data() + i),
                                static_cast<utf8proc_ssize_t>(bare.size() - i), &cp);
    if (len <= 0) len = 1;
    // Format characters (a byte-order mark left in a name) are invisible.
    if (cp != '-' && cp != '_' && cp != '.' && !isSpace(static_cast<char32_t>(cp)) &&
        utf8proc_category(cp) != UTF8PROC_CATEGORY_CF) {
      key.append(bare, i, static_cast<size_t>(len));
    }
    i += static_cast<size_t>(len);
  }
  return key;
}

namespace {

bool isUsualAddressName(std::string_view name) {
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> k;
    for (std::string_view n : usualAddressNames) k.push_back(addressNameKey(n));
    return k;
  }();
  const std::string key = addressNameKey(name);
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

}  // namespace

bool keepsColumn(const std::vector<std::string>& wanted, std::string_view name) {
  if (std::find(wanted.begin(), wanted.end(), name) != wanted.end()) return true;
  return std::find(wanted.begin(), wanted.end(), "email") != wanted.end() && isUsualAddressName(name);
}

Result<column> pickAddressColumn(const std::string& path, const std::vector<std::string>& columns,
                                 std::string_view wanted, std::string_view chooseWith) {
  auto named = pickColumn(path, columns, wanted);
  if (named) return named;
  // How the user picks a column: the option to paste, or a new name.
  auto choose = [&](const std::string& name) {
    if (chooseWith.empty()) return messageError("in_rename_column", {name});
    return Error(std::string(chooseWith) + " " + quote(name));
  };
  std::vector<std::string> usual;
  if (lowerTrim(wanted) == "email") {
    for (const auto& c : columns) {
      if (isUsualAddressName(c) && std::find(usual.begin(), usual.end(), c) == usual.end()) usual.push_back(c);
    }
  }
  if (usual.size() == 1) {
    TRY(column c, pickColumn(path, columns, usual.front()));
    c.byUsualName = true;
    return c;
  }
  if (usual.size() > 1) {
    std::string names;
    std::optional<Error> options;
    for (const auto& u : usual) {
      names += (names.empty() ? "" : ", ") + quote(u);
      options = options ? messageError("in_or", {*options, choose(u)}) : choose(u);
    }
    return fail(messageError("in_several_columns", {path, names, *options}));
  }
  for (const auto& c : columns) {
    const std::string key = addressNameKey(c);
    if (key.find("mail") != std::string::npos || key.find("correo") != std::string::npos) {
      return fail(messageError("in_column_may_hold", named.error(), {c, choose(c)}));
    }
  }
  return named;
}

std::string csvCell(std::string_view cell) {
  if (needsGuard(cell)) return "'" + std::string(cell);
  return std::string(cell);
}

void appendCSVCell(std::string& out, std::string_view cell, char separator) {
  if (needsGuard(cell)) {
    appendCSVField(out, csvCell(cell), false, separator);
  } else {
    appendCSVField(out, cell, false, separator);
  }
}

}  // namespace truvello
