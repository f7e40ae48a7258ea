#pragma once
// What the in-process tests of the commands drive them with: an env over
// in-memory streams, and a resolver that answers from a script.

#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "dns.h"
#include "env.h"

namespace truvello {

// An env for a command run in-process: standard output and error are the
// streams out and err, no environment variable is set, sleeping returns at
// once; DNS and HTTP are the test's to set, threads are the system's.
struct testEnv {
  std::ostringstream out, err;
  env e;
  testEnv();
  testEnv(const testEnv&) = delete;
  testEnv& operator=(const testEnv&) = delete;
};

// Answers MX and host lookups from a script by name; a name that the script
// does not hold gets unknown. Counts the lookups ("mx NAME", "host NAME")
// and keeps the deadline of each. Safe to call from several threads.
class scriptedResolver : public resolver {
 public:
  struct answer {
    std::vector<mxRecord> mx;
    dnsError mxErr;
    std::vector<std::string> hosts;
    dnsError hostErr;
  };
  scriptedResolver() = default;
  explicit scriptedResolver(std::map<std::string, answer> script, answer unknown = notFound());

  std::pair<std::vector<std::string>, dnsError> lookupHost(deadline d, const std::string& host) override;
  std::pair<std::vector<mxRecord>, dnsError> lookupMX(deadline d, const std::string& domain) override;

  std::map<std::string, int> calls();
  std::vector<deadline> deadlines();

  // Neither MX records nor addresses: "not found" for both.
  static answer notFound();
  // MX records and nothing else.
  static answer mxOnly(std::vector<mxRecord> mx);
  // No MX records, the host's own address: an implicit MX.
  static answer hostOnly(std::string address);
  // The MX lookup fails for another reason than "not found".
  static answer failing();

 private:
  const answer& find(const std::string& name, const std::string& kind, deadline d);
  std::map<std::string, answer> script_;
  answer unknown_ = notFound();
  std::mutex mu_;
  std::map<std::string, int> calls_;
  std::vector<deadline> deadlines_;
};

}  // namespace truvello
