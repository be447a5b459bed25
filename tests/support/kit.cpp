/*
 * Reads the monitoring kit straight from the source tree and lists its rule files and dashboard
 * queries. DashboardQueries returns the expressions with Grafana's variables still in them; a
 * caller passes each through Substituted before Prometheus can parse it.
 */
#include "support/kit.hpp"

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <regex>
#include <stdexcept>
#include <utility>

namespace corvane::testing {
namespace {

const std::string kKit = std::string(CORVANE_SOURCE_DIR) + "/monitoring";

}  // namespace

std::vector<std::string> KitRuleFiles() {
  return {kKit + "/prometheus/corvane-recording.rules.yml", kKit + "/prometheus/corvane-alerting.rules.yml"};
}

// Handles both spellings, $host and ${host}. For example, rate(x{host=~"$host"}[$__rate_interval])
// becomes rate(x{host=~".*"}[10s]); the ".*" selects every value only under a regex matcher such
// as =~.
std::string Substituted(std::string expr) {
  static const std::vector<std::pair<std::regex, std::string>> kValues = {
      {std::regex(R"(\$\{?__rate_interval\}?)"), "10s"},
      {std::regex(R"(\$\{?(host|vm|project)\}?)"), ".*"},
  };
  for (const auto& [variable, value] : kValues) expr = std::regex_replace(expr, variable, value);
  return expr;
}

std::vector<DashboardQuery> DashboardQueries() {
  boost::property_tree::ptree dashboard;
  boost::property_tree::read_json(kKit + "/grafana/corvane-dashboard.json", dashboard);
  std::vector<DashboardQuery> queries;
  for (const auto& [unused, panel] : dashboard.get_child("panels")) {
    // Rows only group panels; get_child("targets") below throws for a panel that has none.
    if (panel.get<std::string>("type") == "row") continue;
    const auto name = "panel " + panel.get<std::string>("id") + " \"" + panel.get<std::string>("title") + "\"";
    for (const auto& [unused_too, target] : panel.get_child("targets")) {
      queries.push_back({name + " target " + target.get<std::string>("refId"), target.get<std::string>("expr")});
    }
  }
  // The first group is greedy and runs to the last comma that still leaves a label name, so commas
  // inside the selector survive: label_values(up{a="1",b="2"}, host) yields up{a="1",b="2"}.
  static const std::regex kLabelValues(R"(label_values\((.*),\s*\w+\))");
  for (const auto& [unused, variable] : dashboard.get_child("templating.list")) {
    if (variable.get<std::string>("type") != "query") continue;
    std::smatch match;
    const auto definition = variable.get<std::string>("definition");
    if (!std::regex_match(definition, match, kLabelValues)) {
      throw std::runtime_error("variable " + variable.get<std::string>("name") +
                               ": not a label_values() query: " + definition);
    }
    queries.push_back({"variable \"" + variable.get<std::string>("name") + "\"", match[1].str()});
  }
  return queries;
}

}  // namespace corvane::testing
