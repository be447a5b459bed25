#pragma once
// Asks the guest agents in the background. An agent call takes hundreds of milliseconds, and one whose
// agent is gone or hung waits until libvirt's agent timeout: so the calls run on a few detached threads of
// their own, each domain is asked by one of them at a time, and a scrape only reads the store they fill.
// One thread of its own hands the due domains to them and never calls libvirt itself.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "common/bounded_worker.hpp"
#include "metrics/guest/guest_request.hpp"
#include "metrics/guest/guest_schedule.hpp"
#include "metrics/guest/guest_store.hpp"
#include "metrics/libvirt/libvirt_api.hpp"

namespace corvane::metrics {

// A reference of the guest reader's own to the kept event connection: asks under way hold it, so that it
// outlives them however long libvirt keeps them.
struct GuestConnection {
  GuestConnection(std::shared_ptr<LibvirtApi> layer, virConnectPtr held) : api(std::move(layer)), conn(*api, held) {}

  std::shared_ptr<LibvirtApi> api;  // first: it outlives the connection
  Connection conn;
};

// Asks one domain's agent on `conn` for what `request` names: one virDomainGetGuestInfo call for the
// info types, one virDomainInterfaceAddresses call (agent source) for the addresses. Logs what failed at
// debug level, and at error level the entries a guest had past the bound.
GuestAnswer AskGuest(LibvirtApi& api, virConnectPtr conn, const GuestAsk& ask, const GuestRequest& request);

class GuestReader {
 public:
  // The threads that make the agent calls: few, since each may wait for libvirt's agent timeout.
  static constexpr ThreadKind kAsks{"guest agent asks", 3, kLibvirtCallStackBytes};
  // The thread that hands due domains to them.
  static constexpr ThreadKind kScheduler{"guest agent schedule", 1, kDefaultThreadStackBytes};
  // How often at most the reader says that due domains wait for a thread.
  static constexpr std::chrono::minutes kBusyLogInterval{1};
  // How soon a domain is tried again when the system had no thread to give.
  static constexpr std::chrono::seconds kRetryAfterRefusal{1};

  GuestReader(GuestRequest request, std::shared_ptr<LibvirtApi> api, std::shared_ptr<GuestStore> store);
  GuestReader(const GuestReader&) = delete;
  GuestReader& operator=(const GuestReader&) = delete;
  // Stops the scheduling thread; asks under way end on their own, and what they say is dropped.
  ~GuestReader();

  // The connection to ask on; null while the event connection is closed, when nothing is asked.
  void SetConnection(std::shared_ptr<GuestConnection> conn);
  // See GuestSchedule::Seen. A domain whose agent is away has agent_up 0 from now on.
  void Seen(const std::string& uuid, const std::string& vm, AgentState state, bool afresh);
  // The domain stopped or is gone: it is no longer asked, and its figures leave.
  void Forget(const std::string& uuid);
  // Keeps only the domains in `uuids`.
  void Retain(const std::set<std::string>& uuids);

  // What the threads share: they may outlive the reader.
  struct Shared;

 private:
  void Run(const std::stop_token& stop);
  // Hands the due domains to free threads; true when some due domains are left waiting for one.
  bool StartAsks(std::unique_lock<std::mutex>& lock);

  std::shared_ptr<Shared> shared_;
  BoundedWorker worker_{kAsks};
  std::chrono::steady_clock::time_point last_busy_log_{};
  std::jthread scheduler_;
};

}  // namespace corvane::metrics
