// Writes a CSV list as an Excel workbook, for bench/run: one sheet, every
// cell a shared string (each distinct text stored once, as Excel stores
// texts), rows and cells with their references, an empty cell left out.
//
//   truvello-bench-xlsx LIST.csv OUT.xlsx
//
// The CSV is RFC 4180 (quoted fields may hold commas, quotes and line
// breaks), UTF-8. Exits 1 on a file it cannot read or write.

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "support/workbook.h"

namespace {

// The records of csv, each a list of fields.
std::vector<std::vector<std::string>> parseCSV(std::string_view csv) {
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> row;
  std::string field;
  bool quoted = false;
  for (size_t i = 0; i < csv.size(); ++i) {
    const char c = csv[i];
    if (quoted) {
      if (c != '"') {
        field += c;
      } else if (i + 1 < csv.size() && csv[i + 1] == '"') {
        field += '"';
        ++i;
      } else {
        quoted = false;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      row.push_back(std::move(field));
      field.clear();
    } else if (c == '\n' || c == '\r') {
      if (c == '\r' && i + 1 < csv.size() && csv[i + 1] == '\n') ++i;
      row.push_back(std::move(field));
      field.clear();
      rows.push_back(std::move(row));
      row.clear();
    } else {
      field += c;
    }
  }
  if (!field.empty() || !row.empty()) {
    row.push_back(std::move(field));
    rows.push_back(std::move(row));
  }
  return rows;
}

// text as the content of a <t> element: XML's five characters escaped, and
// the control characters XML cannot hold as _xHHHH_, as Excel writes them (a
// text that already reads _xHHHH_ gets its underscore escaped).
void appendXMLText(std::string& out, std::string_view text) {
  auto isHex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); };
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '&') {
      out += "&amp;";
    } else if (c == '<') {
      out += "&lt;";
    } else if (c == '>') {
      out += "&gt;";
    } else if (c < 0x20 && c != '\t' && c != '\n') {
      char buf[8];
      std::snprintf(buf, sizeof buf, "_x%04X_", c);
      out += buf;
    } else if (c == '_' && i + 7 <= text.size() && text[i + 1] == 'x' && isHex(text[i + 2]) && isHex(text[i + 3]) &&
               isHex(text[i + 4]) && isHex(text[i + 5]) && text[i + 6] == '_') {
      out += "_x005F_";
    } else {
      out += static_cast<char>(c);
    }
  }
}

// The column letters of column i (from 0): A, B, ..., Z, AA, ...
std::string columnName(size_t i) {
  std::string name;
  for (size_t n = i + 1; n > 0; n = (n - 1) / 26) name.insert(name.begin(), static_cast<char>('A' + (n - 1) % 26));
  return name;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: truvello-bench-xlsx LIST.csv OUT.xlsx\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", argv[1]);
    return 1;
  }
  const std::string csv((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto rows = parseCSV(csv);
  size_t width = 0;
  for (const auto& r : rows) width = std::max(width, r.size());

  std::unordered_map<std::string_view, size_t> index;
  std::vector<std::string_view> texts;
  std::string sheet =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n<worksheet "
      "xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><dimension ref=\"A1:" +
      columnName(width == 0 ? 0 : width - 1) + std::to_string(rows.empty() ? 1 : rows.size()) + "\"/><sheetData>";
  const std::string spans = "1:" + std::to_string(width);
  size_t cells = 0;
  for (size_t r = 0; r < rows.size(); ++r) {
    const std::string n = std::to_string(r + 1);
    sheet += "<row r=\"" + n + "\" spans=\"" + spans + "\">";
    for (size_t c = 0; c < rows[r].size(); ++c) {
      const std::string& text = rows[r][c];
      if (text.empty()) continue;
      const auto [at, added] = index.try_emplace(text, texts.size());
      if (added) texts.push_back(text);
      ++cells;
      sheet += "<c r=\"" + columnName(c) + n + "\" t=\"s\"><v>" + std::to_string(at->second) + "</v></c>";
    }
    sheet += "</row>";
  }
  sheet += "</sheetData></worksheet>";

  std::string strings =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n<sst "
      "xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" count=\"" +
      std::to_string(cells) + "\" uniqueCount=\"" + std::to_string(texts.size()) + "\">";
  for (std::string_view t : texts) {
    const bool edges = !t.empty() && (t.front() == ' ' || t.front() == '\t' || t.back() == ' ' || t.back() == '\t');
    strings += edges ? "<si><t xml:space=\"preserve\">" : "<si><t>";
    appendXMLText(strings, t);
    strings += "</t></si>";
  }
  strings += "</sst>";

  std::remove(argv[2]);
  const std::string failed =
      truvello::writeZip(argv[2], truvello::workbookParts({{"Hoja1", std::move(sheet)}}, strings));
  if (!failed.empty()) {
    std::fprintf(stderr, "%s\n", failed.c_str());
    return 1;
  }
  return 0;
}
