#include "http/connection.hpp"

#include <array>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>

#include "http/middleware.hpp"
#include "http/server.hpp"
#include "http/write_json.hpp"

namespace tsb::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// True when the client closed or broke the connection rather than sending something unreadable.
bool isDisconnect(const error_code& ec) {
  return ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message ||
         ec.category() != bhttp::make_error_code(bhttp::error::end_of_stream).category();
}

struct Refusal {
  unsigned status;
  std::string_view text;
};

// The elements of every line of a comma-separated header, in order, without empty ones.
std::vector<std::string_view> listElements(const Request& head, bhttp::field field) {
  std::vector<std::string_view> elements;
  auto [first, last] = head.equal_range(field);
  for (auto it = first; it != last; ++it) {
    std::string_view rest = it->value();
    for (;;) {
      const std::size_t comma = rest.find(',');
      const std::string_view element = trimOws(rest.substr(0, comma));
      if (!element.empty()) elements.push_back(element);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return elements;
}

// Only chunked is read here. A coding the server cannot undo is not implemented (501); chunked anywhere
// but last leaves the body's end unknown (400). Either way the connection cannot be read in step any more.
// The codings of every Transfer-Encoding line count, in order; an element is compared whole, so
// "chunked;x=1" is not chunked (the parser would not read it as chunked either).
std::optional<Refusal> transferCodingRefusal(const Request& head) {
  if (head.count(bhttp::field::transfer_encoding) == 0) return std::nullopt;
  const std::vector<std::string_view> codings = listElements(head, bhttp::field::transfer_encoding);
  const Refusal notLast{400, "400 Bad Request: chunked must be the last transfer coding"};
  if (codings.empty()) return notLast;
  for (std::size_t i = 0; i + 1 < codings.size(); ++i) {
    if (beast::iequals(codings[i], "chunked")) return notLast;
  }
  for (std::string_view coding : codings) {
    if (!beast::iequals(coding, "chunked")) return Refusal{501, "501 Not Implemented: unsupported transfer coding"};
  }
  return std::nullopt;
}

// The expectations of the Expect lines: none, only 100-continue (which the server meets), or one it cannot
// meet.
enum class Expectation : std::uint8_t { None, Continue, Unmet };

Expectation expectationOf(const Request& head) {
  const std::vector<std::string_view> expected = listElements(head, bhttp::field::expect);
  if (expected.empty()) return Expectation::None;
  for (std::string_view element : expected) {
    if (!beast::iequals(element, "100-continue")) return Expectation::Unmet;
  }
  return Expectation::Continue;
}

void runAfterWrite(Exchange& ex) {
  if (!ex.afterWrite) return;
  try {
    ex.afterWrite();
  } catch (...) {
    // The answer is out; a failing epilogue must not take the connection's thread down.
  }
}

}  // namespace

void Connection::run() {
  try {
    opened_ = Clock::now();
    // Writes are tried at once before they wait (see write); reads still go through the context.
    error_code nb;
    socket_.non_blocking(true, nb);
    if (!refusal_.empty()) {
      refuse();
    } else {
      while (!server_.closing() && serveOne()) {
      }
    }
  } catch (const std::exception&) {
    // Out of memory or the like: give this connection up, keep the server.
  }
  error_code ec;
  socket_.close(ec);
}

void Connection::closeIfIdle() {
  if (phase_ == Phase::Reading || phase_ == Phase::Draining) {
    error_code ec;
    socket_.close(ec);
  }
}

void Connection::evict() {
  if (phase_ == Phase::Reading) {
    error_code ec;
    socket_.close(ec);
  }
}

void Connection::forceClose() {
  if (phase_ == Phase::TakenOver) {
    if (stop_) stop_();
    return;
  }
  closeIfIdle();
}

void Connection::takeOver(std::function<void()> stop) {
  takenOver_ = true;
  phase_ = Phase::TakenOver;
  stop_ = std::move(stop);
  server_.connectionTakenOver();
}

template <class Start>
error_code Connection::await(Start&& start, Clock::time_point deadline) {
  error_code result;
  bool done = false;
  bool expired = false;
  deadline_.expires_at(deadline);
  deadline_.async_wait([this, &done, &expired](const error_code& ec) {
    if (ec || done) return;
    expired = true;
    error_code ignored;
    socket_.cancel(ignored);
  });
  start([this, &result, &done](const error_code& ec, auto&&...) {
    result = ec;
    done = true;
    deadline_.cancel();
  });
  ioc_.restart();
  ioc_.run();
  if (expired) return asio::error::timed_out;
  return result;
}

bool Connection::awaitRequest() {
  if (buffer_.size() > 0) return server_.connectionReceiving(id_);
  const bool first = answered_ == 0;
  const Clock::time_point since = first ? opened_ : Clock::now();
  if (!server_.connectionWaiting(id_, since)) return false;
  const Clock::time_point deadline = first ? opened_ + deadlines().head : since + deadlines().idle;
  std::size_t got = 0;
  error_code ec = await(
      [&](auto handler) {
        socket_.async_read_some(buffer_.prepare(kFirstRead),
                                [&got, handler](const error_code& e, std::size_t n) mutable {
                                  got = n;
                                  handler(e);
                                });
      },
      deadline);
  buffer_.commit(got);
  if (!server_.connectionReceiving(id_)) return false;
  return !ec;
}

bool Connection::serveOne() {
  bhttp::request_parser<bhttp::string_body> parser;
  // The body's size is judged by hand below, before any byte of it is read.
  parser.body_limit(boost::none);
  phase_ = Phase::Reading;
  if (!awaitRequest()) return false;
  // A drip-fed head is cut at its deadline however steadily its bytes come.
  const Clock::time_point headDeadline = answered_ == 0 ? opened_ + deadlines().head : after(deadlines().head);
  error_code ec = parseBuffered(parser, true);
  if (!ec && !parser.is_header_done()) {
    ec = await([&](auto handler) { bhttp::async_read_header(socket_, buffer_, parser, handler); }, headDeadline);
  }
  phase_ = Phase::Busy;
  if (ec) {
    if (ec == asio::error::timed_out) {
      timedOut();
    } else if (ec == bhttp::error::header_limit) {
      connectionError(431, "431 Request Header Fields Too Large");
    } else if (!isDisconnect(ec)) {
      connectionError(400, "400 Bad Request");
    }
    return false;
  }

  const auto& head = parser.get();
  const std::string_view method = head.method_string();
  auto target = parseRequestTarget(method, head.target());
  if (!target) {
    connectionError(400, "400 Bad Request");
    return false;
  }
  const std::size_t hosts = head.count(bhttp::field::host);
  if (hosts > 1) {
    connectionError(400, "400 Bad Request: too many Host headers");
    return false;
  }
  if (hosts == 0 && head.version() >= 11 && method != "CONNECT") {
    connectionError(400, "400 Bad Request: missing required Host header");
    return false;
  }
  if (auto refusal = transferCodingRefusal(head)) {
    connectionError(refusal->status, refusal->text);
    return false;
  }
  // An expectation the server cannot meet is refused before the body is read or a handler runs.
  const Expectation expectation = expectationOf(head);
  if (expectation == Expectation::Unmet) {
    refuseRequest(417, "expectation not supported", head.version(), method == "HEAD");
    return false;
  }
  if (auto length = parser.content_length(); length && *length > kMaxBodyBytes) {
    tooLarge(head.version(), method == "HEAD");
    return false;
  }
  // Chunked bodies are counted as they arrive.
  parser.body_limit(kMaxBodyBytes);
  const auto bodyFailed = [&](const error_code& e) {
    if (e == asio::error::timed_out) {
      timedOut();
    } else if (e == bhttp::error::body_limit) {
      tooLarge(head.version(), method == "HEAD");
    } else if (!isDisconnect(e)) {
      connectionError(400, "400 Bad Request");
    }
    return false;
  };
  // An HTTP/1.0 client cannot take an interim answer: its 100-continue is ignored.
  const bool expectsContinue = head.version() >= 11 && expectation == Expectation::Continue;
  // A client that waits for "100 Continue" gets it even when its body came along anyway.
  if (!expectsContinue) {
    ec = parseBuffered(parser, false);
    if (ec) return bodyFailed(ec);
  }
  if (!parser.is_done()) {
    // Still receiving: a shutdown closes the connection instead of waiting for the rest of the body.
    phase_ = Phase::Reading;
    if (expectsContinue) {
      ec = await([&](auto handler) { asio::async_write(socket_, asio::buffer(kContinue), handler); },
                 after(deadlines().write));
      if (ec) return false;
    }
    ec = await([&](auto handler) { bhttp::async_read(socket_, buffer_, parser, handler); }, after(deadlines().body));
    phase_ = Phase::Busy;
    if (ec) return bodyFailed(ec);
  }

  // A request that has not reached its handler when the shutdown began is not started.
  if (server_.closing()) return false;
  Request req = parser.release();
  // An absolute-form target names the host the request is for, and its Host header then counts for nothing:
  // every check of the host (the allowed names, the dashboard's own page, the live log's origin) sees the
  // target's.
  if (const auto authority = absoluteFormAuthority(req.target())) {
    req.set(bhttp::field::host, std::string(*authority));
  }
  Response res{bhttp::status::ok, req.version()};
  Exchange ex(req, res, std::move(*target));
  ex.connection = this;
  try {
    server_.handler_(ex);
  } catch (...) {
    // Only a chain without the recovery layer gets here: like an unanswerable request, drop it.
    if (!takenOver_) runAfterWrite(ex);
    return false;
  }
  if (takenOver_) return false;

  const bool keepAlive = req.keep_alive() && !server_.closing();
  res.keep_alive(keepAlive);
  ec = write(res, req.method_string() == "HEAD");
  runAfterWrite(ex);
  ++answered_;
  return !ec && keepAlive;
}

error_code Connection::write(Response& res, bool headOnly) {
  const unsigned status = res.result_int();
  if (status < 200 || status == 204 || status == 304) {
    // These answers have no body, and a length field would claim one.
    res.body().clear();
    res.erase(bhttp::field::content_length);
    res.erase(bhttp::field::transfer_encoding);
  } else {
    res.prepare_payload();
  }
  bhttp::response_serializer<bhttp::string_body> serializer(res);
  // Most answers fit in the socket's send buffer: written at once, the deadline is never armed. Only this
  // thread touches the socket while a request is busy, so the write need not go through the context.
  error_code ec;
  if (headOnly) {
    bhttp::write_header(socket_, serializer, ec);
  } else {
    bhttp::write(socket_, serializer, ec);
  }
  if (ec != asio::error::would_block) return ec;
  // The rest waits for the client; one that does not take its answer is let go at the deadline.
  const Clock::time_point deadline = after(deadlines().write);
  if (headOnly) {
    return await([&](auto handler) { bhttp::async_write_header(socket_, serializer, handler); }, deadline);
  }
  return await([&](auto handler) { bhttp::async_write(socket_, serializer, handler); }, deadline);
}

error_code Connection::parseBuffered(bhttp::request_parser<bhttp::string_body>& parser, bool headOnly) {
  error_code ec;
  while (buffer_.size() > 0 && !(headOnly ? parser.is_header_done() : parser.is_done())) {
    const std::size_t used = parser.put(buffer_.data(), ec);
    buffer_.consume(used);
    if (ec == bhttp::error::need_more) return {};
    if (ec || used == 0) break;
  }
  return ec;
}

void Connection::refuse() {
  phase_ = Phase::Busy;
  error_code ec = await([&](auto handler) { asio::async_write(socket_, asio::buffer(refusal_), handler); },
                        after(deadlines().write));
  if (!ec) lingeringClose();
}

void Connection::connectionError(unsigned status, std::string_view text) {
  Response res{static_cast<bhttp::status>(status), 11};
  res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  res.keep_alive(false);
  res.body() = std::string(text);
  write(res, false);
  lingeringClose();
}

void Connection::refuseRequest(unsigned status, std::string_view error, unsigned version, bool headOnly) {
  Response res{static_cast<bhttp::status>(status), version};
  setCorsHeaders(res);
  json::Value answer = json::Value::object();
  answer["error"] = std::string(error);
  answer["success"] = false;
  writeJSON(res, status, answer);
  res.keep_alive(false);
  write(res, headOnly);
  lingeringClose();
}

void Connection::lingeringClose() {
  phase_ = Phase::Draining;
  error_code ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) return;
  asio::steady_timer timer(ioc_, std::chrono::milliseconds(500));
  std::array<char, 16 * 1024> scratch{};
  std::function<void()> drain = [&] {
    socket_.async_read_some(asio::buffer(scratch), [&](const error_code& e, std::size_t) {
      if (e) {
        timer.cancel();
        return;
      }
      drain();
    });
  };
  timer.async_wait([&](const error_code& e) {
    if (!e) {
      error_code ignored;
      socket_.close(ignored);
    }
  });
  drain();
  ioc_.restart();
  ioc_.run();
}

const Deadlines& Connection::deadlines() const { return server_.options_.deadlines; }

}  // namespace tsb::http
