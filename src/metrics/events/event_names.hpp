#pragma once
// The label values of domain events: libvirt's names of its event enumerations, in lower case without their
// prefix (VIR_DOMAIN_EVENT_SUSPENDED_IOERROR is detail "ioerror" of event "suspended"). A value this libvirt
// does not name, as a newer daemon may send, is its number.

#include <string>

namespace corvane::metrics {

struct LifecycleNames {
  std::string event;
  std::string detail;
};

LifecycleNames LifecycleNamesOf(int event, int detail);
std::string WatchdogActionName(int action);
std::string IoErrorActionName(int action);
std::string MemoryFailureRecipientName(int recipient);
std::string MemoryFailureActionName(int action);

}  // namespace corvane::metrics
