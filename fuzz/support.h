#pragma once
// Helpers shared by the fuzz targets: a private scratch directory, whole
// files written into it, and a resolver that answers at once.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dns.h"

namespace fuzzing {

// A directory of this process that outlives every input; created on first use.
inline const std::string& scratchDir() {
  static const std::string dir = [] {
    const char* base = std::getenv("TMPDIR");
    std::string t = std::string(base && *base ? base : "/tmp") + "/truvello-fuzz-XXXXXX";
    if (mkdtemp(t.data()) == nullptr) std::abort();
    return t;
  }();
  return dir;
}

inline void writeWhole(const std::string& path, std::string_view data) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) std::abort();
  if (!data.empty() && std::fwrite(data.data(), 1, data.size(), f) != data.size()) std::abort();
  if (std::fclose(f) != 0) std::abort();
}

// Writes data to name inside the scratch directory and returns its path.
inline std::string scratchFile(const std::string& name, std::string_view data) {
  std::string path = scratchDir() + "/" + name;
  writeWhole(path, data);
  return path;
}

// Every name exists with one MX host, except names that begin with "nx",
// which do not exist, and "null", which has a null MX.
class quickResolver : public truvello::resolver {
 public:
  std::pair<std::vector<std::string>, truvello::dnsError> lookupHost(truvello::deadline,
                                                                     const std::string& host) override {
    if (host.starts_with("nx")) return {{}, {truvello::dnsFailure::notFound, "no such host"}};
    return {{"192.0.2.1"}, {}};
  }
  std::pair<std::vector<truvello::mxRecord>, truvello::dnsError> lookupMX(truvello::deadline,
                                                                          const std::string& domain) override {
    if (domain.starts_with("nx")) return {{}, {truvello::dnsFailure::notFound, "no such host"}};
    if (domain.starts_with("null")) return {{{"", 0}}, {}};
    return {{{"mx." + domain, 10}}, {}};
  }
};

}  // namespace fuzzing
