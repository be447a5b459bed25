#pragma once
// Captures the lines of the process-wide logger as "LEVEL message" while it lives; the bootstrap set-up
// (standard error, key=value lines) is back afterwards. Header only: the tests that use it link the logger.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "logger/logger.hpp"
#include "logger/output.hpp"

namespace corvane::testing {

class LogCapture {
 public:
  LogCapture() {
    logger::Default().SetReportCaller(false);
    logger::Default().SetLayout(std::make_unique<PlainLayout>());
    logger::Default().SetOutput(std::make_unique<Collector>(lines_));
    logger::Default().SetLevel(logger::Level::kDebug);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  ~LogCapture() {
    logger::Default().SetOutput(std::make_unique<logger::StderrWriter>());
    logger::InitDefaultLog();
  }

  [[nodiscard]] std::vector<std::string> Lines() const {
    std::lock_guard lock(lines_->mu);
    return lines_->lines;
  }

 private:
  struct Shared {
    mutable std::mutex mu;
    std::vector<std::string> lines;
  };

  class PlainLayout final : public logger::Layout {
   public:
    std::string Format(const logger::Entry& entry) override {
      return std::string(logger::LevelFileWord(entry.level)) + " " + entry.message;
    }
  };

  class Collector final : public logger::Writer {
   public:
    explicit Collector(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    MaybeError Write(std::string_view line) override {
      std::lock_guard lock(shared_->mu);
      shared_->lines.emplace_back(line);
      return std::nullopt;
    }

   private:
    std::shared_ptr<Shared> shared_;
  };

  std::shared_ptr<Shared> lines_ = std::make_shared<Shared>();
};

}  // namespace corvane::testing
