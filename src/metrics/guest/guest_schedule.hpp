#pragma once
// When each guest's agent is asked: at most once per interval while its agent is connected, again with a
// back-off after it failed to answer, at once when it (re)connects, never while it is away or already
// being asked; and which asks are late. Pure bookkeeping on the times given: not safe for concurrent use,
// its owner locks.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace corvane::metrics {

// What the event connection says of a domain's agent channel.
enum class AgentState : std::uint8_t {
  kConnected,     // an agent listens in the guest
  kDisconnected,  // none does: not asked
  kUnknown,       // libvirt does not say: asked, and the answer tells
};

// One ask handed out: the domain and which entry of the schedule it belongs to, so that an ask that ends
// after its domain left and came back does not count for the new entry.
struct GuestAsk {
  std::string uuid;
  std::string vm;
  std::uint64_t entry = 0;
};

class GuestSchedule {
 public:
  using Clock = std::chrono::steady_clock;

  // The longest wait after failures, unless the interval is longer.
  static constexpr std::chrono::minutes kMaxBackoff{10};
  // How long an ask may take before its agent counts as not answering. libvirt's own agent timeout is
  // unbounded unless set on the domain, so a hung agent may hold its ask for ever.
  static constexpr std::chrono::seconds kAnswerWait{10};

  explicit GuestSchedule(Clock::duration interval) : interval_(interval) {}

  // A running domain with an agent channel in `state`. A domain new to the schedule, or whose agent comes
  // back, is due at once; so is any with `afresh` (it started, resumed or its agent connected), which also
  // forgets its failures.
  void Seen(const std::string& uuid, const std::string& vm, AgentState state, Clock::time_point now, bool afresh);
  void Forget(const std::string& uuid);
  // Keeps only the domains in `uuids`.
  void Retain(const std::set<std::string>& uuids);

  // The due domains that are not being asked, earliest first, at most `limit` of them: each is being asked
  // from now on.
  std::vector<GuestAsk> TakeDue(Clock::time_point now, std::size_t limit);
  // An ask that could not start: due again as it was.
  void Return(const GuestAsk& ask);
  // An ask that started at `started` ended at `now`: next due one interval after it started when
  // `answered`, else after a back-off that doubles with each failure in a row. False when the domain left
  // the schedule meanwhile: the answer is of no use.
  bool Done(const GuestAsk& ask, bool answered, Clock::time_point started, Clock::time_point now);

  // The asks that started kAnswerWait or more before `now` and have not ended: each is handed out once.
  std::vector<GuestAsk> TakeLate(Clock::time_point now);

  // When the next domain not being asked is due, or the next ask under way becomes late; none when
  // neither can happen.
  [[nodiscard]] std::optional<Clock::time_point> NextDue() const;
  // How many domains not being asked were due at `since` already.
  [[nodiscard]] std::size_t DueSince(Clock::time_point since) const;

 private:
  struct Entry {
    std::string vm;
    std::uint64_t id = 0;
    bool connected = false;
    bool asking = false;
    bool late = false;  // the ask under way was handed out as late
    int failures = 0;
    Clock::time_point due{};
    Clock::time_point asked{};
  };

  [[nodiscard]] Clock::duration Backoff(int failures) const;
  [[nodiscard]] static bool Waiting(const Entry& entry) { return entry.connected && !entry.asking; }

  Clock::duration interval_;
  std::uint64_t next_id_ = 1;
  std::map<std::string, Entry> entries_;
};

}  // namespace corvane::metrics
