#pragma once
// A child process with captured standard output and error, for tests that run the real binary.

#include <signal.h>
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
    std::vector<std::string> args;                  // after the program path
    std::map<std::string, std::string> env;         // added to (and overriding) the test's environment
    std::string working_dir;                        // empty: the test's
    std::vector<std::pair<int, rlim_t>> rlimits{};  // resource limits (soft and hard) set before the program starts
    std::string cgroup{};                           // a cgroup directory the child joins before the program starts
  };

  // Returns once the child has replaced itself with `program` (or failed to): from then on it holds only
  // what the program opens.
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

// The TCP port that process `pid` listens on, read from /proc: a program started on port 0 tells the test
// the port it got without a race for a free one. nullopt while it listens on none; the lowest when several.
// Stops a process (SIGSTOP) for the guard's life, so that every call into it hangs; it always continues
// (SIGCONT) when the guard goes.
class ProcessStopped {
 public:
  explicit ProcessStopped(pid_t pid) : pid_(pid), stopped_(::kill(pid, SIGSTOP) == 0) {}
  ProcessStopped(const ProcessStopped&) = delete;
  ProcessStopped& operator=(const ProcessStopped&) = delete;
  ~ProcessStopped() { ::kill(pid_, SIGCONT); }

  [[nodiscard]] bool stopped() const noexcept { return stopped_; }

 private:
  pid_t pid_;
  bool stopped_;
};

std::optional<int> ListeningPort(pid_t pid);
// Polls until `process` listens on a TCP port and returns it; nullopt when it exits first or time runs out.
std::optional<int> WaitForListeningPort(Process& process, std::chrono::milliseconds timeout);

}  // namespace corvane::testing
