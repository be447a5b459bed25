#include "lib/http/server.hpp"

#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <new>
#include <sstream>
#include <utility>

#include "common/stack_thread.hpp"
#include "common/text.hpp"
#include "lib/http/accept_backoff.hpp"
#include "lib/http/connection_bound.hpp"
#include "lib/http/connections.hpp"
#include "lib/http/listen_address.hpp"
#include "lib/http/target.hpp"

namespace corvane::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using TlsStream = ssl::stream<tcp::socket&>;

// Bytes read at a time while a TLS connection waits for its next request.
constexpr std::size_t kTlsReadChunk = 4096;

template <typename Stream>
void WritePlainError(Stream& stream, bhttp::status status, std::string body = {}) {
  bhttp::response<bhttp::string_body> res{status, 11};
  res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  res.set(bhttp::field::connection, "close");
  res.body() = body.empty()
                   ? std::to_string(static_cast<unsigned>(status)) + " " + std::string(bhttp::obsolete_reason(status))
                   : std::move(body);
  res.prepare_payload();
  beast::error_code ignored;
  bhttp::write(stream, res, ignored);
}

// OpenSSL recognised the first bytes of a plain HTTP request where a TLS handshake should begin.
bool PlainHttpOnTls(const beast::error_code& ec) {
  return ec.category() == asio::error::get_ssl_category() &&
         ERR_GET_REASON(static_cast<unsigned long>(ec.value())) == SSL_R_HTTP_REQUEST;
}

// Errors that mean the peer went away or closed its side: the ordinary end of a connection.
bool PeerWentAway(const beast::error_code& ec) {
  return ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message || ec == asio::error::eof ||
         ec == asio::error::connection_reset || ec == asio::error::broken_pipe || ec == asio::error::connection_aborted;
}

// Accept failures that come from a lack of resources, or from one connection that failed on its way in:
// the listener itself is sound, so it tries again after a pause.
bool Retryable(const beast::error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case EAGAIN:
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH: return true;
    default: return false;
  }
}

std::string PeerName(const tcp::socket& socket) {
  beast::error_code ec;
  const auto peer = socket.remote_endpoint(ec);
  if (ec) return "a client";
  std::ostringstream out;
  out << peer;
  return out.str();
}

}  // namespace

struct Server::Core : std::enable_shared_from_this<Core> {
  Core(Handler h, Limits l, EventSink e, TlsContextSource t, AnswerSink a)
      : handler(std::move(h)),
        limits(l),
        events(std::move(e)),
        tls(std::move(t)),
        answers(std::move(a)),
        table(l.connections) {}

  const Handler handler;
  const Limits limits;
  const EventSink events;
  const TlsContextSource tls;
  const AnswerSink answers;
  std::function<void(Phase)> phases;  // set before serving
  ConnectionTable table;
  asio::io_context io;
  std::mutex mu;
  std::condition_variable stopping;
  bool shutting_down = false;  // guarded by mu
  int listen_fd = -1;          // guarded by mu; the open listener, -1 when none
  int listen_port = 0;         // guarded by mu; the port of the open listener

  void Report(ConnectionEvent::Kind kind, const std::function<std::string()>& detail) noexcept;
  // Reports the answer about to be sent with `status` to a request for `path` (empty: none was read), before
  // it is written, so that no client sees an answer before it is reported.
  void Answered(bhttp::status status, const std::string& path) noexcept;
  void ReportIo(const char* op, const std::string& peer, const beast::error_code& ec, Slot& slot) noexcept;
  // Reports that the handler threw `what` for `path`, and turns `response` into a 500.
  void HandlerFailed(const std::string& path, const char* what, Response& response);
  void Admit(tcp::socket socket) noexcept;
  void Serve(tcp::socket& socket, Slot& slot) noexcept;
  bool Handshake(TlsStream& stream, tcp::socket& socket, Slot& slot, const std::string& peer);
  // One request and its answer on `stream`, the socket itself or TLS over it.
  template <typename Stream>
  bool ServeOne(Stream& stream, Slot& slot, beast::flat_buffer& buffer, const std::string& peer);
  template <typename Stream>
  bool AwaitRequest(Stream& stream, tcp::socket& socket, Slot& slot, const StackPages& stack,
                    beast::flat_buffer& buffer, const std::string& peer);
  // Sleeps for `pause`, or less when Shutdown comes meanwhile.
  void PauseUnlessStopping(std::chrono::milliseconds pause);
};

