#include "dns.h"

namespace truvello {
// Not built yet.
namespace {
class noResolver : public resolver {
 public:
  std::pair<std::vector<std::string>, dnsError> LookupHost(deadline, const std::string&) override {
    return {{}, {dnsFailure::other, "not built yet"}};
  }
  std::pair<std::vector<mxRecord>, dnsError> LookupMX(deadline, const std::string&) override {
    return {{}, {dnsFailure::other, "not built yet"}};
  }
};
}  // namespace
std::shared_ptr<resolver> systemResolver() { return std::make_shared<noResolver>(); }
lookupProgress terminalProgress(std::ostream&) { return {}; }
std::string lookupDomain(resolver&, const std::string&, std::chrono::nanoseconds) { return "temporary"; }
std::unordered_map<std::string, std::string> lookupDomains(resolver&, const std::vector<std::string>&,
                                                           const lookupProgress&, std::chrono::nanoseconds) {
  return {};
}
}  // namespace truvello
