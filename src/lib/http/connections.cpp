#include "lib/http/connections.hpp"

#include <sys/socket.h>

namespace corvane::http {

ConnectionTable::Admission ConnectionTable::Admit(int fd) {
  auto slot = std::make_shared<Slot>(fd);
  std::unique_lock lock(mu_);
  ReapLocked();
  if (shutting_down_) return {.slot = nullptr, .evicted = false, .stopping = true};
  Admission admission;
  if (bound_ != 0 && open_ >= bound_) {
    const auto victim = VictimLocked();
    if (!victim) return {};
    CloseLocked(*victim);
    // Its thread wakes from its read at once; waiting for it keeps descriptors and threads within the bound.
    changed_.wait(lock, [&] { return victim->phase_ == Phase::kDone; });
    ReapLocked();
    admission.evicted = true;
    if (shutting_down_) {
      admission.stopping = true;
      return admission;
    }
  }
  slots_.push_back(slot);
  ++open_;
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
  --open_;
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
  if (slot.closed_by_server_) return false;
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
  --open_;
  changed_.notify_all();
}

void ConnectionTable::BeginShutdown() {
  const std::lock_guard lock(mu_);
  shutting_down_ = true;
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

// Joins the threads of finished connections.
void ConnectionTable::ReapLocked() {
  for (auto it = slots_.begin(); it != slots_.end();) {
    if ((*it)->phase_ == Phase::kDone && (*it)->thread_.joinable()) {
      (*it)->thread_.join();
      it = slots_.erase(it);
    } else {
      ++it;
    }
  }
}

// The connection idle the longest, else the one waiting longest for its request's header; none when every
// open connection is busy.
std::shared_ptr<Slot> ConnectionTable::VictimLocked() const {
  std::shared_ptr<Slot> idle;
  std::shared_ptr<Slot> waiting;
  for (const auto& slot : slots_) {
    if (slot->closed_by_server_) continue;
    std::shared_ptr<Slot>* best = slot->phase_ == Phase::kIdle      ? &idle
                                  : slot->phase_ == Phase::kWaiting ? &waiting
                                                                    : nullptr;
    if (best && (!*best || slot->since_ < (*best)->since_)) *best = slot;
  }
  return idle ? idle : waiting;
}

}  // namespace corvane::http
