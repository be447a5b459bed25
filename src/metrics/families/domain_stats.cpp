/*
 * Turns one libvirt domain statistics record, a flat list of typed parameters with names such as
 * "vcpu.3.time", into metric samples with label values and base units. The constexpr tables say
 * which fields are read and what metric, kind and unit each becomes, and kGroupTables ties them to
 * libvirt's group bits. EmitDomainStats makes an Emitter for one record and runs it over each
 * requested group; the Emitter builds field names, finds them through Params and passes each
 * number to the caller's sink. A sample carries only a FamilyRef, a group position and a family
 * position, which FamilyOf and LabelNamesOf resolve against the same tables, so the row order of
 * the tables is part of the contract.
 */
#include "metrics/families/domain_stats.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <optional>
#include <system_error>
#include <utility>

#include "config/settings.hpp"
#include "logger/logger.hpp"

namespace corvane::metrics {
namespace {

using expo::Kind;

// These name the unit libvirt reports a field in, not the unit that is exported: InBaseUnit
// converts on the way out. kNone passes the value unchanged, which suits counts, state numbers and
// fields already in bytes or seconds.
constexpr Unit kNone = Unit::kSame;
constexpr Unit kNanoseconds = Unit::kNanoseconds;
constexpr Unit kKibibytes = Unit::kKibibytes;
constexpr Unit kMebibytes = Unit::kMebibytes;

// A row's position here becomes the family number in the samples' FamilyRef, so inserting or
// moving a row renumbers the ones after it.
constexpr std::array kStateFamilies{
    FieldFamily{"state", "libvirt_domain_state", "State of the domain, libvirt's virDomainState number (no unit).",
                Kind::kGauge, kNone},
    FieldFamily{"reason", "libvirt_domain_state_reason",
                "Reason for the domain's state, libvirt's number for it (no unit).", Kind::kGauge, kNone},
};

// The first column is the rest of the field name after the group's prefix and may hold dots
// itself: "haltpoll.success.time" is looked up as "cpu.haltpoll.success.time". A field the record
// lacks gives no sample.
constexpr std::array kCpuFamilies{
    FieldFamily{"time", "libvirt_domain_cpu_time_seconds_total", "CPU time used by the domain, in seconds.",
                Kind::kCounter, kNanoseconds},
    FieldFamily{"user", "libvirt_domain_cpu_user_seconds_total", "User CPU time used by the domain, in seconds.",
                Kind::kCounter, kNanoseconds},
    FieldFamily{"system", "libvirt_domain_cpu_system_seconds_total", "System CPU time used by the domain, in seconds.",
                Kind::kCounter, kNanoseconds},
    FieldFamily{"haltpoll.success.time", "libvirt_domain_cpu_haltpoll_success_seconds_total",
                "Time the domain's vCPUs spent halt-polling with a wake-up, in seconds.", Kind::kCounter, kNanoseconds},
    FieldFamily{"haltpoll.fail.time", "libvirt_domain_cpu_haltpoll_fail_seconds_total",
                "Time the domain's vCPUs spent halt-polling without a wake-up, in seconds.", Kind::kCounter,
                kNanoseconds},
};

// Sizes arrive in KiB and are multiplied by 1024, while the fault and huge page counts and the
// timestamp pass unchanged. The field names mix hyphens and underscores ("last-update",
// "disk_caches") and must stay as they are, since Find compares them byte for byte.
constexpr std::array kBalloonFamilies{
    FieldFamily{"current", "libvirt_domain_memory_current_bytes",
                "Memory the balloon currently gives the domain, in bytes.", Kind::kGauge, kKibibytes},
    FieldFamily{"maximum", "libvirt_domain_memory_maximum_bytes", "Most memory the domain may have, in bytes.",
                Kind::kGauge, kKibibytes},
    FieldFamily{"rss", "libvirt_domain_memory_rss_bytes",
                "Resident memory of the domain's process on the host, in bytes.", Kind::kGauge, kKibibytes},
    FieldFamily{"available", "libvirt_domain_memory_available_bytes", "Memory the guest sees, in bytes.", Kind::kGauge,
                kKibibytes},
    FieldFamily{"usable", "libvirt_domain_memory_usable_bytes", "Memory the guest can use without swapping, in bytes.",
                Kind::kGauge, kKibibytes},
    FieldFamily{"unused", "libvirt_domain_memory_unused_bytes", "Memory the guest leaves unused, in bytes.",
                Kind::kGauge, kKibibytes},
    FieldFamily{"disk_caches", "libvirt_domain_memory_disk_caches_bytes",
                "Guest memory held by disk caches that can be reclaimed, in bytes.", Kind::kGauge, kKibibytes},
    FieldFamily{"swap_in", "libvirt_domain_memory_swap_in_bytes_total", "Memory the guest swapped in, in bytes.",
                Kind::kCounter, kKibibytes},
    FieldFamily{"swap_out", "libvirt_domain_memory_swap_out_bytes_total", "Memory the guest swapped out, in bytes.",
                Kind::kCounter, kKibibytes},
    FieldFamily{"major_fault", "libvirt_domain_memory_major_faults_total",
                "Page faults of the guest that needed disk input, a count.", Kind::kCounter, kNone},
    FieldFamily{"minor_fault", "libvirt_domain_memory_minor_faults_total",
                "Page faults of the guest that needed no disk input, a count.", Kind::kCounter, kNone},
    FieldFamily{"last-update", "libvirt_domain_memory_last_update_timestamp_seconds",
                "When the guest last updated its memory statistics, in seconds since the epoch.", Kind::kGauge, kNone},
    FieldFamily{"hugetlb_pgalloc", "libvirt_domain_memory_hugetlb_page_allocations_total",
                "Huge pages the guest allocated through the balloon, a count.", Kind::kCounter, kNone},
    FieldFamily{"hugetlb_pgfail", "libvirt_domain_memory_hugetlb_page_allocation_failures_total",
                "Huge page allocations through the balloon that failed in the guest, a count.", Kind::kCounter, kNone},
};

// "maximum" serves twice: it is exported as a family here and is also the count field that tells
// Emitter how many vCPU numbers to try.
constexpr std::array kVcpuFamilies{
    FieldFamily{"current", "libvirt_domain_vcpus_current", "Number of vCPUs online in the domain, a count.",
                Kind::kGauge, kNone},
    FieldFamily{"maximum", "libvirt_domain_vcpus_maximum", "Most vCPUs the domain may have online, a count.",
                Kind::kGauge, kNone},
};
// These rows are numbered after the two in kVcpuFamilies, so "state" is family 2 and "halted" is
// family 6. A row added to kVcpuFamilies shifts them all.
constexpr std::array kVcpuDeviceFamilies{
    FieldFamily{"state", "libvirt_domain_vcpu_state", "State of the vCPU, libvirt's virVcpuState number (no unit).",
                Kind::kGauge, kNone},
    FieldFamily{"time", "libvirt_domain_vcpu_time_seconds_total", "Time the vCPU ran, in seconds.", Kind::kCounter,
                kNanoseconds},
    FieldFamily{"wait", "libvirt_domain_vcpu_wait_seconds_total",
                "Time the vCPU wanted to run but waited for the host, in seconds.", Kind::kCounter, kNanoseconds},
    FieldFamily{"delay", "libvirt_domain_vcpu_delay_seconds_total",
                "Time the vCPU spent in the host's run queue instead of running, in seconds.", Kind::kCounter,
                kNanoseconds},
    FieldFamily{"halted", "libvirt_domain_vcpu_halted", "Whether the vCPU is halted: 1 if it is, else 0.", Kind::kGauge,
                kNone},
};
// The empty field name means that no parameter is read for the label: the device number itself
// becomes its text, so "vcpu.3.time" gets vcpu="3".
constexpr std::array kVcpuLabels{DeviceLabel{"vcpu", "", true}};

// Looked up per device under the prefix "net", as in "net.0.rx.bytes". Rows of a device table
// leave their own label empty, because LabelNamesOf adds no name for one there.
constexpr std::array kInterfaceDeviceFamilies{
    FieldFamily{"rx.bytes", "libvirt_domain_interface_receive_bytes_total", "Data received by the interface, in bytes.",
                Kind::kCounter, kNone},
    FieldFamily{"rx.pkts", "libvirt_domain_interface_receive_packets_total",
                "Packets received by the interface, a count.", Kind::kCounter, kNone},
    FieldFamily{"rx.errs", "libvirt_domain_interface_receive_errors_total", "Receive errors of the interface, a count.",
                Kind::kCounter, kNone},
    FieldFamily{"rx.drop", "libvirt_domain_interface_receive_drops_total",
                "Received packets the interface dropped, a count.", Kind::kCounter, kNone},
    FieldFamily{"tx.bytes", "libvirt_domain_interface_transmit_bytes_total", "Data sent by the interface, in bytes.",
                Kind::kCounter, kNone},
    FieldFamily{"tx.pkts", "libvirt_domain_interface_transmit_packets_total", "Packets sent by the interface, a count.",
                Kind::kCounter, kNone},
    FieldFamily{"tx.errs", "libvirt_domain_interface_transmit_errors_total",
                "Transmit errors of the interface, a count.", Kind::kCounter, kNone},
    FieldFamily{"tx.drop", "libvirt_domain_interface_transmit_drops_total",
                "Packets to send that the interface dropped, a count.", Kind::kCounter, kNone},
};
// The value comes from "net.<n>.name". As it is required, an interface without a string there is
// left out with all its counters.
constexpr std::array kInterfaceLabels{DeviceLabel{"target_device", "name", true}};

// The three "times" fields are in nanoseconds and become seconds; sizes and offsets are in bytes
// already.
constexpr std::array kBlockDeviceFamilies{
    FieldFamily{"rd.bytes", "libvirt_domain_block_read_bytes_total", "Data read from the block device, in bytes.",
                Kind::kCounter, kNone},
    FieldFamily{"rd.reqs", "libvirt_domain_block_read_requests_total", "Read requests to the block device, a count.",
                Kind::kCounter, kNone},
    FieldFamily{"rd.times", "libvirt_domain_block_read_time_seconds_total",
                "Time spent reading from the block device, in seconds.", Kind::kCounter, kNanoseconds},
    FieldFamily{"wr.bytes", "libvirt_domain_block_write_bytes_total", "Data written to the block device, in bytes.",
                Kind::kCounter, kNone},
    FieldFamily{"wr.reqs", "libvirt_domain_block_write_requests_total", "Write requests to the block device, a count.",
                Kind::kCounter, kNone},
    FieldFamily{"wr.times", "libvirt_domain_block_write_time_seconds_total",
                "Time spent writing to the block device, in seconds.", Kind::kCounter, kNanoseconds},
    FieldFamily{"fl.reqs", "libvirt_domain_block_flush_requests_total", "Flush requests to the block device, a count.",
                Kind::kCounter, kNone},
    FieldFamily{"fl.times", "libvirt_domain_block_flush_time_seconds_total",
                "Time spent flushing the block device, in seconds.", Kind::kCounter, kNanoseconds},
    FieldFamily{"capacity", "libvirt_domain_block_capacity_bytes", "Logical size of the block device, in bytes.",
                Kind::kGauge, kNone},
    FieldFamily{"allocation", "libvirt_domain_block_allocation_bytes",
                "Highest offset written in the block device's image, in bytes.", Kind::kGauge, kNone},
    FieldFamily{"physical", "libvirt_domain_block_physical_bytes",
                "Size of the block device's image on the host, in bytes.", Kind::kGauge, kNone},
    FieldFamily{"threshold", "libvirt_domain_block_threshold_bytes",
                "Write offset of the block device past which libvirt raises its threshold event, in bytes.",
                Kind::kGauge, kNone},
};
// The order here is the order of the label values and of the names from LabelNamesOf. The path is
// optional: a device without one keeps the label with an empty value, so that its samples still
// have as many values as there are names.
constexpr std::array kBlockLabels{DeviceLabel{"target_device", "name", true},
                                  DeviceLabel{"source_file", "path", false}};

// These texts are shared because several rows below export the same metric name and differ only in
// their "event" label; one metric name needs one help text.
constexpr std::string_view kPerfEventsHelp = "Hardware and software events counted for the domain, a count.";
constexpr std::string_view kPerfClockHelp = "Time counted by the domain's clock perf events, in seconds.";
constexpr std::string_view kPerfBandwidthHelp = "Memory bandwidth of the domain, in bytes per second.";

// Each event counts only when enabled on the domain (`virsh perf --enable`).
constexpr std::array kPerfFamilies{
    FieldFamily{"cmt", "libvirt_domain_perf_cache_occupancy_bytes", "Last-level cache the domain occupies, in bytes.",
                Kind::kGauge, kNone},
    FieldFamily{"mbmt", "libvirt_domain_perf_memory_bandwidth_bytes_per_second", kPerfBandwidthHelp, Kind::kGauge,
                kNone, "mbmt"},
    FieldFamily{"mbml", "libvirt_domain_perf_memory_bandwidth_bytes_per_second", kPerfBandwidthHelp, Kind::kGauge,
                kNone, "mbml"},
    FieldFamily{"cpu_cycles", "libvirt_domain_perf_events_total", kPerfEventsHelp, Kind::kCounter, kNone, "cpu_cycles"},
    FieldFamily{"instructions", "libvirt_domain_perf_events_total", kPerfEventsHelp, Kind::kCounter, kNone,
                "instructions"},
    FieldFamily{"cache_references", "libvirt_domain_perf_events_total", kPerfEventsHelp, Kind::kCounter, kNone,
                "cache_references"},
    FieldFamily{"cache_misses", "libvirt_domain_perf_events_total", kPerfEventsHelp, Kind::kCounter, kNone,
                "cache_misses"},
    FieldFamily{"branch_instructions", "libvirt_domain_perf_events_total", kPerfEventsHelp, Kind::kCounter, kNone,
                "branch_instructions"},
    FieldFamily{"branch_misses", "libvirt_domain_perf_events_total", kPerfEventsHelp, Kind::kCounter, kNone,
                "branch_misses"},
    FieldFamily{"bus_cycles", "libvirt_domain_perf_events_total", kPerfEventsHelp, Kind::kCounter, kNone, "bus_cycles"},
    FieldFamily{"stalled_cycles_frontend", "libvirt_domain_perf_events_total", kPerfEventsHelp, Kind::kCounter, kNone,
                "stalled_cycles_frontend"},
    FieldFamily{"stalled_cycles_backend", "libvirt_domain_perf_events_total", kPerfEventsHelp, Kind::kCounter, kNone,
                "stalled_cycles_backend"},
    FieldFamily{"ref_cpu_cycles", "libvirt_domain_perf_events_total", kPerfEventsHelp, Kind::kCounter, kNone,
                "ref_cpu_cycles"},
    FieldFamily{"cpu_clock", "libvirt_domain_perf_clock_seconds_total", kPerfClockHelp, Kind::kCounter, kNanoseconds,
                "cpu_clock"},
    FieldFamily{"task_clock", "libvirt_domain_perf_clock_seconds_total", kPerfClockHelp, Kind::kCounter, kNanoseconds,
                "task_clock"},
    FieldFamily{"page_faults", "libvirt_domain_perf_events_total", kPerfEventsHelp, Kind::kCounter, kNone,
                "page_faults"},
    FieldFamily{"context_switches", "libvirt_domain_perf_events_total", kPerfEventsHelp, Kind::kCounter, kNone,
                "context_switches"},
    FieldFamily{"cpu_migrations", "libvirt_domain_perf_events_total", kPerfEventsHelp, Kind::kCounter, kNone,
                "cpu_migrations"},
    FieldFamily{"page_faults_min", "libvirt_domain_perf_events_total", kPerfEventsHelp, Kind::kCounter, kNone,
                "page_faults_min"},
    FieldFamily{"page_faults_maj", "libvirt_domain_perf_events_total", kPerfEventsHelp, Kind::kCounter, kNone,
                "page_faults_maj"},
    FieldFamily{"alignment_faults", "libvirt_domain_perf_events_total", kPerfEventsHelp, Kind::kCounter, kNone,
                "alignment_faults"},
    FieldFamily{"emulation_faults", "libvirt_domain_perf_events_total", kPerfEventsHelp, Kind::kCounter, kNone,
                "emulation_faults"},
};

// The I/O thread's number is part of each name, as in "iothread.4.poll-grow". Only the polling
// limit is a time and is converted from nanoseconds.
constexpr std::array kIothreadDeviceFamilies{
    FieldFamily{"poll-max-ns", "libvirt_domain_iothread_poll_max_seconds",
                "Longest time the I/O thread polls before it sleeps, in seconds; 0: it does not poll.", Kind::kGauge,
                kNanoseconds},
    FieldFamily{"poll-grow", "libvirt_domain_iothread_poll_grow",
                "Factor by which the I/O thread's polling time grows, a ratio; 0: QEMU's default.", Kind::kGauge,
                kNone},
    FieldFamily{"poll-shrink", "libvirt_domain_iothread_poll_shrink",
                "Divisor by which the I/O thread's polling time shrinks, a ratio; 0: QEMU's default.", Kind::kGauge,
                kNone},
};
// As for vCPUs, the label is the number from the field name, not a parameter of its own.
constexpr std::array kIothreadLabels{DeviceLabel{"iothread", "", true}};

// Present once a calculation was started for the domain (`virsh domdirtyrate-calc`).
constexpr std::array kDirtyRateFamilies{
    FieldFamily{"calc_status", "libvirt_domain_dirtyrate_calc_status",
                "State of the last dirty-rate calculation, libvirt's virDomainDirtyRateStatus number (no unit).",
                Kind::kGauge, kNone},
    FieldFamily{"calc_start_time", "libvirt_domain_dirtyrate_calc_start_timestamp_seconds",
                "When the last dirty-rate calculation started, in seconds since the host booted.", Kind::kGauge, kNone},
    FieldFamily{"calc_period", "libvirt_domain_dirtyrate_calc_period_seconds",
                "How long the last dirty-rate calculation measured, in seconds.", Kind::kGauge, kNone},
    FieldFamily{"megabytes_per_second", "libvirt_domain_dirtyrate_bytes_per_second",
                "Memory the domain dirtied, by the last calculation, in bytes per second.", Kind::kGauge, kMebibytes},
};

// The position of a table is the group number in FamilyRef. The prefix is what libvirt's field
// names start with and can differ from the group's name: "interface" reads "net.". Devices are
// counted through the count field, or found by their numbers when the last column is true; with
// neither, the group has no devices.
constexpr std::array kGroupTables{
    StatsGroupTable{"state", VIR_DOMAIN_STATS_STATE, "state", kStateFamilies, "", {}, {}},
    StatsGroupTable{"cpu", VIR_DOMAIN_STATS_CPU_TOTAL, "cpu", kCpuFamilies, "", {}, {}},
    StatsGroupTable{"balloon", VIR_DOMAIN_STATS_BALLOON, "balloon", kBalloonFamilies, "", {}, {}},
    // libvirt gives no vcpu.count: vcpu.<n> runs up to the maximum.
    StatsGroupTable{"vcpu", VIR_DOMAIN_STATS_VCPU, "vcpu", kVcpuFamilies, "maximum", kVcpuLabels, kVcpuDeviceFamilies},
    StatsGroupTable{
        "interface", VIR_DOMAIN_STATS_INTERFACE, "net", {}, "count", kInterfaceLabels, kInterfaceDeviceFamilies},
    StatsGroupTable{"block", VIR_DOMAIN_STATS_BLOCK, "block", {}, "count", kBlockLabels, kBlockDeviceFamilies},
    StatsGroupTable{"perf", VIR_DOMAIN_STATS_PERF, "perf", kPerfFamilies, "", {}, {}, "event"},
    StatsGroupTable{
        "iothread", VIR_DOMAIN_STATS_IOTHREAD, "iothread", {}, "", kIothreadLabels, kIothreadDeviceFamilies, "", true},
    StatsGroupTable{"dirtyrate", VIR_DOMAIN_STATS_DIRTYRATE, "dirtyrate", kDirtyRateFamilies, "", {}, {}},
};

// The tables follow the configuration's list of groups position by position, by name and by libvirt's bit.
constexpr bool TablesFollowConfigGroups() {
  // Runs at compile time only, in the assertion below, so a mismatch stops the build instead of
  // mislabelling samples.
  for (std::size_t group = 0; group < kGroupTables.size(); ++group) {
    const config::StatsGroup& listed = config::kStatsGroups[group];
    if (kGroupTables[group].group != listed.name || kGroupTables[group].bit != listed.bit) return false;
  }
  return true;
}
// The size is checked apart from the contents because the loop above runs over kGroupTables alone:
// an extra configured group at the end would go unnoticed by it.
static_assert(kGroupTables.size() == config::kStatsGroups.size(), "a group table for each configured group");
static_assert(TablesFollowConfigGroups(), "the group tables' names and bits match config::kStatsGroups");

// The typed parameters of one record, searched by name. Each search starts where the last one found its
// field: the tables follow libvirt's own order, so most searches look at one parameter only.
class Params {
 public:
  // A record without parameters or with a negative count becomes an empty span, so the searches
  // need no further check. The span refers to the record's own array, which must outlive this
  // object.
  explicit Params(const virDomainStatsRecord& record)
      : params_(record.params, record.params == nullptr ? 0 : static_cast<std::size_t>(std::max(record.nparams, 0))) {}

