#pragma once
// corvane's own implementation of libvirt's event loop (virEventRegisterImpl): handles watched with poll(2)
// and timers, run by one thread. It serves the handles only of the threads that ask for it and refuses
// every other one: libvirt's remote driver then runs such a connection without an event watch and without
// keepalive, so a connection that only makes calls (a scrape's) never wakes the loop nor asks the daemon
// for keepalive.

#include <libvirt/libvirt.h>
#include <poll.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "metrics/libvirt/libvirt_api.hpp"

namespace corvane::metrics {

class EventLoop {
 public:
  // A loop with its wake-up descriptor; the system's reason when it has none to give.
  static Result<std::unique_ptr<EventLoop>> Open();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;
  // Frees the data of whatever is still registered: no callback can run any more.
  ~EventLoop();

  // libvirt's event implementation, one function each, with libvirt's meanings. Ids count from 1; a failed
  // add returns -1. A handle is refused (-1) unless the calling thread is served (ServedThread) or runs the
  // loop. A timer's frequency is in ms: -1 disabled, 0 due at every pass, and an update starts its period
  // afresh. A removed entry is dispatched no more (a callback the loop's thread has already taken up may
  // still run); its data is freed by the loop's thread after that, never under the loop's lock, since
  // libvirt's free functions take libvirt's own locks. Every function may be called from any thread and from
  // inside callbacks.
  int AddHandle(int fd, int events, virEventHandleCallback callback, void* opaque, virFreeCallback free);
  void UpdateHandle(int watch, int events);
  int RemoveHandle(int watch);
  int AddTimeout(int frequency, virEventTimeoutCallback callback, void* opaque, virFreeCallback free);
  void UpdateTimeout(int timer, int frequency);
  int RemoveTimeout(int timer);

  // While it lives, the handles that the thread which made it adds are served.
  class ServedThread {
   public:
    explicit ServedThread(EventLoop& loop);
    ServedThread(const ServedThread&) = delete;
    ServedThread& operator=(const ServedThread&) = delete;
    ~ServedThread();

   private:
    EventLoop* loop_;
    std::thread::id thread_;
  };

  // Runs the loop on the calling thread until `stop` is requested, then frees what was removed. One thread
  // runs it at a time: a second caller waits for the first to leave (or for its own stop).
  void Run(const std::stop_token& stop);

 private:
  using Clock = std::chrono::steady_clock;
  struct Handle {
    int id;
    int fd;
    int events;
    virEventHandleCallback callback;
    void* opaque;
    virFreeCallback free;
    bool removed = false;
  };
  struct Timer {
    int id;
    int frequency;
    Clock::time_point due;
    virEventTimeoutCallback callback;
    void* opaque;
    virFreeCallback free;
    bool removed = false;
  };
  // A removed entry's data, freed once no lock is held.
  using Freed = std::vector<std::pair<virFreeCallback, void*>>;

  explicit EventLoop(int wake_fd) : wake_fd_(wake_fd) {}

  // One pass: waits for a ready handle, a due timer or a wake-up, then runs their callbacks.
  void Pass();
  void RunTimers();
  void RunHandles(const std::vector<pollfd>& polled, const std::vector<int>& watches);
  // Frees what was removed. Only the thread that runs the loop, or none while none does.
  void Sweep();
  // Releases `lock` after a change and wakes the thread in poll(2) to see it; the loop's own thread sees it
  // before it waits again.
  void Changed(std::unique_lock<std::mutex>& lock);
  void Wake() const;
  static Clock::time_point DueAfter(int frequency);
  // The wait of the next poll(2) in ms for the timers: -1 without a due one. Called under mu_.
  [[nodiscard]] int PollTimeout(Clock::time_point now) const;
  Handle* FindHandle(int id);
  Timer* FindTimer(int id);
  [[nodiscard]] bool Serves(std::thread::id thread) const;

  const int wake_fd_;
  mutable std::mutex mu_;
  std::condition_variable_any turn_;       // a runner left
  std::optional<std::thread::id> runner_;  // the thread that runs the loop now
  std::vector<std::thread::id> served_;
  std::vector<Handle> handles_;
  std::vector<Timer> timers_;
  int next_handle_ = 1;
  int next_timer_ = 1;
};

// The process's one loop, registered as libvirt's event implementation through `api` (libvirt keeps one per
// process, and it must come before the first connection that is to deliver events is opened). Every call
// returns the same loop; the error when it could not be made.
Result<EventLoop*> ProcessEventLoop(LibvirtApi& api);

}  // namespace corvane::metrics
