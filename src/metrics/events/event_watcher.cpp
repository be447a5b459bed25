/*
 * Keeps one libvirt connection open for domain events and opens it again, with growing delays,
 * when it fails. One thread runs the event loop that delivers libvirt's callbacks; the other opens
 * the connection, registers the followers' callbacks, and then sleeps until a signal or a deadline
 * gives the followers work. The two meet in the wake signal, whose flags are guarded by its mutex.
 * At shutdown the reader must end first, because closing the connection leaves data for the loop's
 * thread to free.
 */
#include "metrics/events/event_watcher.hpp"

#include <pthread.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>

#include "logger/logger.hpp"

namespace corvane::metrics {

void WakeSignal::Notify() {
  {
    const std::lock_guard lock(mu_);
    // Set under the mutex that the waiter holds while it checks, so a signal cannot slip in
    // between its check and its sleep. Several signals before it wakes merge into one round of
    // work.
    pending_ = true;
  }
  changed_.notify_all();
}

void WakeSignal::Close() {
  {
    const std::lock_guard lock(mu_);
    // Stays set until Run clears it ahead of the next open.
    closed_ = true;
  }
  changed_.notify_all();
}

namespace {

void OnClose(virConnectPtr /*conn*/, int /*reason*/, void* opaque) { FollowerState<WakeSignal>(opaque).Close(); }
// The data is a shared_ptr on the heap, which keeps the signal alive for as long as libvirt holds
// the callback.
void FreeWake(void* opaque) { delete static_cast<std::shared_ptr<WakeSignal>*>(opaque); }

// The followers' event callbacks and the close callback of one connection, deregistered when the owner goes.
class EventRegistrations {
 public:
  EventRegistrations(LibvirtApi& api, virConnectPtr conn, const std::vector<std::shared_ptr<EventFollower>>& followers,
                     const std::shared_ptr<WakeSignal>& wake)
      : api_(&api), conn_(conn) {
    for (const auto& follower : followers) {
      for (FollowedEventData& data : follower->Events()) {
        // Counted before the attempt, so a refusal shows as a shortfall: five wanted and four ids
        // make complete() false.
        ++wanted_;
        const FollowedEvent& event = data.event();
        auto id = api.ConnectDomainEventRegisterAny(conn, event.id, event.callback, event.opaque, event.free);
        if (!id.ok()) continue;
        // Reached only after a successful registration, from when libvirt frees the data itself.
        data.Release();
        ids_.push_back(*id);
      }
    }
    // libvirt frees the close callback's data only once it is registered.
    auto opaque = std::make_unique<std::shared_ptr<WakeSignal>>(wake);
    // The call hands back an error or nothing, so no value means that the callback is registered.
    closing_ = !api.ConnectRegisterCloseCallback(conn, OnClose, opaque.get(), FreeWake).has_value();
    if (closing_) opaque.release();  // NOLINT(bugprone-unused-return-value): libvirt owns it now
  }
  EventRegistrations(const EventRegistrations&) = delete;
  EventRegistrations& operator=(const EventRegistrations&) = delete;
  ~EventRegistrations() {
    // Undoes only what succeeded, so an incomplete set of registrations is cleaned up the same
    // way.
    for (const int id : ids_) api_->ConnectDomainEventDeregisterAny(conn_, id);
    if (closing_) api_->ConnectUnregisterCloseCallback(conn_, OnClose);
  }

  // Whether every callback is in place.
  [[nodiscard]] bool complete() const noexcept { return closing_ && ids_.size() == wanted_; }

