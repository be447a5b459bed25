// tls_driver --port P [--scrapes N] [--warmup W] [--handshakes H] [--ca FILE [--cert FILE --key FILE]]
//            [--authorization "Basic ..."]
//
// Scrapes: W untimed then N timed GET /metrics on one kept-alive connection (TLS when --ca is given);
// prints "p50_ms=... p90_ms=... p99_ms=... scrapes=N". Handshakes: H connections, each opened, taken
// through the TLS handshake (and the client certificate, when given) and closed, one after another;
// prints "handshakes_per_s=...". Exits 1 on any failure or any answer other than 200.

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// A count of 0 skips that measurement in main, and an empty ca selects plain TCP for the scrapes.
struct Options {
  int port = 0;
  int scrapes = 0;
  int warmup = 20;
  int handshakes = 0;
  std::string ca, cert, key, authorization;
};

[[noreturn]] void Fail(const std::string& why) {
  std::fprintf(stderr, "tls_driver: %s\n", why.c_str());
  std::exit(1);
}

// Collects the pairs in a map first, so a repeated flag keeps its last value.
Options Parse(int argc, char** argv) {
  Options o;
  std::map<std::string, std::string> flags;
  for (int i = 1; i + 1 < argc; i += 2) flags[argv[i]] = argv[i + 1];
  // argc counts the program name too, so complete pairs make it odd: one pair gives 3, a flag
  // without its value gives 2.
  if (argc % 2 == 0) Fail("flags come in pairs: --name value");
  for (const auto& [name, value] : flags) {
    if (name == "--port")
      o.port = std::atoi(value.c_str());
    else if (name == "--scrapes")
      o.scrapes = std::atoi(value.c_str());
    else if (name == "--warmup")
      o.warmup = std::atoi(value.c_str());
    else if (name == "--handshakes")
      o.handshakes = std::atoi(value.c_str());
    else if (name == "--ca")
      o.ca = value;
    else if (name == "--cert")
      o.cert = value;
    else if (name == "--key")
      o.key = value;
    else if (name == "--authorization")
      o.authorization = value;
    else
      Fail("unknown flag " + name);
  }
  if (o.port <= 0) Fail("--port is required");
  return o;
}

// The server's certificate must chain to the CA file or the handshake fails. Asio throws when a
// file cannot be loaded, which main turns into exit status 1.
ssl::context ClientContext(const Options& o) {
  ssl::context context(ssl::context::tls_client);
  context.load_verify_file(o.ca);
  context.set_verify_mode(ssl::verify_peer);
  if (!o.cert.empty()) {
    context.use_certificate_chain_file(o.cert);
    context.use_private_key_file(o.key, ssl::context::pem);
  }
  return context;
}

// Times one request from the start of the write until the whole body is read; building the request
// and checking the status stay outside the clock. As a template it runs the same code over a bare
// socket and a TLS stream. The caller keeps the buffer, since a read may take in bytes beyond the
// current answer that belong to the next one.
template <typename Stream>
double Scrape(Stream& stream, boost::beast::flat_buffer& buffer, const Options& o) {
  http::request<http::empty_body> request{http::verb::get, "/metrics", 11};
  request.set(http::field::host, "127.0.0.1");
  if (!o.authorization.empty()) request.set(http::field::authorization, o.authorization);
  const auto start = Clock::now();
  http::write(stream, request);
  http::response<http::string_body> response;
  http::read(stream, buffer, response);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  if (response.result_int() != 200) Fail("answer " + std::to_string(response.result_int()));
  return ms;
}

// Picks the sample at index p * size, rounded down: of 10 samples, p = 0.5 gives index 5, the
// sixth smallest, and 0.99 gives index 9, the largest. The min keeps p = 1 within the vector.
// Values must not be empty, or size() - 1 wraps around; main calls Scrapes only for a positive
// count. Taking the vector by value leaves the caller's order untouched by the sort.
double Percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(p * static_cast<double>(values.size())))];
}

template <typename Stream>
void Scrapes(Stream& stream, const Options& o) {
  boost::beast::flat_buffer buffer;
  // Warm-up times are dropped, but an answer other than 200 ends the program here as well.
  for (int i = 0; i < o.warmup; ++i) Scrape(stream, buffer, o);
  std::vector<double> ms;
  for (int i = 0; i < o.scrapes; ++i) ms.push_back(Scrape(stream, buffer, o));
  std::printf("p50_ms=%.4f p90_ms=%.4f p99_ms=%.4f scrapes=%d\n", Percentile(ms, 0.5), Percentile(ms, 0.9),
              Percentile(ms, 0.99), o.scrapes);
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = Parse(argc, argv);
  asio::io_context io;
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(o.port));
  try {
    if (o.scrapes > 0) {
      tcp::socket socket(io);
      socket.connect(endpoint);
      // Turns off Nagle's algorithm, so a small write is not held back waiting for an
      // acknowledgement and counted as latency.
      socket.set_option(tcp::no_delay(true));
      if (o.ca.empty()) {
        Scrapes(socket, o);
      } else {
        ssl::context context = ClientContext(o);
        // The stream only refers to the socket, which therefore has to be declared first and
        // outlive it.
        ssl::stream<tcp::socket&> stream(socket, context);
        stream.handshake(ssl::stream_base::client);
        Scrapes(stream, o);
      }
    }
    if (o.handshakes > 0) {
      if (o.ca.empty()) Fail("--handshakes needs --ca");
      // One context serves all the handshakes, so the certificate files are read once, before the
      // clock starts.
      ssl::context context = ClientContext(o);
      SSL_CTX_set_session_cache_mode(context.native_handle(), SSL_SESS_CACHE_OFF);  // full handshakes only
      const auto start = Clock::now();
      for (int i = 0; i < o.handshakes; ++i) {
        // Each round needs a new socket and stream; the measured time thus includes the TCP
        // connect and the close as well as the handshake.
        tcp::socket socket(io);
        socket.connect(endpoint);
        ssl::stream<tcp::socket&> stream(socket, context);
        stream.handshake(ssl::stream_base::client);
        // With an error code passed in, close does not throw, so a failed close does not end the
        // run.
        boost::system::error_code ignored;
        socket.close(ignored);
      }
      const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
      std::printf("handshakes_per_s=%.0f handshakes=%d\n", o.handshakes / seconds, o.handshakes);
    }
  } catch (const std::exception& e) {
    Fail(e.what());
  }
  return 0;
}
