/*
 * Decides whether an Authorization header carries a configured user's password. `Check` decodes
 * the header and splits it, then `CheckPassword` compares a keyed digest with the one remembered
 * for that user, and runs bcrypt only when they differ. Bcrypt runs in a limited number of turns,
 * and a success is remembered for the next request. Two mutexes keep this apart: `mu_` guards the
 * remembered digests, `turns_mu_` the free turns, and neither is held while bcrypt computes.
 */
#include "webconfig/file/auth.hpp"

#include <crypt.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <thread>

#include "common/text.hpp"
#include "webconfig/file/secret.hpp"

namespace corvane::webconfig {
namespace {

constexpr std::string_view kBcryptAlphabet = "./ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// Needs digits at positions 4 and 5: "$2b$12$..." gives 1 * 10 + 2 = 12.
int BcryptCost(std::string_view hash) { return (hash[4] - '0') * 10 + (hash[5] - '0'); }

// Standard base64 with padding, as basic authentication uses it, decoded into `out`; false for anything else.
// `out` gets the room for the whole text at once, so that no part of it is left behind in storage it outgrew.
bool DecodeBase64(std::string_view text, std::string& out) {
  if (text.size() % 4 != 0) return false;
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    // Padding counts only in the last group; an '=' in an earlier one has no value and fails the
    // decoding.
    const int padding = last ? static_cast<int>(std::count(text.end() - 2, text.end(), '=')) : 0;
    // Rejects a last group such as "QQ=x", where a character follows the '='.
    if (padding == 1 && text[i + 2] == '=') return false;
    std::uint32_t bits = 0;
    for (int j = 0; j < 4 - padding; ++j) {
      const int v = value(text[i + static_cast<std::size_t>(j)]);
      if (v < 0) return false;
      bits = bits << 6 | static_cast<std::uint32_t>(v);
    }
    // Moves a short group to the top of the 24 bits: "QQ==" collects 16 << 6 | 16 = 1040, shifted
    // by 12 to 0x410000, whose top byte is "A".
    bits <<= 6 * padding;
    out += static_cast<char>(bits >> 16 & 0xFF);
    if (padding < 2) out += static_cast<char>(bits >> 8 & 0xFF);
    if (padding < 1) out += static_cast<char>(bits & 0xFF);
  }
  return true;
}

// bcrypt of `password` under `setting` (a hash, or a salt setting); empty when libcrypt refuses it.
std::string Bcrypt(const std::string& password, const std::string& setting) {
  const std::unique_ptr<crypt_data, CleansingDelete<crypt_data>> data(new crypt_data());  // holds the password
  const char* hashed = crypt_rn(password.c_str(), setting.c_str(), data.get(), sizeof(crypt_data));
  return hashed ? std::string(hashed) : std::string();
}

}  // namespace

// hardware_concurrency may return 0 when the number is unknown.
std::size_t ProcessorThreads() { return std::max(1U, std::thread::hardware_concurrency()); }

bool IsBcryptHash(std::string_view hash) {
  // The length comes first because the fixed positions read afterwards rely on it; likewise the
  // digits are checked before BcryptCost uses them.
  if (hash.size() != 60 || hash[0] != '$' || hash[1] != '2' || hash[3] != '$' || hash[6] != '$') return false;
  if (hash[2] != 'a' && hash[2] != 'b' && hash[2] != 'y') return false;
  if (hash[4] < '0' || hash[4] > '9' || hash[5] < '0' || hash[5] > '9') return false;
  if (BcryptCost(hash) < 4 || BcryptCost(hash) > 31) return false;
  return hash.substr(7).find_first_not_of(kBcryptAlphabet) == std::string_view::npos;
}

// At least one turn is kept, since with none every bcrypt check would wait out its time and fail.
Authenticator::Authenticator(std::map<std::string, std::string> users, BcryptBound bound)
    : bound_{.at_once = std::max<std::size_t>(1, bound.at_once), .wait = bound.wait}, free_turns_(bound_.at_once) {
  // Starts at the lowest cost bcrypt accepts, so that a dummy setting can be made even without
  // users.
  int cost = 4;
  for (auto& [name, hash] : users) {
    cost = std::max(cost, BcryptCost(hash));
    users_.emplace(name, User{.hash = std::move(hash)});
  }
  std::array<unsigned char, 32> key{};
  const bool have_key = RAND_bytes(key.data(), static_cast<int>(key.size())) == 1;
  EVP_MAC* hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  keyed_.reset(hmac ? EVP_MAC_CTX_new(hmac) : nullptr);
  // The context holds its own reference to the algorithm, so this one can be dropped.
  EVP_MAC_free(hmac);
  char digest_name[] = "SHA256";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
                               OSSL_PARAM_construct_end()};
  const bool keyed = have_key && keyed_ && EVP_MAC_init(keyed_.get(), key.data(), key.size(), params) == 1;
  // The context is keyed by now, so the local key is wiped before the throw below can leave the
  // constructor.
  OPENSSL_cleanse(key.data(), key.size());
  if (!keyed) throw std::runtime_error("basic_auth_users: cannot set up the keyed digest of checked passwords");
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (!crypt_gensalt_rn("$2b$", static_cast<unsigned long>(cost), nullptr, 0, setting, sizeof setting)) {
    throw std::runtime_error("basic_auth_users: cannot make a bcrypt salt");
  }
  dummy_setting_ = setting;
}

