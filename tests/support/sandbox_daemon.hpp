#pragma once
// The sandbox's libvirtd as the tests that break it see it: whether they may, its process, starting it
// again, and a guard that leaves it running whatever ends a test.

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>

#include "hypervisor/virsh.hpp"
#include "support/poll.hpp"

namespace corvane::testing {

// The sandbox's libvirtd, as scripts/sandbox-hypervisor runs it.
class SandboxDaemon {
 public:
  // Why the tests cannot break the daemon here, or none when they can.
  static std::optional<std::string> Unusable() {
    if (::geteuid() != 0) return "needs root, to signal libvirtd";
    if (!DaemonAnswers() || !Pid()) {
      return "no libvirtd answers on qemu:///system; start the sandbox first: scripts/sandbox-hypervisor up 3";
    }
    return std::nullopt;
  }

  // The running daemon's process id, from its pid file.
  static std::optional<pid_t> Pid() {
    std::ifstream file("/run/libvirtd.pid");
    long pid = 0;
    if (!(file >> pid) || pid <= 0 || ::kill(static_cast<pid_t>(pid), 0) != 0) return std::nullopt;
    return static_cast<pid_t>(pid);
  }

  // Starts the daemon again as the sandbox script does, and waits until it answers.
  static bool Start() {
    return RunCommand(CORVANE_SOURCE_DIR "/scripts/sandbox-hypervisor start-daemon >/dev/null 2>&1").status == 0 &&
           Eventually(DaemonAnswers, std::chrono::seconds(60));
  }
};

// Makes sure, whatever ends the scope, that libvirtd runs and answers afterwards.
class DaemonRunsAfterwards {
 public:
  DaemonRunsAfterwards() = default;
  DaemonRunsAfterwards(const DaemonRunsAfterwards&) = delete;
  DaemonRunsAfterwards& operator=(const DaemonRunsAfterwards&) = delete;
  ~DaemonRunsAfterwards() {
    if (!DaemonAnswers()) SandboxDaemon::Start();
  }
};

}  // namespace corvane::testing