 private:
  LibvirtApi* api_;
  virConnectPtr conn_;
  std::vector<int> ids_;
  std::size_t wanted_ = 0;
  bool closing_ = false;
};

std::string PurposeOf(const std::vector<std::shared_ptr<EventFollower>>& followers) {
  std::string purpose;
  for (std::size_t i = 0; i < followers.size(); ++i) {
    // Three purposes read "a, b and c", two "a and b"; a single one stands alone.
    if (i > 0) purpose += i + 1 == followers.size() ? " and " : ", ";
    purpose += followers[i]->Purpose();
  }
  return purpose;
}

}  // namespace

EventWatcher::EventWatcher(std::string uri, std::shared_ptr<LibvirtApi> api, std::shared_ptr<WakeSignal> wake,
                           std::vector<std::shared_ptr<EventFollower>> followers, RefreshTimes times)
    : uri_(std::move(uri)),
      api_(std::move(api)),
      wake_(std::move(wake)),
      followers_(std::move(followers)),
      purpose_(PurposeOf(followers_)),
      times_(times) {
  // Done before the reader starts, since libvirt needs its event implementation before the
  // connection is opened.
  if (auto loop = ProcessEventLoop(*api_); loop.ok()) {
    loop_ = *loop;
    events_ = std::jthread([this](const std::stop_token& stop) {
      // Named so that its CPU time can be told from the rest (/proc/PID/task/TID/comm).
      pthread_setname_np(pthread_self(), "event loop");
      loop_->Run(stop);
    });
  } else {
    // Without a loop the connection still opens and answers calls, but delivers no event.
    logger::Errorf("Failed to register libvirt's event loop: {}", loop.error());
  }
  reader_ = std::jthread([this](const std::stop_token& stop) {
    // libvirt adds a connection's handle on the thread that opens it: this one.
    std::optional<EventLoop::ServedThread> served;
    // Lives until Run has returned, so each reopened connection is served as well.
    if (loop_ != nullptr) served.emplace(*loop_);
    Run(stop);
  });
}

EventWatcher::~EventWatcher() {
  reader_.request_stop();
  wake_->changed_.notify_all();
  reader_.join();
  // After the connection is closed: the loop frees what libvirt removed as it closed.
  events_.request_stop();
}

// A host name that cannot be had is passed on as an empty one and does not fail the open. The
// first follower to return false ends the round, so later ones are not opened; Run still calls
// Closed on all of them, which must therefore bear a call without an Opened before it.
bool EventWatcher::OpenFollowers(virConnectPtr conn, bool reopened) {
  std::string host;
  if (auto name = api_->ConnectGetHostname(conn); name.ok()) {
    const HostnameString owned(*api_, *name);
    host = owned.get();
  }
  return std::all_of(followers_.begin(), followers_.end(),
                     [&](const auto& follower) { return follower->Opened(*api_, conn, host, reopened); });
}

void EventWatcher::CloseFollowers() {
  for (const auto& follower : followers_) follower->Closed();
}

void EventWatcher::Run(const std::stop_token& stop) {
  auto backoff = times_.first_backoff;
  // Set from the first failure or close until the next good open, so a long outage is not logged
  // at each attempt.
  bool failing = false;
  bool opened_before = false;
  while (!stop.stop_requested()) {
    {
      const std::lock_guard lock(wake_->mu_);
      // Cleared before the open, not after: the close callback may come as soon as it is
      // registered, and clearing its flag then would leave Follow waiting on a dead connection.
      wake_->closed_ = false;
      wake_->pending_ = false;
    }
    auto opened = api_->ConnectOpen(uri_.empty() ? nullptr : uri_.c_str());
    if (opened.ok()) {
      const Connection conn(*api_, *opened);
      // Declared after the connection so that it is destroyed first: the callbacks must be
      // deregistered while the connection is still open.
      const EventRegistrations events(*api_, conn.get(), followers_, wake_);
      if (!events.complete() && !failing)
        logger::Errorf("Failed to register the domain events of the event connection");
      if (events.complete() && OpenFollowers(conn.get(), opened_before)) {
        if (failing) logger::Infof("Event connection for {} reopened", purpose_);
        failing = false;
        opened_before = true;
        backoff = times_.first_backoff;
        Follow(stop, conn.get());
        CloseFollowers();
        if (stop.stop_requested()) return;
        logger::Errorf("Event connection for {} closed; reopening it", purpose_);
        failing = true;
        // A connection that had worked is tried again at once, without the delay below.
        continue;
      }
    } else if (!failing) {
      logger::Errorf("Failed to open the event connection for {}: {}", purpose_, opened.error());
    }
    CloseFollowers();
    failing = true;
    std::unique_lock lock(wake_->mu_);
    // The predicate is never true, so signals do not shorten the delay; only its end or a stop
    // does. With a first delay of 1 s and a maximum of 10 s, the waits are 1, 2, 4, 8, 10 and 10
    // s.
    wake_->changed_.wait_for(lock, stop, backoff, [] { return false; });
    backoff = std::min(backoff * 2, times_.max_backoff);
  }
}

void EventWatcher::Follow(const std::stop_token& stop, virConnectPtr conn) {
  auto next_refresh = std::chrono::steady_clock::now() + times_.max_age;
  while (!stop.stop_requested()) {
    {
      std::unique_lock lock(wake_->mu_);
      // Bounds the sleep, so the followers get to work at least this often even without a signal.
      const auto until = std::min(next_refresh, std::chrono::steady_clock::now() + kWorkInterval);
      wake_->changed_.wait_until(lock, stop, until, [&] { return wake_->closed_ || wake_->pending_; });
      // Checked before any follower is called, so none works on a connection already reported
      // closed.
      if (wake_->closed_) return;
      // Cleared before the work, so a signal that arrives during it starts another round.
      wake_->pending_ = false;
    }
    for (const auto& follower : followers_) follower->Work(*api_, conn);
    if (std::chrono::steady_clock::now() >= next_refresh) {
      for (const auto& follower : followers_) follower->Refresh(*api_, conn);
      // Counted from the end of the refresh, so a slow one is not followed at once by the next.
      next_refresh = std::chrono::steady_clock::now() + times_.max_age;
    }
  }
}

}  // namespace corvane::metrics
