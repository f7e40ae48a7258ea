// The real c-ares resolver against a real unbound. Tests of DnsNamespace run
// inside a private network namespace made by tests/dns/run-in-netns.sh:
// started normally, each test re-runs itself there and reports how that went.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

#include "dns.h"
#include "support/run_binary.h"
#include "support/scratch.h"

namespace truvello {
namespace {

using namespace std::chrono_literals;

bool insideNamespace() {
  const char* v = std::getenv("TRUVELLO_DNS_NETNS");
  return v != nullptr && std::string(v) == "1";
}

// Output and exit status of a shell command (stderr included).
std::pair<std::string, int> shell(const std::string& command) {
  std::string out;
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return {"popen failed", -1};
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  int status = pclose(p);
  return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// Runs the current test again inside the namespace, whose server serves
// zone (a file in tests/dns), and fails when it fails there; skips where no
// namespace can be made.
void reRunInNamespace(const std::string& zone) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: the DNS tests make a network namespace with unshare";
  if (shell("unshare --net --mount true").second != 0) {
    GTEST_SKIP() << "unshare --net --mount is not available here";
  }
  if (shell("command -v unbound").second != 0) GTEST_SKIP() << "unbound is not installed (scripts/install-deps)";
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string filter = std::string(info->test_suite_name()) + "." + info->name();
  auto [out, code] = shell("TRUVELLO_DNS_ZONE=" + zone + " '" TRUVELLO_SOURCE_DIR "/tests/dns/run-in-netns.sh' /proc/" +
                           std::to_string(getpid()) + "/exe --gtest_color=no --gtest_filter=" + filter);
  if (code == 0 && out.find("[  SKIPPED ]") != std::string::npos) GTEST_SKIP() << out;
  EXPECT_EQ(code, 0) << out;
  EXPECT_NE(out.find("[  PASSED  ] 1 test."), std::string::npos) << out;
}

#define RUN_IN_NAMESPACE_WITH(zone) \
  if (!insideNamespace()) {         \
    reRunInNamespace(zone);         \
    return;                         \
  }
#define RUN_IN_NAMESPACE() RUN_IN_NAMESPACE_WITH("unbound.conf")

TEST(DnsNamespace, WordsFromRealServer) {
  RUN_IN_NAMESPACE();
  auto r = systemResolver();
  struct {
    std::string domain, want;
  } cases[] = {
      {"nullmx.test", "null_mx"},
      {"twomx.test", "mx"},
      {"mx.test", "mx"},
      {"a-only.test", "implicit_mx"},
      {"aaaa-only.test", "implicit_mx"},
      {"hosts-only.test", "implicit_mx"},  // from the hosts file alone
      {"txt-only.test", "no_mail_host"},
      {"missing.test", "no_mail_host"},
      {"refused.test", "temporary"},
  };
  std::vector<std::string> domains;
  for (const auto& c : cases) domains.push_back(c.domain);
  auto words = lookupDomains(*r, domains);
  for (const auto& c : cases) EXPECT_EQ(words[c.domain], c.want) << c.domain;
}

TEST(DnsNamespace, RecordsAndErrorKinds) {
  RUN_IN_NAMESPACE();
  auto r = systemResolver();
  auto d = std::chrono::steady_clock::now() + 8s;

  auto [mx, mxErr] = r->lookupMX(d, "twomx.test");
  EXPECT_EQ(mxErr.kind, dnsFailure::none) << mxErr.text;
  ASSERT_EQ(mx.size(), 2u);
  std::set<std::string> hosts{mx[0].host, mx[1].host};
  EXPECT_EQ(hosts, (std::set<std::string>{"", "mail.twomx.test"}));

  struct {
    std::string domain;
    dnsFailure mx, host;
  } kinds[] = {
      {"missing.test", dnsFailure::notFound, dnsFailure::notFound},
      {"txt-only.test", dnsFailure::notFound, dnsFailure::notFound},
      {"a-only.test", dnsFailure::notFound, dnsFailure::none},
      {"refused.test", dnsFailure::other, dnsFailure::other},
  };
  for (const auto& k : kinds) {
    EXPECT_EQ(r->lookupMX(d, k.domain).second.kind, k.mx) << k.domain;
    EXPECT_EQ(r->lookupHost(d, k.domain).second.kind, k.host) << k.domain;
  }
  // An answer holding a CNAME alone is a successful answer without MX records.
  EXPECT_EQ(r->lookupMX(d, "cname.test").second.kind, dnsFailure::notFound);
  EXPECT_EQ(r->lookupHost(d, "a-only.test").first, std::vector<std::string>{"192.0.2.10"});
  EXPECT_EQ(r->lookupHost(d, "aaaa-only.test").first, std::vector<std::string>{"2001:db8::10"});
}

// The built program decides on the DNS answers; each domain is judged once.
TEST(DnsNamespace, CleanDecidesOnTheAnswers) {
  RUN_IN_NAMESPACE();
  scratchDir dir;
  auto list = dir.write("list.csv",
                        "email\nA@nullmx.test\nb@twomx.test\nc@mx.test\nd@a-only.test\ne@aaaa-only.test\n"
                        "f@txt-only.test\ng@missing.test\nh@refused.test\ni@hosts-only.test\nj@nullmx.test\n"
                        "k@gmail.com\n");
  auto r = runBinary({"clean", "--list", list});
  const std::string nullMX =
      "do_not_send,local_dns,no,domain_null_mx,The domain declares that it accepts no mail (null MX)\n";
  const std::string noHost =
      "do_not_send,local_dns,no,domain_no_mail_host,The domain has no MX and no address record: it cannot receive "
      "mail\n";
  const std::string left =
      "not_checked,none,no,mailbox_not_checked,The domain can receive mail; the mailbox was not checked (run with "
      "--budget to check it)\n";
  const std::string failed =
      "not_checked,none,no,domain_lookup_failed,\"The DNS lookup of the domain failed, so it is not known whether it "
      "can receive mail; the mailbox was not checked (run again to retry the lookup)\"\n";
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "row,email,action,source,api,reason_code,reason\n"
            "1,a@nullmx.test," +
                nullMX + "2,b@twomx.test," + left + "3,c@mx.test," + left + "4,d@a-only.test," + left +
                "5,e@aaaa-only.test," + left + "6,f@txt-only.test," + noHost + "7,g@missing.test," + noHost +
                "8,h@refused.test," + failed + "9,i@hosts-only.test," + left + "10,j@nullmx.test," + nullMX +
                "11,k@gmail.com," + left);
  EXPECT_NE(r.err.find("\n  with DNS: 4\n"), std::string::npos) << r.err;
  EXPECT_TRUE(
      r.err.ends_with("with --budget N.\nwarning: the DNS lookup failed for 1 domain (1 address), so DNS "
                      "did not judge them; run the same command again to retry them\n"))
      << r.err;
}

// A resolver that says "no such domain" for every name would have every
// address of a big provider thrown away: the run stops instead, before it
// writes or sends anything, and says what to do. Without a big provider in
// the list, gmail.com is asked alongside the list's own domains.
TEST(DnsNamespace, LyingResolverStopsTheRun) {
  RUN_IN_NAMESPACE_WITH("nxdomain.conf");
  scratchDir dir;
  const auto withProvider = dir.write("with.csv", "email\na@shop.test\nb@hotmail.com\nc@gmail.com\n");
  const auto without = dir.write("without.csv", "email\na@shop.test\nb@other.test\n");
  const auto what = [](const std::string& domain, bool spanish) {
    if (spanish) {
      return "error: no se puede confiar en las respuestas DNS de esta red: el resolvedor dice que " + domain +
             " no puede recibir correo, y no es cierto. Ejecuta de nuevo en otra red o con otro resolvedor DNS, u "
             "omite la comprobaci\u00f3n DNS con --no-dns\n";
    }
    return "error: DNS answers cannot be trusted on this network: the resolver says that " + domain +
           " cannot receive mail, which is not true. Run again on another network or with another DNS resolver, or "
           "skip the DNS check with --no-dns\n";
  };
  struct {
    std::vector<std::string> args;
    std::string domain;
  } cases[] = {
      {{"clean", "--list", withProvider, "--out", dir.path("results.csv")}, "hotmail.com"},
      {{"clean", "--list", without, "--lang", "es"}, "gmail.com"},
      {{"clean", "--list", without, "--dry-run"}, "gmail.com"},
      {{"rehearse", "--signups", withProvider, "--out", dir.path("detail.csv")}, "hotmail.com"},
      {{"rehearse", "--signups", without}, "gmail.com"},
  };
  for (const auto& c : cases) {
    auto r = runBinary(c.args);
    EXPECT_EQ(r.code, 1) << c.args[2];
    EXPECT_EQ(r.err, what(c.domain, c.args.back() == "es")) << c.args[2];
    EXPECT_EQ(r.out, "") << c.args[2];
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path("results.csv")));
  EXPECT_FALSE(std::filesystem::exists(dir.path("detail.csv")));

