#include "utils/signal.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>

#include "logger/logger.hpp"

namespace corvane::utils {
namespace {

// The self-pipe that the signal handler writes the signal number into. Set once, before the handler is
// installed, and never closed: a signal may arrive at any moment for the rest of the process. The handler
// may run on any thread, so its end is a lock-free atomic, which a handler may read.
std::atomic<int> g_signal_pipe_write{-1};
static_assert(std::atomic<int>::is_always_lock_free);
int g_signal_pipe_read = -1;

extern "C" void OnSignal(int signo) {
  int saved = errno;
  auto byte = static_cast<unsigned char>(signo);
  // A full pipe means a signal is already pending: the queue holds one, the rest are dropped.
  [[maybe_unused]] auto ignored = ::write(g_signal_pipe_write.load(), &byte, 1);
  errno = saved;
}

bool InstallHandlers() {
  if (g_signal_pipe_read < 0) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    g_signal_pipe_read = fds[0];
    g_signal_pipe_write.store(fds[1]);
  }
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  return ::sigaction(SIGINT, &action, nullptr) == 0 && ::sigaction(SIGTERM, &action, nullptr) == 0;
}

const char* SignalName(int signo) {
  switch (signo) {
    case SIGINT: return "interrupt";
    case SIGTERM: return "terminated";
    default: return "signal";
  }
}

}  // namespace

void HandleSignals(const std::function<void()>& on_signal, int stop_fd) {
  pollfd fds[2] = {{g_signal_pipe_read, POLLIN, 0}, {stop_fd, POLLIN, 0}};
  for (;;) {
    int ready = ::poll(fds, 2, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0 || (fds[1].revents & (POLLIN | POLLHUP)) != 0) return;
    unsigned char signo = 0;
    if (::read(g_signal_pipe_read, &signo, 1) != 1) continue;
    logger::Infof("service received signal: {}", SignalName(signo));
    on_signal();
    return;
  }
}

SignalWatcher::SignalWatcher(std::function<void()> on_signal) {
  if (::pipe2(stop_pipe_, O_CLOEXEC) != 0 || !InstallHandlers()) {
    logger::Errorf("Failed to watch for signals: {}", std::strerror(errno));
    return;
  }
  thread_ = std::thread([this, fn = std::move(on_signal)] { HandleSignals(fn, stop_pipe_[0]); });
}

SignalWatcher::~SignalWatcher() {
  if (stop_pipe_[1] >= 0) ::close(stop_pipe_[1]);  // wakes the watcher with POLLHUP
  if (thread_.joinable()) thread_.join();
  if (stop_pipe_[0] >= 0) ::close(stop_pipe_[0]);
}

}  // namespace corvane::utils
