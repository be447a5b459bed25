#pragma once
// The arguments of a command line as the parser reads them: left to right, with every argument of the
// form "@file" replaced by the lines of that file.

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace corvane::flags {

class ArgumentStream {
 public:
  explicit ArgumentStream(std::vector<std::string> args);

  // The next argument, after replacing any "@file" arguments in front of it by the file's lines;
  // nullptr at the end. Errors for "@" without a name and for files that cannot be opened or read, or
  // that name themselves, directly or through other files. The pointer lives until the next call.
  Result<const std::string*> Peek();
  // The next argument as it stands, without expanding it; nullptr at the end.
  const std::string* PeekRaw();
  // Moves past the argument that the last Peek or PeekRaw returned.
  void Advance();

 private:
  struct FileId {
    dev_t device;
    ino_t inode;
    friend bool operator==(const FileId&, const FileId&) = default;
  };
  // The arguments of the command line or of one file, and how far they have been read. A frame stays
  // on the stack until it is read to the end and the next argument is asked for, so the stack is
  // always the chain of files that includes the argument being read.
  struct Frame {
    std::vector<std::string> args;
    std::size_t next = 0;
    std::optional<FileId> file;
  };

  MaybeError Expand(const std::string& name);

  std::vector<Frame> frames_;
};

}  // namespace corvane::flags
