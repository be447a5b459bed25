#include "webconfig/reloader.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

namespace corvane::webconfig {
namespace {

// What the files look like from outside: identity, size and change times; whatever a rewrite, a rename
// over the file or a changed link target alters.
std::string Fingerprint(const std::vector<std::string>& files) {
  std::string out;
  for (const auto& file : files) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) {
      out += fmt::format("{}:error {};", file, errno);
      continue;
    }
    out += fmt::format("{}:{}:{}:{}:{}.{}:{}.{};", file, st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec,
                       st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
  }
  return out;
}

}  // namespace

Reloader::Reloader(std::string path, std::shared_ptr<const Security> initial, std::chrono::milliseconds interval,
                   ReloadEvents events)
    : path_(std::move(path)), interval_(interval), events_(std::move(events)), current_(std::move(initial)) {
  seen_ = Fingerprint(current_->files);
}

Result<std::unique_ptr<Reloader>> Reloader::Start(std::string path, std::shared_ptr<const Security> initial,
                                                  std::chrono::milliseconds interval, ReloadEvents events) {
  std::unique_ptr<Reloader> reloader(new Reloader(std::move(path), std::move(initial), interval, std::move(events)));
  try {
    reloader->thread_ = std::thread([r = reloader.get()] { r->Watch(); });
  } catch (const std::system_error& e) {
    return Error(fmt::format("cannot watch the web configuration file: {}", e.what()));
  }
  return reloader;
}

Reloader::~Reloader() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

std::shared_ptr<const Security> Reloader::Current() const {
  std::lock_guard lock(mu_);
  return current_;
}

void Reloader::Watch() {
  std::unique_lock lock(mu_);
  while (!stop_cv_.wait_for(lock, interval_, [this] { return stopping_; })) {
    lock.unlock();
    CheckNow();
    lock.lock();
  }
}

void Reloader::CheckNow() {
  const std::lock_guard lock(check_mu_);
  CheckOnce();
}

void Reloader::CheckOnce() {
  auto current = Current();
  std::string now = Fingerprint(current->files);
  // After a failed load every check loads again: the load may have failed for a file the new settings
  // name, which no fingerprint watches, and which may appear at any time. Each problem is reported once.
  if (now == seen_ && !last_failure_) return;
  const bool changed = now != seen_;
  seen_ = std::move(now);
  auto loaded = LoadSecurity(path_);
  if (loaded && ((*loaded)->tls != nullptr) != (current->tls != nullptr)) {
    loaded = Error(fmt::format("web configuration file {}: turning TLS on or off needs a restart", path_));
  }
  if (!loaded) {
    if (changed || loaded.error().message() != *last_failure_) {
      last_failure_ = loaded.error().message();
      events_.failed(loaded.error());
    }
    return;
  }
  last_failure_.reset();
  // `seen_` was taken before the read, so a file replaced during it is read again at the next check. When
  // the settings name other files, their state before the read is unknown: the next check reads them again.
  if ((*loaded)->files != current->files) seen_.clear();
  {
    std::lock_guard lock(mu_);
    current_ = std::move(*loaded);
  }
  events_.reloaded();
}

}  // namespace corvane::webconfig