void Server::Core::Report(ConnectionEvent::Kind kind, const std::function<std::string()>& detail) noexcept {
  if (!events) return;
  try {
    events(ConnectionEvent{kind, detail()});
  } catch (...) {  // reporting is best effort: it must not end the thread that reports
  }
}

void Server::Core::Answered(bhttp::status status, const std::string& path) noexcept {
  if (!answers) return;
  try {
    answers(static_cast<int>(status), path);
  } catch (...) {  // as for Report
  }
}

void Server::Core::ReportIo(const char* op, const std::string& peer, const beast::error_code& ec, Slot& slot) noexcept {
  // Errors of the HTTP category are malformed requests, answered already.
  if (!ec || PeerWentAway(ec) || ec.category() != boost::system::system_category()) return;
  if (table.ClosedByServer(slot)) return;
  Report(ConnectionEvent::Kind::kIoFailed, [&] { return fmt::format("{} {}: {}", op, peer, ec.message()); });
}

void Server::Core::HandlerFailed(const std::string& path, const char* what, Response& response) {
  // The path is the client's, decoded: quoted, so that an encoded line feed cannot start a log line of its own.
  Report(ConnectionEvent::Kind::kHandlerFailed, [&] { return fmt::format("{}: {}", QuoteLogValue(path), what); });
  response = Response{};
  response.status = 500;
  response.SetHeader("Content-Type", "text/plain; charset=utf-8");
  response.body = "500 Internal Server Error";
}

template <typename Stream>
bool Server::Core::ServeOne(Stream& stream, Slot& slot, beast::flat_buffer& buffer, const std::string& peer) {
  bhttp::request_parser<bhttp::string_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(limits.header_bytes));
  parser.body_limit(limits.body_bytes);
  beast::error_code ec;
  bhttp::read(stream, buffer, parser, ec);
  if (ec) {
    std::optional<bhttp::status> answer;
    if (ec == bhttp::error::header_limit)
      answer = bhttp::status::request_header_fields_too_large;
    else if (ec == bhttp::error::body_limit)
      answer = bhttp::status::payload_too_large;
    else if (ec.category() == bhttp::make_error_code(bhttp::error::end_of_stream).category() &&
             ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
      answer = bhttp::status::bad_request;
    }
    if (answer) {
      Answered(*answer, {});
      WritePlainError(stream, *answer);
    }
    ReportIo("read from", peer, ec, slot);
    return false;
  }
  if (!table.Busy(slot)) return false;
  if (phases) phases(Phase::kBusy);

  auto& req = parser.get();
  Request request;
  request.method = std::string(req.method_string());
  request.target = std::string(req.target());
  auto decoded = DecodeTarget(request.target);
  if (!decoded) {
    Answered(bhttp::status::bad_request, {});
    WritePlainError(stream, bhttp::status::bad_request);
    return false;
  }
  request.path = std::move(decoded->path);
  request.raw_query = std::move(decoded->raw_query);
  for (const auto& field : req)
    request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  request.body = std::move(req.body());
  const bool keep_alive = req.keep_alive();

  // Whatever a handler throws, the client gets an answer and the service goes on.
  Response response;
  try {
    handler(request, response);
  } catch (const std::exception& e) {
    HandlerFailed(request.path, e.what(), response);
  } catch (...) {
    HandlerFailed(request.path, "unknown exception", response);
  }

  Answered(static_cast<bhttp::status>(response.status), request.path);
  bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(response.status), req.version()};
  for (const auto& [name, value] : response.headers) res.insert(name, value);
  res.keep_alive(keep_alive);
  if (request.method == "HEAD") {
    bhttp::response<bhttp::empty_body> head{std::move(res.base())};
    head.content_length(response.body.size());
    bhttp::write(stream, head, ec);
  } else {
    res.body() = std::move(response.body);
    res.prepare_payload();
    bhttp::write(stream, res, ec);
  }
  ReportIo("write to", peer, ec, slot);
  const bool open = table.Idle(slot);
  if (phases) phases(Phase::kIdle);
  return open && !ec && keep_alive;
}

