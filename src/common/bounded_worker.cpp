#include "common/bounded_worker.hpp"

#include <utility>

#include "common/stack_thread.hpp"

namespace corvane {
namespace {

// Takes a place among `limit`; false when all are taken.
bool TakePlace(std::atomic<int>& running, int limit) {
  int current = running.load(std::memory_order_relaxed);
  do {
    if (current >= limit) return false;
  } while (!running.compare_exchange_weak(current, current + 1, std::memory_order_relaxed));
  return true;
}

// The body of every worker thread; it owns its arguments, so nothing it touches goes away before it ends.
void RunOnPlace(const std::shared_ptr<std::atomic<int>>& running, const std::function<void()>& body,
                const std::function<void(std::exception_ptr)>& then) noexcept {
  std::exception_ptr failure;
  try {
    body();
  } catch (...) {
    failure = std::current_exception();
  }
  running->fetch_sub(1, std::memory_order_relaxed);
  if (!then) return;
  try {
    then(std::move(failure));
  } catch (...) {  // no memory to deliver: see Start
  }
}

}  // namespace

BoundedWorker::BoundedWorker(ThreadKind kind) : kind_(kind), running_(std::make_shared<std::atomic<int>>(0)) {}

int BoundedWorker::Running() const noexcept { return running_->load(std::memory_order_relaxed); }

std::optional<WorkerRefusal> BoundedWorker::Start(std::function<void()> body,
                                                  std::function<void(std::exception_ptr)> then) const {
  // Made before a place is taken: this may run out of memory, and the place would be lost with it.
  std::function<void()> thread_body;
  try {
    thread_body = [running = running_, body = std::move(body), then = std::move(then)]() noexcept {
      RunOnPlace(running, body, then);
    };
  } catch (const std::exception& e) {
    return WorkerRefusal{.full = false, .reason = e.what()};
  }
  if (!TakePlace(*running_, kind_.threads)) return WorkerRefusal{.full = true, .reason = {}};
  auto started = StackThread::Start(kind_.stack_bytes, std::move(thread_body));
  if (!started) {
    running_->fetch_sub(1, std::memory_order_relaxed);
    std::string reason = started.error().message();
    if (reason.starts_with(kCannotStartThread)) reason.erase(0, kCannotStartThread.size());
    return WorkerRefusal{.full = false, .reason = std::move(reason)};
  }
  started->detach();
  return std::nullopt;
}

}  // namespace corvane
