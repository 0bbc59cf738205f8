#include "client.hpp"

#include <array>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

namespace tsb::soak {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

tcp::endpoint loopback(std::uint16_t port) { return {asio::ip::make_address_v4("127.0.0.1"), port}; }

http::request<http::string_body> makeRequest(std::uint16_t port, std::string_view method, std::string_view target,
                                             std::string_view body, bool keepAlive) {
  http::request<http::string_body> req{http::string_to_verb(method), target, 11};
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  // Only a POST carries `body`; for other methods the argument is ignored.
  if (method == "POST") {
    req.set(http::field::content_type, "application/json");
    req.body() = std::string(body);
  }
  req.keep_alive(keepAlive);
  // Sets the length header from the body, so it must come after the body is assigned. A POST with
  // an empty body gets Content-Length: 0.
  req.prepare_payload();
  return req;
}

// Reads until the peer closes; true when nothing arrived before the close.
bool drainsToClose(tcp::socket& socket) {
  std::array<char, 512> scratch;
  bool quiet = true;
  for (;;) {
    error_code ec;
    const std::size_t n = socket.read_some(asio::buffer(scratch), ec);
    // Bytes are counted before the error is looked at. A reset ends the loop just as an orderly
    // close does.
    if (n > 0) quiet = false;
    if (ec) return quiet;
  }
}

// Sends `req` and reads one answer. The answer's leftovers in `buffer` are the caller's to judge.
Exchange sendAndRead(tcp::socket& socket, beast::flat_buffer& buffer, http::request<http::string_body>& req,
                     bool& keepAlive) {
  // The outcome starts as Lost, so the early returns need only name the failure.
  Exchange ex;
  error_code ec;
  http::write(socket, req, ec);
  if (ec) {
    ex.failure = "write: " + ec.message();
    return ex;
  }
  http::response_parser<http::string_body> parser;
  // Lifts the parser's default limit, so that a large answer is not reported as lost.
  parser.body_limit(boost::none);
  http::read(socket, buffer, parser, ec);
  if (ec) {
    ex.failure = "read: " + ec.message();
    return ex;
  }
  ex.outcome = Exchange::Outcome::Answered;
  ex.status = parser.get().result_int();
  // Written only for a whole answer; after a failure the caller's initial value stands.
  keepAlive = parser.get().keep_alive();
  ex.body = std::move(parser.get().body());
  // A read may take in more than one message. The parser consumes its own bytes, so what remains
  // came after the answer.
  ex.extra = buffer.size() > 0;
  return ex;
}

}  // namespace

struct HttpConnection::Impl {
  explicit Impl(std::uint16_t p) : port(p), socket(ioc) {}
  std::uint16_t port;
  // Declared before the socket, which is built on it and must be destroyed first.
  asio::io_context ioc;
  tcp::socket socket;
  beast::flat_buffer buffer;
};

HttpConnection::HttpConnection(std::uint16_t port) : impl_(std::make_unique<Impl>(port)) {}

HttpConnection::~HttpConnection() {
  error_code ec;
  impl_->socket.close(ec);
}

bool HttpConnection::connected() const { return impl_->socket.is_open(); }

Exchange HttpConnection::exchange(std::string_view method, std::string_view target, std::string_view body) {
  Impl& im = *impl_;
  if (!im.socket.is_open()) {
    error_code ec;
    im.socket.connect(loopback(im.port), ec);
    if (ec) {
      Exchange lost{.failure = "connect: " + ec.message()};
      // A failed connect can leave the socket open. Closing it keeps is_open() meaning
      // "connected", so the next call tries again.
      im.socket.close(ec);
      return lost;
    }
    // Bytes left from an earlier connection must not be parsed as the start of this one's answer.
    im.buffer.clear();
  }
  auto req = makeRequest(im.port, method, target, body, true);
  bool keepAlive = true;
  Exchange ex = sendAndRead(im.socket, im.buffer, req, keepAlive);
  error_code ignored;
  if (ex.outcome == Exchange::Outcome::Lost) {
    im.socket.close(ignored);
  } else if (!keepAlive) {
    // The server ends the connection after this answer; nothing may follow it.
    if (!drainsToClose(im.socket)) ex.extra = true;
    im.socket.close(ignored);
  }
  return ex;
}

bool HttpConnection::finish() {
  Impl& im = *impl_;
  if (!im.socket.is_open()) return true;
  // Bytes already pulled into the buffer are not seen by drainsToClose, so they are checked apart,
  // before the clear below.
  const bool leftovers = im.buffer.size() > 0;
  error_code ec;
  // Closes the sending half only: the server sees the end of the requests, while anything it still
  // sends can be read.
  im.socket.shutdown(tcp::socket::shutdown_send, ec);
  const bool quiet = drainsToClose(im.socket);
  im.socket.close(ec);
  im.buffer.clear();
  return quiet && !leftovers;
}

Exchange exchangeOnce(std::uint16_t port, std::string_view method, std::string_view target, std::string_view body) {
  asio::io_context ioc;
  tcp::socket socket(ioc);
  error_code ec;
  socket.connect(loopback(port), ec);
  if (ec) return Exchange{.failure = "connect: " + ec.message()};
  beast::flat_buffer buffer;
  auto req = makeRequest(port, method, target, body, false);
  bool keepAlive = false;
  Exchange ex = sendAndRead(socket, buffer, req, keepAlive);
  if (ex.outcome == Exchange::Outcome::Answered && !drainsToClose(socket)) ex.extra = true;
  socket.close(ec);
  return ex;
}

LiveLogVisit visitLiveLog(std::uint16_t port, std::size_t entries, bool polite) {
  LiveLogVisit visit;
  asio::io_context ioc;
  websocket::stream<tcp::socket> ws(ioc);
  error_code ec;
  ws.next_layer().connect(loopback(port), ec);
  if (ec) {
    visit.failure = "connect: " + ec.message();
    return visit;
  }
  ws.handshake("127.0.0.1:" + std::to_string(port), "/ws/logs", ec);
  if (ec) {
    visit.failure = "handshake: " + ec.message();
    return visit;
  }
  visit.upgraded = true;
  beast::flat_buffer buffer;
  while (visit.read < entries) {
    ws.read(buffer, ec);
    if (ec) {
      visit.failure = "read: " + ec.message();
      return visit;
    }
    const std::string text = beast::buffers_to_string(buffer.data());
    // read() appends to the buffer, so without this the next text would begin with this entry.
    buffer.clear();
    ++visit.read;
    // With exceptions off, bad JSON gives a discarded value, for which is_object() is false.
    const auto entry = nlohmann::json::parse(text, nullptr, false);
    // The order matters: back() needs a non-empty text, and value() throws on anything but an
    // object. The size test rules out additional fields: the three named strings plus a fourth
    // member give size 4, which is malformed.
    if (!ws.got_text() || text.empty() || text.back() != '\n' || !entry.is_object() || entry.size() != 3 ||
        !entry.value("time", nlohmann::json()).is_string() || !entry.value("level", nlohmann::json()).is_string() ||
        !entry.value("message", nlohmann::json()).is_string()) {
      ++visit.malformed;
    }
  }
  if (polite) {
    // Reads past whatever the server still had queued until its close answers ours.
    ws.close(websocket::close_code::normal, ec);
    if (ec) visit.failure = "close: " + ec.message();
  } else {
    ws.next_layer().close(ec);
  }
  return visit;
}

}  // namespace tsb::soak
