#include "input.h"

namespace truvello {
// Not built yet.
struct records::impl {
  std::vector<std::string> columns;
};
records::records() : p_(std::make_unique<impl>()) {}
records::~records() = default;
records::records(records&&) noexcept = default;
records& records::operator=(records&&) noexcept = default;
const std::vector<std::string>& records::columns() const { return p_->columns; }
size_t records::size() const { return 0; }
std::string_view records::cell(size_t, const column&) const { return {}; }
Result<records> readRecords(const std::string& path) { return fail(path + ": the list reader is not built yet"); }
Result<records> readJSONL(const std::string& path, std::string) { return fail(path + ": the list reader is not built yet"); }
Result<column> pickColumn(const std::string& path, const std::vector<std::string>&, std::string_view) {
  return fail(path + ": pickColumn is not built yet");
}
std::string csvCell(std::string_view cell) { return std::string(cell); }
}  // namespace truvello
