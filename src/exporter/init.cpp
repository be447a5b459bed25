/*
 * Binds --config to a file-local string that ConfigPathFlag returns by reference, and has Init
 * create the collector registry early.
 */
#include "exporter/init.hpp"

#include "exporter/registry.hpp"
#include "lib/flags/flags.hpp"

namespace corvane::exporter {
namespace {
std::string g_config_path;  // filled by the parse step, read-only afterwards
}  // namespace

void DeclareFlags(flags::Parser& parser) {
  parser.Flag("config", "Configuration file").Short('c').Default(kDefaultConfigPath).StringVar(&g_config_path);
  parser.GetFlag("help")->Short('h');
}

void Init() {
  DeclareFlags(flags::CommandLine());
  // The returned reference is dropped, as the call only serves to create the registry.
  DefaultRegistry();
}

const std::string& ConfigPathFlag() { return g_config_path; }

}  // namespace corvane::exporter
