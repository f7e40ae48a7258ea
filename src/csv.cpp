#include "csv.h"

namespace truvello {
// Not built yet.
char chooseSeparator(std::string_view) { return ','; }
void appendCSVRecord(std::string&, std::initializer_list<std::string_view>) {}
void appendCSVField(std::string&, std::string_view, bool) {}
}  // namespace truvello
