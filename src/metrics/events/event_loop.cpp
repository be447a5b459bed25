/*
 * Runs a poll(2) loop for the handles and timers that libvirt registers. Adds, updates and
 * removals may come from other threads; they edit lists under one mutex and then interrupt the
 * wait through an eventfd. The thread that runs the loop copies what it needs under the lock,
 * calls back with the lock released, and looks entries up again by id because a callback can
 * change the lists. Removal only marks an entry, and a sweep after the callbacks frees its data.
 * The functions at the end forward libvirt's calls to one loop for the whole process.
 */
#include "metrics/events/event_loop.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>

namespace corvane::metrics {
namespace {

// A handle that asks only for errors or hang-ups gets the mask 0 here but is still polled, unlike
// one whose events are 0.
short ToPoll(int events) {
  short polled = 0;
  if ((events & VIR_EVENT_HANDLE_READABLE) != 0) polled |= POLLIN;
  if ((events & VIR_EVENT_HANDLE_WRITABLE) != 0) polled |= POLLOUT;
  return polled;
}

// Errors and hang-ups are reported whatever a handle asked for, as poll(2) reports them.
int FromPoll(short revents) {
  int events = 0;
  if ((revents & POLLIN) != 0) events |= VIR_EVENT_HANDLE_READABLE;
  if ((revents & POLLOUT) != 0) events |= VIR_EVENT_HANDLE_WRITABLE;
  // POLLNVAL, for a descriptor that is not open, has no libvirt flag of its own and is passed on
  // as an error.
  if ((revents & (POLLERR | POLLNVAL)) != 0) events |= VIR_EVENT_HANDLE_ERROR;
  if ((revents & POLLHUP) != 0) events |= VIR_EVENT_HANDLE_HANGUP;
  return events;
}

// An id stops resolving as soon as its entry is marked removed, though the entry stays in the list
// until the sweep. The pointer holds only while mu_ is held, since an add may reallocate the
// vector.
template <typename Entry>
Entry* Find(std::vector<Entry>& entries, int id) {
  const auto found = std::find_if(entries.begin(), entries.end(),
                                  [&](const Entry& entry) { return entry.id == id && !entry.removed; });
  return found == entries.end() ? nullptr : &*found;
}

// Moves the data of the removed entries (all of them with `all`) out of `entries`.
template <typename Entry, typename Freed>
void TakeRemoved(std::vector<Entry>& entries, Freed& freed, bool all) {
  // The predicate names what stays: with `all` it is false for each entry, so everything lands
  // behind `kept`. The partition is stable, so the survivors keep their order of registration.
  const auto kept =
      std::stable_partition(entries.begin(), entries.end(), [&](const Entry& entry) { return !all && !entry.removed; });
  for (auto it = kept; it != entries.end(); ++it) {
    if (it->free != nullptr) freed.emplace_back(it->free, it->opaque);
  }
  entries.erase(kept, entries.end());
}

// Call it with mu_ released: a free function may call back into the loop, whose functions lock
// that same non-recursive mutex.
void RunFrees(const std::vector<std::pair<virFreeCallback, void*>>& freed) {
  for (const auto& [free, opaque] : freed) free(opaque);
}

}  // namespace

Result<std::unique_ptr<EventLoop>> EventLoop::Open() {
  // Non-blocking, so that reading an empty counter or writing to a full one returns at once
  // instead of stalling the caller.
  const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return Error(fmt::format("eventfd: {}", std::strerror(errno)));
  return std::unique_ptr<EventLoop>(new EventLoop(fd));
}

EventLoop::~EventLoop() {
  Freed freed;
  {
    const std::lock_guard lock(mu_);
    TakeRemoved(handles_, freed, true);
    TakeRemoved(timers_, freed, true);
  }
  // Both lists are empty by now, so a removal that a free function asks for finds no entry and
  // returns -1.
  RunFrees(freed);
  ::close(wake_fd_);
}

int EventLoop::AddHandle(int fd, int events, virEventHandleCallback callback, void* opaque, virFreeCallback free) {
  std::unique_lock lock(mu_);
  // Ids are not reused. Stopping at INT_MAX keeps the increment below from overflowing, so the
  // highest id given out is INT_MAX - 1.
  if (!Serves(std::this_thread::get_id()) || next_handle_ == INT_MAX) return -1;
  const int id = next_handle_++;
  handles_.push_back({id, fd, events, callback, opaque, free});
  Changed(lock);
  return id;
}

void EventLoop::UpdateHandle(int watch, int events) {
  std::unique_lock lock(mu_);
  Handle* handle = FindHandle(watch);
  // An unchanged mask returns early and spares the loop a wake-up that would change nothing.
  if (handle == nullptr || handle->events == events) return;
  handle->events = events;
  Changed(lock);
}

int EventLoop::RemoveHandle(int watch) {
  std::unique_lock lock(mu_);
  Handle* handle = FindHandle(watch);
  if (handle == nullptr) return -1;
  // Only marked, because the loop's thread may already have taken up this callback and its data. A
  // second removal of the same watch returns -1.
  handle->removed = true;
  Changed(lock);
  return 0;
}

// Unlike AddHandle, this accepts a timer from any thread.
int EventLoop::AddTimeout(int frequency, virEventTimeoutCallback callback, void* opaque, virFreeCallback free) {
  std::unique_lock lock(mu_);
  if (next_timer_ == INT_MAX) return -1;
  const int id = next_timer_++;
  timers_.push_back({id, frequency, DueAfter(frequency), callback, opaque, free});
  Changed(lock);
  return id;
}

void EventLoop::UpdateTimeout(int timer, int frequency) {
  std::unique_lock lock(mu_);
  Timer* found = FindTimer(timer);
  if (found == nullptr) return;
  found->frequency = frequency;
  found->due = DueAfter(frequency);
  Changed(lock);
}

int EventLoop::RemoveTimeout(int timer) {
  std::unique_lock lock(mu_);
  Timer* found = FindTimer(timer);
  if (found == nullptr) return -1;
  found->removed = true;
  Changed(lock);
  return 0;
}

EventLoop::ServedThread::ServedThread(EventLoop& loop) : loop_(&loop), thread_(std::this_thread::get_id()) {
  const std::lock_guard lock(loop_->mu_);
  loop_->served_.push_back(thread_);
}

EventLoop::ServedThread::~ServedThread() {
  const std::lock_guard lock(loop_->mu_);
  auto& served = loop_->served_;
  // Erases one entry, the counterpart of the one added, so a thread with two of these objects
  // stays served until both are gone. The saved id lets the object be destroyed on another thread.
  served.erase(std::find(served.begin(), served.end(), thread_));
}

void EventLoop::Run(const std::stop_token& stop) {
  {
    std::unique_lock lock(mu_);
    // False only when the stop comes while another thread still runs the loop. If the place is
    // free, the predicate holds even after a stop, and the run goes on to its sweeps without a
    // pass.
    if (!turn_.wait(lock, stop, [&] { return !runner_.has_value(); })) return;
    runner_ = std::this_thread::get_id();
  }
  // A stop request alone does not interrupt poll(2), so it also writes to the eventfd. If the stop
  // was requested before this line, the callback runs right here.
  const std::stop_callback waker(stop, [this] { Wake(); });
  Sweep();  // what was removed while no thread ran the loop
  while (!stop.stop_requested()) Pass();
  // Runs while runner_ is still set, so no other thread can have begun to run the loop and
  // dispatch the same entries.
  Sweep();
  {
    const std::lock_guard lock(mu_);
    runner_.reset();
  }
  turn_.notify_all();
}

void EventLoop::Pass() {
  // The two vectors run in parallel: index i is the same handle in both. Slot 0 is the wake-up
  // descriptor, and its watch 0 matches no handle because ids start at 1.
  std::vector<pollfd> polled{{wake_fd_, POLLIN, 0}};
  std::vector<int> watches{0};
  int timeout = -1;
  {
    const std::lock_guard lock(mu_);
    for (const Handle& handle : handles_) {
      // A handle without events is left out altogether: poll(2) would report an error on its
      // descriptor anyway and end each wait at once.
      if (handle.removed || handle.events == 0) continue;
      polled.push_back({handle.fd, ToPoll(handle.events), 0});
      watches.push_back(handle.id);
    }
    timeout = PollTimeout(Clock::now());
  }
  // An interrupted or failed wait is a pass with nothing ready; the next one waits again.
  if (::poll(polled.data(), polled.size(), timeout) < 0) return;
  if (polled.front().revents != 0) {
    // Reading resets the counter to 0, so several wake-ups merge into one pass. Left unread, it
    // would make each later poll(2) return at once.
    std::uint64_t count = 0;
    [[maybe_unused]] const auto drained = ::read(wake_fd_, &count, sizeof count);
  }
  RunTimers();
  RunHandles(polled, watches);
  // Comes last, since the data that this pass's callbacks use must stay valid until they have
  // returned.
  Sweep();
}

void EventLoop::RunTimers() {
  std::vector<int> due;
  {
    const std::lock_guard lock(mu_);
    const auto now = Clock::now();
    for (const Timer& timer : timers_) {
      if (!timer.removed && timer.frequency >= 0 && timer.due <= now) due.push_back(timer.id);
    }
  }
  // A callback may remove, disable or re-arm any timer, its own included: each is looked up again.
  for (const int id : due) {
    virEventTimeoutCallback callback = nullptr;
    void* opaque = nullptr;
    {
      const std::lock_guard lock(mu_);
      Timer* timer = FindTimer(id);
      if (timer == nullptr || timer->frequency < 0) continue;
      // Re-armed before the callback, so that a change the callback makes to its own timer stands.
      // The period counts from now, not from the old due time: a 1000 ms timer served 300 ms late
      // is due again in 1000 ms, not 700.
      timer->due = DueAfter(timer->frequency);
      callback = timer->callback;
      opaque = timer->opaque;
    }
    callback(id, opaque);
  }
}

void EventLoop::RunHandles(const std::vector<pollfd>& polled, const std::vector<int>& watches) {
  for (std::size_t i = 1; i < polled.size(); ++i) {
    if (polled[i].revents == 0) continue;
    virEventHandleCallback callback = nullptr;
    void* opaque = nullptr;
    int events = 0;
    {
      const std::lock_guard lock(mu_);
      // An earlier callback of this pass may have removed the handle or changed what it waits for.
      const Handle* handle = FindHandle(watches[i]);
      if (handle == nullptr || handle->events == 0) continue;
      // Keeps only what the handle wants now: if it was polled for reading and writing and an
      // earlier callback dropped writing, at most readable remains. Errors and hang-ups pass
      // regardless.
      events = FromPoll(polled[i].revents) & (handle->events | VIR_EVENT_HANDLE_ERROR | VIR_EVENT_HANDLE_HANGUP);
      callback = handle->callback;
      opaque = handle->opaque;
    }
    if (events != 0) callback(watches[i], polled[i].fd, events, opaque);
  }
}

void EventLoop::Sweep() {
  // A free function may remove more (libvirt's drop references whose owners remove their own handles).
  for (;;) {
    Freed freed;
    {
      const std::lock_guard lock(mu_);
      TakeRemoved(handles_, freed, false);
      TakeRemoved(timers_, freed, false);
    }
    // Entries without a free function are erased too, but run no code that could remove more, so a
    // round that has nothing to free is the last.
    if (freed.empty()) return;
    RunFrees(freed);
  }
}

void EventLoop::Changed(std::unique_lock<std::mutex>& lock) {
  // Read before the unlock because mu_ guards runner_. Without a runner nothing needs waking: the
  // next one builds its poll set from the lists as they are then.
  const bool elsewhere = runner_.has_value() && *runner_ != std::this_thread::get_id();
  lock.unlock();
  if (elsewhere) Wake();
}

void EventLoop::Wake() const {
  const std::uint64_t one = 1;
  // Fails only when the counter is full, and then the loop is woken already.
  [[maybe_unused]] const auto written = ::write(wake_fd_, &one, sizeof one);
}

int EventLoop::PollTimeout(Clock::time_point now) const {
  // Timers due in 2.3 ms and 40 ms give 3, one already due gives 0, and disabled ones alone leave
  // -1, which makes poll(2) wait without limit.
  int timeout = -1;
  for (const Timer& timer : timers_) {
    if (timer.removed || timer.frequency < 0) continue;
    if (timer.due <= now) return 0;
    // Rounded up: a wait that ends before the timer is due would only spin.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(timer.due - now).count();
    const int ms = static_cast<int>(std::min<std::int64_t>(wait, INT_MAX));
    timeout = timeout < 0 ? ms : std::min(timeout, ms);
  }
  return timeout;
}

EventLoop::Clock::time_point EventLoop::DueAfter(int frequency) {
  // A disabled timer's -1 counts as 0 here, which does no harm because the due time is read only
  // after a check for a negative frequency.
  return Clock::now() + std::chrono::milliseconds(std::max(frequency, 0));
}

EventLoop::Handle* EventLoop::FindHandle(int id) { return Find(handles_, id); }
EventLoop::Timer* EventLoop::FindTimer(int id) { return Find(timers_, id); }

// Called under mu_. An empty runner_ compares unequal to any thread id.
bool EventLoop::Serves(std::thread::id thread) const {
  return runner_ == thread || std::find(served_.begin(), served_.end(), thread) != served_.end();
}

namespace {

// libvirt's implementation functions carry no data of their own, so they reach the loop through here. Never
// destroyed: libvirt may call it until the process ends.
const Result<EventLoop*>& TheLoop() {
  // Initialised once, even with several threads calling, so a failure to open is kept too and
  // later calls return the same error.
  static const Result<EventLoop*> loop = []() -> Result<EventLoop*> {
    auto opened = EventLoop::Open();
    if (!opened.ok()) return opened.error();
    return std::move(opened).value().release();
  }();
  return loop;
}

// Needs a loop that opened: the functions below are handed to libvirt only in that case.
EventLoop& Loop() { return *TheLoop().value(); }

int AddHandle(int fd, int events, virEventHandleCallback callback, void* opaque, virFreeCallback free) {
  return Loop().AddHandle(fd, events, callback, opaque, free);
}
void UpdateHandle(int watch, int events) { Loop().UpdateHandle(watch, events); }
int RemoveHandle(int watch) { return Loop().RemoveHandle(watch); }
int AddTimeout(int frequency, virEventTimeoutCallback callback, void* opaque, virFreeCallback free) {
  return Loop().AddTimeout(frequency, callback, opaque, free);
}
void UpdateTimeout(int timer, int frequency) { Loop().UpdateTimeout(timer, frequency); }
int RemoveTimeout(int timer) { return Loop().RemoveTimeout(timer); }

// The order matters: the two update functions share a signature, as do the two removals, so the
// compiler would not notice a swap.
constexpr EventImpl kLibvirtImpl{AddHandle, UpdateHandle, RemoveHandle, AddTimeout, UpdateTimeout, RemoveTimeout};

}  // namespace

Result<EventLoop*> ProcessEventLoop(LibvirtApi& api) {
  const Result<EventLoop*>& loop = TheLoop();
  if (loop.ok()) api.EventRegisterImpl(kLibvirtImpl);
  return loop;
}

}  // namespace corvane::metrics
