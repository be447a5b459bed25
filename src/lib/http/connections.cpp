#include "lib/http/connections.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <string_view>
#include <vector>

#include "lib/http/connection_bound.hpp"

namespace corvane::http {

ConnectionTable::ConnectionTable(std::size_t bound) : bound_(bound), margin_(bound == 0 ? 0 : ClosingMargin(bound)) {}

ConnectionTable::Admission ConnectionTable::Admit(int fd) {
  auto slot = std::make_shared<Slot>(fd);
  std::unique_lock lock(mu_);
  ReapLocked();
  AwaitClosingRoomLocked(lock);
  if (shutting_down_) return {.refusal = Refusal::kStopping};
  Admission admission;
  if (bound_ != 0 && OpenLocked() >= bound_) {
    const auto victim = VictimLocked();
    if (!victim) return {.refusal = Refusal::kAllBusy};
    // Its thread wakes from its read at once and ends on its own; its place counts until then.
    EvictLocked(*victim);
    admission.evicted = true;
  }
  slots_.push_back(slot);
  admission.slot = std::move(slot);
  return admission;
}

void ConnectionTable::Attach(Slot& slot, StackThread thread) {
  const std::lock_guard lock(mu_);
  slot.thread_ = std::move(thread);
}

void ConnectionTable::Drop(const std::shared_ptr<Slot>& slot) {
  const std::lock_guard lock(mu_);
  slots_.remove(slot);
  changed_.notify_all();
}

bool ConnectionTable::Waiting(Slot& slot) {
  const std::lock_guard lock(mu_);
  if (slot.closed_by_server_) return false;
  slot.phase_ = Phase::kWaiting;
  slot.since_ = std::chrono::steady_clock::now();
  return true;
}

bool ConnectionTable::Busy(Slot& slot) {
  const std::lock_guard lock(mu_);
  if (slot.closed_by_server_ && (!slot.evicted_ || shutting_down_)) return false;
  slot.phase_ = Phase::kBusy;
  return true;
}

bool ConnectionTable::Idle(Slot& slot) {
  const std::lock_guard lock(mu_);
  slot.phase_ = Phase::kIdle;
  slot.since_ = std::chrono::steady_clock::now();
  changed_.notify_all();
  return !slot.closed_by_server_ && !shutting_down_;
}

bool ConnectionTable::ClosedByServer(const Slot& slot) {
  const std::lock_guard lock(mu_);
  return slot.closed_by_server_;
}

void ConnectionTable::Finish(Slot& slot, const std::function<void()>& close) noexcept {
  const std::lock_guard lock(mu_);
  close();
  slot.phase_ = Phase::kDone;
  changed_.notify_all();
}

void ConnectionTable::BeginShutdown() {
  const std::lock_guard lock(mu_);
  shutting_down_ = true;
  changed_.notify_all();
  for (const auto& slot : slots_) {
    if (slot->phase_ == Phase::kWaiting || slot->phase_ == Phase::kIdle) CloseLocked(*slot);
  }
}

bool ConnectionTable::WaitUntilQuiet(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  return changed_.wait_until(lock, deadline, [&] {
    for (const auto& slot : slots_) {
      if (slot->phase_ == Phase::kBusy) return false;
    }
    return true;
  });
}

void ConnectionTable::CloseAll() {
  std::unique_lock lock(mu_);
  shutting_down_ = true;
  changed_.notify_all();
  for (const auto& slot : slots_) {
    if (slot->phase_ != Phase::kDone) CloseLocked(*slot);
  }
  for (const auto& slot : slots_) {
    if (!slot->thread_.joinable()) continue;
    if (slot->phase_ == Phase::kBusy) {
      // Still inside a handler past the shutdown deadline: the thread holds its own share of what it uses
      // and ends on its own; the process is about to exit.
      slot->thread_.detach();
    } else {
      StackThread thread = std::move(slot->thread_);
      lock.unlock();
      thread.join();
      lock.lock();
    }
  }
  slots_.clear();
}

PhaseCounts ConnectionTable::Counts() {
  const std::lock_guard lock(mu_);
  PhaseCounts counts;
  for (const auto& slot : slots_) {
    switch (slot->phase_) {
      case Phase::kWaiting: ++counts.waiting; break;
      case Phase::kIdle: ++counts.idle; break;
      case Phase::kBusy: ++counts.busy; break;
      case Phase::kDone: break;
    }
  }
  return counts;
}

void ConnectionTable::CloseLocked(Slot& slot) {
  slot.closed_by_server_ = true;
  ::shutdown(slot.fd_, SHUT_RDWR);
}

// The read side alone: a thread blocked in its read wakes and ends, and one that has just read a whole
// request (the socket empty, so it looked like a connection still waiting) can still write the answer.
void ConnectionTable::EvictLocked(Slot& slot) {
  slot.closed_by_server_ = true;
  slot.evicted_ = true;
  ::shutdown(slot.fd_, SHUT_RD);
}

// Only while the closing margin is taken: every connection closed to make room was woken when it was
// closed, so this waits for the first of them to finish, not for any one in particular, and then only for
// its thread to return.
void ConnectionTable::AwaitClosingRoomLocked(std::unique_lock<std::mutex>& lock) {
  while (bound_ != 0 && slots_.size() >= bound_ + margin_ && !shutting_down_) {
    const auto done = std::find_if(slots_.begin(), slots_.end(), [](const auto& entry) {
      return entry->phase_ == Phase::kDone && entry->thread_.joinable();
    });
    if (done == slots_.end()) {
      changed_.wait(lock);
      continue;
    }
    (*done)->thread_.join();
    slots_.erase(done);
  }
}

// Forgets the connections whose threads have ended, without waiting for any that is still ending.
void ConnectionTable::ReapLocked() {
  for (auto it = slots_.begin(); it != slots_.end();) {
    if ((*it)->phase_ == Phase::kDone && (*it)->thread_.joinable() && (*it)->thread_.TryJoin()) {
      it = slots_.erase(it);
    } else {
      ++it;
    }
  }
}

// Connections neither closed by the server nor finished.
std::size_t ConnectionTable::OpenLocked() const {
  return static_cast<std::size_t>(std::count_if(slots_.begin(), slots_.end(), [](const auto& slot) {
    return !slot->closed_by_server_ && slot->phase_ != Phase::kDone;
  }));
}

namespace {

// Whether the socket already holds a whole request header that its thread has not read yet: a request
// that is about to be served, whose thread has not run yet on a busy host. Looked at only when a victim is
// chosen, without taking the bytes.
bool HoldsWholeHeader(int fd) {
  std::array<char, 8192> peeked;
  const ssize_t length = ::recv(fd, peeked.data(), peeked.size(), MSG_PEEK | MSG_DONTWAIT);
  return length > 0 &&
         std::string_view(peeked.data(), static_cast<std::size_t>(length)).find("\r\n\r\n") != std::string_view::npos;
}

}  // namespace

// The connection idle the longest, else the one waiting longest for its request's header, ranking those
// whose whole header already waits in their socket after every other; none when every open connection is
// busy.
std::shared_ptr<Slot> ConnectionTable::VictimLocked() const {
  std::shared_ptr<Slot> idle;
  std::vector<std::shared_ptr<Slot>> waiting;
  for (const auto& slot : slots_) {
    if (slot->closed_by_server_) continue;
    if (slot->phase_ == Phase::kIdle && (!idle || slot->since_ < idle->since_)) idle = slot;
    if (slot->phase_ == Phase::kWaiting) waiting.push_back(slot);
  }
  if (idle || waiting.empty()) return idle;
  std::sort(waiting.begin(), waiting.end(), [](const auto& a, const auto& b) { return a->since_ < b->since_; });
  const auto half_sent =
      std::find_if(waiting.begin(), waiting.end(), [](const auto& slot) { return !HoldsWholeHeader(slot->fd_); });
  return half_sent != waiting.end() ? *half_sent : waiting.front();
}

}  // namespace corvane::http
