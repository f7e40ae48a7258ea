// run with a command line made of the input's lines, in a scratch directory
// that holds small list, history and sign-up files, with in-memory streams,
// a resolver that answers at once, no API key and a sleep that returns.
//
// Arguments that hold "/" are refused unless they are http(s) addresses, so
// that whatever the fuzzer writes with --out or --state stays inside the
// scratch directory. Without an API key nothing is sent anywhere.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "cli.h"
#include "local.h"
#include "support.h"

namespace {

bool allowed(std::string_view arg) {
  if (arg.find('/') == std::string_view::npos) return true;
  for (std::string_view prefix :
       {"http://", "https://", "--api-url=http://", "--api-url=https://", "-api-url=http://", "-api-url=https://"}) {
    if (arg.starts_with(prefix) && arg.find("..") == std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  truvello::loadDomainSets();
  const std::string& dir = fuzzing::scratchDir();
  if (chdir(dir.c_str()) != 0) __builtin_trap();
  fuzzing::writeWhole("list.csv",
                      "Email,Name\n"
                      "ana@example.com,Ana\n"
                      " ANA@Example.com ,Ana again\n"
                      "bad@@example.com,Bad\n"
                      "jose@mailinator.com,Disposable\n"
                      "old@terra.es,Closed provider\n"
                      "x@nx-domain.com,No host\n"
                      "y@null-mx.org,Null MX\n"
                      "ma\xC3\xAD"
                      "a@example.es,Accent\n");
  fuzzing::writeWhole("list.jsonl", "{\"email\":\"ana@example.com\"}\n\"bob@example.org\"\n{\"Email\":null}\n");
  fuzzing::writeWhole("history.csv",
                      "email,kind,at\n"
                      "ana@example.com,reply,2026-11-01\n"
                      "bob@example.org,hard_bounce,2026-10-01T10:00:00Z\n"
                      "x@nx-domain.com,fraud,2025-01-01\n");
  fuzzing::writeWhole("signups.csv",
                      "email,outcome\n"
                      "ana@example.com,paid\n"
                      "bob@example.org,\n"
                      "jose@mailinator.com,fraud\n"
                      "y@null-mx.org,junk\n");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace truvello;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  while (!in.empty()) {
    size_t nl = in.find('\n');
    std::string_view arg = in.substr(0, nl);
    if (!allowed(arg)) return 0;
    args.emplace_back(arg);
    if (nl == std::string_view::npos) break;
    in.remove_prefix(nl + 1);
  }
  if (args.size() > 64) return 0;

  std::ostringstream out, err;
  env e;
  e.out = &out;
  e.err = &err;
  e.dns = std::make_shared<fuzzing::quickResolver>();
  e.getenv = [](const std::string&) { return std::string(); };
  e.sleep = [](std::chrono::nanoseconds) {};
  int code = run(args, e);
  if (code < 0 || code > 3) __builtin_trap();
  // An error is reported as exactly one "error:" line at the end.
  if (code == exitError && err.str().find("error: ") == std::string::npos) __builtin_trap();
  return 0;
}
