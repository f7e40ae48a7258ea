#pragma once
// A command's flag set: typed flags (text, integer, boolean, duration),
// their help, and the parse errors, in the long-standing form of Go's flag
// package ("-name value", "--name=value", booleans only with "=").

#include <chrono>
#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "i18n.h"

namespace truvello {

class flagSet {
 public:
  // Messages and help go to output, in the language of tr; an unknown flag
  // near a registered one names it.
  flagSet(std::string name, std::ostream& output, translator tr = translate("en"));

  // Registers a flag that writes to target, which is set to def now.
  void stringVar(std::string& target, std::string name, std::string def, std::string usage);
  void intVar(int64_t& target, std::string name, int64_t def, std::string usage);
  void boolVar(bool& target, std::string name, bool def, std::string usage);
  void durationVar(std::chrono::nanoseconds& target, std::string name, std::chrono::nanoseconds def, std::string usage);

  enum class outcome {
    ok,      // every flag parsed; leftover() holds the rest
    help,    // -h or -help: the help was printed
    failed,  // a message line and then the help were printed
  };

  // Parses flags from the front of args up to the first argument that is
  // not a flag, or up to and without a lone "--".
  outcome parse(const std::vector<std::string>& args);

  // The arguments after the flags.
  const std::vector<std::string>& leftover() const { return leftover_; }

  // Prints "Usage of NAME:" and one entry per flag in byte order of names.
  void usage() const;

 private:
  using target = std::variant<std::string*, int64_t*, bool*, std::chrono::nanoseconds*>;
  struct flag {
    target value;
    std::string usage;
    std::string defText;  // the default in its text form
  };
  void add(std::string name, target value, std::string defText, std::string usage);
  void failf(const std::string& message) const;
  std::string defaults() const;  // the help entries after the "Usage of" line

  std::string name_;
  std::ostream& output_;
  translator tr_;
  std::map<std::string, flag> flags_;  // byte order of names
  std::vector<std::string> leftover_;
};

}  // namespace truvello
