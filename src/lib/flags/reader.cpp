#include "lib/flags/reader.hpp"

#include <algorithm>
#include <string_view>
#include <utility>

#include "lib/flags/arguments.hpp"

namespace corvane::flags {
namespace {

// The length of the UTF-8 sequence that starts `text`, so that an unknown short flag is named by its
// whole character; a malformed sequence counts as one byte.
std::size_t CharacterLength(std::string_view text) {
  const auto lead = static_cast<unsigned char>(text.front());
  std::size_t length = 1;
  if (lead >= 0xF0 && lead < 0xF8) {
    length = 4;
  } else if (lead >= 0xE0) {
    length = 3;
  } else if (lead >= 0xC0) {
    length = 2;
  }
  if (length > text.size()) return 1;
  for (std::size_t i = 1; i < length; ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) return 1;
  }
  return length;
}

class Reader {
 public:
  Reader(const std::deque<FlagClause>& flags, std::vector<std::string> args)
      : flags_(flags), stream_(std::move(args)) {}

  Reading Read() && {
    while (!reading_.error) {
      auto next = stream_.Peek();
      if (!next) {
        reading_.error = next.error();
        break;
      }
      if (*next == nullptr) break;
      const std::string arg = **next;
      stream_.Advance();
      ReadArgument(arg);
    }
    return std::move(reading_);
  }

 private:
  void ReadArgument(std::string_view arg) {
    if (arg == "--") {
      // Everything after "--" is a plain argument, and the first of them ends the reading.
      if (const std::string* rest = stream_.PeekRaw()) Unexpected(*rest);
    } else if (arg.starts_with("--")) {
      ReadLong(arg.substr(2));
    } else if (arg.starts_with("-")) {
      ReadShorts(arg.substr(1));
    } else {
      Unexpected(arg);
    }
  }

  void ReadLong(std::string_view body) {
    const std::size_t equals = body.find('=');
    const std::string_view name = body.substr(0, equals);
    const FlagClause* flag = FindLong(name);
    bool on = true;
    if (flag == nullptr && name.starts_with("no-")) {
      flag = FindLong(name.substr(3));
      on = false;
      if (flag != nullptr && flag->takes_value()) flag = nullptr;
    }
    if (flag == nullptr) {
      Fail("unknown long flag '--" + std::string(name) + "'");
      return;
    }
    const std::string written = "--" + std::string(name);
    if (equals == std::string_view::npos) {
      Take(*flag, written, on, std::nullopt);
    } else {
      Take(*flag, written, on, body.substr(equals + 1));
    }
  }

  void ReadShorts(std::string_view letters) {
    if (letters.empty()) {
      Fail("unknown short flag '-'");
      return;
    }
    while (!letters.empty() && !reading_.error) {
      const std::size_t length = CharacterLength(letters);
      const std::string written = "-" + std::string(letters.substr(0, length));
      const FlagClause* flag = length == 1 ? FindShort(letters.front()) : nullptr;
      letters.remove_prefix(length);
      if (flag == nullptr) {
        Fail("unknown short flag '" + written + "'");
        return;
      }
      if (flag->takes_value()) {
        // The rest of the argument, if any, is the value; otherwise the next argument is.
        Take(*flag, written, true, letters.empty() ? std::nullopt : std::optional(letters));
        return;
      }
      // After a truth value the rest of the argument holds further short flags.
      Take(*flag, written, true, std::nullopt);
    }
  }

  // Records `flag`, with its attached value if the argument had one.
  void Take(const FlagClause& flag, const std::string& written, bool on, std::optional<std::string_view> attached) {
    if (!flag.takes_value()) {
      reading_.elements.push_back(Element{&flag, {}, on});
      // A truth value takes no value: what was attached stays behind as a plain argument.
      if (attached) Unexpected(*attached);
      return;
    }
    if (attached) {
      reading_.elements.push_back(Element{&flag, std::string(*attached)});
      return;
    }
    auto next = stream_.Peek();
    if (!next) {
      Fail(next.error());
      return;
    }
    // A value that begins with "-" must be attached; as an argument of its own it is a flag.
    if (*next == nullptr || (*next)->starts_with('-')) {
      Fail("expected argument for flag '" + written + "'");
      return;
    }
    reading_.elements.push_back(Element{&flag, **next});
    stream_.Advance();
  }

  const FlagClause* FindLong(std::string_view name) const {
    auto it = std::find_if(flags_.begin(), flags_.end(), [&](const FlagClause& f) { return f.name() == name; });
    return it == flags_.end() ? nullptr : &*it;
  }

  const FlagClause* FindShort(char letter) const {
    if (letter == '\0') return nullptr;
    auto it =
        std::find_if(flags_.begin(), flags_.end(), [&](const FlagClause& f) { return f.short_letter() == letter; });
    return it == flags_.end() ? nullptr : &*it;
  }

  void Unexpected(std::string_view arg) { Fail("unexpected " + std::string(arg)); }
  void Fail(std::string message) { Fail(Error(std::move(message))); }
  void Fail(Error error) { reading_.error = std::move(error); }

  const std::deque<FlagClause>& flags_;
  ArgumentStream stream_;
  Reading reading_;
};

}  // namespace

Reading ReadArguments(const std::deque<FlagClause>& flags, std::vector<std::string> args) {
  return Reader(flags, std::move(args)).Read();
}

}  // namespace corvane::flags
