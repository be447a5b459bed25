/*
 * Starts a program with fork and execve, collects its two output streams on reader threads, and
 * finds its listening port through /proc. The readers append to out_ and err_ under mu_, while the
 * waiting methods poll those strings and the child's state. Wait is the one place that reaps the
 * child; it stores the result in status_, which later calls and the destructor rely on.
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string_view>

#include "support/poll.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace corvane::testing {
namespace {

// Moves the calling process into the cgroup whose cgroup.procs is at `procs`; only async-signal-safe calls,
// for the child between fork and exec.
bool JoinCgroup(const char* procs) {
  const int fd = ::open(procs, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // The number is built by hand, from its last digit backwards, because std::to_string may
  // allocate, which is not allowed here. For pid 1234 the last four bytes are filled and `at` ends
  // on the '1'. A 64-bit value needs at most 20 digits.
  char digits[24];
  char* const end = digits + sizeof digits;
  char* at = end;
  auto pid = static_cast<unsigned long>(::getpid());
  do {
    *--at = static_cast<char>('0' + pid % 10);
    pid /= 10;
  } while (pid != 0);
  const bool written = ::write(fd, at, static_cast<std::size_t>(end - at)) == end - at;
  ::close(fd);
  return written;
}

// Reads `fd` until its writers have all closed it.
void WaitForEndOfFile(int fd) {
  char byte;
  for (;;) {
    const ssize_t n = ::read(fd, &byte, 1);
    if (n == 0 || (n < 0 && errno != EINTR)) return;
  }
}

}  // namespace

Process::Process(const std::string& program, Options options) {
  int out_pipe[2];
  int err_pipe[2];
  // Closed in the child by its exec (or exit): until then the child still holds the test's descriptors.
  int exec_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0 || ::pipe2(exec_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe");
  }

  // All strings and pointer arrays are built before the fork: another thread may hold the
  // allocator's lock at that moment, and an allocation in the child could then hang for good.
  std::vector<std::string> env_strings;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    // Inherited entries that options.env overrides are left out, so no name appears twice.
    if (!options.env.contains(entry.substr(0, entry.find('=')))) env_strings.push_back(entry);
  }
  for (const auto& [key, value] : options.env) env_strings.push_back(key + "=" + value);
  std::vector<char*> envp;
  // These pointers reach into env_strings, which must not change from here until the exec.
  for (auto& entry : env_strings) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_strings{program};
  argv_strings.insert(argv_strings.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (auto& arg : argv_strings) argv.push_back(arg.data());
  argv.push_back(nullptr);

  const std::string cgroup_procs = options.cgroup + "/cgroup.procs";
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    ::dup2(out_pipe[1], STDOUT_FILENO);
    ::dup2(err_pipe[1], STDERR_FILENO);
    int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, STDIN_FILENO);
    // The test runner may have blocked or ignored signals; the service must start with the defaults.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    ::signal(SIGPIPE, SIG_DFL);
    // Each failed step has its own exit status, which the test sees through Wait rather than as an
    // exception: 126 for the working directory, 125 for a resource limit, 124 for the cgroup and
    // 127 for the exec itself.
    if (!options.working_dir.empty() && ::chdir(options.working_dir.c_str()) != 0) ::_exit(126);
    for (const auto& [resource, value] : options.rlimits) {
      const rlimit limit{value, value};
      if (::setrlimit(resource, &limit) != 0) ::_exit(125);
    }
    if (!options.cgroup.empty() && !JoinCgroup(cgroup_procs.c_str())) ::_exit(124);
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  ::close(exec_pipe[1]);
  // Nothing is ever written to this pipe; the read ends when the last write end closes. The
  // parent's own copy had to be closed first, or this would wait for ever.
  WaitForEndOfFile(exec_pipe[0]);
  ::close(exec_pipe[0]);
  // The readers empty the pipes all the time, so a child with much output does not block on a full
  // pipe while the test is busy elsewhere.
  out_reader_ = std::thread([this, fd = out_pipe[0]] { Drain(fd, out_); });
  err_reader_ = std::thread([this, fd = err_pipe[0]] { Drain(fd, err_); });
}

Process::~Process() {
  // A missing status_ means the child has not been reaped, so its pid still belongs to it and can
  // be killed.
  if (!status_) {
    ::kill(pid_, SIGKILL);
    Wait(std::chrono::seconds(10));
  }
  if (out_reader_.joinable()) out_reader_.join();
  if (err_reader_.joinable()) err_reader_.join();
}

// Ends at the end of the stream, which comes once every process holding the write end has closed
// it, the child's own children included. The lock is taken only for the append, not during the
// blocking read.
void Process::Drain(int fd, std::string& into) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard lock(mu_);
    into.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
}

void Process::Signal(int signo) const { ::kill(pid_, signo); }

std::optional<int> Process::Wait(std::chrono::milliseconds timeout) {
  // waitpid reports a child's end only once, so later calls answer from the stored status.
  if (status_) return status_;
  const auto reaped = [&] {
    int raw = 0;
    if (::waitpid(pid_, &raw, WNOHANG) != pid_) return false;
    // An exit status is passed on as it is; death by SIGKILL (9) gives 128 + 9 = 137.
    status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    // Joining before the status is reported means that Stdout and Stderr are complete once Wait
    // returns one.
    if (out_reader_.joinable()) out_reader_.join();
    if (err_reader_.joinable()) err_reader_.join();
    return true;
  };
  Eventually(reaped, timeout, std::chrono::milliseconds(5));
  return status_;
}

// The member pointer picks the stream, and the lock keeps Drain from reallocating the string
// during the search. It searches everything captured so far, so text that appeared earlier counts
// at once. An exit of the child does not cut the wait short.
bool Process::WaitFor(const std::string& (Process::*stream)() const, const std::string& text,
                      std::chrono::milliseconds timeout) {
  return Eventually(
      [&] {
        std::lock_guard lock(mu_);
        return (this->*stream)().find(text) != std::string::npos;
      },
      timeout, std::chrono::milliseconds(5));
}

bool Process::WaitForStdout(const std::string& text, std::chrono::milliseconds timeout) {
  return WaitFor(&Process::OutLocked, text, timeout);
}

bool Process::WaitForStderr(const std::string& text, std::chrono::milliseconds timeout) {
  return WaitFor(&Process::ErrLocked, text, timeout);
}

std::string Process::Stdout() {
  std::lock_guard lock(mu_);
  return out_;
}

std::string Process::Stderr() {
  std::lock_guard lock(mu_);
  return err_;
}

namespace {

// The inodes of the sockets that process `pid` holds open.
std::set<std::string> SocketInodes(pid_t pid) {
  std::set<std::string> inodes;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    const auto target = std::filesystem::read_symlink(entry.path(), ec).string();
    if (!ec && target.starts_with("socket:[") && target.ends_with(']')) {
      // Strips "socket:[" (8 characters) and "]": "socket:[12345]" is 14 long, so 5 characters
      // from position 8 give "12345".
      inodes.insert(target.substr(8, target.size() - 9));
    }
  }
  return inodes;
}

// The local port of a listening socket in `table` (/proc/net/tcp's layout) whose inode is in `inodes`.
std::optional<int> ListeningPortIn(const std::string& table, const std::set<std::string>& inodes) {
  // The kernel's state code for a listening socket, in hexadecimal as the table prints it.
  constexpr std::string_view kListen = "0A";
  std::optional<int> lowest;
  std::istringstream lines(table);
  std::string line;
  std::getline(lines, line);  // the column titles
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    const auto colon = local.rfind(':');
    // The table lists the sockets of the whole network namespace, so the inode is what ties a line
    // to this process.
    if (state != kListen || !inodes.contains(inode) || colon == std::string::npos) continue;
    // The port is hexadecimal: "0100007F:1F90" gives 8080.
    const int port = std::stoi(local.substr(colon + 1), nullptr, 16);
    if (!lowest || port < *lowest) lowest = port;
  }
  return lowest;
}

}  // namespace

std::optional<int> ListeningPort(pid_t pid) {
  const auto inodes = SocketInodes(pid);
  if (inodes.empty()) return std::nullopt;
  std::optional<int> lowest;
  // A socket bound to an IPv6 address, dual-stack ones included, appears only in tcp6, so both
  // tables are read.
  for (const char* table : {"tcp", "tcp6"}) {
    const auto port = ListeningPortIn(ReadFile("/proc/" + std::to_string(pid) + "/net/" + table), inodes);
    if (port && (!lowest || *port < *lowest)) lowest = port;
  }
  return lowest;
}

std::optional<int> WaitForListeningPort(Process& process, std::chrono::milliseconds timeout) {
  std::optional<int> port;
  // The zero wait ends the polling as soon as the process has exited, and reaps it. The port is
  // looked up first and stays nullopt in that case.
  Eventually([&] { return (port = ListeningPort(process.pid())) || process.Wait(std::chrono::milliseconds(0)); },
             timeout);
  return port;
}

}  // namespace corvane::testing