// Between requests a connection is idle until the next request's first bytes arrive; from then on it waits
// for the rest of that request's header. While it idles, its thread holds only the stack pages it needs to
// wait: those that the request's handling touched go back to the system.
template <typename Stream>
bool Server::Core::AwaitRequest(Stream& stream, tcp::socket& socket, Slot& slot, const StackPages& stack,
                                beast::flat_buffer& buffer, const std::string& peer) {
  if (buffer.size() == 0) {
    stack.ReleaseBelowCaller();
    beast::error_code ec;
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      // The next request may already wait inside the TLS layer, where the socket shows nothing: read it.
      buffer.commit(stream.read_some(buffer.prepare(kTlsReadChunk), ec));
    } else {
      socket.wait(tcp::socket::wait_read, ec);
    }
    if (ec) {
      ReportIo("wait for", peer, ec, slot);
      return false;
    }
  }
  return table.Waiting(slot);
}

// The TLS handshake, still in the phase of waiting for the request; a failure ends the connection.
bool Server::Core::Handshake(TlsStream& stream, tcp::socket& socket, Slot& slot, const std::string& peer) {
  beast::error_code ec;
  stream.handshake(ssl::stream_base::server, ec);
  if (!ec) return true;
  // A client speaking plain HTTP learns why it gets no answer; no request of its reaches the handler.
  if (PlainHttpOnTls(ec)) {
    Answered(bhttp::status::bad_request, {});
    WritePlainError(socket, bhttp::status::bad_request, "Client sent an HTTP request to an HTTPS server.\n");
  }
  if (!PeerWentAway(ec) && !table.ClosedByServer(slot)) {
    Report(ConnectionEvent::Kind::kHandshakeFailed,
           [&] { return fmt::format("TLS handshake error from {}: {}", peer, ec.message()); });
  }
  return false;
}

void Server::Core::Serve(tcp::socket& socket, Slot& slot) noexcept {
  try {
    const StackPages stack;
    const std::string peer = PeerName(socket);
    beast::flat_buffer buffer;
    if (tls) {
      const std::shared_ptr<ssl::context> context = tls();
      if (!context) {  // never plain HTTP in its place
        Report(ConnectionEvent::Kind::kHandshakeFailed,
               [&] { return fmt::format("TLS handshake error from {}: no TLS settings in force", peer); });
      } else {
        TlsStream stream(socket, *context);
        if (Handshake(stream, socket, slot, peer)) {
          while (ServeOne(stream, slot, buffer, peer) && AwaitRequest(stream, socket, slot, stack, buffer, peer)) {
          }
        }
      }
    } else {
      while (ServeOne(socket, slot, buffer, peer) && AwaitRequest(socket, socket, slot, stack, buffer, peer)) {
      }
    }
  } catch (const std::bad_alloc&) {    // no memory on the way: this connection ends, the service goes on
  } catch (const std::exception& e) {  // a fault of the server's own: said, and this connection alone ends
    Report(ConnectionEvent::Kind::kIoFailed, [&] { return fmt::format("a connection ended: {}", e.what()); });
  }
  table.Finish(slot, [&] {
    beast::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  });
}

