#pragma once
// Module config: the exporter settings record (config::Settings: scrape_uri, insecure) and the flags that
// belong to it. Neither of the two Config types: exporter::Config and logger::Config are other records.

#include <string>

#include "config/settings.hpp"

namespace corvane::flags {
class Parser;
}  // namespace corvane::flags

namespace corvane::config {

// Declares the flags scrape_uri (-s) and insecure on `parser`; their values go to this module's
// accessors below.
void DeclareFlags(flags::Parser& parser);

// Declares this module's flags on the process-wide parser. Called once, first of the modules, before
// the command line is parsed.
void Init();

// The value of --scrape_uri after the parse step; empty before it and when not given.
const std::string& ScrapeUriFlag();

// The value of --insecure after the parse step; off before it and when not given.
bool InsecureFlag();

}  // namespace corvane::config