  [[nodiscard]] std::size_t size() const noexcept { return params_.size(); }
  // Not range-checked: the caller keeps i below size().
  [[nodiscard]] const virTypedParameter& At(std::size_t i) const { return params_[i]; }

  // Returns the parameter with exactly this name, or null. The search wraps round, so the starting
  // point affects only the cost: with 10 parameters and next_ at 7 it looks at 7, 8, 9, 0 and on
  // to 6. A missing field costs a full round.
  const virTypedParameter* Find(std::string_view name) {
    // The length limit keeps the read of field[name.size()] below within the fixed-size array, and
    // it rejects the names FieldName had to cut. The empty name is refused because front() needs a
    // character.
    if (name.empty() || name.size() >= VIR_TYPED_PARAM_FIELD_LENGTH) return nullptr;
    for (std::size_t step = 0; step < params_.size(); ++step) {
      // next_ may equal the size after a match on the last parameter; the remainder brings it back
      // to 0. With no parameters the loop body never runs, so there is no division by zero.
      const std::size_t i = (next_ + step) % params_.size();
      const char* field = params_[i].field;
      // Most fields differ in length or first letter: those are told apart without a call.
      if (field[name.size()] == '\0' && field[0] == name.front() && std::memcmp(field, name.data(), name.size()) == 0) {
        // Moved only on a match, so a field the record lacks does not lose the place for the next
        // row.
        next_ = i + 1;
        return &params_[i];
      }
    }
    return nullptr;
  }