  // Without DNS the same list is cleaned.
  auto r = runBinary({"clean", "--list", withProvider, "--no-dns"});
  EXPECT_EQ(r.code, 0) << r.err;
}

// A server that never answers: the lookup gives up at the deadline, not after
// c-ares' own retries. Needs no namespace: the silent server is a socket here.
TEST(DnsSilentServer, EndsAtTheDeadline) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  auto r = systemResolver("127.0.0.1:" + std::to_string(ntohs(addr.sin_port)));

  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(lookupDomain(*r, "mx.test", 300ms), "temporary");
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 5s);  // c-ares alone would wait 2 + 4 + 8 s
  auto [mx, err] = r->lookupMX(std::chrono::steady_clock::now() + 100ms, "mx.test");
  EXPECT_EQ(err.kind, dnsFailure::other);

  // More domains than run at once: every one ends, each with "temporary".
  std::vector<std::string> domains;
  for (int i = 0; i < 25; i++) domains.push_back("d" + std::to_string(i) + ".mx.test");
  auto words = lookupDomains(*r, domains, {}, 200ms);
  EXPECT_EQ(words.size(), 25u);
  for (const auto& [domain, word] : words) EXPECT_EQ(word, "temporary") << domain;
  close(fd);
}

}  // namespace
}  // namespace truvello
