#pragma once
// The kept event connection: one libvirt connection that delivers domain events, the event loop that runs
// their callbacks (corvane's own, which serves this connection alone), and one thread that opens the
// connection (again, with a back-off, when it drops) and does the libvirt work the events ask for. What listens on it
// are followers: each registers its own callbacks and does its own work, so a scrape never waits for any of it.

#include <libvirt/libvirt.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/bounded_worker.hpp"
#include "metrics/events/event_loop.hpp"
#include "metrics/libvirt/libvirt_api.hpp"

namespace corvane::metrics {

// Wakes the watcher's thread: a follower's callbacks call Notify after they queue work, and the connection's
// close callback after it marks the connection closed.
class WakeSignal {
 public:
  void Notify();
  // Marks the connection closed and wakes the thread.
  void Close();

 private:
  friend class EventWatcher;
  std::mutex mu_;
  std::condition_variable_any changed_;
  bool pending_ = false;
  bool closed_ = false;
};

// One domain event a follower registers: libvirt's event id, the callback, and the data libvirt hands the
// callback and frees with `free` once the callback can no longer run.
struct FollowedEvent {
  int id;
  virConnectDomainEventGenericCallback callback;
  void* opaque;
  virFreeCallback free;
};

// Owns the data of a FollowedEvent until libvirt takes it: a registration that fails leaves it with us.
class FollowedEventData {
 public:
  explicit FollowedEventData(FollowedEvent event) : event_(event) {}
  FollowedEventData(const FollowedEventData&) = delete;
  FollowedEventData& operator=(const FollowedEventData&) = delete;
  FollowedEventData(FollowedEventData&& other) noexcept : event_(other.event_) { other.event_.opaque = nullptr; }
  FollowedEventData& operator=(FollowedEventData&&) = delete;
  ~FollowedEventData() {
    if (event_.opaque != nullptr) event_.free(event_.opaque);
  }

  [[nodiscard]] const FollowedEvent& event() const noexcept { return event_; }
  // libvirt owns the data now.
  void Release() noexcept { event_.opaque = nullptr; }

 private:
  FollowedEvent event_;
};

// One party listening on the kept event connection. Its callbacks run on the event loop and only
// record what happened; everything that calls libvirt runs on the watcher's thread, through Opened and Work.
class EventFollower {
 public:
  virtual ~EventFollower() = default;

  // What it is after, for the watcher's log lines ("domain descriptions", "domain events").
  [[nodiscard]] virtual std::string_view Purpose() const = 0;
  // The events to register on a newly opened connection, with fresh callback data.
  virtual std::vector<FollowedEventData> Events() = 0;
  // The connection opened on `host` and every event is registered. False when what the follower needs
  // could not be read: the connection is then closed and opened again later.
  virtual bool Opened(LibvirtApi& api, virConnectPtr conn, const std::string& host, bool reopened) = 0;
  // The connection closed or could not be opened.
  virtual void Closed() = 0;
  // Does the work the callbacks queued since the last call: when woken, and at least every kWorkInterval.
  virtual void Work(LibvirtApi& api, virConnectPtr conn) = 0;
  // Every `max_age` on an open connection: the net for a missed event.
  virtual void Refresh(LibvirtApi& api, virConnectPtr conn) = 0;
};

// When the followers refresh and how the event connection is reopened.
struct RefreshTimes {
  std::chrono::milliseconds max_age = std::chrono::minutes(10);
  std::chrono::milliseconds first_backoff = std::chrono::seconds(1);
  std::chrono::milliseconds max_backoff = std::chrono::seconds(30);
};

// Owns the event connection, the event loop's thread and the thread that serves the followers. Every
// follower hears the connection open and close; a dropped connection is reopened with a back-off.
// Everything stops when the owner goes.
class EventWatcher {
 public:
  // The event loop and the thread that serves the followers.
  static constexpr ThreadKind kThreads{"event watcher", 2, kDefaultThreadStackBytes};
  // The followers' work runs at least this often on an open connection, woken or not.
  static constexpr std::chrono::minutes kWorkInterval{1};

  // Registers the process's event loop with libvirt (ProcessEventLoop: it must come before any connection is
  // opened) and starts both threads, which connect to `uri`. The loop serves only the connection that the
  // watcher opens. Each follower's callbacks wake `wake`.
  EventWatcher(std::string uri, std::shared_ptr<LibvirtApi> api, std::shared_ptr<WakeSignal> wake,
               std::vector<std::shared_ptr<EventFollower>> followers, RefreshTimes times = {});
  EventWatcher(const EventWatcher&) = delete;
  EventWatcher& operator=(const EventWatcher&) = delete;
  ~EventWatcher();

 private:
  // Opens the event connection, reopening it with a back-off, until stopped.
  void Run(const std::stop_token& stop);
  // Serves the followers on an open connection until it closes or the thread is stopped.
  void Follow(const std::stop_token& stop, virConnectPtr conn);
  // True when every follower read what it needs on the newly opened connection.
  bool OpenFollowers(virConnectPtr conn, bool reopened);
  void CloseFollowers();

  std::string uri_;
  std::shared_ptr<LibvirtApi> api_;
  std::shared_ptr<WakeSignal> wake_;
  std::vector<std::shared_ptr<EventFollower>> followers_;
  std::string purpose_;  // the followers' purposes, for the log lines
  RefreshTimes times_;
  EventLoop* loop_ = nullptr;  // the process's; none when it could not be made
  std::jthread events_;
  std::jthread reader_;
};

// libvirt's callbacks get a heap copy of a shared pointer to their follower's state, freed by libvirt once
// the callback can no longer run: a callback may still be under way when its deregistration returns.
template <typename State>
FollowedEventData FollowEvent(int id, virConnectDomainEventGenericCallback callback,
                              const std::shared_ptr<State>& state) {
  return FollowedEventData(FollowedEvent{id, callback, new std::shared_ptr<State>(state),
                                         [](void* opaque) { delete static_cast<std::shared_ptr<State>*>(opaque); }});
}

// One row of a follower's table of events: libvirt's event id and the callback for it.
struct EventCallback {
  int id;
  virConnectDomainEventGenericCallback callback;
};

// Every event of `table`, each callback with its own copy of the pointer to `state`.
template <typename State>
std::vector<FollowedEventData> FollowEvents(std::span<const EventCallback> table, const std::shared_ptr<State>& state) {
  std::vector<FollowedEventData> events;
  events.reserve(table.size());
  for (const EventCallback& event : table) events.push_back(FollowEvent(event.id, event.callback, state));
  return events;
}

// The follower state behind a callback's data made by FollowEvent.
template <typename State>
State& FollowerState(void* opaque) {
  return **static_cast<std::shared_ptr<State>*>(opaque);
}

}  // namespace corvane::metrics
