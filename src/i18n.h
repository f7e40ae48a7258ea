#pragma once
// The message catalogue in English and Spanish and its lookup.

#include <string_view>

namespace truvello {

// Looks a message key up: the text in the chosen language, else the English
// text, else the key itself.
class translator {
 public:
  explicit translator(std::string_view lang);
  std::string_view operator()(std::string_view key) const;

 private:
  std::string_view lang_;
};

inline translator translate(std::string_view lang) { return translator(lang); }

}  // namespace truvello
