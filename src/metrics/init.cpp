#include "metrics/init.hpp"

#include <string>

#include "exporter/registry.hpp"
#include "lib/flags/flags.hpp"
#include "metrics/libvirtd.hpp"
#include "metrics/status.hpp"

namespace corvane::metrics {
namespace {
std::string g_libvirt_uri;  // filled by the parse step, read at every scrape
}  // namespace

void Init() {
  flags::CommandLine()
      .Flag("libvirt.uri", "Libvirt Connection URI")
      .Default(kDefaultLibvirtUri)
      .StringVar(&g_libvirt_uri);
  SilenceLibvirtErrorPrinting();
  auto& registry = exporter::DefaultRegistry();
  registry.Register(NewLibvirtdCollector(g_libvirt_uri));
  registry.Register(NewStatus("exporter_status", "exporter status", {}));
}

}  // namespace corvane::metrics
