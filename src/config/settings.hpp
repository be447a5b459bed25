#pragma once
// config::Settings (scrape_uri, insecure) and config::LibvirtSettings (the `libvirt` mapping): records of
// the configuration file that are not exporter::Config.

#include <array>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::config {

// One of libvirt's domain statistics groups: its name in the `libvirt.stats` key and its bit in the
// statistics call's groups mask, by libvirt's numbering.
struct StatsGroup {
  std::string_view name;
  unsigned int bit;
};

// The statistics groups, in the order of their bits. This is the one list of them: the metrics module's
// group tables, with their families, follow it position by position and check at compile time that their
// names and libvirt's bits match it.
inline constexpr std::array kStatsGroups{
    StatsGroup{"state", 1U << 0},     StatsGroup{"cpu", 1U << 1},
    StatsGroup{"balloon", 1U << 2},   StatsGroup{"vcpu", 1U << 3},
    StatsGroup{"interface", 1U << 4}, StatsGroup{"block", 1U << 5},
    StatsGroup{"perf", 1U << 6},      StatsGroup{"iothread", 1U << 7},
    StatsGroup{"dirtyrate", 1U << 9},  // 1 << 8, libvirt's memory group, is not exported
};

// The names of the statistics groups, which the `libvirt.stats` key may list.
inline constexpr std::array<std::string_view, kStatsGroups.size()> kStatsGroupNames = [] {
  std::array<std::string_view, kStatsGroups.size()> names{};
  for (std::size_t group = 0; group < kStatsGroups.size(); ++group) names[group] = kStatsGroups[group].name;
  return names;
}();

// Where the CPU figures come from, the values of the `libvirt.cpu_from` key: the statistics call's CPU
// group, or one CPU-statistics call per running domain, which reads the domain's control group.
inline constexpr std::array<std::string_view, 2> kCpuSourceNames{"stats", "cgroup"};

// The info families that the `libvirt.info` key may list, each read from the domains' descriptions.
inline constexpr std::array<std::string_view, 4> kInfoNames{"domain", "block", "interface", "openstack"};

// The opt-in sources besides the statistics groups, by the names under which a scrape may select them
// (collect[] and exclude[]) when they are configured.
inline constexpr std::array<std::string_view, 6> kSourceNames{"info",   "storage_pools", "jobs",
                                                              "events", "guest",         "self"};

// What the `libvirt.guest` key may list, each asked of a running domain's guest agent.
inline constexpr std::array<std::string_view, 6> kGuestNames{"filesystem", "os",       "hostname",
                                                             "users",      "timezone", "addresses"};

// How often each guest's agent is asked by default (key `libvirt.guest_interval`), and the shortest interval
// allowed: an agent call takes hundreds of milliseconds of the guest's and of libvirt's time.
inline constexpr std::chrono::seconds kDefaultGuestInterval{60};
inline constexpr std::chrono::seconds kMinGuestInterval{5};

// One entry of the `libvirt.metadata_labels` key: a label whose value is the text of an element (or, when
// `path` ends in "@name", an attribute) below the root element of a domain's custom metadata in `ns`.
struct MetadataLabel {
  std::string label;
  std::string ns;    // key `namespace`
  std::string path;  // elements separated by '/', optionally ending in "@attribute"

  friend bool operator==(const MetadataLabel&, const MetadataLabel&) = default;
};

// The `libvirt` mapping of the configuration file: which statistics groups to export, whether the
// statistics call may skip domains that are busy in a job, where the CPU figures come from and whether
// overlapping scrapes share their libvirt work. Read once at start-up.
struct LibvirtSettings {
  bool Present = false;                            // the mapping was given
  std::optional<std::vector<std::string>> Stats;   // key `stats`; none when absent or null
  bool NoWait = false;                             // key `nowait`
  std::string CpuFrom = "stats";                   // key `cpu_from`: one of kCpuSourceNames
  bool ShareRounds = false;                        // key `share_rounds`
  std::optional<std::vector<std::string>> Info{};  // key `info`: kInfoNames; none when absent or null
  std::vector<MetadataLabel> MetadataLabels{};     // key `metadata_labels`
  bool StoragePools = false;                       // key `storage_pools`: every storage pool's figures
  bool Jobs = false;                               // key `jobs`: the job progress of every running domain
  bool Events = false;                             // key `events`: count every domain's events
  // Key `guest`: kGuestNames, none when absent or null; key `guest_interval`: how often each guest is asked.
  std::optional<std::vector<std::string>> Guest{};
  std::chrono::nanoseconds GuestInterval = kDefaultGuestInterval;

  friend bool operator==(const LibvirtSettings&, const LibvirtSettings&) = default;
};

// The exporter settings of the configuration file. Nothing in the service reads them after start-up.
struct Settings {
  std::string ScrapeUri;
  bool Insecure = false;
  bool SelfMetrics = false;  // key `self_metrics`: export corvane's own health families

  friend bool operator==(const Settings&, const Settings&) = default;
};

}  // namespace corvane::config
