#pragma once
// The families of libvirt's domain statistics groups, as data: one table per group maps a statistics
// field to a family (name, help text, kind, unit factor, labels), and one generic emitter turns a
// statistics record into samples by walking those tables. Fields of devices ("net.<n>.rx.bytes") are
// walked by index up to the group's count field.

#include <libvirt/libvirt.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/expo/model.hpp"

namespace corvane::metrics {

// How a field's value becomes the sample's, in Prometheus base units.
enum class Unit : std::uint8_t {
  kSame,         // a count, a state number, bytes
  kNanoseconds,  // to seconds: the value / 1e9
  kKibibytes,    // to bytes: the value * 1024
  kMebibytes,    // to bytes: the value * 1048576
};

// One family fed by one statistics field. `field` follows the group's prefix ("state" for
// "state.state") or, for a device's field, the prefix and the device's index ("rx.bytes" for
// "net.<n>.rx.bytes"). Rows of one family that differ in a label ("perf.cpu_clock" and "perf.task_clock")
// give that label's value in `label`, under the name the group gives in `row_label`.
struct FieldFamily {
  std::string_view field;
  std::string_view name;
  std::string_view help;
  expo::Kind kind;
  Unit unit;
  std::string_view label = {};
};

// A label that tells one device of a group from another: the device's index when `field` is empty,
// otherwise the text of that field of the device. A device without a required label's field gives no
// sample; an optional one that is absent gives the empty value.
struct DeviceLabel {
  std::string_view name;
  std::string_view field;
  bool required;
};

// One statistics group: its name in the configuration file, its bit in the call's groups mask, the
// prefix of its fields, the families of the domain as a whole and those of each device. Devices are
// numbered 0 to the count less one, or, `by_id`, by the numbers the record's fields carry
// ("iothread.<id>.poll-max-ns"), which need not start at 0 nor follow each other.
struct StatsGroupTable {
  std::string_view group;
  unsigned int bit;
  std::string_view prefix;
  std::span<const FieldFamily> domain_families;
  std::string_view count_field;  // the field holding the number of devices; empty: the group has none
  std::span<const DeviceLabel> device_labels;
  std::span<const FieldFamily> device_families;
  std::string_view row_label = {};  // the name of the label whose value a domain family's row gives
  bool by_id = false;
};

// The groups, in the order of their bits.
std::span<const StatsGroupTable> StatsGroupTables();

// A family of a group table: the group's position among the tables, and the family's position among the
// group's domain families followed by its device families.
struct FamilyRef {
  std::uint8_t group = 0;
  std::uint8_t family = 0;

  friend bool operator==(const FamilyRef&, const FamilyRef&) = default;
};

// The table row of a family.
const FieldFamily& FamilyOf(FamilyRef ref);

// The label names of a family: host and vm, then its group's row label for a row that gives one, or its
// group's device labels for a device family.
std::vector<std::string> LabelNamesOf(FamilyRef ref);

// One sample of a group family, with the label values in the order of LabelNamesOf.
struct StatSample {
  FamilyRef family;
  std::vector<std::string> labels;
  double value = 0;
};

using StatSampleSink = std::function<void(StatSample)>;

// The value of a numeric typed parameter (a boolean counts 1 or 0); none for a text or an unknown type.
std::optional<double> TypedParamNumber(const virTypedParameter& param);

// Emits the samples that `record` carries for the groups whose bits are set in `groups`, in table order,
// device by device. A field that is absent gives no sample; a field that is not a number, or a device
// whose label field is missing or not a text, gives no sample and one debug line each.
void EmitDomainStats(const virDomainStatsRecord& record, unsigned int groups, const std::string& host,
                     const std::string& vm, const StatSampleSink& emit);

}  // namespace corvane::metrics
