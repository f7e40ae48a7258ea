// The fake verification API as a process of its own, for trying the program
// by hand or from scripts:
//
//   fake_api SCENARIO.json
//
// prints the port on standard output, then serves http://127.0.0.1:PORT/v1
// until it gets SIGINT or SIGTERM, logging "METHOD TARGET" per request on
// standard error. A scenario is a JSON object whose members are all optional:
//   "livemode": true, "max_batch_size": 1000 (null leaves it out),
//   "modes": ["standard", "mailbox"], "credits": 1000,
//   "statuses": ["processing", "completed"], "statuses_of": {"2": ["failed"]},
//   "page_size": 1000, "cursor_prefix": "c ur+s/or", "honour_idempotency_key": true,
//   "default_answer": {"verdict", "reason_code", "reason", "credits_charged", "omit"},
//   "answers": {"a@example.test": {...as default_answer...}},
//   "script": [{"method": "GET", "path": "/account", "status": 503,
//               "body": {...} or "text", "headers": {"Retry-After": "1"},
//               "cut_short": false, "times": 4, "delay_ms": 0}]

#include <signal.h>

#include <fstream>
#include <iostream>

#include "support/fake_api.h"

int main(int argc, char** argv) {
  using namespace truvello::testing;
  if (argc != 2) {
    std::cerr << "usage: fake_api SCENARIO.json\n";
    return 2;
  }
  fakeAPIConfig cfg;
  std::vector<scriptedAnswer> script;
  try {
    std::ifstream in(argv[1]);
    if (!in) {
      std::cerr << "fake_api: cannot open " << argv[1] << "\n";
      return 1;
    }
    loadScenario(nlohmann::json::parse(in), cfg, script);
  } catch (const std::exception& e) {
    std::cerr << "fake_api: " << argv[1] << ": " << e.what() << "\n";
    return 1;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // before the server's threads start

  fakeAPI api(cfg);
  for (auto& a : script) api.script(std::move(a));
  std::cout << api.port() << std::endl;
  int sig = 0;
  sigwait(&set, &sig);
  for (const auto& r : api.requests()) std::cerr << r.method << " " << r.target << "\n";
  return 0;
}