 private:
  std::span<const virTypedParameter> params_;
  // Where the next search starts, from 0 up to and including the number of parameters.
  std::size_t next_ = 0;
};

// Used for log lines only. It takes a plain int, so a type this list does not know still gets a
// printable name.
std::string_view TypeName(int type) {
  switch (type) {
    case VIR_TYPED_PARAM_INT: return "int";
    case VIR_TYPED_PARAM_UINT: return "uint";
    case VIR_TYPED_PARAM_LLONG: return "llong";
    case VIR_TYPED_PARAM_ULLONG: return "ullong";
    case VIR_TYPED_PARAM_DOUBLE: return "double";
    case VIR_TYPED_PARAM_BOOLEAN: return "boolean";
    case VIR_TYPED_PARAM_STRING: return "string";
    default: return "unknown";
  }
}

// Converts a raw value to the unit its metric name promises: 1500000000 ns becomes 1.5 s, 2048 KiB
// becomes 2097152 bytes, and 3 MiB per second becomes 3145728 bytes per second.
double InBaseUnit(double value, Unit unit) {
  switch (unit) {
    case Unit::kNanoseconds: return value / 1e9;
    case Unit::kKibibytes: return value * 1024;
    case Unit::kMebibytes: return value * 1048576;
    case Unit::kSame: break;
  }
  return value;
}

// A field's name, "prefix.field" or "prefix.device.field", built on the stack: there is one per lookup.
// A name too long for any field (longer than VIR_TYPED_PARAM_FIELD_LENGTH - 1) is cut to the full length
// of the buffer, so that no field matches it.
class FieldName {
 public:
  // Builds the name of a field of the whole domain: "balloon" and "rss" give "balloon.rss".
  FieldName(std::string_view prefix, std::string_view field) {
    Append(prefix);
    Append(".");
    Append(field);
  }
  // Builds the name of a device's field: "block", 2 and "rd.bytes" give "block.2.rd.bytes".
  FieldName(std::string_view prefix, std::size_t device, std::string_view field) {
    Append(prefix);
    Append(".");
    // A 64-bit number has at most 20 decimal digits, so to_chars cannot run out of room and its
    // error code needs no check.
    std::array<char, 24> digits{};
    const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), device).ptr;
    Append({digits.data(), static_cast<std::size_t>(end - digits.data())});
    Append(".");
    Append(field);
  }
  // The view points into this object, so callers that use it in more than one statement keep the
  // FieldName in a variable.
  [[nodiscard]] std::string_view view() const noexcept { return {buffer_.data(), size_}; }

