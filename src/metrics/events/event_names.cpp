// The enumerations' sentinels let the tables below be checked against libvirt's header at compile time.
#define VIR_ENUM_SENTINELS

#include "metrics/events/event_names.hpp"

#include <libvirt/libvirt.h>

#include <array>
#include <span>
#include <string_view>

namespace corvane::metrics {
namespace {

using Names = std::span<const std::string_view>;

// The range check comes before the index, so a negative or too large value becomes its decimal
// text: with kShutdown, 1 gives "guest" and 7 gives "7".
std::string NameOf(Names names, int value) {
  if (value >= 0 && static_cast<std::size_t>(value) < names.size()) return std::string(names[value]);
  return std::to_string(value);
}

// libvirt's number is the index, so the order carries the meaning. Swapped names would still
// compile, since the check below compares only the size.
constexpr std::array<std::string_view, 9> kEvents{"defined", "undefined", "started",     "suspended", "resumed",
                                                  "stopped", "shutdown",  "pmsuspended", "crashed"};
// The sentinel is one past the last value and so equals the number of names. Building against a
// header with a further event stops here until it has a name, and then at kDetails until it has a
// row.
static_assert(kEvents.size() == VIR_DOMAIN_EVENT_LAST);

// Detail numbers start at 0 again for each event, hence one table per event: 1 is "updated" for a
// defined domain but "migrated" for a started one.
constexpr std::array<std::string_view, 4> kDefined{"added", "updated", "renamed", "from_snapshot"};
static_assert(kDefined.size() == VIR_DOMAIN_EVENT_DEFINED_LAST);
constexpr std::array<std::string_view, 2> kUndefined{"removed", "renamed"};
static_assert(kUndefined.size() == VIR_DOMAIN_EVENT_UNDEFINED_LAST);
constexpr std::array<std::string_view, 5> kStarted{"booted", "migrated", "restored", "from_snapshot", "wakeup"};
static_assert(kStarted.size() == VIR_DOMAIN_EVENT_STARTED_LAST);
constexpr std::array<std::string_view, 9> kSuspended{"paused",    "migrated", "ioerror",
                                                     "watchdog",  "restored", "from_snapshot",
                                                     "api_error", "postcopy", "postcopy_failed"};
static_assert(kSuspended.size() == VIR_DOMAIN_EVENT_SUSPENDED_LAST);
constexpr std::array<std::string_view, 5> kResumed{"unpaused", "migrated", "from_snapshot", "postcopy",
                                                   "postcopy_failed"};
static_assert(kResumed.size() == VIR_DOMAIN_EVENT_RESUMED_LAST);
// A shared name need not keep its place: "migrated" is 3 here but 1 among the suspended details.
constexpr std::array<std::string_view, 7> kStopped{"shutdown", "destroyed", "crashed",      "migrated",
                                                   "saved",    "failed",    "from_snapshot"};
static_assert(kStopped.size() == VIR_DOMAIN_EVENT_STOPPED_LAST);
constexpr std::array<std::string_view, 3> kShutdown{"finished", "guest", "host"};
static_assert(kShutdown.size() == VIR_DOMAIN_EVENT_SHUTDOWN_LAST);
constexpr std::array<std::string_view, 2> kPmSuspended{"memory", "disk"};
static_assert(kPmSuspended.size() == VIR_DOMAIN_EVENT_PMSUSPENDED_LAST);
constexpr std::array<std::string_view, 2> kCrashed{"panicked", "crashloaded"};
static_assert(kCrashed.size() == VIR_DOMAIN_EVENT_CRASHED_LAST);

// The details of each event, in the order of kEvents.
constexpr std::array<Names, 9> kDetails{Names(kDefined),   Names(kUndefined),   Names(kStarted),
                                        Names(kSuspended), Names(kResumed),     Names(kStopped),
                                        Names(kShutdown),  Names(kPmSuspended), Names(kCrashed)};
// Checks the length only. A row out of place would compile and name details after the wrong event.
static_assert(kDetails.size() == kEvents.size());

constexpr std::array<std::string_view, 7> kWatchdogActions{"none",     "pause", "reset",    "poweroff",
                                                           "shutdown", "debug", "injectnmi"};
static_assert(kWatchdogActions.size() == VIR_DOMAIN_EVENT_WATCHDOG_LAST);
constexpr std::array<std::string_view, 3> kIoErrorActions{"none", "pause", "report"};
static_assert(kIoErrorActions.size() == VIR_DOMAIN_EVENT_IO_ERROR_LAST);
constexpr std::array<std::string_view, 2> kRecipients{"hypervisor", "guest"};
static_assert(kRecipients.size() == VIR_DOMAIN_EVENT_MEMORY_FAILURE_RECIPIENT_LAST);
// Actions have a table per kind of event because the numbers differ: "reset" is 3 here but 2 for a
// watchdog.
constexpr std::array<std::string_view, 4> kMemoryFailureActions{"ignore", "inject", "fatal", "reset"};
static_assert(kMemoryFailureActions.size() == VIR_DOMAIN_EVENT_MEMORY_FAILURE_ACTION_LAST);

}  // namespace

LifecycleNames LifecycleNamesOf(int event, int detail) {
  // Guards the index into kDetails. Event 3 with detail 2 gives "suspended" and "ioerror"; event 3
  // with detail 20 gives "suspended" and "20". An unknown event 12 with detail 2 gives "12" and
  // "2", since a detail means nothing without its event.
  const bool known = event >= 0 && static_cast<std::size_t>(event) < kEvents.size();
  return {NameOf(kEvents, event), known ? NameOf(kDetails[event], detail) : std::to_string(detail)};
}

// Each of these four only picks its table; a number outside it comes back as text, so the label is
// never empty.
std::string WatchdogActionName(int action) { return NameOf(kWatchdogActions, action); }
std::string IoErrorActionName(int action) { return NameOf(kIoErrorActions, action); }
std::string MemoryFailureRecipientName(int recipient) { return NameOf(kRecipients, recipient); }
std::string MemoryFailureActionName(int action) { return NameOf(kMemoryFailureActions, action); }

}  // namespace corvane::metrics