Authenticator::~Authenticator() = default;

void Authenticator::FreeMacContext::operator()(evp_mac_ctx_st* context) const noexcept { EVP_MAC_CTX_free(context); }

bool Authenticator::Check(std::string_view authorization) const {
  constexpr std::string_view kScheme = "basic ";
  if (!EqualsIgnoreCase(authorization.substr(0, kScheme.size()), kScheme)) return false;
  SecretString decoded;
  if (!DecodeBase64(authorization.substr(kScheme.size()), decoded.text())) return false;
  const std::string_view credentials = decoded.text();
  // The first colon separates the two: "ann:a:b" is user "ann" with password "a:b".
  const auto colon = credentials.find(':');
  if (colon == std::string_view::npos) return false;
  const SecretString password(credentials.substr(colon + 1));
  return CheckPassword(credentials.substr(0, colon), password.text());
}

// Takes `mu_` twice, briefly: to look up the digest and hash, and to store a new digest. Bcrypt
// runs between the two, so a slow check does not hold up cached ones.
bool Authenticator::CheckPassword(std::string_view user, const std::string& password) const {
  const auto digest = KeyedDigest(user, password);
  if (!digest) return false;
  std::string hash;
  {
    std::lock_guard lock(mu_);
    auto found = users_.find(user);
    if (found == users_.end()) {
      hash.clear();
    } else if (found->second.has_verified &&
               CRYPTO_memcmp(found->second.verified.data(), digest->data(), digest->size()) == 0) {
      return true;
    } else {
      hash = found->second.hash;
    }
  }
  // libcrypt reads a C string: a password with a NUL in it would be checked by its prefix alone.
  const bool nul = password.find('\0') != std::string::npos;
  if (hash.empty() || nul) {
    BcryptInTurn(password, dummy_setting_);  // the same work and wait as a wrong password, and never a success
    return false;
  }
  const std::string computed = BcryptInTurn(password, hash);
  // An empty result, from a missed turn or a refusal by libcrypt, fails on the size; the size test
  // also keeps the constant-time comparison within both strings.
  if (computed.size() != hash.size() || CRYPTO_memcmp(computed.data(), hash.data(), hash.size()) != 0) return false;
  std::lock_guard lock(mu_);
  // The user is still there, because entries are added only in the constructor and none is
  // removed.
  auto& entry = users_.find(user)->second;
  entry.verified = *digest;
  entry.has_verified = true;
  return true;
}

std::size_t Authenticator::TurnsTaken() const {
  const std::lock_guard lock(turns_mu_);
  return bound_.at_once - free_turns_;
}

std::string Authenticator::BcryptInTurn(const std::string& password, const std::string& setting) const {
  std::unique_lock lock(turns_mu_);
  // Gives up with an empty string, which callers treat as a failed check; no turn was taken, so
  // none is given back.
  if (!turn_freed_.wait_for(lock, bound_.wait, [this] { return free_turns_ > 0; })) return {};
  --free_turns_;
  lock.unlock();
  // Returns the turn when the function is left, even by an exception from Bcrypt; otherwise the
  // turn would be lost for good. The lock is released before notifying, so the woken thread can
  // take it at once.
  struct GiveBack {
    const Authenticator& self;
    ~GiveBack() {
      {
        std::lock_guard returned(self.turns_mu_);
        ++self.free_turns_;
      }
      self.turn_freed_.notify_one();
    }
  } give_back{*this};
  return Bcrypt(password, setting);
}

std::optional<Authenticator::Digest> Authenticator::KeyedDigest(std::string_view user,
                                                                std::string_view password) const {
  // The user's length first, so that no other split of the same bytes gives the same input.
  const std::string user_length = std::to_string(user.size());
  SecretString input;
  // Room for the whole input up front, so that appending does not move the password and leave a
  // copy in freed storage.
  input.text().reserve(user_length.size() + 1 + user.size() + password.size());
  // User "ab" with password "c" gives "2:abc", while "a" with "bc" gives "1:abc".
  input.text().append(user_length).append(1, ':').append(user).append(password);
  const std::string& text = input.text();
  Digest digest{};
  std::size_t length = 0;
  // Works on a copy, so the shared keyed state stays as the constructor left it and concurrent
  // checks need no lock here.
  const MacContext mac(EVP_MAC_CTX_dup(keyed_.get()));
  const bool made = mac &&
                    EVP_MAC_update(mac.get(), reinterpret_cast<const unsigned char*>(text.data()), text.size()) == 1 &&
                    EVP_MAC_final(mac.get(), digest.data(), &length, digest.size()) == 1;
  if (!made) return std::nullopt;  // only without memory: the check fails
  return digest;
}

}  // namespace corvane::webconfig
