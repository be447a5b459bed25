// Linked into every suite of a ThreadSanitizer build. A race in a child that a test starts (the real binary)
// is reported by the child, on a standard error and with an exit status that the test may never look at:
// every child writes its reports into a directory of the test's own instead, and the test fails when that
// directory holds any. The test process's own reports end it (halt_on_error) as they always did.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "support/temp_dir.hpp"

namespace corvane::testing {
namespace {

class ChildRaceReports : public ::testing::Environment {
 public:
  // Before any test starts a child: a child takes the options from the environment it inherits.
  void SetUp() override {
    dir_.emplace();
    const char* inherited = std::getenv("TSAN_OPTIONS");
    std::string options = inherited != nullptr ? std::string(inherited) + ":" : "";
    options += "log_path=" + dir_->Path("report");  // ThreadSanitizer adds the reporting process's id
    ::setenv("TSAN_OPTIONS", options.c_str(), 1);
  }

  void TearDown() override {
    for (const auto& report : std::filesystem::directory_iterator(dir_->path())) {
      ADD_FAILURE() << "a child process reported a data race (" << report.path().filename().string() << "):\n"
                    << ReadFile(report.path());
    }
  }

 private:
  std::optional<TempDir> dir_;
};

// GoogleTest owns the environment; registered before main runs, as its documentation allows.
[[maybe_unused]] const ::testing::Environment* const kChildRaceReports =
    ::testing::AddGlobalTestEnvironment(new ChildRaceReports);

}  // namespace
}  // namespace corvane::testing
