/*
 * Reads the configuration file for three callers, each time from disk, and hands the text to the
 * decoder for the part wanted. The functions differ in how they fail: LoadConfig logs and carries
 * on, WebConfigFile takes an unreadable file as naming none, and Unpack returns an error unless
 * the file is not found.
 */
#include "exporter/config.hpp"

#include "lib/yamldecode/decode.hpp"
#include "logger/logger.hpp"
#include "utils/file.hpp"

namespace corvane::exporter {

void LoadConfig(const std::string& path, Config& config) {
  auto text = utils::ReadFile(path, yamldecode::kMaxInputSize);
  if (!text.ok()) {
    logger::Errorf("Failed to read config file: {}", text.error());
    logger::Infof("Use default config");
    return;
  }
  if (MaybeError err = DecodeConfig(*text, config)) {
    logger::Errorf("Failed to parse config file: {}", *err);
    logger::Infof("Use default config");
    // A full reset, so that no field decoded before the error stays mixed with the defaults.
    config = DefaultConfig();
    return;
  }
  logger::Infof("Loaded config file from: {}", path);
  logger::Infof("CommonConfig file loaded");
}

Result<std::string> WebConfigFile(const std::string& config_path) {
  auto text = utils::ReadFile(config_path, yamldecode::kMaxInputSize);
  if (!text.ok()) return std::string();
  std::string path;
  if (MaybeError err = DecodeWebConfigFile(*text, path)) {
    return Error(fmt::format("configuration file {}: web_config_file: {}", config_path, *err));
  }
  return path;
}

MaybeError Unpack(const std::string& path, config::Settings& settings, config::LibvirtSettings& libvirt) {
  // Tested apart from opening, because only a missing file may pass without error.
  if (!utils::FileExists(path)) {
    logger::Errorf("{} file not found", path);
    logger::Debugf("Use default config");
    return std::nullopt;
  }
  auto file = utils::InputFile::Open(path);
  if (!file.ok()) {
    logger::LogValues(logger::Level::kError, "Failed to open config file: ", file.error());
    return file.error();
  }
  auto text = file->ReadAll(yamldecode::kMaxInputSize);
  if (!text.ok()) return text.error();
  return DecodeSettings(*text, settings, libvirt);
}

}  // namespace corvane::exporter
