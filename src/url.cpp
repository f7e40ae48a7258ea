#include "url.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "dynlib.h"
#include "i18n.h"
#include "os.h"
#include "text.h"

namespace truvello {

namespace {

struct urlDeleter {
  const curlFunctions* cu;
  void operator()(CURLU* u) const { cu->curl_url_cleanup(u); }
};
struct curlStringDeleter {
  const curlFunctions* cu;
  void operator()(char* s) const { cu->curl_free(s); }
};

struct parsedURL {
  std::string scheme;  // lower case
  std::string host;    // without brackets around an IPv6 literal
};

// libcurl's parse, as the transport will read the same text later. Unknown
// schemes parse too, so that they get the https message.
std::optional<parsedURL> parseURL(const curlFunctions& cu, std::string_view text) {
  std::unique_ptr<CURLU, urlDeleter> u(cu.curl_url(), urlDeleter{&cu});
  if (!u) return std::nullopt;
  std::string s(text);
  if (s.find('\0') != std::string::npos) return std::nullopt;
  if (cu.curl_url_set(u.get(), CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  char* scheme = nullptr;
  char* host = nullptr;
  bool ok = cu.curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
            cu.curl_url_get(u.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK;
  std::unique_ptr<char, curlStringDeleter> schemeOwner(scheme, curlStringDeleter{&cu});
  std::unique_ptr<char, curlStringDeleter> hostOwner(host, curlStringDeleter{&cu});
  if (!ok || scheme == nullptr || host == nullptr || *host == '\0') return std::nullopt;
  parsedURL p{toLower(scheme), host};
  if (p.host.size() >= 2 && p.host.front() == '[' && p.host.back() == ']') {
    p.host = p.host.substr(1, p.host.size() - 2);
  }
  return p;
}

bool hexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// What libcurl lets through although it is no URL: a percent sign without
// two hexadecimal digits after it, and an empty host ("https:///v1", which
// libcurl would read as the host v1).
bool looselyAccepted(std::string_view text) {
  for (size_t i = text.find('%'); i != std::string_view::npos; i = text.find('%', i + 1)) {
    if (i + 2 >= text.size() || !hexDigit(text[i + 1]) || !hexDigit(text[i + 2])) return true;
  }
  const size_t sep = text.find("://");
  if (sep == std::string_view::npos) return false;
  std::string_view authority = text.substr(sep + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  const std::string_view host = authority.starts_with('[') ? authority : authority.substr(0, authority.find(':'));
  return host.empty();
}

bool loopbackHost(const std::string& host) {
  const auto ip = parseIPAddress(host);
  if (!ip) return host == "localhost";
  const std::vector<uint8_t>& b = *ip;
  if (b.size() == 4) return b[0] == 127;
  static constexpr uint8_t loopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  // An IPv4 address written as IPv6 (::ffff:127.0.0.1) is the IPv4 address.
  static constexpr uint8_t mapped4[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::equal(b.begin(), b.end(), loopback6) || (std::equal(mapped4, mapped4 + 12, b.begin()) && b[12] == 127);
}

}  // namespace

Status checkAPIURL(std::string_view text) {
  TRY(const curlFunctions* cu, libcurl());
  auto u = parseURL(*cu, text);
  if (!u || looselyAccepted(text)) return fail(messageError("url_not_url", {text}));
  if (u->scheme == "https") return {};
  if (u->scheme == "http" && loopbackHost(u->host)) return {};
  return fail(messageError("url_https"));
}

bool isLoopback(std::string_view text) {
  auto cu = libcurl();
  if (!cu) return false;
  auto u = parseURL(**cu, text);
  return u && loopbackHost(u->host);
}

}  // namespace truvello
