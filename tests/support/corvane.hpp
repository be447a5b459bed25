#pragma once
// The real corvane binary started on a loopback port of its choosing (port 0) with its own configuration and
// log file.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace corvane::testing {

// What the log says once the service runs, exactly as it is written.
inline constexpr const char* kRunningLine = "Runing  corvane";

struct CorvaneOptions {
  std::vector<std::string> args{};  // more command-line arguments
  std::string extra_config{};       // more YAML lines at the top level of the configuration file
  std::string log_block{};          // more YAML lines inside `log:` (two-space indented)
  std::string level = "debug";
  // The libvirt test driver runs in the process and reports no CPU statistics: scrapes that need no
  // hypervisor stay independent of the machine's daemon.
  std::string libvirt_uri = "test:///default";
  bool wait_until_serving = true;
  std::map<std::string, std::string> env{};
  std::map<std::string, std::string> files{};     // written into the binary's folder before it starts
  std::vector<std::pair<int, rlim_t>> rlimits{};  // resource limits of the process
  std::string cgroup{};                           // a cgroup directory the process runs in
};

class Corvane {
 public:
  explicit Corvane(CorvaneOptions options = {});

  // The port it listens on; 0 when it was not waited for (CorvaneOptions::wait_until_serving).
  [[nodiscard]] int port() const noexcept { return port_; }
  [[nodiscard]] Process& process() { return *process_; }
  [[nodiscard]] const TempDir& dir() const { return dir_; }
  [[nodiscard]] std::string LogPath() const { return (dir_.path() / "exporter.log").string(); }
  [[nodiscard]] std::string Log() const { return ReadFile(LogPath()); }
  // The log's lines as "LEVEL message", without time and caller; a line that is not an entry's first
  // (what follows a message's own newline) stays as it is.
  [[nodiscard]] std::vector<std::string> LogMessages() const;
  // Waits until the log file holds `text`.
  bool WaitForLog(const std::string& text, std::chrono::milliseconds timeout) const;
  // Waits until the log says the service runs: set up, listening, signals handled.
  bool WaitUntilRunning(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    return WaitForLog(kRunningLine, timeout);
  }

  std::optional<HttpResponse> Get(const std::string& target,
                                  const std::vector<std::pair<std::string, std::string>>& headers = {}) const {
    return Fetch(port_, "GET", target, headers);
  }

 private:
  TempDir dir_;
  int port_ = 0;
  std::unique_ptr<Process> process_;
};

// Configuration lines (for CorvaneOptions::extra_config) that export the families of every statistics group.
inline constexpr const char* kEveryGroupConfig = "libvirt:\n  stats: [state, cpu, balloon, vcpu, interface, block]\n";

// Path of the binary under test.
std::string Binary();

}  // namespace corvane::testing
