#pragma once
// Lists in other forms than plain text, made by the tests themselves and by
// the benchmark's workbook tool: Excel workbooks (with minizip) and gzip
// files (with zlib). Free of the test framework, so that a plain program can
// use it too.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace truvello {

// Writes a zip archive at path holding the parts (name, content), deflated. A
// part named in declaredSizes claims that size instead of its own (a lying
// entry). Returns what failed, or an empty text.
std::string writeZip(const std::string& path, const std::vector<std::pair<std::string, std::string>>& parts,
                     const std::map<std::string, uint32_t>& declaredSizes = {});

// The parts of a workbook whose sheets are sheets (name, sheet XML), with
// the shared strings strings (a whole <sst> document; none when empty).
std::vector<std::pair<std::string, std::string>> workbookParts(
    const std::vector<std::pair<std::string, std::string>>& sheets, const std::string& strings);

// plain compressed as one gzip member.
std::string gzipped(std::string_view plain);

}  // namespace truvello
