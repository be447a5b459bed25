#pragma once
// The monitoring kit under monitoring/, as the tests that run it with a real Prometheus read it: its rule
// files, and every PromQL query of its dashboard with the dashboard's variables put in.

#include <string>
#include <vector>

namespace corvane::testing {

// The recording and the alerting rule files.
std::vector<std::string> KitRuleFiles();

// One PromQL expression of the dashboard, and where it comes from for failure messages.
struct DashboardQuery {
  std::string where;
  std::string expr;
};

// Every target of every panel, and the selector of every label_values() variable query. Throws when a
// variable query is not a label_values() one.
std::vector<DashboardQuery> DashboardQueries();

// What Grafana would put in place of the dashboard's variables: every host and domain, and a rate window
// of a few one-second scrape intervals.
std::string Substituted(std::string expr);

}  // namespace corvane::testing
