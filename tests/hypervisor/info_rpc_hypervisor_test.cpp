// What the info families cost a scrape in RPCs, from libvirt's own client log of the real binary: once the
// descriptions are read, a scrape with every info family makes the RPCs of one without, apart from the
// keepalive feature check that a registered event loop adds to each new connection, and reads no
// description while nothing changes.

#include <gtest/gtest.h>

#include <cstddef>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "support/corvane.hpp"
#include "support/temp_dir.hpp"
#include "virsh.hpp"

namespace corvane::testing {
namespace {

constexpr int kScrapes = 100;
constexpr const char* kRemoteProgram = "536903814";  // libvirt's remote protocol; keepalive has one of its own
constexpr const char* kGetXmlDesc = "14";            // REMOTE_PROC_DOMAIN_GET_XML_DESC
constexpr const char* kSupportsFeature = "60";       // REMOTE_PROC_CONNECT_SUPPORTS_FEATURE
constexpr const char* kStats = "libvirt:\n  stats: [state, cpu, balloon, vcpu, interface, block]\n";
constexpr const char* kStatsAndInfo =
    "libvirt:\n  stats: [state, cpu, balloon, vcpu, interface, block]\n"
    "  info: [domain, block, interface, openstack]\n";

// The RPCs corvane sent: the count of each procedure of the remote protocol, and of keepalive messages
// under "keepalive".
using RpcCounts = std::map<std::string, int>;

std::string Field(const std::string& line, const std::string& name) {
  const auto at = line.find(" " + name + "=");
  if (at == std::string::npos) return "";
  const auto start = at + name.size() + 2;
  return line.substr(start, line.find(' ', start) - start);
}

RpcCounts Rpcs(const std::string& log) {
  RpcCounts counts;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("RPC_CLIENT_MSG_TX_QUEUE:") == std::string::npos) continue;
    ++counts[Field(line, "prog") == kRemoteProgram ? Field(line, "proc") : "keepalive"];
  }
  return counts;
}

// A corvane on the system daemon whose libvirt client logs every RPC it sends into its own folder.
class LoggedCorvane {
 public:
  explicit LoggedCorvane(const char* config)
      : corvane_({.extra_config = config,
                  .level = "info",
                  .libvirt_uri = kSystemUri,
                  .env = {{"LIBVIRT_LOG_FILTERS", "2:rpc"}, {"LIBVIRT_LOG_OUTPUTS", "2:file:" + LogPath()}}}) {}

  // The RPCs of `count` scrapes one after the other; empty when a scrape fails.
  RpcCounts Scrape(int count) {
    const std::size_t start = ReadFile(LogPath()).size();
    for (int i = 0; i < count; ++i) {
      const auto answer = corvane_.Get("/metrics");
      if (!answer || answer->status != 200) return {};
      last_body_ = answer->body;
    }
    return Rpcs(ReadFile(LogPath()).substr(start));
  }

  // The RPCs of the whole run so far, the event connection's included.
  [[nodiscard]] RpcCounts Everything() const { return Rpcs(ReadFile(LogPath())); }
  [[nodiscard]] const std::string& last_body() const { return last_body_; }

 private:
  [[nodiscard]] std::string LogPath() const { return log_dir_.Path("libvirt-client.log"); }

  TempDir log_dir_;  // before the binary, which writes into it
  Corvane corvane_;
  std::string last_body_;
};

int Count(const RpcCounts& counts, const std::string& key) {
  const auto found = counts.find(key);
  return found == counts.end() ? 0 : found->second;
}

// Whether the exposition has a `libvirt_domain_info` sample of each of `vms`.
bool DescribesAll(const std::string& body, const std::set<std::string>& vms) {
  std::set<std::string> described;
  std::istringstream lines(body);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("libvirt_domain_info{")) continue;
    for (const std::string& vm : vms) {
      if (line.find("vm=\"" + vm + "\"}") != std::string::npos) described.insert(vm);
    }
  }
  return described == vms;
}

TEST(InfoRpcs, SteadyScrapesMakeTheRpcsOfScrapesWithoutInfoAndReadNoDescription) {
  if (!DaemonAnswers() || RunningDomains().empty()) {
    GTEST_SKIP() << "needs running domains; start the sandbox first: scripts/sandbox-hypervisor up 3";
  }
  LoggedCorvane without(kStats);
  const RpcCounts plain = without.Scrape(kScrapes);
  ASSERT_FALSE(plain.empty());

  LoggedCorvane with(kStatsAndInfo);
  // Counted once every running domain's description is read: the steady state.
  const auto running = RunningDomains();
  for (int i = 0; i < 50 && !DescribesAll(with.last_body(), running); ++i) ASSERT_FALSE(with.Scrape(1).empty());
  ASSERT_TRUE(DescribesAll(with.last_body(), running)) << with.last_body();
  const RpcCounts info = with.Scrape(kScrapes);
  ASSERT_FALSE(info.empty());

  EXPECT_EQ(Count(info, kGetXmlDesc), 0);
  // The log does show the descriptions read at start-up: the count above is not blind to them.
  EXPECT_GE(Count(with.Everything(), kGetXmlDesc), static_cast<int>(running.size()));
  // Each scrape's connection checks once more whether the daemon offers keepalive.
  EXPECT_EQ(Count(info, kSupportsFeature) - Count(plain, kSupportsFeature), kScrapes);
  RpcCounts rest = info;
  rest.erase(kSupportsFeature);
  rest.erase("keepalive");
  RpcCounts expected = plain;
  expected.erase(kSupportsFeature);
  expected.erase("keepalive");
  EXPECT_EQ(rest, expected);
}

}  // namespace
}  // namespace corvane::testing
