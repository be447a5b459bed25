// The listen address: split as Go splits it, with its messages, and resolved to the endpoint to bind.

#include "lib/http/listen_address.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane::http {
namespace {

// The host comes back without its brackets, which are needed around an IPv6 address because its
// own colons would otherwise hide where the port begins: "::1:9177" is refused, "[::1]:9177" gives
// "::1" and "9177".
TEST(ListenAddress, SplitsHostAndPortOrSaysWhatIsWrong) {
  struct Case {
    std::string address;
    std::string host, port;  // when it splits
    std::string error;       // otherwise
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:9177", "127.0.0.1", "9177", ""},
      {":9177", "", "9177", ""},
      {"[::1]:9177", "::1", "9177", ""},
      {"[::]:0", "::", "0", ""},
      {"localhost:", "localhost", "", ""},  // an empty port is the resolver's to refuse
      {"localhost", "", "", "listen tcp: address localhost: missing port in address"},
      {"[::1:9177", "", "", "listen tcp: address [::1:9177: missing ']' in address"},
      {"a[b:80", "", "", "listen tcp: address a[b:80: unexpected '[' in address"},
      {"a]b:80", "", "", "listen tcp: address a]b:80: unexpected ']' in address"},
      {"::1:9177", "", "", "listen tcp: address ::1:9177: too many colons in address"},
  };
  for (const auto& c : cases) {
    const auto split = SplitHostPort(c.address);
    // An empty error marks a case that must split. Both branches assert the outcome before they
    // read the value or the error, as only one of the two is there.
    if (c.error.empty()) {
      ASSERT_TRUE(split) << c.address << ": " << split.error().message();
      EXPECT_EQ(split->host, c.host) << c.address;
      EXPECT_EQ(split->port, c.port) << c.address;
    } else {
      ASSERT_FALSE(split) << c.address;
      EXPECT_EQ(split.error().message(), c.error);
    }
  }
}

TEST(ListenAddress, ResolvesToOneEndpointOrSaysWhatIsWrong) {
  struct Case {
    std::string address;
    std::string endpoint;  // address and port, when it resolves
    std::string error;     // the start of the message otherwise
  };
  // The empty port that splitting accepts is refused here; the double colon in its message is the
  // address's own followed by the separator. A failed lookup names the host, or the port when the
  // host is empty.
  const std::vector<Case> cases = {
      {"127.0.0.1:9177", "127.0.0.1:9177", ""},
      {"127.0.0.1:0", "127.0.0.1:0", ""},
      {"[::1]:80", "[::1]:80", ""},
      {"localhost:", "", "listen tcp: address localhost:: missing port in address"},
      {"127.0.0.1:no-such-service", "", "listen tcp: lookup 127.0.0.1: "},
      {":no-such-service", "", "listen tcp: lookup no-such-service: "},
      {"::1:80", "", "listen tcp: address ::1:80: too many colons in address"},
  };
  for (const auto& c : cases) {
    const auto resolved = ResolveListenAddress(c.address);
    if (c.error.empty()) {
      ASSERT_TRUE(resolved) << c.address << ": " << resolved.error().message();
      const std::string host = resolved->address().to_string();
      // The address prints without brackets, so they are put back for IPv6 to match the expected
      // form: "::1" and 80 become "[::1]:80".
      const std::string text =
          (resolved->address().is_v6() ? "[" + host + "]" : host) + ":" + std::to_string(resolved->port());
      EXPECT_EQ(text, c.endpoint) << c.address;
    } else {
      ASSERT_FALSE(resolved) << c.address;
      EXPECT_EQ(resolved.error().message().rfind(c.error, 0), 0u) << resolved.error().message();
    }
  }
}

TEST(ListenAddress, WithoutAHostEveryAddressOfTheMachine) {
  const auto resolved = ResolveListenAddress(":0");
  ASSERT_TRUE(resolved) << resolved.error().message();
  EXPECT_TRUE(resolved->address().is_unspecified()) << resolved->address().to_string();
}

}  // namespace
}  // namespace corvane::http
