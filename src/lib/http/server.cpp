#include "lib/http/server.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <cstring>
#include <list>
#include <mutex>
#include <thread>

namespace corvane::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

std::string LowerFirst(std::string text) {
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

struct HostPort {
  std::string host;
  std::string port;
};

// Splits "host:port", "[v6]:port" or ":port" the way Go's net.SplitHostPort does, with its messages.
Result<HostPort> SplitHostPort(const std::string& address) {
  auto fail = [&](const char* why) { return Error("listen tcp: address " + address + ": " + why); };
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
  const char* host = split->host.empty() ? nullptr : split->host.c_str();
  if (split->port.empty()) return Error("listen tcp: address " + address + ": missing port in address");
  if (int rc = getaddrinfo(host, split->port.c_str(), &hints, &found); rc != 0) {
    return Error("listen tcp: lookup " + (host ? split->host : split->port) + ": " + LowerFirst(gai_strerror(rc)));
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(found, &freeaddrinfo);
  // Without a host, prefer the IPv6 wildcard: it accepts IPv4 too (dual stack).
  const addrinfo* chosen = found;
  if (!host) {
    for (const addrinfo* ai = found; ai; ai = ai->ai_next) {
      if (ai->ai_family == AF_INET6) chosen = ai;
    }
  }
  tcp::endpoint endpoint;
  endpoint.resize(chosen->ai_addrlen);
  std::memcpy(endpoint.data(), chosen->ai_addr, chosen->ai_addrlen);
  return endpoint;
}

enum class ConnState { kIdle, kBusy, kDone };

struct Connection {
  explicit Connection(tcp::socket s) : socket(std::move(s)) {}
  tcp::socket socket;
  std::thread thread;
  ConnState state = ConnState::kIdle;  // guarded by Core::mu
  bool closed_by_server = false;       // guarded by Core::mu
};

// Splits a request target into its percent-decoded path and raw query. Fails on a malformed escape.
bool ParseTarget(std::string_view target, Request& request) {
  if (target.starts_with("http://") || target.starts_with("https://")) {
    auto authority = target.find("//") + 2;
    auto slash = target.find('/', authority);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  auto question = target.find('?');
  std::string_view raw_path = target.substr(0, question);
  if (question != std::string_view::npos) request.raw_query = std::string(target.substr(question + 1));
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < raw_path.size(); ++i) {
    if (raw_path[i] != '%') {
      request.path += raw_path[i];
      continue;
    }
    if (i + 2 >= raw_path.size()) return false;
    int high = hex(raw_path[i + 1]);
    int low = hex(raw_path[i + 2]);
    if (high < 0 || low < 0) return false;
    request.path += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return true;
}

void WritePlainError(tcp::socket& socket, bhttp::status status) {
  bhttp::response<bhttp::string_body> res{status, 11};
  res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  res.set(bhttp::field::connection, "close");
  res.body() = std::to_string(static_cast<unsigned>(status)) + " " + std::string(bhttp::obsolete_reason(status));
  res.prepare_payload();
  beast::error_code ignored;
  bhttp::write(socket, res, ignored);
}

}  // namespace

struct Server::Core {
  Handler handler;
  Limits limits;
  asio::io_context io;
  std::mutex mu;
  std::condition_variable changed;
  bool shutting_down = false;       // guarded by mu
  int listen_fd = -1;               // guarded by mu; the open listener, -1 when none
  std::list<std::shared_ptr<Connection>> connections;  // guarded by mu

  void Serve(const std::shared_ptr<Connection>& conn);
  bool ServeOne(Connection& conn, beast::flat_buffer& buffer);
  void Reap();
};

bool Server::Core::ServeOne(Connection& conn, beast::flat_buffer& buffer) {
  bhttp::request_parser<bhttp::string_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(limits.header_bytes));
  parser.body_limit(limits.body_bytes);
  beast::error_code ec;
  bhttp::read(conn.socket, buffer, parser, ec);
  if (ec) {
    if (ec == bhttp::error::header_limit) WritePlainError(conn.socket, bhttp::status::request_header_fields_too_large);
    else if (ec == bhttp::error::body_limit) WritePlainError(conn.socket, bhttp::status::payload_too_large);
    else if (ec.category() == bhttp::make_error_code(bhttp::error::end_of_stream).category() &&
             ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
      WritePlainError(conn.socket, bhttp::status::bad_request);
    }
    return false;
  }
  {
    std::lock_guard lock(mu);
    if (conn.closed_by_server) return false;
    conn.state = ConnState::kBusy;
  }

  auto& req = parser.get();
  Request request;
  request.method = std::string(req.method_string());
  request.target = std::string(req.target());
  if (!ParseTarget(request.target, request)) {
    WritePlainError(conn.socket, bhttp::status::bad_request);
    return false;
  }
  for (const auto& field : req) request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  request.body = std::move(req.body());
  const bool keep_alive = req.keep_alive();

  Response response;
  try {
    handler(request, response);
  } catch (const std::exception&) {
    response = Response{};
    response.status = 500;
    response.SetHeader("Content-Type", "text/plain; charset=utf-8");
    response.body = "500 Internal Server Error";
  }

  bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(response.status), req.version()};
  for (const auto& [name, value] : response.headers) res.insert(name, value);
  res.keep_alive(keep_alive);
  if (request.method == "HEAD") {
    bhttp::response<bhttp::empty_body> head{std::move(res.base())};
    head.content_length(response.body.size());
    bhttp::write(conn.socket, head, ec);
  } else {
    res.body() = std::move(response.body);
    res.prepare_payload();
    bhttp::write(conn.socket, res, ec);
  }
  std::lock_guard lock(mu);
  conn.state = ConnState::kIdle;
  changed.notify_all();
  return !ec && keep_alive && !shutting_down;
}

