#pragma once
// A child process with captured standard output and error, for tests that run the real binary.

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace corvane::testing {

class Process {
 public:
  struct Options {
    std::vector<std::string> args;                 // after the program path
    std::map<std::string, std::string> env;        // added to (and overriding) the test's environment
    std::string working_dir;                       // empty: the test's
    std::vector<std::pair<int, rlim_t>> rlimits{};  // resource limits (soft and hard) set before the program starts
    std::string cgroup{};                          // a cgroup directory the child joins before the program starts
  };

  Process(const std::string& program, Options options);
  ~Process();  // kills (SIGKILL) and reaps the child if it still runs
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  [[nodiscard]] pid_t pid() const noexcept { return pid_; }
  void Signal(int signo) const;
  // Waits for the exit; the status as a shell shows it (128+n for a signal), or nullopt on time-out.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  // Waits until `text` has appeared on standard output / error.
  bool WaitForStdout(const std::string& text, std::chrono::milliseconds timeout);
  bool WaitForStderr(const std::string& text, std::chrono::milliseconds timeout);

  [[nodiscard]] std::string Stdout();
  [[nodiscard]] std::string Stderr();

 private:
  bool WaitFor(const std::string& (Process::*)() const, const std::string& text, std::chrono::milliseconds timeout);
  [[nodiscard]] const std::string& OutLocked() const { return out_; }
  [[nodiscard]] const std::string& ErrLocked() const { return err_; }
  void Drain(int fd, std::string& into);

  pid_t pid_ = -1;
  std::optional<int> status_;
  std::mutex mu_;
  std::string out_;
  std::string err_;
  std::thread out_reader_;
  std::thread err_reader_;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
int FreePort();
// Polls until something accepts connections on 127.0.0.1:port.
bool WaitForPort(int port, std::chrono::milliseconds timeout);

}  // namespace corvane::testing
