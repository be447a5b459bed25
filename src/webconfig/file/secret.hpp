#pragma once
// Owners of memory that held a secret (a password, the state of a hash of one): they wipe it when they go,
// on every way out of the scope that holds them, early returns and exceptions alike.

#include <openssl/crypto.h>

#include <string>
#include <string_view>
#include <type_traits>

namespace corvane::webconfig {

// A string that holds a secret. Its whole storage is wiped when it goes, not just the part in use, so that
// text it held before it was shortened goes too. It neither copies nor moves, so the secret never lands in
// storage that escapes the wipe; whoever makes it grow reserves the room first, as a reallocation would
// leave the old storage unwiped.
class SecretString {
 public:
  SecretString() = default;
  explicit SecretString(std::string_view text) : text_(text) {}
  ~SecretString() { OPENSSL_cleanse(text_.data(), text_.capacity()); }
  SecretString(const SecretString&) = delete;
  SecretString& operator=(const SecretString&) = delete;

  [[nodiscard]] std::string& text() noexcept { return text_; }
  [[nodiscard]] const std::string& text() const noexcept { return text_; }

 private:
  std::string text_;
};

// Deletes an object whose bytes held a secret, wiping them first.
template <typename T>
struct CleansingDelete {
  static_assert(std::is_trivially_destructible_v<T>, "its bytes are wiped in place of a destructor");
  void operator()(T* object) const noexcept {
    OPENSSL_cleanse(object, sizeof(T));
    delete object;
  }
};

}  // namespace corvane::webconfig