void Server::Core::Serve(const std::shared_ptr<Connection>& conn) {
  beast::flat_buffer buffer;
  while (ServeOne(*conn, buffer)) {
  }
  // Closed under the lock: Shutdown may be shutting the same descriptor down from another thread.
  std::lock_guard lock(mu);
  beast::error_code ignored;
  conn->socket.shutdown(tcp::socket::shutdown_both, ignored);
  conn->socket.close(ignored);
  conn->state = ConnState::kDone;
  changed.notify_all();
}

// Joins the threads of finished connections. Called with mu held.
void Server::Core::Reap() {
  for (auto it = connections.begin(); it != connections.end();) {
    if ((*it)->state == ConnState::kDone && (*it)->thread.joinable()) {
      (*it)->thread.join();
      it = connections.erase(it);
    } else {
      ++it;
    }
  }
}

Server::Server(std::string address, Handler handler, Limits limits)
    : address_(std::move(address)), core_(std::make_shared<Core>()) {
  core_->handler = std::move(handler);
  core_->limits = limits;
}

Server::~Server() {
  std::unique_lock lock(core_->mu);
  core_->shutting_down = true;
  if (core_->listen_fd >= 0) ::shutdown(core_->listen_fd, SHUT_RDWR);
  for (auto& conn : core_->connections) {
    if (conn->state != ConnState::kDone) {
      conn->closed_by_server = true;
      ::shutdown(conn->socket.native_handle(), SHUT_RDWR);
    }
  }
  for (auto& conn : core_->connections) {
    if (!conn->thread.joinable()) continue;
    if (conn->state == ConnState::kBusy) {
      // Still inside a handler past the shutdown deadline: the thread holds its own share of the core and the
      // connection and ends on its own; the process is about to exit.
      conn->thread.detach();
    } else {
      lock.unlock();
      conn->thread.join();
      lock.lock();
    }
  }
}

MaybeError Server::ListenAndServe() {
  auto endpoint = ResolveListenAddress(address_);
  if (!endpoint) return endpoint.error();

  tcp::acceptor acceptor(core_->io);
  beast::error_code ec;
  auto fail = [&](const char* op) {
    return Error("listen tcp " + address_ + ": " + op + ": " + LowerFirst(ec.message()));
  };
  acceptor.open(endpoint->protocol(), ec);
  if (ec) return fail("socket");
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (ec) return fail("setsockopt");
  if (endpoint->address().is_v6() && endpoint->address().is_unspecified()) {
    acceptor.set_option(asio::ip::v6_only(false), ec);
  }
  acceptor.bind(*endpoint, ec);
  if (ec) return fail("bind");
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen");
  {
    std::lock_guard lock(core_->mu);
    if (core_->shutting_down) return std::nullopt;
    core_->listen_fd = acceptor.native_handle();
  }

  for (;;) {
    tcp::socket socket(core_->io);
    acceptor.accept(socket, ec);
    std::lock_guard lock(core_->mu);
    if (core_->shutting_down) {
      core_->listen_fd = -1;
      return std::nullopt;
    }
    if (ec) {
      // Running out of descriptors or a connection reset before accept: wait a little and go on.
      if (ec == asio::error::no_descriptors || ec == asio::error::connection_aborted ||
          ec == asio::error::no_buffer_space || ec == asio::error::no_memory) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      core_->listen_fd = -1;
      return Error("accept tcp " + address_ + ": " + LowerFirst(ec.message()));
    }
    core_->Reap();
    auto conn = std::make_shared<Connection>(std::move(socket));
    core_->connections.push_back(conn);
    conn->thread = std::thread([core = core_, conn] { core->Serve(conn); });
  }
}

ShutdownResult Server::Shutdown(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(core_->mu);
  core_->shutting_down = true;
  // Wakes the accept call; the serving thread then closes the listener itself.
  if (core_->listen_fd >= 0) ::shutdown(core_->listen_fd, SHUT_RDWR);
  for (auto& conn : core_->connections) {
    if (conn->state == ConnState::kIdle) {
      conn->closed_by_server = true;
      ::shutdown(conn->socket.native_handle(), SHUT_RDWR);
    }
  }
  auto all_done = [&] {
    for (auto& conn : core_->connections) {
      if (conn->state == ConnState::kBusy) return false;
      if (conn->state == ConnState::kIdle && !conn->closed_by_server) {
        // A busy connection that just finished: it sees shutting_down and closes itself.
        conn->closed_by_server = true;
        ::shutdown(conn->socket.native_handle(), SHUT_RDWR);
      }
    }
    return true;
  };
  if (!core_->changed.wait_until(lock, deadline, all_done)) return ShutdownResult::kDeadlineExceeded;
  return ShutdownResult::kCompleted;
}

}  // namespace corvane::http
