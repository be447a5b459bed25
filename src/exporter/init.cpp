#include "exporter/init.hpp"

#include "exporter/registry.hpp"
#include "lib/flags/flags.hpp"

namespace corvane::exporter {
namespace {
std::string g_config_path;  // filled by the parse step, read-only afterwards
}  // namespace

void Init() {
  auto& command_line = flags::CommandLine();
  command_line.Flag("config", "Configuration file").Short('c').Default(kDefaultConfigPath).StringVar(&g_config_path);
  command_line.GetFlag("help")->Short('h');
  DefaultRegistry();
}

const std::string& ConfigPathFlag() { return g_config_path; }

}  // namespace corvane::exporter
