#include "tabwriter.h"

#include <algorithm>

namespace truvello {
namespace {

// Characters as the aligning writer counts them: each UTF-8 sequence is one,
// and so is each byte that does not start one.
size_t charCount(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

struct cell {
  std::string_view text;
  size_t width;
};

// Column blocks: a column's width is fixed over a run of consecutive lines
// that all have a TAB-terminated cell in that column; a line without one ends
// the block.
class aligner {
 public:
  aligner(const std::vector<std::string>& lines, int padding, size_t width) : padding_(padding), width_(width) {
    for (const auto& l : lines) {
      std::vector<cell> cells;
      std::string_view rest = l;
      for (;;) {
        auto tab = rest.find('\t');
        auto text = rest.substr(0, tab);
        cells.push_back({text, charCount(text)});
        if (tab == std::string_view::npos) break;
        rest.remove_prefix(tab + 1);
      }
      lines_.push_back(std::move(cells));
    }
  }

  std::string run() {
    format(0, lines_.size());
    return std::move(out_);
  }

 private:
  void format(size_t line0, size_t line1) {
    const size_t column = widths_.size();
    for (size_t t = line0; t < line1; ++t) {
      if (column + 1 >= lines_[t].size()) continue;
      writeLines(line0, t);
      line0 = t;
      size_t width = 0;
      for (; t < line1 && column + 1 < lines_[t].size(); ++t) {
        width = std::max(width, lines_[t][column].width + padding_);
      }
      widths_.push_back(width);
      format(line0, t);
      widths_.pop_back();
      line0 = t;
    }
    writeLines(line0, line1);
  }

  void writeLines(size_t line0, size_t line1) {
    for (size_t i = line0; i < line1; ++i) {
      const auto& cells = lines_[i];
      size_t at = 0;
      for (size_t j = 0; j < cells.size(); ++j) {
        if (j >= widths_.size() && width_ > 0) {
          writeWrapped(cells[j], at);
          break;
        }
        out_ += cells[j].text;
        if (j < widths_.size()) {
          out_.append(widths_[j] - std::min(widths_[j], cells[j].width), ' ');
          at += std::max(widths_[j], cells[j].width);
        }
      }
      out_ += '\n';
    }
  }

  // The trailing text c of a line whose aligned cells take the first at
  // characters: word by word in lines of at most width_ - at characters
  // that start under it, or, where that leaves less than minTrailing, on
  // lines of its own below, indented by belowIndent.
  void writeWrapped(const cell& c, size_t at) {
    size_t room = width_ > at ? width_ - at : 0;
    while (!out_.empty() && out_.back() == ' ') out_.pop_back();
    if (c.width <= room || c.text.empty()) {
      if (!c.text.empty()) out_.append(at - lineWidth(), ' ');
      out_ += c.text;
      return;
    }
    if (room < minTrailing) {
      at = belowIndent;
      room = width_ > at ? width_ - at : 0;
      out_ += '\n';
    }
    out_.append(at - lineWidth(), ' ');
    std::string_view rest = c.text;
    size_t used = 0;
    bool lineEmpty = true;
    while (!rest.empty()) {
      const size_t space = rest.find(' ');
      const std::string_view word = rest.substr(0, space);
      rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
      const size_t w = charCount(word);
      if (!lineEmpty && used + 1 + w > room) {
        out_ += '\n';
        out_.append(at, ' ');
        used = 0;
        lineEmpty = true;
      }
      if (!lineEmpty) {
        out_ += ' ';
        ++used;
      }
      out_ += word;
      used += w;
      lineEmpty = false;
    }
  }

  // The characters of the line being written.
  size_t lineWidth() const {
    const size_t nl = out_.rfind('\n');
    return charCount(std::string_view(out_).substr(nl == std::string::npos ? 0 : nl + 1));
  }

  size_t padding_;
  size_t width_;  // 0: no limit
  std::vector<std::vector<cell>> lines_;
  std::vector<size_t> widths_;
  std::string out_;
};

}  // namespace

std::string alignColumns(const std::vector<std::string>& lines, int padding) {
  return aligner(lines, std::max(padding, 0), 0).run();
}

std::string alignColumns(const std::vector<std::string>& lines, int padding, size_t width) {
  return aligner(lines, std::max(padding, 0), width).run();
}

}  // namespace truvello
