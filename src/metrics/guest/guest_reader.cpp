/*
 * Hands due domains to a few worker threads, which ask libvirt and put the agents' answers into
 * the store. The scheduling thread sleeps until the next time the schedule names or until
 * `changed` is set; a new connection, a sighting of a domain and an ended ask each set that flag
 * and wake it. Schedule, connection and flag lie in one block under one mutex, and the asks share
 * ownership of that block. The reader also changes domain records in the store with this mutex
 * held, so that schedule and store agree on which domains are known.
 */
#include "metrics/guest/guest_reader.hpp"

#include <exception>
#include <utility>
#include <vector>

#include "logger/logger.hpp"

namespace corvane::metrics {

struct GuestReader::Shared {
  Shared(GuestRequest asked, std::shared_ptr<LibvirtApi> layer, std::shared_ptr<GuestStore> known)
      : request(std::move(asked)), api(std::move(layer)), store(std::move(known)), schedule(request.interval) {}

  // An ask ended: the schedule and the store hear of it, and the scheduling thread wakes for the next.
  void Record(const GuestAsk& ask, GuestAnswer answer, GuestSchedule::Clock::time_point started) {
    // Wall-clock time for the record; the schedule keeps to the steady clock, so setting the
    // system time does not shift the asks.
    const double read_at = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    {
      const std::lock_guard lock(mu);
      // Done() is false when the domain left, even if it came back under a new entry; storing the
      // answer then could bring back a removed record.
      if (schedule.Done(ask, answer.complete, started, GuestSchedule::Clock::now())) {
        store->Answered(ask.uuid, ask.vm, std::move(answer), read_at);
      }
      // Set for a dropped answer too: the loop must look again at which domains wait.
      changed = true;
    }
    wake.notify_all();
  }

