// What the info families and the domain events cost a scrape in RPCs, from libvirt's own client log of the
// real binary, connection by connection: once the descriptions are read, each scrape's connection makes
// exactly the calls of a scrape without them (corvane's event loop refuses its handle, so libvirt neither
// watches it nor checks for keepalive), and the kept event connection makes none while nothing changes.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/corvane.hpp"
#include "support/temp_dir.hpp"
#include "virsh.hpp"

namespace corvane::testing {
namespace {

constexpr int kScrapes = 100;
constexpr const char* kRemoteProgram = "536903814";  // libvirt's remote protocol; keepalive has one of its own
constexpr const char* kConnectClose = "2";           // REMOTE_PROC_CONNECT_CLOSE
constexpr const char* kGetXmlDesc = "14";            // REMOTE_PROC_DOMAIN_GET_XML_DESC
constexpr const char* kStats = "libvirt:\n  stats: [state, cpu, balloon, vcpu, interface, block]\n";
constexpr const char* kStatsInfoAndEvents =
    "libvirt:\n  stats: [state, cpu, balloon, vcpu, interface, block]\n"
    "  info: [domain, block, interface, openstack]\n  events: true\n";

// One connection's messages in the order it sent them: the procedure of each call of the remote protocol,
// "keepalive" for a keepalive message.
using Messages = std::vector<std::string>;

// The messages of a stretch of the log, by connection: those closed within it, in the order they closed,
// and those still open at its end, by the client's address.
struct Connections {
  std::vector<Messages> closed;
  std::map<std::string, Messages> open;
};

std::string Field(const std::string& line, const std::string& name) {
  const auto at = line.find(" " + name + "=");
  if (at == std::string::npos) return "";
  const auto start = at + name.size() + 2;
  return line.substr(start, line.find(' ', start) - start);
}

Connections ByConnection(const std::string& log) {
  Connections connections;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("RPC_CLIENT_MSG_TX_QUEUE:") == std::string::npos) continue;
    const bool remote = Field(line, "prog") == kRemoteProgram;
    const std::string client = Field(line, "client");
    Messages& sent = connections.open[client];
    sent.push_back(remote ? Field(line, "proc") : "keepalive");
    if (remote && sent.back() == kConnectClose) {
      connections.closed.push_back(std::move(sent));
      connections.open.erase(client);
    }
  }
  return connections;
}

// A corvane on the system daemon whose libvirt client logs every RPC it sends into its own folder.
class LoggedCorvane {
 public:
  explicit LoggedCorvane(const char* config)
      : corvane_({.extra_config = config,
                  .level = "info",
                  .libvirt_uri = kSystemUri,
                  .env = {{"LIBVIRT_LOG_FILTERS", "2:rpc"}, {"LIBVIRT_LOG_OUTPUTS", "2:file:" + LogPath()}}}) {}

  // The messages of `count` scrapes one after the other; none when a scrape fails.
  Connections Scrape(int count) {
    const std::size_t start = ReadFile(LogPath()).size();
    for (int i = 0; i < count; ++i) {
      const auto answer = corvane_.Get("/metrics");
      if (!answer || answer->status != 200) return {};
      last_body_ = answer->body;
    }
    return ByConnection(ReadFile(LogPath()).substr(start));
  }

  // The messages of the whole run so far, the event connection's included.
  [[nodiscard]] Connections Everything() const { return ByConnection(ReadFile(LogPath())); }
  [[nodiscard]] const std::string& last_body() const { return last_body_; }

 private:
  [[nodiscard]] std::string LogPath() const { return log_dir_.Path("libvirt-client.log"); }

  TempDir log_dir_;  // before the binary, which writes into it
  Corvane corvane_;
  std::string last_body_;
};

// How often a connection of `connections` sent `message`.
long Count(const Connections& connections, const std::string& message) {
  long count = 0;
  for (const Messages& sent : connections.closed) count += std::count(sent.begin(), sent.end(), message);
  for (const auto& [client, sent] : connections.open) count += std::count(sent.begin(), sent.end(), message);
  return count;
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

TEST(InfoRpcs, EachScrapeConnectionMakesTheCallsOfAPlainScrapeAndTheEventConnectionNone) {
  if (!DaemonAnswers() || RunningDomains().empty()) {
    GTEST_SKIP() << "needs running domains; start the sandbox first: scripts/sandbox-hypervisor up 3";
  }
  LoggedCorvane without(kStats);
  const Connections plain = without.Scrape(kScrapes);
  ASSERT_EQ(plain.closed.size(), static_cast<std::size_t>(kScrapes));
  const Messages scrape = plain.closed.front();
  // Open (with the authentication list), two feature checks, the statistics, the host name, close.
  EXPECT_EQ(scrape, (Messages{"66", "1", "60", "60", "344", "59", kConnectClose}));

  LoggedCorvane with(kStatsInfoAndEvents);
  // Counted once every running domain's description is read: the steady state.
  const auto running = RunningDomains();
  for (int i = 0; i < 50 && !DescribesAll(with.last_body(), running); ++i) ASSERT_EQ(with.Scrape(1).closed.size(), 1U);
  ASSERT_TRUE(DescribesAll(with.last_body(), running)) << with.last_body();
  const Connections steady = with.Scrape(kScrapes);

  EXPECT_EQ(plain.closed, std::vector<Messages>(kScrapes, scrape));
  EXPECT_EQ(steady.closed, std::vector<Messages>(kScrapes, scrape));
  // The event connection, open throughout, sent nothing but answers to libvirtd's keepalive pings.
  ASSERT_LE(steady.open.size(), 1U);
  for (const auto& [client, sent] : steady.open) EXPECT_EQ(sent, Messages(sent.size(), "keepalive")) << client;
  // The log does show the event connection's keepalive check and descriptions read at start-up: the counts
  // above are not blind to them.
  const Connections everything = with.Everything();
  ASSERT_EQ(everything.open.size(), 1U);
  const Messages& events = everything.open.begin()->second;
  EXPECT_EQ(Messages(events.begin(), events.begin() + 3), (Messages{"66", "60", "1"})) << "no keepalive check";
  EXPECT_GE(Count(everything, kGetXmlDesc), static_cast<long>(running.size()));
}

}  // namespace
}  // namespace corvane::testing
