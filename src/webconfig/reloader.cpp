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
    CheckOnce();
    lock.lock();
  }
}

void Reloader::CheckOnce() {
  auto current = Current();
  std::string now = Fingerprint(current->files);
  if (now == seen_) return;
  seen_ = std::move(now);
  auto loaded = LoadSecurity(path_);
  if (!loaded) return events_.failed(loaded.error());
  if (((*loaded)->tls != nullptr) != (current->tls != nullptr)) {
    return events_.failed(Error(fmt::format("web configuration file {}: turning TLS on or off needs a restart",
                                            path_)));
  }
  // The files named may have changed with the file itself: the next check compares against the new set.
  seen_ = Fingerprint((*loaded)->files);
  {
    std::lock_guard lock(mu_);
    current_ = std::move(*loaded);
  }
  events_.reloaded();
}

}  // namespace corvane::webconfig
