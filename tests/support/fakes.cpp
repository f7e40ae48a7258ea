/*
 * Both lookups go through find, which under one mutex counts the call and keeps its deadline, then
 * picks the scripted answer or the fallback. The reference it returns is read after the lock is
 * released, which works because nothing changes the script or the fallback after construction.
 */
#include "fakes.h"

namespace truvello {

testEnv::testEnv() {
  // e points into this object and must not outlive it.
  e.out = &out;
  e.err = &err;
  e.getenv = [](const std::string&) { return std::string(); };
  e.sleep = [](std::chrono::nanoseconds) {};
}

scriptedResolver::scriptedResolver(std::map<std::string, answer> script, answer unknown)
    : script_(std::move(script)), unknown_(std::move(unknown)) {}

std::pair<std::vector<std::string>, dnsError> scriptedResolver::lookupHost(deadline d, const std::string& host) {
  const answer& a = find(host, "host", d);
  return {a.hosts, a.hostErr};
}

std::pair<std::vector<mxRecord>, dnsError> scriptedResolver::lookupMX(deadline d, const std::string& domain) {
  const answer& a = find(domain, "mx", d);
  return {a.mx, a.mxErr};
}

std::map<std::string, int> scriptedResolver::calls() {
  std::lock_guard lock(mu_);
  return calls_;
}

std::vector<deadline> scriptedResolver::deadlines() {
  std::lock_guard lock(mu_);
  return deadlines_;
}

const scriptedResolver::answer& scriptedResolver::find(const std::string& name, const std::string& kind, deadline d) {
  std::lock_guard lock(mu_);
  // Two lookupMX calls for a.test leave "mx a.test" at 2; a new key starts from zero.
  ++calls_[kind + " " + name];
  deadlines_.push_back(d);
  auto it = script_.find(name);
  return it == script_.end() ? unknown_ : it->second;
}

scriptedResolver::answer scriptedResolver::notFound() {
  return {{}, {dnsFailure::notFound, "not found"}, {}, {dnsFailure::notFound, "not found"}};
}

scriptedResolver::answer scriptedResolver::mxOnly(std::vector<mxRecord> mx) { return {std::move(mx), {}, {}, {}}; }

// The error belongs to the MX half; the host half keeps a default dnsError.
scriptedResolver::answer scriptedResolver::hostOnly(std::string address) {
  return {{}, {dnsFailure::notFound, "not found"}, {std::move(address)}, {}};
}

scriptedResolver::answer scriptedResolver::failing() { return {{}, {dnsFailure::other, "failed"}, {}, {}}; }

}  // namespace truvello
