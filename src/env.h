#pragma once
// A command's collaborators. The console, DNS, the environment, sleeping
// and threads are reached only through env, so that tests drive the real commands with
// in-memory streams and fakes.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>

#include "threads.h"

namespace truvello {

class resolver;  // dns.h

struct env {
  std::ostream* out = nullptr;    // standard output
  std::ostream* err = nullptr;    // standard error
  bool errIsTerminal = false;     // standard error is a terminal (progress lines)
  size_t outWidth = 0;            // the width of the terminal that standard output is; 0 when it is none
  std::shared_ptr<resolver> dns;  // the resolver
  std::function<std::string(const std::string&)> getenv;  // "" when unset
  std::function<void(std::chrono::nanoseconds)> sleep;
  threadStart startThread = systemThread;  // every thread of a command (threads.h)
};

}  // namespace truvello
