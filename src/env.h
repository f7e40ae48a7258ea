#pragma once
// A command's collaborators. The console, DNS, the environment and sleeping
// are reached only through env, so that tests drive the real commands with
// in-memory streams and fakes.

#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

namespace truvello {

class resolver;  // dns.h

struct env {
  std::ostream* out = nullptr;  // standard output
  std::ostream* err = nullptr;  // standard error
  bool errIsTerminal = false;   // standard error is a terminal (progress lines)
  std::shared_ptr<resolver> dns;                                 // the resolver
  std::function<std::string(const std::string&)> getenv;         // "" when unset
  std::function<void(std::chrono::nanoseconds)> sleep;
};

}  // namespace truvello