 private:
  // Copies what still fits and drops the rest. Once the buffer is full, size_ equals
  // VIR_TYPED_PARAM_FIELD_LENGTH and later calls add nothing; Find refuses a name of that length,
  // so a cut name cannot match a shorter real field.
  void Append(std::string_view text) {
    const std::size_t n = std::min(text.size(), buffer_.size() - size_);
    std::copy_n(text.data(), n, buffer_.data() + size_);
    size_ += n;
  }

  std::array<char, VIR_TYPED_PARAM_FIELD_LENGTH> buffer_{};
  std::size_t size_ = 0;
};

// Walks one record's tables and sends what it finds.
class Emitter {
 public:
  // The names and the sink are held by reference and the record by span, so an Emitter must not
  // outlive the call that made it.
  Emitter(const virDomainStatsRecord& record, const std::string& host, const std::string& vm,
          const StatSampleSink& emit)
      : params_(record), host_(host), vm_(vm), emit_(emit) {}

  // Sends the domain's own fields first, then each device's. `group` is the table's position in
  // kGroupTables and goes into each FamilyRef unchanged.
  void Group(std::uint8_t group, const StatsGroupTable& table) {
    std::uint8_t family = 0;
    for (const FieldFamily& row : table.domain_families) {
      // The family number advances for each row, whether or not the record has the field, so a
      // number means the same row in each record. After the loop it is the number of the first
      // device family.
      EmitField(FieldName(table.prefix, row.field).view(), row, {group, family++}, {});
    }
    if (table.by_id) {
      // The device numbers can have gaps, as with threads 1 and 4, so they are read from the field
      // names instead of counted up from 0.
      for (const std::size_t device : DeviceIds(table)) Device(group, family, table, device);
      return;
    }
    if (table.count_field.empty()) return;
    // For vCPUs this looks up "vcpu.maximum" a second time. The search has just moved past it, so
    // it is found again only by wrapping round.
    const auto count = DeviceCount(table);
    for (std::size_t device = 0; device < count; ++device) Device(group, family, table, device);
  }

