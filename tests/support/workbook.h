#pragma once
// Excel workbooks made by the tests themselves, with minizip.

#include <string>
#include <utility>
#include <vector>

namespace truvello {

// A zip archive at path holding the parts (name, content), deflated.
void writeZip(const std::string& path, const std::vector<std::pair<std::string, std::string>>& parts);

// The parts of a workbook whose sheets are sheets (name, sheet XML), with
// the shared strings strings (a whole <sst> document; none when empty).
std::vector<std::pair<std::string, std::string>> workbookParts(
    const std::vector<std::pair<std::string, std::string>>& sheets, const std::string& strings);

}  // namespace truvello
