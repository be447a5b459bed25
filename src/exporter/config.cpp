#include "exporter/config.hpp"

#include "lib/yamldecode/decode.hpp"
#include "logger/logger.hpp"
#include "utils/file.hpp"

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

yamldecode::Record SettingsRecord(config::Settings& settings) {
  yamldecode::Record record("config.Settings");
  record.AddText("scrape_uri", settings.ScrapeUri).AddBool("insecure", settings.Insecure);
  return record;
}

}  // namespace

MaybeError DecodeConfig(std::string_view text, Config& config) {
  return yamldecode::Decode(text, ConfigRecord(config));
}

MaybeError DecodeSettings(std::string_view text, config::Settings& settings) {
  return yamldecode::DecodeDocument(text, SettingsRecord(settings));
}

void LoadConfig(const std::string& path, Config& config) {
  auto text = utils::ReadFile(path);
  if (!text.ok()) {
    logger::Errorf("Failed to read config file: {}", text.error());
    logger::Infof("Use default config");
    return;
  }
  if (MaybeError err = DecodeConfig(*text, config)) {
    logger::Errorf("Failed to parse config file: {}", *err);
    logger::Infof("Use default config");
    config = DefaultConfig();
    return;
  }
  logger::Infof("Loaded config file from: {}", path);
  logger::Infof("CommonConfig file loaded");
}

MaybeError Unpack(const std::string& path, config::Settings& settings) {
  if (!utils::FileExists(path)) {
    logger::Errorf("{} file not found", path);
    logger::Debugf("Use default config");
    return std::nullopt;
  }
  auto file = utils::InputFile::Open(path);
  if (!file.ok()) {
    logger::LogValues(logger::Level::Error, "Failed to open config file: ", file.error());
    return file.error();
  }
  auto text = file->ReadAll();
  if (!text.ok()) return text.error();
  return DecodeSettings(*text, settings);
}

}  // namespace corvane::exporter
