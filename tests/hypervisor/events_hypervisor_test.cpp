// Domain events counted by the real binary against the real daemon, set beside what `virsh event` sees over
// the same time: a domain of the test's own through its life, each count showing within 2 s of its action.

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <map>
#include <sstream>
#include <string>
#include <utility>

#include "support/corvane.hpp"
#include "support/exposition.hpp"
#include "support/poll.hpp"
#include "support/process.hpp"
#include "virsh.hpp"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kEventsConfig = "libvirt:\n  stats: [state]\n  events: true\n";
constexpr const char* kProbeNamespace = "urn:corvane-test:events-probe";

// `virsh event --all --loop`, line-buffered so that each event can be read as it comes.
class VirshEvents {
 public:
  VirshEvents()
      : process_("/usr/bin/stdbuf", {.args = {"-oL", "virsh", "-q", "-c", kSystemUri, "event", "--all", "--loop"},
                                     .env = {},
                                     .working_dir = {}}) {}

  // Waits until virsh hears events: a metadata change of a running sandbox domain, which corvane does not count.
  bool Ready(const std::string& probe_vm) {
    const auto heard = [&] { return Output().find("metadata-change") != std::string::npos; };
    for (int i = 0; i < 50 && !heard(); ++i) {
      Virsh("metadata " + probe_vm + " --live --uri " + kProbeNamespace + " --key probe --set '<probe/>'");
      Eventually(heard, 200ms);
    }
    Virsh("metadata " + probe_vm + " --live --uri " + kProbeNamespace + " --remove");
    return heard();
  }

  std::string Output() { return process_.Stdout(); }

 private:
  Process process_;
};

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// libvirt's name of a lifecycle detail that virsh prints in words of its own.
std::string DetailName(const std::string& virsh_text) {
  static const std::map<std::string, std::string> kWords{
      {"Finished after guest request", "guest"},
      {"Finished after host request", "host"},
      {"I/O Error", "ioerror"},
      {"Snapshot", "from_snapshot"},
      {"API error", "api_error"},
      {"Post-copy", "postcopy"},
      {"Post-copy Error", "postcopy_failed"},
      {"Event wakeup", "wakeup"},
  };
  const auto found = kWords.find(virsh_text);
  return found == kWords.end() ? Lower(virsh_text) : found->second;
}

// The series corvane should have for each kind of event virsh printed for `vm`, with virsh's count of it.
std::map<std::string, int> SeenByVirsh(const std::string& output, const std::string& vm, const std::string& host) {
  std::map<std::string, int> seen;
  const std::string labels = "host=\"" + host + "\",vm=\"" + vm + "\"";
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    const std::string prefix = "for domain '" + vm + "'";
    if (line.find(prefix) == std::string::npos) continue;
    if (line.starts_with("event 'lifecycle'")) {
      std::istringstream words(line.substr(line.find(prefix) + prefix.size() + 1));
      std::string event;
      std::string detail;
      words >> event;
      std::getline(words >> std::ws, detail);
      ++seen["libvirt_domain_lifecycle_events_total{detail=\"" + DetailName(detail) + "\",event=\"" + Lower(event) +
             "\"," + labels + "}"];
    } else if (line.starts_with("event 'reboot'")) {
      ++seen["libvirt_domain_reboot_events_total{" + labels + "}"];
    } else if (line.starts_with("event 'control-error'")) {  // a destroy brings one at times
      ++seen["libvirt_domain_control_error_events_total{" + labels + "}"];
    }
  }
  return seen;
}

// corvane's event series, of `vm` only or of every other domain.
std::map<std::string, double> EventSeries(const std::string& body, const std::string& vm, bool of_vm) {
  std::map<std::string, double> series;
  for (const auto& [name, value] : ParseSamples(body)) {
    if (name.find("_events_total{") == std::string::npos) continue;
    if ((name.find("vm=\"" + vm + "\"") != std::string::npos) == of_vm) series.emplace(name, value);
  }
  return series;
}

