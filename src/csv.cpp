#include "csv.h"

#include <utf8proc.h>

#include <algorithm>
#include <cstring>

#include "text.h"

namespace truvello {

char chooseSeparator(std::string_view content) {
  std::string_view first = content.substr(0, content.find('\n'));
  if (first.find(',') != std::string_view::npos) return ',';
  if (first.find('\t') != std::string_view::npos) return '\t';
  if (first.find(';') != std::string_view::npos) return ';';
  return ',';
}

std::optional<separatorLine> readSeparatorLine(std::string_view content) {
  if (content.size() < 5 || (content[0] | 0x20) != 's' || (content[1] | 0x20) != 'e' || (content[2] | 0x20) != 'p' ||
      content[3] != '=') {
    return std::nullopt;
  }
  const char sep = content[4];
  if (sep == '"' || sep == '\r' || sep == '\n') return std::nullopt;
  std::string_view rest = content.substr(5);
  if (rest.starts_with("\r\n")) return separatorLine{sep, 7};
  if (rest.starts_with('\n')) return separatorLine{sep, 6};
  if (rest.empty() || rest == "\r") return separatorLine{sep, content.size()};
  return std::nullopt;
}

bool csvReader::readLine(line& l) {
  if (pos_ >= src_.size()) return false;
  l.begin = pos_;
  const void* p = std::memchr(src_.data() + pos_, '\n', src_.size() - pos_);
  if (p != nullptr) {
    size_t lf = static_cast<size_t>(static_cast<const char*>(p) - src_.data());
    l.lf = true;
    l.next = lf + 1;
    l.end = (lf > l.begin && src_[lf - 1] == '\r') ? lf - 1 : lf;
  } else {
    l.lf = false;
    l.next = src_.size();
    l.end = src_.size();
    if (src_[l.end - 1] == '\r') --l.end;
  }
  pos_ = l.next;
  return true;
}

namespace {

// The text of a quoted field, built from pieces of the content. While the
// pieces follow each other in the content the field stays a view into it; the
// first gap (a doubled quote, a CR dropped before LF) switches to a copy.
class fieldText {
 public:
  fieldText(std::string_view src, std::string& scratch) : src_(src), scratch_(scratch) {}

  void append(size_t at, size_t n) {
    if (n == 0) return;
    if (copied_) {
      scratch_.append(src_.data() + at, n);
    } else if (begin_ == end_) {
      begin_ = at;
      end_ = at + n;
    } else if (at == end_) {
      end_ += n;
    } else {
      scratch_.assign(src_.data() + begin_, end_ - begin_);
      scratch_.append(src_.data() + at, n);
      copied_ = true;
    }
  }

  std::string_view finish(textArena& owned) const {
    if (copied_) return owned.put(scratch_);
    return src_.substr(begin_, end_ - begin_);
  }

 private:
  std::string_view src_;
  std::string& scratch_;
  size_t begin_ = 0, end_ = 0;
  bool copied_ = false;
};

}  // namespace

bool csvReader::next(std::vector<std::string_view>& fields, textArena& owned, size_t atMost) {
  fields.clear();
  line l{};
  do {
    if (!readLine(l)) return false;
  } while (l.begin == l.end);  // a blank line
  record_ = l.begin;

  const char* data = src_.data();
  size_t cur = l.begin;
  for (;;) {
    // Without a quote further on, the fields left are plain and the record
    // ends with the line.
    if (fields.size() == atMost && std::memchr(data + cur, '"', l.end - cur) == nullptr) return true;
    if (cur == l.end || data[cur] != '"') {
      const void* s = std::memchr(data + cur, sep_, l.end - cur);
      if (s == nullptr) {
        fields.push_back(src_.substr(cur, l.end - cur));
        return true;
      }
      size_t at = static_cast<size_t>(static_cast<const char*>(s) - data);
      fields.push_back(src_.substr(cur, at - cur));
      cur = at + 1;
      continue;
    }

    fieldText text(src_, scratch_);
    const size_t opened = cur++;
    bool crossed = false;  // the field went over a line break
    for (;;) {
      const void* q = std::memchr(data + cur, '"', l.end - cur);
      if (q == nullptr) {
        // The field goes on over the line break, which it keeps as LF.
        text.append(cur, l.end - cur);
        if (l.lf) text.append(l.next - 1, 1);
        if ((cur == l.end && !l.lf) || !readLine(l)) {
          if (crossed || l.lf) runaway_ = opened;
          fields.push_back(text.finish(owned));
          return true;
        }
        crossed = true;
        cur = l.begin;
        continue;
      }
      size_t at = static_cast<size_t>(static_cast<const char*>(q) - data);
      text.append(cur, at - cur);
      size_t after = at + 1;
      if (after == l.end) {
        fields.push_back(text.finish(owned));
        return true;
      }
      if (data[after] == '"') {
        text.append(at, 1);
        cur = after + 1;
      } else if (data[after] == sep_) {
        fields.push_back(text.finish(owned));
        cur = after + 1;
        break;
      } else {
        text.append(at, 1);  // a stray quote stays
        cur = after;
      }
    }
  }
}

namespace {

// What a field needs when written: quotes, and whether it holds a NUL byte.
struct fieldNeeds {
  bool quotes = false;
  bool nul = false;
};

fieldNeeds needsOf(std::string_view f, char separator) {
  fieldNeeds n;
  if (f.empty()) return n;
  if (f == "\\.") {
    n.quotes = true;
    return n;
  }
  for (char c : f) {
    if (c == separator || c == '"' || c == '\r' || c == '\n') n.quotes = true;
    if (c == '\0') n.nul = true;
  }
  if (n.quotes) return n;
  // A field that starts with a space is quoted.
  const auto first = static_cast<unsigned char>(f.front());
  if (first < 0x80) {
    n.quotes = isSpace(first);
    return n;
  }
  utf8proc_int32_t cp = -1;
  utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(f.data()), static_cast<utf8proc_ssize_t>(f.size()), &cp);
  n.quotes = cp >= 0 && isSpace(static_cast<char32_t>(cp));
  return n;
}

}  // namespace

void appendCSVField(std::string& out, std::string_view field, bool first, char separator) {
  const fieldNeeds needs = needsOf(field, separator);
  if (needs.nul) {
    // A NUL byte would make the results binary, and many programs end the
    // text there: it is written as U+FFFD, as text that is no text is.
    std::string text;
    text.reserve(field.size() + 2);
    for (char c : field) {
      if (c == '\0') {
        text += "\xEF\xBF\xBD";
      } else {
        text += c;
      }
    }
    appendCSVField(out, text, first, separator);
    return;
  }
  if (!first) out.push_back(separator);
  if (!needs.quotes) {
    out.append(field);
    return;
  }
  out.push_back('"');
  for (;;) {
    size_t q = field.find('"');
    out.append(field.substr(0, q));
    if (q == std::string_view::npos) break;
    out.append("\"\"");
    field.remove_prefix(q + 1);
  }
  out.push_back('"');
}

bool csvFieldAsIs(std::string_view field, char separator) {
  const fieldNeeds needs = needsOf(field, separator);
  return !needs.quotes && !needs.nul;
}

void appendCSVRecord(std::string& out, std::initializer_list<std::string_view> fields, const csvStyle& style) {
  bool first = true;
  for (std::string_view f : fields) {
    appendCSVField(out, f, first, style.separator);
    first = false;
  }
  out.append(style.lineEnd);
}

}  // namespace truvello