 private:
  // Sends one sample, or none when the field is missing or not a number. A missing field is not
  // logged, since many fields depend on the guest, the host or what is enabled.
  void EmitField(std::string_view field, const FieldFamily& row, FamilyRef ref,
                 const std::vector<std::string>& device_labels) {
    const virTypedParameter* param = params_.Find(field);
    if (param == nullptr) return;
    const auto number = TypedParamNumber(*param);
    if (!number) {
      logger::Debugf("Skipped {} of domain {}: field {} is of type {}, not a number", row.name, vm_, field,
                     TypeName(param->type));
      return;
    }
    std::vector<std::string> labels;
    // Room for host, domain and a possible row label besides the device's labels.
    labels.reserve(3 + device_labels.size());
    // The order of the values must match the names from LabelNamesOf: host, vm, then the device
    // labels or the row's label.
    labels.push_back(host_);
    labels.push_back(vm_);
    labels.insert(labels.end(), device_labels.begin(), device_labels.end());
    // Only rows that share a metric name carry a label, such as "cache_misses" in the perf group;
    // without it their samples would have identical label sets.
    if (!row.label.empty()) labels.emplace_back(row.label);
    // The labels are copies, so the sample does not depend on the record's memory.
    emit_(StatSample{ref, std::move(labels), InBaseUnit(*number, row.unit)});
  }

