/*
 * Starts POSIX threads with a chosen stack size and gives unused stack pages back to the system.
 * The body travels to the new thread as a heap object whose ownership changes hands once
 * pthread_create succeeds. A StackThread holds its handle until a join or detach clears it, and an
 * empty handle means there is nothing left to wait for.
 */
#include "common/stack_thread.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <new>

namespace corvane {
namespace {

extern "C" void* RunBody(void* arg) {
  const std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
  (*body)();
  return nullptr;
}

// Owns a set of thread attributes.
class Attributes {
 public:
  Attributes() : status_(pthread_attr_init(&attr_)) {}
  ~Attributes() {
    if (status_ == 0) pthread_attr_destroy(&attr_);
  }
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;

  [[nodiscard]] int status() const noexcept { return status_; }
  pthread_attr_t* get() noexcept { return &attr_; }

 private:
  // Must stay declared before status_: members are initialized in this order, and clearing attr_
  // after pthread_attr_init would wipe what it set up.
  pthread_attr_t attr_{};
  int status_;
};

Error StartError(int code) { return Error(fmt::format("{}{}", kCannotStartThread, std::strerror(code))); }

}  // namespace

Result<StackThread> StackThread::Start(std::size_t stack_bytes, std::function<void()> body) {
  Attributes attributes;
  if (attributes.status() != 0) return StartError(attributes.status());
  if (int code = pthread_attr_setstacksize(attributes.get(), stack_bytes); code != 0) return StartError(code);
  // The non-throwing new turns lack of memory into an error value; on any later failure, owned
  // frees the body on the calling thread.
  std::unique_ptr<std::function<void()>> owned(new (std::nothrow) std::function<void()>(std::move(body)));
  if (!owned) return StartError(ENOMEM);
  pthread_t handle{};
  if (int code = pthread_create(&handle, attributes.get(), RunBody, owned.get()); code != 0) return StartError(code);
  owned.release();  // the new thread owns it now
  return StackThread(handle);
}

// The source is emptied explicitly because a moved-from optional keeps its value, and two objects
// would then join one thread.
StackThread::StackThread(StackThread&& other) noexcept : handle_(std::exchange(other.handle_, std::nullopt)) {}

StackThread& StackThread::operator=(StackThread&& other) noexcept {
  if (this != &other) {
    // Blocks until the thread held so far ends; overwriting its handle would leave it unjoined.
    if (joinable()) join();
    handle_ = std::exchange(other.handle_, std::nullopt);
  }
  return *this;
}

StackThread::~StackThread() {
  if (joinable()) join();
}

void StackThread::join() {
  // Requires a held handle, as do TryJoin and detach; callers check joinable() first.
  pthread_join(*handle_, nullptr);
  handle_.reset();
}

bool StackThread::TryJoin() {
  // On any nonzero result the handle is kept, so the thread can still be joined later.
  if (pthread_tryjoin_np(*handle_, nullptr) != 0) return false;
  handle_.reset();
  return true;
}

void StackThread::detach() {
  pthread_detach(*handle_);
  handle_.reset();
}

StackPages::StackPages() noexcept {
  pthread_attr_t attributes;
  // On failure low_ stays 0, which turns ReleaseBelowCaller into a no-op.
  if (pthread_getattr_np(pthread_self(), &attributes) != 0) return;
  void* low = nullptr;
  std::size_t size = 0;
  if (pthread_attr_getstack(&attributes, &low, &size) == 0) low_ = reinterpret_cast<std::uintptr_t>(low);
  pthread_attr_destroy(&attributes);
}

// Not inlined, so that the pages kept are those of the caller's frame and above.
__attribute__((noinline)) void StackPages::ReleaseBelowCaller() const noexcept {
  if (low_ == 0) return;
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  // Whatever lies below the stack pointer is dead while this runs; the margin covers this frame's locals
  // and the call into the kernel, which must survive.
  constexpr std::uintptr_t kMargin = 512;
  const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  // Rounds down so the page holding the margin is kept: with 4096-byte pages, a frame at 0x5100
  // gives 0x4F00, then an end of 0x4000.
  const std::uintptr_t end = (here - kMargin) & ~(page - 1);
  if (end > low_) ::madvise(reinterpret_cast<void*>(low_), end - low_, MADV_DONTNEED);
}

}  // namespace corvane
