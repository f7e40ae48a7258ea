#pragma once
// The message catalogue in English and Spanish and its lookup.

#include <concepts>
#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "text.h"

namespace truvello {

// Looks a message key up: the text in the chosen language, else the English
// text, else the key itself. Any language other than "en" and "es" reads as
// English. Copies are cheap; the catalogue lives for the whole process.
class translator {
 public:
  explicit translator(std::string_view lang);
  std::string_view operator()(std::string_view key) const;
  // The error's text in this language: every message of the catalogue along
  // its chain of causes said again, any other text as it is.
  std::string say(const Error& e) const;

 private:
  size_t column_;  // the language's column of the catalogue
};

inline translator translate(std::string_view lang) { return translator(lang); }

// One argument of messageError: what format takes, or an error (a part of
// the message made of other messages) that is said again along with it.
struct messageArg {
  template <class T>
    requires std::constructible_from<fmtArg, T>
  messageArg(const T& v) : arg(v) {}                       // NOLINT(google-explicit-constructor): as format's arguments
  messageArg(const Error& e) : arg(e.text()), said(&e) {}  // NOLINT(google-explicit-constructor)
  fmtArg arg;
  const Error* said = nullptr;
};

// An error whose text is the message of key filled with args, in English
// until translator::say says it again.
Error messageError(std::string_view key, std::initializer_list<messageArg> args = {});
// The same around cause, whose text takes the place of the message's "%w".
Error messageError(std::string_view key, const Error& cause, std::initializer_list<messageArg> args = {});

// An operating-system failure, "op path: reason": the operation and the
// reason from the catalogue (reasonKey, one of its "sys_" keys), or
// systemText when the catalogue has no word for them.
Error systemError(std::string_view op, std::string_view path, std::string_view reasonKey, std::string systemText);

// Every key of the catalogue, in its order.
std::vector<std::string_view> catalogueKeys();

}  // namespace truvello
