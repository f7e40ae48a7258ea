/*
 * Binds named flags to variables of the caller and fills those variables from a command line.
 * Registering stores the default in the variable at once and keeps its address in a map, so the
 * variable must outlive the parsing. Parsing walks the arguments from the front, looks each name
 * up in the map and lets the type of the stored pointer choose the conversion. An error prints its
 * message and then the help built from the same map, while flags already handled keep their new
 * values.
 */
#include "flags.h"

#include <optional>

#include "datetime.h"
#include "text.h"

namespace truvello {

namespace {

enum class numError { none, syntax, range };

// Gives 99 for a character that is no digit or letter; that is above every base used here, so the
// caller's one test against the base rejects it.
int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

// Underscores only between digits (a base prefix counts as a digit), and
// only when the base came from the text.
bool underscoresOK(std::string_view s) {
  // The class of the last character seen: '^' for none yet, '0' for a digit or base prefix, '_'
  // for an underscore and '!' for anything else. So 0x_1f and 1_000 pass, while 1__0 and 1_ do
  // not.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0') {
    char p = static_cast<char>(s[1] | 0x20);
    if (p == 'b' || p == 'o' || p == 'x') {
      i = 2;
      saw = '0';
      hex = p == 'x';
    }
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    char l = static_cast<char>(c | 0x20);
    if ((c >= '0' && c <= '9') || (hex && l >= 'a' && l <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// An unsigned integer whose base comes from its prefix: 0x, 0o, 0b, or a
// leading 0 for octal, else decimal.
numError parseUnsigned(std::string_view s, uint64_t& out) {
  if (s.empty()) return numError::syntax;
  std::string_view s0 = s;
  uint64_t base = 10;
  if (s[0] == '0') {
    // A prefix counts only with something after it: a bare 0x falls to the octal branch, where x
    // is no digit and gives a syntax error. A lone 0 leaves nothing to read there and yields 0.
    char p = s.size() >= 3 ? static_cast<char>(s[1] | 0x20) : '\0';
    if (p == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (p == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (p == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  // The smallest n whose product with base no longer fits in 64 bits; for base 10 it is
  // 1844674407370955162. The product is tested before it is made, the added digit afterwards by
  // looking for wraparound.
  const uint64_t cutoff = UINT64_MAX / base + 1;
  uint64_t n = 0;
  bool underscores = false;
  for (char c : s) {
    if (c == '_') {
      underscores = true;
      continue;
    }
    auto d = static_cast<uint64_t>(digitValue(c));
    if (d >= base) return numError::syntax;
    // An overflow is reported at once, whatever follows.
    if (n >= cutoff) return numError::range;
    n *= base;
    uint64_t n1 = n + d;
    if (n1 < n) return numError::range;
    n = n1;
  }
  // The loop skipped the underscores, so their places are checked now, on the text that still has
  // its prefix.
  if (underscores && !underscoresOK(s0)) return numError::syntax;
  out = n;
  return numError::none;
}

numError parseInt(std::string_view s, int64_t& out) {
  if (s.empty()) return numError::syntax;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  uint64_t un = 0;
  numError err = parseUnsigned(s, un);
  if (err != numError::none) return err;
  // The negative range reaches one further: 9223372036854775808 is out of range, but with a minus
  // sign it is the smallest int64_t. Negating in unsigned arithmetic avoids signed overflow for
  // that value.
  constexpr uint64_t cutoff = uint64_t{1} << 63;
  if (!neg && un >= cutoff) return numError::range;
  if (neg && un > cutoff) return numError::range;
  out = neg ? static_cast<int64_t>(~un + 1) : static_cast<int64_t>(un);
  return numError::none;
}

std::optional<bool> parseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") return false;
  return std::nullopt;
}

}  // namespace

flagSet::flagSet(std::string name, std::ostream& output, translator tr)
    : name_(std::move(name)), output_(output), tr_(tr) {}

void flagSet::add(std::string name, target value, std::string defText, std::string usage) {
  flags_[std::move(name)] = flag{value, std::move(usage), std::move(defText)};
}

void flagSet::stringVar(std::string& t, std::string name, std::string def, std::string usage) {
  t = def;
  add(std::move(name), &t, std::move(def), std::move(usage));
}

void flagSet::intVar(int64_t& t, std::string name, int64_t def, std::string usage) {
  t = def;
  add(std::move(name), &t, std::to_string(def), std::move(usage));
}

void flagSet::boolVar(bool& t, std::string name, bool def, std::string usage) {
  t = def;
  add(std::move(name), &t, def ? "true" : "false", std::move(usage));
}

void flagSet::durationVar(std::chrono::nanoseconds& t, std::string name, std::chrono::nanoseconds def,
                          std::string usage) {
  t = def;
  add(std::move(name), &t, durationText(def), std::move(usage));
}

std::string flagSet::defaults() const {
  std::string out;
  for (const auto& [name, f] : flags_) {
    std::string line = "  -" + name;
    // The kind is the word shown after the name, left empty for booleans because they take no
    // separate value. A default equal to zero is not printed.
    std::string_view kind, zero;
    if (std::holds_alternative<std::string*>(f.value)) {
      kind = tr_("flag_kind_string");
    } else if (std::holds_alternative<int64_t*>(f.value)) {
      kind = tr_("flag_kind_int");
      zero = "0";
    } else if (std::holds_alternative<bool*>(f.value)) {
      zero = "false";
    } else {
      kind = tr_("flag_kind_duration");
      zero = "0s";
    }
    if (!kind.empty()) line += " " + std::string(kind);
    // A one-letter boolean keeps its help on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    for (char c : f.usage) line += c == '\n' ? std::string("\n    \t") : std::string(1, c);
    if (f.defText != zero) {
      line +=
          format(tr_("flag_default"), {std::holds_alternative<std::string*>(f.value) ? quote(f.defText) : f.defText});
    }
    out += line + "\n";
  }
  return out;
}

void flagSet::usage() const { output_ << format(tr_("flag_usage_of"), {name_}) + "\n" + defaults(); }

void flagSet::failf(const std::string& message) const {
  output_ << message + "\n";
  usage();
}

flagSet::outcome flagSet::parse(const std::vector<std::string>& args) {
  size_t i = 0;
  while (i < args.size()) {
    const std::string& s = args[i];
    // A lone dash or an empty argument is not a flag; it ends the parsing and stays in the
    // leftovers.
    if (s.size() < 2 || s[0] != '-') break;
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {  // "--" ends the flags
        ++i;
        break;
      }
    }
    std::string name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      failf(format(tr_("flag_bad_syntax"), {s}));
      return outcome::failed;
    }
    ++i;
    bool hasValue = false;
    std::string value;
    // The search starts at 1 because a leading = was refused above. Only the first = splits, so
    // -a=b=c gives a the value b=c, and -a= gives an empty value rather than a missing one.
    if (size_t eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Reached only when the name is not registered, so a command may define its own h or help.
      if (name == "help" || name == "h") {
        usage();
        return outcome::help;
      }
      std::vector<std::string_view> names;
      for (const auto& [known, f] : flags_) names.push_back(known);
      std::string line = format(tr_("flag_undefined"), {name});
      if (auto near = closestName(name, names); !near.empty()) {
        line += format(tr_("cli_did_you_mean"), {"--" + std::string(near)});
      }
      failf(line);
      return outcome::failed;
    }
    target& t = it->second.value;
    if (bool** b = std::get_if<bool*>(&t)) {
      // The next argument is never taken as a boolean's value: in -v false, the word false ends
      // the flags and becomes the first leftover.
      if (!hasValue) {
        **b = true;
        continue;
      }
      auto v = parseBool(value);
      if (!v) {
        failf(format(tr_("flag_invalid_bool"), {value, name, tr_("flag_parse_error")}));
        return outcome::failed;
      }
      **b = *v;
      continue;
    }
    if (!hasValue) {
      if (i == args.size()) {
        failf(format(tr_("flag_needs_argument"), {name}));
        return outcome::failed;
      }
      // Taken whatever it looks like, so -n -5 gives n the value -5.
      value = args[i++];
    }
    std::string problem;
    if (std::string** str = std::get_if<std::string*>(&t)) {
      **str = value;
    } else if (int64_t** n = std::get_if<int64_t*>(&t)) {
      int64_t v = 0;
      numError err = parseInt(value, v);
      if (err == numError::none) {
        **n = v;
      } else {
        problem = tr_(err == numError::range ? "flag_out_of_range" : "flag_parse_error");
      }
    } else if (auto** d = std::get_if<std::chrono::nanoseconds*>(&t)) {
      auto v = parseDuration(value);
      if (v) {
        **d = *v;
      } else {
        problem = std::string(tr_("flag_parse_error")) + std::string(tr_("flag_duration_form"));
      }
    }
    if (!problem.empty()) {
      failf(format(tr_("flag_invalid_value"), {value, name, problem}));
      return outcome::failed;
    }
  }
  // Reached only on success, so after help or a failure leftover() still holds what it held
  // before.
  leftover_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return outcome::ok;
}

}  // namespace truvello
