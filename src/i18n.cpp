#include "i18n.h"

namespace truvello {
// Not built yet.
translator::translator(std::string_view lang) : lang_(lang) {}
std::string_view translator::operator()(std::string_view key) const { return key; }
}  // namespace truvello
