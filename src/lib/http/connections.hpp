#pragma once
// The lifecycle of connections, whatever stream carries their bytes: admission under a bound, the phase of
// each connection (waiting for a request's header, idle between requests, busy serving one), the choice of
// the connection to close when a new one arrives at the bound, and the closing of connections at shutdown.
// Connections are known here by their socket's descriptor, which is all it takes to wake a blocked reader.
// A connection keeps its place until its thread has ended, so that the places count the descriptors,
// threads and stacks in use.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

#include "common/stack_thread.hpp"
#include "lib/http/events.hpp"

namespace corvane::http {

enum class Phase {
  kWaiting,  // waiting for a request's header, or its rest; a connection that has sent nothing yet too
  kIdle,     // kept alive between requests
  kBusy,     // a request is being served
  kDone,     // closed; its thread is about to end
};

// One admitted connection. Only ConnectionTable reads or writes it, under its lock.
class Slot {
 public:
  explicit Slot(int fd) : fd_(fd) {}

 private:
  friend class ConnectionTable;
  int fd_;
  Phase phase_ = Phase::kWaiting;
  std::chrono::steady_clock::time_point since_ = std::chrono::steady_clock::now();
  bool closed_by_server_ = false;
  // Closed to admit another, for reading only: a request that its thread had already read whole when the
  // choice fell on it (its socket empty, the thread not yet marked busy) is still answered.
  bool evicted_ = false;
  StackThread thread_;
};

// How many open connections are in each phase.
struct PhaseCounts {
  std::size_t waiting = 0;
  std::size_t idle = 0;
  std::size_t busy = 0;
};

class ConnectionTable {
 public:
  // `bound`: the most connections open at once, and besides them at most ClosingMargin(bound) that were
  // closed to make room and whose threads have not ended yet; 0 for no bound.
  explicit ConnectionTable(std::size_t bound);
  ConnectionTable(const ConnectionTable&) = delete;
  ConnectionTable& operator=(const ConnectionTable&) = delete;

  enum class Refusal {
    kNone,
    kAllBusy,   // every open connection is busy
    kStopping,  // the server is stopping
  };
  struct Admission {
    std::shared_ptr<Slot> slot{};  // empty when refused
    bool evicted = false;          // another connection was closed to make room
    Refusal refusal = Refusal::kNone;
  };
  // Admits a new connection on descriptor `fd`, in phase kWaiting. At the bound it first closes the
  // connection idle the longest, else the one waiting longest for its request's header, and does not wait
  // for its thread to end; busy connections are never closed for this, and one whose thread already holds
  // its whole request is still answered. Only while the closing margin is
  // taken does it wait, until the first of the connections closed earlier has finished.
  Admission Admit(int fd);
  // Gives an admitted connection the thread that serves it.
  void Attach(Slot& slot, StackThread thread);
  // Forgets an admitted connection that got no thread.
  void Drop(const std::shared_ptr<Slot>& slot);

  // Phase changes, reported by a connection's own thread. Each returns false when the connection must end
  // instead: the server has closed it (Busy: unless only to admit another), or (for Idle) the server is
  // stopping.
  bool Waiting(Slot& slot);
  bool Busy(Slot& slot);
  bool Idle(Slot& slot);
  [[nodiscard]] bool ClosedByServer(const Slot& slot);
  // Marks a connection finished; `close` closes its stream under the lock, so that no descriptor is shut
  // down from another thread after its number was reused.
  void Finish(Slot& slot, const std::function<void()>& close) noexcept;

  // Refuses new connections from now on and closes every connection that is not busy.
  void BeginShutdown();
  // Waits until no connection is busy, closing each as its request ends; false when the deadline came first.
  bool WaitUntilQuiet(std::chrono::steady_clock::time_point deadline);
  // Closes every connection and joins their threads, except those still busy, which end on their own.
  void CloseAll();

  [[nodiscard]] std::size_t bound() const noexcept { return bound_; }
  [[nodiscard]] std::size_t margin() const noexcept { return margin_; }

  // The open connections by phase, now.
  [[nodiscard]] PhaseCounts Counts();

 private:
  void CloseLocked(Slot& slot);
  void EvictLocked(Slot& slot);
  void ReapLocked();
  void AwaitClosingRoomLocked(std::unique_lock<std::mutex>& lock);
  [[nodiscard]] std::size_t OpenLocked() const;
  [[nodiscard]] std::shared_ptr<Slot> VictimLocked() const;

  const std::size_t bound_;
  const std::size_t margin_;
  std::mutex mu_;
  std::condition_variable changed_;
  bool shutting_down_ = false;
  std::list<std::shared_ptr<Slot>> slots_;  // every connection whose thread has not been joined
};

}  // namespace corvane::http
