#pragma once
// Basic authentication against bcrypt hashes, with a cache of successful checks so that a scraper
// that sends the same credentials every few seconds does not pay bcrypt's cost each time, and a bound
// on the bcrypt computations that run at once so that wrong passwords sent in bulk cannot take every core.

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

struct evp_mac_ctx_st;

namespace corvane::webconfig {

// Whether `hash` has the form of a bcrypt hash: $2a$, $2b$ or $2y$, a cost of 04 to 31, and 53 characters
// of salt and digest.
bool IsBcryptHash(std::string_view hash);

// The processor threads of this machine, at least 1: more bcrypt computations at once would only share them.
std::size_t ProcessorThreads();

struct BcryptBound {
  std::size_t at_once = ProcessorThreads();
  // How long a check waits for its turn before it fails, rather than hold its connection while a long
  // queue drains: a scraper waiting that long for an answer has most likely given up.
  std::chrono::milliseconds wait = std::chrono::seconds(5);
};

class Authenticator {
 public:
  // `users`: user name to bcrypt hash, each already checked with IsBcryptHash. Throws std::runtime_error
  // when the keyed digest or the dummy hash cannot be set up (no randomness, no memory).
  explicit Authenticator(std::map<std::string, std::string> users, BcryptBound bound = {});
  ~Authenticator();
  Authenticator(const Authenticator&) = delete;
  Authenticator& operator=(const Authenticator&) = delete;

  // Whether the value of an Authorization header ("Basic " and base64 of "user:password") names a
  // configured user with the right password. An unknown user costs as much as a wrong password.
  // Credentials that passed before are checked against the cache and never wait for a bcrypt turn;
  // others fail when no turn comes within the bound's wait. Safe to call from several threads at once.
  bool Check(std::string_view authorization) const;

  [[nodiscard]] const BcryptBound& bound() const noexcept { return bound_; }
  // The bcrypt computations under way, each in a turn of the bound.
  [[nodiscard]] std::size_t TurnsTaken() const;

 private:
  using Digest = std::array<unsigned char, 32>;
  struct FreeMacContext {
    void operator()(evp_mac_ctx_st* context) const noexcept;
  };
  using MacContext = std::unique_ptr<evp_mac_ctx_st, FreeMacContext>;
  struct User {
    std::string hash;
    Digest verified{};  // keyed digest of user and password of the last successful check
    bool has_verified = false;
  };

  bool CheckPassword(std::string_view user, const std::string& password) const;
  // bcrypt of `password` under `setting` in one of the bound's turns; empty when no turn came in time or
  // libcrypt refuses the setting.
  std::string BcryptInTurn(const std::string& password, const std::string& setting) const;
  std::optional<Digest> KeyedDigest(std::string_view user, std::string_view password) const;

  // The cache holds keyed digests (HMAC-SHA-256), never a password: the key is random and lives only in
  // this process. Each digest starts from a copy of this keyed state, which spares looking the algorithm up.
  MacContext keyed_;
  // A setting of the highest configured cost, hashed for unknown users so that they cost the same.
  std::string dummy_setting_;
  mutable std::mutex mu_;
  mutable std::map<std::string, User, std::less<>> users_;  // hashes fixed; cache fields guarded by mu_

  // A counting semaphore of bcrypt turns, with the bounded wait that std::counting_semaphore leaves to
  // each standard library's care.
  BcryptBound bound_;
  mutable std::mutex turns_mu_;
  mutable std::condition_variable turn_freed_;
  mutable std::size_t free_turns_;  // guarded by turns_mu_
};

}  // namespace corvane::webconfig
