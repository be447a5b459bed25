#pragma once
// The address a server listens on, "host:port", "[v6 host]:port" or ":port", resolved to one endpoint,
// with the messages Go's listener gives for the same faults.

#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "common/error.hpp"

namespace corvane::http {

struct HostPort {
  std::string host;  // without the brackets of an IPv6 address; empty for every address of the machine
  std::string port;
};

// Splits the address the way Go's net.SplitHostPort does.
Result<HostPort> SplitHostPort(const std::string& address);

// The endpoint to listen on. Without a host, the IPv6 wildcard where there is one: it takes IPv4 too.
Result<boost::asio::ip::tcp::endpoint> ResolveListenAddress(const std::string& address);

}  // namespace corvane::http