  // The number of devices, no more than the record has parameters, so that a wild count costs nothing.
  std::size_t DeviceCount(const StatsGroupTable& table) {
    const FieldName name(table.prefix, table.count_field);
    const std::string_view field = name.view();
    const virTypedParameter* param = params_.Find(field);
    // A record without the count field has no devices to report, which is not worth a log line.
    if (param == nullptr) return 0;
    const auto number = TypedParamNumber(*param);
    // The negated comparison also refuses NaN, for which a plain "less than 0" test would be
    // false.
    if (!number || !(*number >= 0)) {
      logger::Debugf("Skipped the {} devices of domain {}: field {} is of type {}, not a count", table.group, vm_,
                     field, TypeName(param->type));
      return 0;
    }
    // The limit is applied while the value is still a double, because converting one too large for
    // size_t is undefined. With 40 parameters, a count of 2 stays 2 and a count of 1e18 becomes
    // 40.
    return static_cast<std::size_t>(std::min(*number, static_cast<double>(params_.size())));
  }

  // Sends one device's samples. `first_family` is the number of the table's domain families, so
  // each device starts from the same family number and samples of one row share it.
  void Device(std::uint8_t group, std::uint8_t first_family, const StatsGroupTable& table, std::size_t device) {
    // Labels come first: without a required one the device's samples could not be told apart, so
    // none are sent.
    auto labels = DeviceLabels(table, device);
    if (!labels) return;
    std::uint8_t family = first_family;
    for (const FieldFamily& row : table.device_families) {
      EmitField(FieldName(table.prefix, device, row.field).view(), row, {group, family++}, *labels);
    }
  }

