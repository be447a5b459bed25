#pragma once
// Keeps the settings of a web configuration file current while the service runs: the file and the files
// it names are looked at periodically, and read again when one of them changed. A change that does not
// load keeps the last good settings, is reported once, and is tried again at every check until it loads.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "common/bounded_worker.hpp"
#include "common/error.hpp"
#include "webconfig/security.hpp"

namespace corvane::webconfig {

struct ReloadEvents {
  std::function<void()> reloaded;            // new settings are in force
  std::function<void(const Error&)> failed;  // a change did not load; once per change
};

class Reloader {
 public:
  static constexpr ThreadKind kThread{"web configuration reloader", 1, kDefaultThreadStackBytes};

  // Watches the files of `initial`, loaded from `path`, every `interval`. Fails only when no thread can
  // be started.
  static Result<std::unique_ptr<Reloader>> Start(std::string path, std::shared_ptr<const Security> initial,
                                                 std::chrono::milliseconds interval, ReloadEvents events);
  ~Reloader();  // stops watching
  Reloader(const Reloader&) = delete;
  Reloader& operator=(const Reloader&) = delete;

  // The settings in force. Safe from any thread.
  [[nodiscard]] std::shared_ptr<const Security> Current() const;

  // Checks the files now, on the caller's thread, as the periodic check does; reports what it finds before
  // it returns. Safe from any thread.
  void CheckNow();

 private:
  Reloader(std::string path, std::shared_ptr<const Security> initial, std::chrono::milliseconds interval,
           ReloadEvents events);
  void Watch();
  void CheckOnce();

  const std::string path_;
  const std::chrono::milliseconds interval_;
  const ReloadEvents events_;
  std::mutex check_mu_;                      // one check at a time
  std::string seen_;                         // what the files looked like at the last check; guarded by check_mu_
  std::optional<std::string> last_failure_;  // the problem of the last load, while it failed; guarded by check_mu_
  mutable std::mutex mu_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;                    // guarded by mu_
  std::shared_ptr<const Security> current_;  // guarded by mu_
  std::thread thread_;
};

}  // namespace corvane::webconfig