  // Declared before `schedule`, which takes its interval from this member once `asked` has been
  // moved from.
  const GuestRequest request;
  const std::shared_ptr<LibvirtApi> api;
  const std::shared_ptr<GuestStore> store;
  // Guards the members below; the store takes its own mutex inside this one.
  std::mutex mu;
  // The `_any` kind, since only it has waits that take a stop token.
  std::condition_variable_any wake;
  GuestSchedule schedule;
  std::shared_ptr<GuestConnection> conn;
  bool changed = false;
};

namespace {

// None on failure, which makes the store keep the parts it already has.
std::optional<GuestInfo> AskInfo(LibvirtApi& api, virDomainPtr dom, const GuestAsk& ask, const GuestRequest& request,
                                 Truncated& truncated) {
  auto listed = api.DomainGetGuestInfo(dom, request.InfoTypes());
  if (!listed.ok()) {
    logger::Debugf("Guest agent of domain {} not read: {}", ask.vm, listed.error());
    return std::nullopt;
  }
  const TypedParams params(api, *listed);
  return ReadGuestInfo(params.params(), request, truncated);
}

std::optional<GuestAddresses> AskAddresses(LibvirtApi& api, virDomainPtr dom, const GuestAsk& ask,
                                           Truncated& truncated) {
  auto listed = api.DomainInterfaceAddresses(dom, VIR_DOMAIN_INTERFACE_ADDRESSES_SRC_AGENT);
  if (!listed.ok()) {
    logger::Debugf("Guest addresses of domain {} not read: {}", ask.vm, listed.error());
    return std::nullopt;
  }
  const DomainInterfaces interfaces(api, *listed);
  return ReadGuestAddresses(interfaces.interfaces(), truncated);
}

}  // namespace

// A failed lookup returns an empty, incomplete answer, which Record() counts as a failure. The two
// agent calls do not depend on each other: addresses are still asked for when the info call
// failed.
GuestAnswer AskGuest(LibvirtApi& api, virConnectPtr conn, const GuestAsk& ask, const GuestRequest& request) {
  GuestAnswer answer;
  auto found = api.DomainLookupByUUIDString(conn, ask.uuid.c_str());
  if (!found.ok()) {
    logger::Debugf("Guest agent of domain {} not asked: {}", ask.vm, found.error());
    return answer;
  }
  const DomainHandle dom(api, *found);
  Truncated truncated;
  if (request.InfoTypes() != 0) answer.info = AskInfo(api, dom.get(), ask, request, truncated);
  if (request.addresses) answer.addresses = AskAddresses(api, dom.get(), ask, truncated);
  // With both calls wanted, info answered and addresses failed, this is false: the store takes the
  // new info but shows the agent as down, and the schedule backs off.
  answer.complete = (request.InfoTypes() == 0 || answer.info) && (!request.addresses || answer.addresses);
  if (truncated.filesystems || truncated.addresses) {
    logger::Errorf("Guest of domain {} has more than {} {}: the others are left out", ask.vm, kMaxGuestEntries,
                   truncated.filesystems ? "file systems" : "addresses");
  }
  return answer;
}

// `scheduler_` is the last member, so the thread running Run() finds the others already built.
GuestReader::GuestReader(GuestRequest request, std::shared_ptr<LibvirtApi> api, std::shared_ptr<GuestStore> store)
    : shared_(std::make_shared<Shared>(std::move(request), std::move(api), std::move(store))),
      scheduler_([this](const std::stop_token& stop) { Run(stop); }) {
  logger::Debugf("Guest agents: each asked at most every {} s, on at most {} threads",
                 std::chrono::duration_cast<std::chrono::seconds>(shared_->request.interval).count(), kAsks.threads);
}

// The join must come before the members go, because StartAsks() uses `worker_`. Asks under way are
// not waited for here: they hold `shared_` themselves.
GuestReader::~GuestReader() {
  scheduler_.request_stop();
  shared_->wake.notify_all();
  scheduler_.join();
}

// Asks under way keep their own reference to the connection they started on, so replacing it here
// does not close it beneath them.
void GuestReader::SetConnection(std::shared_ptr<GuestConnection> conn) {
  {
    const std::lock_guard lock(shared_->mu);
    shared_->conn = std::move(conn);
    shared_->changed = true;
  }
  shared_->wake.notify_all();
}

void GuestReader::Seen(const std::string& uuid, const std::string& vm, AgentState state, bool afresh) {
  {
    const std::lock_guard lock(shared_->mu);
    shared_->schedule.Seen(uuid, vm, state, GuestSchedule::Clock::now(), afresh);
    if (state == AgentState::kDisconnected) shared_->store->AgentDown(uuid, vm);
    shared_->changed = true;
  }
  shared_->wake.notify_all();
}

// One lock spans both removals: an ask ending at the same moment either stores its answer before
// them, and it is erased, or finds no entry. No wake is needed, as a removal brings no due time
// forward.
void GuestReader::Forget(const std::string& uuid) {
  const std::lock_guard lock(shared_->mu);
  shared_->schedule.Forget(uuid);
  shared_->store->Remove(uuid);
}

void GuestReader::Retain(const std::set<std::string>& uuids) {
  const std::lock_guard lock(shared_->mu);
  shared_->schedule.Retain(uuids);
  shared_->store->Retain(uuids);
}

void GuestReader::Run(const std::stop_token& stop) {
  std::unique_lock lock(shared_->mu);
  while (!stop.stop_requested()) {
    const bool waiting = shared_->conn && StartAsks(lock);
    // Cleared before the wait time is worked out under the same lock: a change made while
    // StartAsks() had let go of the lock to log is already in the state read below.
    shared_->changed = false;
    const auto woken = [&] { return shared_->changed; };
    // Domains waiting for a thread are asked when one ends, which wakes this one; or, when no thread could
    // start at all, at the next try.
    const auto next = waiting ? std::optional(GuestSchedule::Clock::now() + kRetryAfterRefusal)
                              : (shared_->conn ? shared_->schedule.NextDue() : std::nullopt);
    // While due domains wait for a thread, NextDue() lies in the past and would make this loop
    // spin, hence the fixed delay. Without a connection there is no time at all, and only a change
    // or a stop ends the wait.
    if (next) {
      shared_->wake.wait_until(lock, stop, *next, woken);
    } else {
      shared_->wake.wait(lock, stop, woken);
    }
  }
}

bool GuestReader::StartAsks(std::unique_lock<std::mutex>& lock) {
  const auto now = GuestSchedule::Clock::now();
  for (const GuestAsk& ask : shared_->schedule.TakeLate(now)) {
    // Its thread stays with libvirt until the agent answers; the domain is not asked again until then.
    shared_->store->AgentDown(ask.uuid, ask.vm);
    logger::Debugf("Guest agent of domain {} has not answered for {} s", ask.vm, GuestSchedule::kAnswerWait.count());
  }
  // With all 3 threads busy this is 0 and TakeDue() hands out nothing; a negative number cast to
  // size_t would lift the limit instead.
  const int free = kAsks.threads - worker_.Running();
  const auto asks = shared_->schedule.TakeDue(now, static_cast<std::size_t>(std::max(free, 0)));
  for (auto ask = asks.begin(); ask != asks.end(); ++ask) {
    // Shared by the two callbacks: the first fills it in, the second passes it on.
    auto answer = std::make_shared<GuestAnswer>();
    const auto refused =
        worker_.Start([shared = shared_, conn = shared_->conn, ask = *ask,
                       answer] { *answer = AskGuest(*shared->api, conn->conn.get(), ask, shared->request); },
                      [shared = shared_, ask = *ask, answer, now](const std::exception_ptr& failure) {
                        // Out of memory on the way: the domain's agent counts as not answering.
                        shared->Record(ask, failure ? GuestAnswer{} : std::move(*answer), now);
                      });
    if (refused) {
      // This ask and the ones after it wait for the next try.
      for (auto left = ask; left != asks.end(); ++left) shared_->schedule.Return(*left);
      if (!refused->full) logger::Errorf("Failed to ask the guest agent of domain {}: {}", ask->vm, refused->reason);
      break;
    }
  }
  // Late by a whole interval: the threads are held by agents that do not answer.
  const std::size_t late = shared_->schedule.DueSince(now - shared_->request.interval);
  // Only the scheduling thread touches `last_busy_log_`, so it needs no lock.
  if (late > 0 && now - last_busy_log_ >= kBusyLogInterval) {
    last_busy_log_ = now;
    // Logging happens unlocked, so that it holds up neither the event callers nor asks that are
    // ending.
    lock.unlock();
    logger::Errorf("Guest agents: all {} threads wait for libvirt; {} domains are asked an interval late or more",
                   kAsks.threads, late);
    lock.lock();
  }
  // Counted after the lock was retaken, since entries may have changed meanwhile.
  return shared_->schedule.DueSince(now) > 0;
}

}  // namespace corvane::metrics
