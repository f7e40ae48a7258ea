#pragma once
// A command's collaborators. The console, DNS, HTTP, the environment,
// sleeping and threads are reached only through env, so that tests drive the
// real commands with in-memory streams and fakes.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>

#include "error.h"
#include "threads.h"

namespace truvello {

class resolver;   // dns.h
class transport;  // http.h

// Makes the HTTPS transport that the API client sends its requests through;
// caFile, when not empty, names the certificate authorities to trust instead
// of the system's (SSL_CERT_FILE). Errors: those of curlTransport.
using httpFactory = std::function<Result<std::shared_ptr<transport>>(const std::string& caFile)>;

struct env {
  std::ostream* out = nullptr;    // standard output
  std::ostream* err = nullptr;    // standard error
  bool errIsTerminal = false;     // standard error is a terminal (progress lines)
  size_t outWidth = 0;            // the width of the terminal that standard output is; 0 when it is none
  std::shared_ptr<resolver> dns;  // the resolver
  httpFactory http;               // the API's transport, made when a run first calls the API
  std::function<std::string(const std::string&)> getenv;  // "" when unset
  std::function<void(std::chrono::nanoseconds)> sleep;
  threadStart startThread = systemThread;  // every thread of a command (threads.h)
};

}  // namespace truvello