  // The numbers of the devices whose fields the record carries, "<prefix>.<id>.<field>", in the order
  // of their first field.
  std::vector<std::size_t> DeviceIds(const StatsGroupTable& table) const {
    std::vector<std::size_t> ids;
    for (std::size_t i = 0; i < params_.size(); ++i) {
      const std::string_view field(params_.At(i).field);
      // The dot after the prefix is checked too, so a longer word that merely starts with the
      // prefix is not taken for it. The length test comes first and keeps that index in range.
      if (field.size() <= table.prefix.size() + 1 || !field.starts_with(table.prefix) ||
          field[table.prefix.size()] != '.') {
        continue;
      }
      const std::string_view rest = field.substr(table.prefix.size() + 1);
      std::size_t id = 0;
      // "4.poll-grow" gives 4 and stops at the dot. A rest without leading digits, such as
      // "count", a number too large for size_t, or a number with no dot after it is passed over.
      const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), id);
      if (error != std::errc() || end == rest.data() || end == rest.data() + rest.size() || *end != '.') continue;
      // A device has several fields, so its number turns up repeatedly; only the first one counts,
      // or its samples would be sent more than once.
      if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
    }
    return ids;
  }

  // Returns one value for each row of device_labels, in table order, or nothing when the device
  // must be skipped.
  std::optional<std::vector<std::string>> DeviceLabels(const StatsGroupTable& table, std::size_t device) {
    std::vector<std::string> labels;
    for (const DeviceLabel& label : table.device_labels) {
      if (label.field.empty()) {
        labels.push_back(std::to_string(device));
        continue;
      }
      const FieldName name(table.prefix, device, label.field);
      const std::string_view field = name.view();
      const virTypedParameter* param = params_.Find(field);
      // Only a missing optional field gets the empty value. One that is present but not a string
      // still drops the device in the check below.
      if (param == nullptr && !label.required) {
        labels.emplace_back();
        continue;
      }
      // The type is tested before value.s is read, since the value is a union and `s` is a pointer
      // only for strings.
      if (param == nullptr || param->type != VIR_TYPED_PARAM_STRING || param->value.s == nullptr) {
        logger::Debugf("Skipped {} device {} of domain {}: field {} is {}", table.group, device, vm_, field,
                       param == nullptr ? std::string_view("missing") : TypeName(param->type));
        return std::nullopt;
      }
      labels.emplace_back(param->value.s);
    }
    return labels;
  }

  Params params_;
  const std::string& host_;
  const std::string& vm_;
  const StatSampleSink& emit_;
};

}  // namespace

