/*
 * Checks Authenticator with whole Authorization header values, which Basic builds from a user name
 * and password. The fixture supplies one bcrypt hash that the tests share. They cover which
 * headers pass, the cache of credentials that have passed, use from several threads, and the limit
 * on bcrypt checks running at once.
 */
#include "webconfig/file/auth.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "support/certificates.hpp"
#include "support/poll.hpp"

namespace corvane::webconfig {
namespace {

std::string Basic(const std::string& credentials) {
  // Base64 turns each started group of 3 bytes into 4 characters, and EVP_EncodeBlock adds a
  // terminating zero, hence the extra byte. For the 17 bytes of "alice:s3cret pass" that makes 24
  // + 1; the returned length leaves out the zero, so the resize drops it.
  std::string out(4 * ((credentials.size() + 2) / 3) + 1, '\0');
  int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(credentials.data()), static_cast<int>(credentials.size()));
  out.resize(static_cast<std::size_t>(n));
  return "Basic " + out;
}

// Hashing is slow by design, so it is done once for the suite. The pointer is valid only between
// suite set-up and teardown.
class AuthenticatorTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { hash_ = new std::string(testing::BcryptHash("alice", "s3cret pass")); }
  static void TearDownTestSuite() { delete hash_; }
  static const std::string& hash() { return *hash_; }

 private:
  static inline std::string* hash_ = nullptr;
};

TEST_F(AuthenticatorTest, RightCredentialsPassAndWrongOnesDoNotEvenAfterASuccess) {
  ASSERT_TRUE(IsBcryptHash(hash())) << hash();
  Authenticator auth({{"alice", hash()}});
  EXPECT_TRUE(auth.Check(Basic("alice:s3cret pass")));
  EXPECT_TRUE(auth.Check(Basic("alice:s3cret pass")));  // from the cache
  EXPECT_TRUE(auth.Check("bAsIc " + Basic("alice:s3cret pass").substr(6)));
  // Besides wrong names and passwords, these are headers a lenient decoder might let through: text
  // after a zero byte, one padding character too many, and base64 cut off in the middle of a
  // group.
  for (const std::string& refused : std::vector<std::string>{
           Basic("alice:s3cret pas"), Basic("alice:s3cret pass "), Basic("Alice:s3cret pass"), Basic("bob:s3cret pass"),
           Basic("alice:"), Basic(":s3cret pass"), Basic(std::string("alice:s3cret pass\0x", 19)),
           Basic("alices3cret pass"), "Bearer " + Basic("alice:s3cret pass").substr(6), "Basic", "Basic ", "Basic !!!!",
           Basic("alice:s3cret pass") + "=", Basic("alice:s3cret pass").substr(0, 20), ""}) {
    EXPECT_FALSE(auth.Check(refused)) << refused;
  }
  EXPECT_TRUE(auth.Check(Basic("alice:s3cret pass")));  // the cache outlived the refusals
}

TEST_F(AuthenticatorTest, TheThreeBcryptVariantsCheckTheSamePassword) {
  for (char variant : {'a', 'b', 'y'}) {
    std::string variant_hash = hash();
    // Index 2 is the variant letter, as in "$2y$"; the rest of the hash stays the same.
    variant_hash[2] = variant;
    Authenticator auth({{"alice", variant_hash}});
    EXPECT_TRUE(auth.Check(Basic("alice:s3cret pass"))) << variant_hash;
    EXPECT_FALSE(auth.Check(Basic("alice:wrong"))) << variant_hash;
  }
}

TEST_F(AuthenticatorTest, ChecksFromSeveralThreadsAtOnce) {
  Authenticator auth({{"alice", hash()}, {"bob", hash()}});
  std::vector<std::thread> threads;
  std::vector<int> passed(4, 0);
  for (std::size_t i = 0; i < passed.size(); ++i) {
    threads.emplace_back([&, i] {
      for (int round = 0; round < 3; ++round) {
        // Each thread writes only its own element, so the vector needs no lock. Three rounds add 3
        // for the known user and nothing for carol.
        passed[i] += auth.Check(Basic(i % 2 ? "alice:s3cret pass" : "bob:s3cret pass"));
        passed[i] += auth.Check(Basic("carol:s3cret pass"));
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(passed, std::vector<int>(4, 3));
}

TEST_F(AuthenticatorTest, AtMostTheBoundsBcryptChecksRunAtOnceAndCachedCredentialsNeverWait) {
  using namespace std::chrono_literals;
  // Each wrong password against this hash holds a turn for about a second.
  const std::string slow = testing::BcryptHash("slow", "x", 14);
  const struct {
    std::size_t at_once;
    std::size_t holders;  // checks of a wrong password against the slow hash, under way
    std::chrono::milliseconds wait;
    bool newcomer_passes;  // a right password not yet cached
  } cases[] = {{1, 1, 100ms, false}, {1, 1, 60s, true}, {2, 1, 100ms, true}, {2, 2, 100ms, false}};
  for (const auto& c : cases) {
    const std::string what = std::to_string(c.at_once) + " at once, " + std::to_string(c.holders) + " under way";
    Authenticator auth({{"alice", hash()}, {"bob", hash()}, {"slow", slow}}, {.at_once = c.at_once, .wait = c.wait});
    ASSERT_TRUE(auth.Check(Basic("alice:s3cret pass")));
    // Declared after auth, so on an early return the futures, whose destructors wait for their
    // checks, go before the object those checks use.
    std::vector<std::future<bool>> holders;
    for (std::size_t i = 0; i < c.holders; ++i) {
      holders.push_back(std::async(std::launch::async, [&auth] { return auth.Check(Basic("slow:wrong")); }));
    }
    // Without this wait, bob's check below could take a turn before the holders do.
    ASSERT_TRUE(testing::Eventually([&] { return auth.TurnsTaken() == c.holders; })) << what;
    EXPECT_TRUE(auth.Check(Basic("alice:s3cret pass"))) << what;
    // The holders are still busy, so alice's answer did not come from waiting until a turn was
    // free.
    for (auto& holder : holders) ASSERT_EQ(holder.wait_for(0s), std::future_status::timeout) << what;
    EXPECT_EQ(auth.Check(Basic("bob:s3cret pass")), c.newcomer_passes) << what;
    for (auto& holder : holders) EXPECT_FALSE(holder.get()) << what;
    EXPECT_TRUE(auth.Check(Basic("bob:s3cret pass"))) << what;  // a refusal for want of a turn is not remembered
  }
}

}  // namespace
}  // namespace corvane::webconfig
