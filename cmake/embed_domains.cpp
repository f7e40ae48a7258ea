// Build-time tool: turns the disposable-domain list (one domain per line)
// into a C++ source holding the text and a ready open-addressing table over
// it, so that the program finds the set in its read-only data instead of
// building it at every start.
//
//   truvello-embed-domains LIST.txt OUT.cpp
//
// Every line must be a lower-case domain without blanks (as
// scripts/update-disposable-domains writes them); repeated lines count once.

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "local.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: truvello-embed-domains LIST.txt OUT.cpp\n";
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  if (!in) {
    std::cerr << argv[1] << ": cannot read\n";
    return 1;
  }
  const std::string text = ss.str();
  if (!text.empty() && text.back() != '\n') {
    std::cerr << argv[1] << ": the last line has no line feed\n";
    return 1;
  }

  struct item {
    uint32_t off, len;
  };
  std::vector<item> items;
  std::unordered_set<std::string_view> seen;
  size_t lineNo = 0;
  for (size_t start = 0; start < text.size();) {
    const size_t end = text.find('\n', start);
    const std::string_view line(text.data() + start, end - start);
    ++lineNo;
    bool plain = !line.empty() && line.size() <= truvello::staticDomains::maxLength;
    for (char c : line) {
      const auto u = static_cast<unsigned char>(c);
      if (u <= 32 || u > 126 || (c >= 'A' && c <= 'Z') || c == ',') plain = false;
    }
    if (!plain) {
      std::cerr << argv[1] << " line " << lineNo << ": not a lower-case domain: " << line << "\n";
      return 1;
    }
    if (seen.insert(line).second) items.push_back({static_cast<uint32_t>(start), static_cast<uint32_t>(line.size())});
    start = end + 1;
  }

  std::vector<uint64_t> table(truvello::slots::sizeFor(items.size()), 0);
  for (size_t k = 0; k < items.size(); ++k) {
    const std::string_view d(text.data() + items[k].off, items[k].len);
    truvello::slots::place(table, truvello::domainHash(d), static_cast<uint32_t>(k));
  }

  std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
  out << "// Written by truvello-embed-domains from " << argv[1] << "; do not edit.\n"
      << "#include <cstdint>\n#include <string_view>\n\n#include \"local.h\"\n\nnamespace truvello {\nnamespace {\n"
      << "const unsigned char disposableBytes[] = {";
  char buf[8];
  for (size_t i = 0; i < text.size(); ++i) {
    std::snprintf(buf, sizeof buf, "%u,", static_cast<unsigned char>(text[i]));
    out << (i % 24 == 0 ? "\n" : "") << buf;
  }
  out << "0};\nconst uint64_t disposableSlots[] = {";
  for (size_t i = 0; i < table.size(); ++i) {
    out << (i % 6 == 0 ? "\n" : "") << "0x" << std::hex << table[i] << std::dec << "u,";
  }
  out << "\n};\nconst staticDomains::entry disposableEntries[] = {";
  for (size_t k = 0; k < items.size(); ++k) {
    out << (k % 8 == 0 ? "\n" : "") << "{" << items[k].off << "," << items[k].len << "},";
  }
  out << "\n};\n}  // namespace\n\n"
      << "extern const std::string_view disposableDomainsText(reinterpret_cast<const char*>(disposableBytes), "
      << text.size() << ");\n"
      << "extern const staticDomains disposableTable{disposableSlots, " << table.size() << ", disposableEntries, "
      << items.size() << ", reinterpret_cast<const char*>(disposableBytes)};\n}  // namespace truvello\n";
  out.close();
  if (!out) {
    std::cerr << argv[2] << ": cannot write\n";
    return 1;
  }
  return 0;
}
