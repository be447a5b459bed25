// The owner of a secret string wipes all of its storage when it goes. The secret is short enough to be kept
// inside the object itself, whose bytes the test still holds once it is gone.

#include "webconfig/file/secret.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <new>
#include <string_view>
#include <utility>

namespace corvane::webconfig {
namespace {

TEST(SecretString, ItsWholeStorageIsWipedWhenItGoes) {
  constexpr std::string_view kSecret = "alice:s3cretpw";
  const std::pair<const char*, std::size_t> cases[] = {{"kept whole", kSecret.size()}, {"shortened", 0}};
  for (const auto& [name, kept] : cases) {
    alignas(SecretString) std::array<std::byte, sizeof(SecretString)> bytes{};
    auto* secret = new (bytes.data()) SecretString(kSecret);
    const auto* text = reinterpret_cast<const std::byte*>(secret->text().data());
    ASSERT_TRUE(text >= bytes.data() && text + kSecret.size() <= bytes.data() + bytes.size())
        << "the secret is not held inside the object";
    secret->text().resize(kept);
    secret->~SecretString();
    const std::string_view left(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    EXPECT_EQ(left.find("alice"), std::string_view::npos) << name;
    EXPECT_EQ(left.find("s3cretpw"), std::string_view::npos) << name;
  }
}

}  // namespace
}  // namespace corvane::webconfig
