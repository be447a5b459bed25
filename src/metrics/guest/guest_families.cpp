/*
 * Sends the guest records held in the store as samples, without a call to libvirt. Collect takes
 * what the store knows and hands the guests one by one to Emit, which sends the figures that are
 * present. GuestFamily is the key that ties this together: its number is the index into both
 * kFamilies and the collector's families_, which NewFamilies builds from that table, and a
 * compile-time check keeps the orders equal.
 */
#include "metrics/guest/guest_families.hpp"

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace corvane::metrics {
namespace {

// The numbers are used as vector indices, so they have to start at 0 and run without gaps.
enum class GuestFamily : std::uint8_t {
  kFilesystemSize,
  kFilesystemUsed,
  kInfo,
  kUsers,
  kAddress,
  kAgentUp,
  kLastRead,
};

struct GuestFamilyDef {
  GuestFamily family;
  std::string_view name;
  std::string_view help;
  // A view of the label arrays in guest_figures.hpp; empty for a family that has host and vm
  // alone.
  std::span<const std::string_view> labels;  // after host and vm
};

constexpr std::array kFamilies{
    GuestFamilyDef{GuestFamily::kFilesystemSize, "libvirt_domain_guest_filesystem_size_bytes",
                   "Size of a file system mounted in the guest, as its guest agent last said, in bytes.",
                   kGuestFilesystemLabels},
    GuestFamilyDef{GuestFamily::kFilesystemUsed, "libvirt_domain_guest_filesystem_used_bytes",
                   "Bytes used of a file system mounted in the guest, as its guest agent last said.",
                   kGuestFilesystemLabels},
    GuestFamilyDef{GuestFamily::kInfo, "libvirt_domain_guest_info",
                   "The guest's host name, OS, kernel, machine and time zone, as its guest agent last said; only "
                   "the parts asked for are filled (value 1).",
                   kGuestInfoLabels},
    GuestFamilyDef{GuestFamily::kUsers,
                   "libvirt_domain_guest_users",
                   "Users logged in to the guest, as its guest agent last said.",
                   {}},
    GuestFamilyDef{GuestFamily::kAddress, "libvirt_domain_guest_address_info",
                   "An IP address of an interface in the guest, as its guest agent last said (value 1).",
                   kGuestAddressLabels},
    GuestFamilyDef{GuestFamily::kAgentUp,
                   "libvirt_domain_guest_agent_up",
                   "Whether the last ask of the domain's guest agent was answered (1) or not (0).",
                   {}},
    GuestFamilyDef{GuestFamily::kLastRead,
                   "libvirt_domain_guest_last_read_timestamp_seconds",
                   "When the domain's guest agent last answered, in seconds since the Unix epoch.",
                   {}},
};

// Checks that row i holds the enumerator numbered i, for instance kUsers at 3, and that no
// enumerator up to kLastRead lacks a row. The end is found through kLastRead, so an enumerator
// added after it has to take its place in the last line.
constexpr bool InEnumOrder() {
  for (std::size_t i = 0; i < kFamilies.size(); ++i) {
    if (static_cast<std::size_t>(kFamilies[i].family) != i) return false;
  }
  return static_cast<std::size_t>(GuestFamily::kLastRead) + 1 == kFamilies.size();
}
static_assert(InEnumOrder(), "one family per GuestFamily, in its order");

// Builds the families in table order, with the label names host and vm ahead of the family's own:
// a file system family has 2 + 2 = 4, the address family 2 + 5 = 7.
std::vector<baseMetrics> NewFamilies() {
  std::vector<baseMetrics> families;
  families.reserve(kFamilies.size());
  for (const GuestFamilyDef& def : kFamilies) {
    std::vector<std::string> labels{"host", "vm"};
    labels.insert(labels.end(), def.labels.begin(), def.labels.end());
    families.emplace_back(std::string(def.name), std::string(def.help), std::move(labels));
  }
  return families;
}

}  // namespace

GuestCollector::GuestCollector(std::shared_ptr<const GuestStore> store)
    : store_(std::move(store)), families_(NewFamilies()) {}

void GuestCollector::Emit(expo::SampleSink& sink, const std::string& host, const GuestRecord& guest) const {
  // Puts host and vm before `values`, matching the label names of NewFamilies. The values have to
  // come in the order of the family's label array, since they are matched by position.
  const auto send = [&](GuestFamily family, const LabelValues& values, double value) {
    std::vector<std::string> labels{host, guest.vm};
    labels.insert(labels.end(), values.begin(), values.end());
    families_[static_cast<std::size_t>(family)].collect(sink, std::move(labels), value);
  };
  // Absent and false differ: a guest without a known outcome gives no sample, one whose agent did
  // not answer gives 0.
  if (guest.agent_up) send(GuestFamily::kAgentUp, {}, *guest.agent_up ? 1 : 0);
  if (guest.read_at) send(GuestFamily::kLastRead, {}, *guest.read_at);
  for (const GuestFilesystem& fs : guest.info.filesystems) {
    // Size and used bytes are tested separately, so a file system with only one of them still
    // gives that one.
    if (fs.size_bytes) send(GuestFamily::kFilesystemSize, fs.labels, static_cast<double>(*fs.size_bytes));
    if (fs.used_bytes) send(GuestFamily::kFilesystemUsed, fs.labels, static_cast<double>(*fs.used_bytes));
  }
  if (guest.info.info) send(GuestFamily::kInfo, *guest.info.info, 1);
  // Tests presence, not the number: zero users logged in is sent as 0.
  if (guest.info.users) send(GuestFamily::kUsers, {}, static_cast<double>(*guest.info.users));
  for (const LabelValues& address : guest.addresses) send(GuestFamily::kAddress, address, 1);
}

// The record list and the host name come from one call to Known(), and the local keeps them alive
// while the loop reads them.
void GuestCollector::Collect(expo::SampleSink& sink) const {
  const KnownGuests known = store_->Known();
  for (const auto& guest : known.domains) Emit(sink, known.host, *guest);
}

}  // namespace corvane::metrics
