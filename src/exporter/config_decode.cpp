#include "exporter/config.hpp"

#include "lib/yamldecode/decode.hpp"

// The decoders stay free of logging and file access, so that they can be built and fuzzed on their own.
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

yamldecode::Record LibvirtRecord(config::LibvirtSettings& libvirt) {
  yamldecode::Record record("config.LibvirtSettings");
  record.MarkPresence(libvirt.Present)
      .AddChoices("stats", libvirt.Stats, {config::kStatsGroupNames.begin(), config::kStatsGroupNames.end()},
                  "libvirt.stats")
      .AddBool("nowait", libvirt.NoWait, "libvirt.nowait")
      .AddChoice("cpu_from", libvirt.CpuFrom, {config::kCpuSourceNames.begin(), config::kCpuSourceNames.end()},
                 "libvirt.cpu_from")
      .AddBool("share_rounds", libvirt.ShareRounds, "libvirt.share_rounds")
      .AddBool("storage_pools", libvirt.StoragePools, "libvirt.storage_pools");
  return record;
}

yamldecode::Record SettingsRecord(config::Settings& settings, config::LibvirtSettings& libvirt) {
  yamldecode::Record record("config.Settings");
  record.AddText("scrape_uri", settings.ScrapeUri)
      .AddBool("insecure", settings.Insecure)
      .AddBool("self_metrics", settings.SelfMetrics, "self_metrics")
      .AddRecord("libvirt", LibvirtRecord(libvirt));
  return record;
}

}  // namespace

MaybeError DecodeWebConfigFile(std::string_view text, std::string& path) {
  // Whether the text is a document that any record could be read from: the other keys' problems are
  // LoadConfig's to report, and must not hide the security settings.
  if (MaybeError unreadable = yamldecode::Decode(text, yamldecode::Record("exporter.Config"))) {
    // The defaults would serve without the security settings that the file may name: not on a guess. The
    // key may be quoted, indented or in a flow mapping, so any mention counts.
    if (text.find("web_config_file") != std::string_view::npos) {
      return Error(fmt::format("{} (the file names a web configuration file, which cannot be read from it)",
                               *unreadable));
    }
    return std::nullopt;
  }
  yamldecode::Record record("exporter.Config");
  record.AddText("web_config_file", path);
  return yamldecode::Decode(text, record);
}

MaybeError DecodeConfig(std::string_view text, Config& config) {
  return yamldecode::Decode(text, ConfigRecord(config));
}

MaybeError DecodeSettings(std::string_view text, config::Settings& settings, config::LibvirtSettings& libvirt) {
  return yamldecode::DecodeDocument(text, SettingsRecord(settings, libvirt));
}

}  // namespace corvane::exporter
