#pragma once
// The message catalogue in English and Spanish and its lookup.

#include <cstddef>
#include <string_view>
#include <vector>

namespace truvello {

// Looks a message key up: the text in the chosen language, else the English
// text, else the key itself. Any language other than "en" and "es" reads as
// English. Copies are cheap; the catalogue lives for the whole process.
class translator {
 public:
  explicit translator(std::string_view lang);
  std::string_view operator()(std::string_view key) const;

 private:
  size_t column_;  // the language's column of the catalogue
};

inline translator translate(std::string_view lang) { return translator(lang); }

// Every key of the catalogue, in its order.
std::vector<std::string_view> catalogueKeys();

}  // namespace truvello
