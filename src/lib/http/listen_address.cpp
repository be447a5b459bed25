/*
 * Turns a listen address into one endpoint in two steps: the text is split into host and port,
 * then getaddrinfo looks both up and one result is copied out. Bad syntax and failed lookups come
 * back as an Error, not an exception.
 */
#include "lib/http/listen_address.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <cstring>
#include <memory>

#include "common/text.hpp"

namespace corvane::http {

using tcp = boost::asio::ip::tcp;

Result<HostPort> SplitHostPort(const std::string& address) {
  auto fail = [&](const char* why) { return Error("listen tcp: address " + address + ": " + why); };
  // The last colon starts the port: "[::1]:80" gives "[::1]" and "80". Unbracketed "::1:80" leaves
  // "::1", refused below for its colons.
  auto colon = address.rfind(':');
  if (colon == std::string::npos) return fail("missing port in address");
  std::string host = address.substr(0, colon);
  if (!host.empty() && host.front() == '[') {
    if (host.back() != ']') return fail("missing ']' in address");
    host = host.substr(1, host.size() - 2);
  } else if (host.find_first_of("[]") != std::string::npos) {
    return fail(host.find('[') != std::string::npos ? "unexpected '[' in address" : "unexpected ']' in address");
  } else if (host.find(':') != std::string::npos) {
    return fail("too many colons in address");
  }
  return HostPort{host, address.substr(colon + 1)};
}

Result<tcp::endpoint> ResolveListenAddress(const std::string& address) {
  auto split = SplitHostPort(address);
  if (!split) return split.error();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  // With AI_PASSIVE, a null host asks for the wildcard addresses; an empty string would not.
  const char* host = split->host.empty() ? nullptr : split->host.c_str();
  if (split->port.empty()) return Error("listen tcp: address " + address + ": missing port in address");
  if (int rc = getaddrinfo(host, split->port.c_str(), &hints, &found); rc != 0) {
    return Error("listen tcp: lookup " + (host ? split->host : split->port) + ": " + LowerFirst(gai_strerror(rc)));
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(found, &freeaddrinfo);
  const addrinfo* chosen = found;
  if (!host) {
    for (const addrinfo* ai = found; ai; ai = ai->ai_next) {
      // Without a break, the last IPv6 result wins; when there is none, the first result stays.
      if (ai->ai_family == AF_INET6) chosen = ai;
    }
  }
  tcp::endpoint endpoint;
  // The endpoint keeps its own copy of the address, so it outlives the list that `owner` frees.
  endpoint.resize(chosen->ai_addrlen);
  std::memcpy(endpoint.data(), chosen->ai_addr, chosen->ai_addrlen);
  return endpoint;
}

}  // namespace corvane::http
