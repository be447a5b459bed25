/*
 * Maps the text of the configuration file onto the program's records. The functions that return a
 * yamldecode::Record bind keys to fields of the target, which must therefore outlive the decoding
 * that fills them. Values that need more than a type or a list of choices go to LibvirtTexts
 * first, and ReadMetadataLabels and ReadGuestInterval check and convert them after the document is
 * decoded. DecodeSettings works on copies and hands them over at the end, while DecodeConfig lets
 * the decoder write to the caller's record directly.
 */
#include "exporter/decode/decode.hpp"

#include <algorithm>
#include <map>

#include "common/duration.hpp"
#include "common/text.hpp"
#include "lib/yamldecode/decode.hpp"

namespace corvane::exporter {
namespace {

yamldecode::Record LoggingRecord(logger::Config& logging) {
  yamldecode::Record record("logger.Config");
  record.AddText("level", logging.Level)
      .AddText("log_path", logging.LogPath)
      .AddText("max_size", logging.MaxSize)
      .AddDuration("max_age", logging.MaxAge);
  return record;
}

yamldecode::Record ConfigRecord(Config& config) {
  yamldecode::Record record("exporter.Config");
  record.AddRecord("log", LoggingRecord(config.Logging))
      .AddText("address", config.Address)
      .AddInt("port", config.Port)
      .AddText("metricsPath", config.MetricsPath);
  return record;
}

using MetadataLabelMaps = std::vector<std::map<std::string, std::string>>;

// What the `libvirt` mapping holds that is checked once the whole of it is read.
struct LibvirtTexts {
  // Kept as plain key and value maps, since whether a label is unique can only be judged against
  // the other entries.
  MetadataLabelMaps metadata_labels;
  std::string guest_interval;  // empty: absent or null
};

// Binds into both arguments: `metadata_labels` and `guest_interval` land in `texts`, everything
// else in `libvirt`. Both objects must live until the decoding is done.
yamldecode::Record LibvirtRecord(config::LibvirtSettings& libvirt, LibvirtTexts& texts) {
  yamldecode::Record record("config.LibvirtSettings");
  record.MarkPresence(libvirt.Present)
      .AddChoices("stats", libvirt.Stats, {config::kStatsGroupNames.begin(), config::kStatsGroupNames.end()},
                  "libvirt.stats")
      .AddBool("nowait", libvirt.NoWait, "libvirt.nowait")
      .AddChoice("cpu_from", libvirt.CpuFrom, {config::kCpuSourceNames.begin(), config::kCpuSourceNames.end()},
                 "libvirt.cpu_from")
      .AddBool("share_rounds", libvirt.ShareRounds, "libvirt.share_rounds")
      .AddChoices("info", libvirt.Info, {config::kInfoNames.begin(), config::kInfoNames.end()}, "libvirt.info")
      .AddMapList("metadata_labels", texts.metadata_labels, {"label", "namespace", "path"}, "libvirt.metadata_labels")
      .AddBool("storage_pools", libvirt.StoragePools, "libvirt.storage_pools")
      .AddBool("jobs", libvirt.Jobs, "libvirt.jobs")
      .AddBool("events", libvirt.Events, "libvirt.events")
      .AddChoices("guest", libvirt.Guest, {config::kGuestNames.begin(), config::kGuestNames.end()}, "libvirt.guest")
      .AddText("guest_interval", texts.guest_interval);
  return record;
}

yamldecode::Record SettingsRecord(config::Settings& settings, config::LibvirtSettings& libvirt, LibvirtTexts& texts) {
  yamldecode::Record record("config.Settings");
  record.AddText("scrape_uri", settings.ScrapeUri)
      .AddBool("insecure", settings.Insecure)
      .AddBool("self_metrics", settings.SelfMetrics, "self_metrics")
      .AddRecord("libvirt", LibvirtRecord(libvirt, texts));
  return record;
}

// Compares character ranges by hand, so the locale has no say and bytes from 0x80 up are refused.
// "_a9" passes; "9a" fails on its first character, and an empty name fails before front() is
// called.
bool IsLabelName(std::string_view name) {
  const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (name.empty() || !letter(name.front())) return false;
  return std::all_of(name.begin(), name.end(), [&](char c) { return letter(c) || (c >= '0' && c <= '9'); });
}

// "a/b/c", "a/b@attr", "a/b/@attr" or "@attr": non-empty steps, an attribute only at the end.
bool IsElementPath(std::string_view path) {
  // The first '@' splits the path, so a second one falls into the attribute and is refused there,
  // as is a '/': "a@b@c" and "a@b/c" both fail.
  const auto at = path.find('@');
  if (at != std::string_view::npos) {
    const std::string_view attribute = path.substr(at + 1);
    if (attribute.empty() || attribute.find_first_of("@/") != std::string_view::npos) return false;
    path = path.substr(0, at);
    // "@attr" alone is complete, with no element steps to check.
    if (path.empty()) return true;
    // Takes off one slash only. "a/b/@attr" leaves "a/b", but "a//@attr" leaves "a/", which the
    // loop refuses, and "/@attr" leaves nothing, which the next test refuses.
    if (path.ends_with('/')) path.remove_suffix(1);
  }
  if (path.empty()) return false;
  for (std::size_t start = 0;;) {
    const auto slash = path.find('/', start);
    // The first test catches a leading or doubled slash, the second a trailing one: for "a/" the
    // slash at 1 moves `start` to 2, the size of the path.
    if (slash == start || start == path.size()) return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

// A metadata label's problem, in words that give the allowed form; none when the entry is sound.
std::optional<std::string> MetadataLabelProblem(const config::MetadataLabel& entry,
                                                const std::vector<config::MetadataLabel>& earlier) {
  constexpr std::string_view kLabelForm = "[a-zA-Z_][a-zA-Z0-9_]*, not host, vm or uuid, no __ prefix, unique";
  const std::string& name = entry.label;
  // The name is checked before the namespace and the path, because the later messages use it to
  // tell the user which entry is meant.
  if (!IsLabelName(name) || name.starts_with("__") || name == "host" || name == "vm" || name == "uuid") {
    return fmt::format("label {} is not allowed; allowed: {}", Quote(name), kLabelForm);
  }
  // `earlier` holds just the entries already accepted, so of two equal labels the second is the
  // one reported.
  if (std::any_of(earlier.begin(), earlier.end(), [&](const auto& other) { return other.label == name; })) {
    return fmt::format("label {} is given twice; allowed: {}", Quote(name), kLabelForm);
  }
  if (entry.ns.empty()) return fmt::format("label {} has no namespace; allowed: a namespace URI", Quote(name));
  if (!IsElementPath(entry.path)) {
    return fmt::format("label {} has path {}; allowed: element names separated by /, optionally ending in @attribute",
                       Quote(name), Quote(entry.path));
  }
  return std::nullopt;
}

// Builds the list aside and replaces `labels` only when every entry has passed. Without any
// entries `labels` ends up empty, whatever it held before.
MaybeError ReadMetadataLabels(const MetadataLabelMaps& maps, std::vector<config::MetadataLabel>& labels) {
  std::vector<config::MetadataLabel> read;
  for (std::size_t i = 0; i < maps.size(); ++i) {
    // A missing key reads as an empty text, so it meets the same refusal as a key given with an
    // empty value.
    const auto field = [&](const char* key) {
      const auto found = maps[i].find(key);
      return found == maps[i].end() ? std::string() : found->second;
    };
    config::MetadataLabel entry{field("label"), field("namespace"), field("path")};
    if (auto problem = MetadataLabelProblem(entry, read)) {
      // The index counts from 0: a problem in the second entry is reported as
      // libvirt.metadata_labels[1].
      return Error(fmt::format("libvirt.metadata_labels[{}]: {}", i, *problem));
    }
    read.push_back(std::move(entry));
  }
  labels = std::move(read);
  return std::nullopt;
}

// A duration of at least kMinGuestInterval; an empty text keeps the default. Unlike the file's other
// durations a bare number is refused: nanoseconds are never meant here.
MaybeError ReadGuestInterval(const std::string& text, Duration& interval) {
  if (text.empty()) return std::nullopt;
  auto parsed = ParseDuration(text);
  // Built ahead of both tests, as either message ends with it; the limit is formatted from the
  // constant, so the text follows a change to it.
  const std::string allowed =
      fmt::format("allowed: a duration of at least {}, such as 60s", FormatDuration(config::kMinGuestInterval));
  if (!parsed.ok()) return Error(fmt::format("libvirt.guest_interval: {} is not a duration; {}", Quote(text), allowed));
  // The limit itself is allowed: with a minimum of 5 seconds, 5s passes and 4s does not.
  if (*parsed < config::kMinGuestInterval) {
    return Error(fmt::format("libvirt.guest_interval: {} is too short; {}", text, allowed));
  }
  interval = *parsed;
  return std::nullopt;
}

}  // namespace

// Decodes twice. The first pass binds no keys and so asks only whether the text can be read at
// all; the second binds the one key, so its errors concern that key's value. `path` is left alone
// when the text is unreadable.
MaybeError DecodeWebConfigFile(std::string_view text, std::string& path) {
  // Whether the text is a document that any record could be read from: the other keys' problems are
  // LoadConfig's to report, and must not hide the security settings.
  if (MaybeError unreadable = yamldecode::Decode(text, yamldecode::Record("exporter.Config"))) {
    // The defaults would serve without the security settings that the file may name: not on a guess. The
    // key may be quoted, indented or in a flow mapping, so any mention counts.
    if (text.find("web_config_file") != std::string_view::npos) {
      // The search is over the raw text, so even a mention inside a YAML comment turns an
      // unreadable file into an error.
      return Error(
          fmt::format("{} (the file names a web configuration file, which cannot be read from it)", *unreadable));
    }
    return std::nullopt;
  }
  yamldecode::Record record("exporter.Config");
  record.AddText("web_config_file", path);
  return yamldecode::Decode(text, record);
}

// Decodes straight into `config`, without a working copy, so a caller must not rely on its
// contents after an error; LoadConfig resets it.
MaybeError DecodeConfig(std::string_view text, Config& config) {
  return yamldecode::Decode(text, ConfigRecord(config));
}

MaybeError DecodeSettings(std::string_view text, config::Settings& settings, config::LibvirtSettings& libvirt) {
  // Declared ahead of the record that binds to it, and read again once decoding has succeeded.
  LibvirtTexts texts;
  // Working copies: each early return below leaves the caller's records as they were, even when
  // the document decoded but a later check failed.
  config::Settings decoded_settings = settings;
  config::LibvirtSettings decoded_libvirt = libvirt;
  if (MaybeError err = yamldecode::DecodeDocument(text, SettingsRecord(decoded_settings, decoded_libvirt, texts))) {
    return err;
  }
  // These checks run in a fixed order and stop at the first problem, so a file with a bad label
  // and a bad interval reports just the label.
  if (MaybeError err = ReadMetadataLabels(texts.metadata_labels, decoded_libvirt.MetadataLabels)) return err;
  if (MaybeError err = ReadGuestInterval(texts.guest_interval, decoded_libvirt.GuestInterval)) return err;
  // Reached only when every check has passed, so the two records change together or not at all.
  settings = std::move(decoded_settings);
  libvirt = std::move(decoded_libvirt);
  return std::nullopt;
}

}  // namespace corvane::exporter
