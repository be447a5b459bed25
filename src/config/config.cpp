#include "config/config.hpp"

#include "lib/flags/flags.hpp"

namespace corvane::config {
namespace {

// The flag variables. Written only by the parse step, on the main thread, before anything reads them.
struct FlagValues {
  std::string scrape_uri;
  bool insecure = false;
};

FlagValues& Values() {
  static FlagValues values;
  return values;
}

}  // namespace

void DeclareFlags(flags::Parser& parser) {
  parser.Flag("scrape_uri", "Scrape URI").Short('s').StringVar(&Values().scrape_uri);
  parser.Flag("insecure", "Ignore server certificate if using https, Default: false.").BoolVar(&Values().insecure);
}

void Init() { DeclareFlags(flags::CommandLine()); }

const std::string& ScrapeUriFlag() { return Values().scrape_uri; }

bool InsecureFlag() { return Values().insecure; }

}  // namespace corvane::config
