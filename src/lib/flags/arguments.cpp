/*
 * Hands out command-line arguments one at a time, replacing each "@file" argument by the lines of
 * that file. The read state is a stack of frames: the bottom one holds the command line, Expand
 * pushes a file's lines on top, and PeekRaw drops frames that are read out. Peek repeats these
 * steps until the front argument is no "@file", so files can name further files.
 */
#include "lib/flags/arguments.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string_view>
#include <system_error>

#include <utility>
#include "common/text.hpp"

namespace corvane::flags {
namespace {

// Owns one descriptor and closes it at the end of the scope. A negative value, as a failed open
// gives, is held but not closed.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] int get() const noexcept { return fd_; }

 private:
  int fd_;
};

// Reads to the end of the file; false with errno set on failure.
bool ReadAll(int fd, std::string& content) {
  std::array<char, 8192> buffer{};
  while (true) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n == 0) return true;
    if (n < 0) {
      // A signal arrived before any byte was read, so nothing is lost by reading again.
      if (errno == EINTR) continue;
      return false;
    }
    content.append(buffer.data(), static_cast<std::size_t>(n));
  }
}

// One argument per line; a last line without a newline counts, a carriage return before the newline
// does not, and lines beginning with "#" are comments.
std::vector<std::string> ArgumentLines(std::string_view content) {
  std::vector<std::string> lines;
  while (!content.empty()) {
    // Without a newline, find gives npos and the minimum clamps it to the text's length. For
    // "a\nb" the first pass takes "a" and removes 2 characters; the second takes "b" and removes
    // 1, not 2.
    const std::size_t end = std::min(content.find('\n'), content.size());
    std::string_view line = content.substr(0, end);
    content.remove_prefix(std::min(end + 1, content.size()));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty() && line.front() == '#') continue;
    // An empty line is kept and becomes an empty argument.
    lines.emplace_back(line);
  }
  return lines;
}

std::string SystemError() { return std::system_category().message(errno); }

Error OpenError(const std::string& name, std::string_view reason) {
  return Error("failed to open arguments file " + Quote(name) + ": " + std::string(reason));
}

}  // namespace

ArgumentStream::ArgumentStream(std::vector<std::string> args) {
  frames_.push_back(Frame{std::move(args), 0, std::nullopt});
}

const std::string* ArgumentStream::PeekRaw() {
  while (!frames_.empty() && frames_.back().next == frames_.back().args.size()) frames_.pop_back();
  if (frames_.empty()) return nullptr;
  return &frames_.back().args[frames_.back().next];
}

Result<const std::string*> ArgumentStream::Peek() {
  while (true) {
    const std::string* arg = PeekRaw();
    if (arg == nullptr || arg->empty() || arg->front() != '@') return arg;
    // `arg` points into a frame that Expand may move; take the name first.
    const std::string name = arg->substr(1);
    // Stepping past "@file" has to come before Expand, whose new frame would otherwise be the one
    // advanced. The old frame stays on the stack even if this was its last argument, so the
    // self-inclusion check still sees it.
    Advance();
    if (auto error = Expand(name)) return *error;
  }
}

void ArgumentStream::Advance() {
  if (PeekRaw() != nullptr) ++frames_.back().next;
}

MaybeError ArgumentStream::Expand(const std::string& name) {
  if (name.empty()) return Error("expected @ file to expand arguments from");
  // open would stop at the NUL and look for a shorter name.
  if (name.find('\0') != std::string::npos) return OpenError(name, "file name contains a NUL byte");
  const FileDescriptor file(::open(name.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return OpenError(name, SystemError());

  struct stat status {};
  if (::fstat(file.get(), &status) != 0) return OpenError(name, SystemError());
  const FileId id{status.st_dev, status.st_ino};
  // Device and inode identify the file however its path is spelled. The command line's frame has
  // no id and matches nothing. Naming a file twice in a row is allowed, since its first frame is
  // popped by then.
  const bool includes_itself =
      std::any_of(frames_.begin(), frames_.end(), [&](const Frame& frame) { return frame.file == id; });
  if (includes_itself) return Error("arguments file " + Quote(name) + " includes itself");

  std::string content;
  if (!ReadAll(file.get(), content)) {
    return Error("failed to read arguments from " + Quote(name) + ": " + SystemError());
  }
  frames_.push_back(Frame{ArgumentLines(content), 0, id});
  return std::nullopt;
}

}  // namespace corvane::flags