// Turns any numeric type into a double, and strings and unknown types into nothing. 64-bit
// integers above 2^53 may be rounded, as a double cannot hold each of them exactly.
std::optional<double> TypedParamNumber(const virTypedParameter& param) {
  switch (param.type) {
    case VIR_TYPED_PARAM_INT: return param.value.i;
    case VIR_TYPED_PARAM_UINT: return param.value.ui;
    case VIR_TYPED_PARAM_LLONG: return static_cast<double>(param.value.l);
    case VIR_TYPED_PARAM_ULLONG: return static_cast<double>(param.value.ul);
    case VIR_TYPED_PARAM_DOUBLE: return param.value.d;
    case VIR_TYPED_PARAM_BOOLEAN: return param.value.b != 0 ? 1 : 0;
    default: return std::nullopt;
  }
}

std::span<const StatsGroupTable> StatsGroupTables() { return kGroupTables; }

// Finds the row a sample came from. Family numbers run through the domain families and on into the
// device families: in the vcpu group, with two domain families, family 3 is device row 1, "time".
const FieldFamily& FamilyOf(FamilyRef ref) {
  // A group number out of range throws here; the family number is not checked and must come from a
  // sample of this group.
  const StatsGroupTable& table = kGroupTables.at(ref.group);
  if (ref.family < table.domain_families.size()) return table.domain_families[ref.family];
  return table.device_families[ref.family - table.domain_families.size()];
}

// Gives the label names in the order EmitField writes the values. They depend on the row, not just
// the group: in the perf group "cmt" has host and vm only, while "cpu_cycles" also has "event".
std::vector<std::string> LabelNamesOf(FamilyRef ref) {
  std::vector<std::string> names{"host", "vm"};
  const StatsGroupTable& table = kGroupTables.at(ref.group);
  if (ref.family < table.domain_families.size()) {
    if (!table.domain_families[ref.family].label.empty()) names.emplace_back(table.row_label);
  } else {
    for (const DeviceLabel& label : table.device_labels) names.emplace_back(label.name);
  }
  return names;
}

// Calls `emit` during this call, group by group in table order. `groups` is a mask of libvirt's
// VIR_DOMAIN_STATS bits: groups outside it are passed over even if the record carries their
// fields.
void EmitDomainStats(const virDomainStatsRecord& record, unsigned int groups, const std::string& host,
                     const std::string& vm, const StatSampleSink& emit) {
  // One Emitter serves all groups, so the search position carries over from one group to the next.
  Emitter emitter(record, host, vm, emit);
  for (std::uint8_t group = 0; group < kGroupTables.size(); ++group) {
    if ((groups & kGroupTables[group].bit) != 0) emitter.Group(group, kGroupTables[group]);
  }
}

}  // namespace corvane::metrics