// Gives a new connection its place and its thread, or closes it at once; never throws, so that nothing a
// connection lacks can end the listener.
void Server::Core::Admit(tcp::socket socket) noexcept {
  // Outside the try: a slot placed in the table whose thread never started must leave it before its socket
  // closes, or the table would keep a place, and a descriptor number, that nothing serves.
  std::shared_ptr<tcp::socket> stream;
  std::shared_ptr<Slot> unattached;
  try {
    stream = std::make_shared<tcp::socket>(std::move(socket));
    auto admission = table.Admit(stream->native_handle());
    if (admission.evicted) {
      Report(ConnectionEvent::Kind::kEvicted, [&] {
        return fmt::format("closed the longest unused of {} connections to admit a new one", table.bound());
      });
    }
    switch (admission.refusal) {
      case ConnectionTable::Refusal::kNone: break;
      case ConnectionTable::Refusal::kStopping: return;  // closed with the others that the shutdown closes
      case ConnectionTable::Refusal::kAllBusy:
        Report(ConnectionEvent::Kind::kRefused,
               [&] { return fmt::format("all {} open connections are busy", table.bound()); });
        return;
    }
    unattached = admission.slot;
    auto started = StackThread::Start(limits.stack_bytes, [core = shared_from_this(), stream, slot = admission.slot] {
      core->Serve(*stream, *slot);
    });
    if (!started) {
      table.Drop(std::exchange(unattached, nullptr));
      Report(ConnectionEvent::Kind::kRefused, [&] { return started.error().message(); });
      return;
    }
    table.Attach(*admission.slot, std::move(started.value()));
    unattached.reset();
  } catch (...) {  // no memory for the connection: it is closed, the listener goes on
    if (unattached) table.Drop(unattached);
    Report(ConnectionEvent::Kind::kRefused, [] { return std::string("out of memory"); });
  }
}

void Server::Core::PauseUnlessStopping(std::chrono::milliseconds pause) {
  std::unique_lock lock(mu);
  stopping.wait_for(lock, pause, [&] { return shutting_down; });
}

Server::Server(std::string address, Handler handler, Limits limits, EventSink events, TlsContextSource tls,
               AnswerSink answers)
    : address_(std::move(address)),
      core_(std::make_shared<Core>(std::move(handler), limits, std::move(events), std::move(tls), std::move(answers))) {
}

void Server::ObservePhases(std::function<void(Phase)> observer) { core_->phases = std::move(observer); }

Server::~Server() {
  {
    const std::lock_guard lock(core_->mu);
    core_->shutting_down = true;
    if (core_->listen_fd >= 0) ::shutdown(core_->listen_fd, SHUT_RDWR);
  }
  core_->table.CloseAll();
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
  const auto bound = acceptor.local_endpoint(ec);
  if (ec) return fail("getsockname");
  {
    const std::lock_guard lock(core_->mu);
    if (core_->shutting_down) return std::nullopt;
    core_->listen_fd = acceptor.native_handle();
    core_->listen_port = bound.port();
  }

  AcceptBackoff backoff;
  for (;;) {
    tcp::socket socket(core_->io);
    acceptor.accept(socket, ec);
    {
      const std::lock_guard lock(core_->mu);
      if (core_->shutting_down) {
        core_->listen_fd = -1;
        return std::nullopt;
      }
      if (ec && !Retryable(ec)) {
        core_->listen_fd = -1;
        return Error("accept tcp " + address_ + ": " + LowerFirst(ec.message()));
      }
    }
    if (ec) {
      const auto pause = backoff.Next();
      core_->Report(ConnectionEvent::Kind::kAcceptFailed, [&] {
        return fmt::format("accept tcp {}: {}; retrying in {}ms", address_, LowerFirst(ec.message()), pause.count());
      });
      core_->PauseUnlessStopping(pause);
      continue;
    }
    backoff.Reset();
    core_->Admit(std::move(socket));
  }
}

std::optional<int> Server::ListeningPort() const {
  const std::lock_guard lock(core_->mu);
  if (core_->listen_fd < 0) return std::nullopt;
  return core_->listen_port;
}

PhaseCounts Server::Connections() const { return core_->table.Counts(); }

ShutdownResult Server::Shutdown(std::chrono::steady_clock::time_point deadline) {
  {
    const std::lock_guard lock(core_->mu);
    core_->shutting_down = true;
    // Wakes the accept call; the serving thread then closes the listener itself.
    if (core_->listen_fd >= 0) ::shutdown(core_->listen_fd, SHUT_RDWR);
    core_->stopping.notify_all();
  }
  core_->table.BeginShutdown();
  return core_->table.WaitUntilQuiet(deadline) ? ShutdownResult::kCompleted : ShutdownResult::kDeadlineExceeded;
}

}  // namespace corvane::http