template <typename Counts>
double Total(const Counts& counts) {
  double total = 0;
  for (const auto& [name, count] : counts) total += count;
  return total;
}

// Destroys and undefines the test's domain, whatever ends the test.
class DomainRemoved {
 public:
  explicit DomainRemoved(std::string vm) : vm_(std::move(vm)) {}
  DomainRemoved(const DomainRemoved&) = delete;
  DomainRemoved& operator=(const DomainRemoved&) = delete;
  ~DomainRemoved() {
    RunCommand(std::string("virsh -q -c ") + kSystemUri + " destroy " + vm_ + " >/dev/null 2>&1");
    RunCommand(std::string("virsh -q -c ") + kSystemUri + " undefine " + vm_ + " >/dev/null 2>&1");
  }

 private:
  std::string vm_;
};

std::map<std::string, double> AsDoubles(const std::map<std::string, int>& counts) {
  std::map<std::string, double> doubles;
  for (const auto& [name, count] : counts) doubles.emplace(name, count);
  return doubles;
}

TEST(EventsHypervisor, ADomainsLifeCountsAsVirshSeesIt) {
  if (!DaemonAnswers() || RunningDomains().empty()) {
    GTEST_SKIP() << "needs running domains; start the sandbox first: scripts/sandbox-hypervisor up 3";
  }
  const std::string vm = "corvane-test-events-" + std::to_string(::getpid());
  const std::string host = VirshHostname();
  Corvane corvane({.extra_config = kEventsConfig, .level = "info", .libvirt_uri = kSystemUri});
  const auto scrape = [&] {
    const auto answer = corvane.Get("/metrics");
    return answer && answer->status == 200 ? answer->body : std::string();
  };
  ASSERT_TRUE(
      Eventually([&] { return scrape().find("\nlibvirt_events_connection_up 1\n") != std::string::npos; }, 10s));
  VirshEvents virsh;
  ASSERT_TRUE(virsh.Ready(*RunningDomains().begin())) << virsh.Output();
  const auto others = EventSeries(scrape(), vm, false);

  const std::string xml = Output(std::string(CORVANE_SOURCE_DIR "/scripts/sandbox-hypervisor xml ") + vm);
  const struct {
    std::string action;
    std::string command;
  } steps[] = {
      {"define", "echo \"" + xml + "\" | virsh -q -c " + kSystemUri + " define /dev/stdin"},
      {"start", std::string("virsh -q -c ") + kSystemUri + " start " + vm},
      {"suspend", std::string("virsh -q -c ") + kSystemUri + " suspend " + vm},
      {"resume", std::string("virsh -q -c ") + kSystemUri + " resume " + vm},
      {"reset", std::string("virsh -q -c ") + kSystemUri + " reset " + vm},
      {"destroy", std::string("virsh -q -c ") + kSystemUri + " destroy " + vm},
      {"undefine", std::string("virsh -q -c ") + kSystemUri + " undefine " + vm},
  };
  const DomainRemoved remove_whatever_happens(vm);
  double events_seen = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.action);
    ASSERT_EQ(RunCommand(step.command + " >/dev/null 2>&1").status, 0);
    // virsh sees an event for every step; once it has, corvane shows the same within 2 s.
    ASSERT_TRUE(Eventually([&] { return Total(SeenByVirsh(virsh.Output(), vm, host)) > events_seen; }, 5s))
        << virsh.Output();
    // A reset can bring more than one reboot event: compared with what virsh has seen by then.
    EXPECT_TRUE(Eventually(
        [&] { return EventSeries(scrape(), vm, true) == AsDoubles(SeenByVirsh(virsh.Output(), vm, host)); }, 2s))
        << "virsh:\n"
        << virsh.Output() << "corvane:\n"
        << scrape();
    events_seen = Total(SeenByVirsh(virsh.Output(), vm, host));
  }
  EXPECT_EQ(EventSeries(scrape(), vm, false), others) << "other domains' counts moved";
}

}  // namespace
}  // namespace corvane::testing
