/*
 * Exchanges HTTP and WebSocket traffic with a server on 127.0.0.1. The one-shot calls build a
 * private io_context and stream, run a single coroutine on the calling thread and return its
 * parsed response, or throw what it threw. The raw connection bypasses Asio and uses blocking
 * POSIX socket calls. The live log client first runs its handshake on the caller's thread, then
 * restarts the same io_context on its own thread, where reads, writes and the closing handshake
 * take place. Callers see that thread's work through a message list and an end flag, both guarded
 * by one mutex.
 */
#include "http_client.hpp"

#include <cerrno>
#include <cstring>
#include <future>
#include <stdexcept>

#include <arpa/inet.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tsb::e2e {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

tcp::endpoint loopback(unsigned short port) { return {asio::ip::make_address("127.0.0.1"), port}; }

// Runs one coroutine on a private io_context to completion and rethrows what it threw.
template <class T>
T runToCompletion(asio::io_context& ioc, asio::awaitable<T> work) {
  // The future is ready once run() has returned, because run() goes on until the coroutine has
  // finished; get() therefore does not block.
  std::future<T> done = asio::co_spawn(ioc, std::move(work), asio::use_future);
  ioc.run();
  return done.get();
}

asio::awaitable<HttpResponse> exchange(beast::tcp_stream& stream, unsigned short port,
                                       bhttp::request<bhttp::string_body> req, std::chrono::milliseconds timeout) {
  // One deadline covers connect, write and read together, since it is not renewed between the
  // steps.
  stream.expires_after(timeout);
  co_await stream.async_connect(loopback(port), asio::use_awaitable);
  co_await bhttp::async_write(stream, req, asio::use_awaitable);
  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  // Beast's parser has a default body limit and fails on a longer body; none lifts it.
  parser.body_limit(boost::none);
  // An answer to HEAD has a Content-Length but no body.
  if (req.method() == bhttp::verb::head) parser.skip(true);
  co_await bhttp::async_read(stream, buffer, parser, asio::use_awaitable);
  co_return parser.release();
}

// The text is taken by value so that it lives in the coroutine frame: asio::buffer only points at
// it while the write is suspended.
asio::awaitable<HttpResponse> rawExchangeCoro(beast::tcp_stream& stream, unsigned short port, std::string text,
                                              std::chrono::milliseconds timeout) {
  stream.expires_after(timeout);
  co_await stream.async_connect(loopback(port), asio::use_awaitable);
  co_await asio::async_write(stream, asio::buffer(text), asio::use_awaitable);
  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(boost::none);
  co_await bhttp::async_read(stream, buffer, parser, asio::use_awaitable);
  co_return parser.release();
}

}  // namespace

HttpResponse httpRequest(unsigned short port, bhttp::verb method, const std::string& target, const std::string& body,
                         const Headers& headers, std::chrono::milliseconds timeout) {
  bhttp::request<bhttp::string_body> req{method, target, 11};
  req.set(bhttp::field::host, "127.0.0.1:" + std::to_string(port));
  req.set(bhttp::field::connection, "close");
  // set() replaces a field of the same name, so a caller's Host or Connection wins over the
  // defaults above, and of a repeated name the last value stays.
  for (const auto& [name, value] : headers) req.set(name, value);
  // prepare_payload() derives Content-Length from the body. A POST gets it even when empty, as
  // Content-Length: 0, while a GET without a body goes out with no length.
  if (!body.empty() || method == bhttp::verb::post) {
    req.body() = body;
    req.prepare_payload();
  }
  asio::io_context ioc;
  beast::tcp_stream stream(ioc);
  return runToCompletion(ioc, exchange(stream, port, std::move(req), timeout));
}

HttpResponse rawExchange(unsigned short port, const std::string& request, std::chrono::milliseconds timeout) {
  asio::io_context ioc;
  beast::tcp_stream stream(ioc);
  return runToCompletion(ioc, rawExchangeCoro(stream, port, request, timeout));
}

std::string simControl(unsigned short port, const std::string& opJson) {
  // opJson is spliced in unquoted, so it must itself be valid JSON text, such as {"op":"fault"}.
  HttpResponse res = deviceRequest(port, R"({"export":"Sim_Control","signature":"queryjson","json":)" + opJson + "}");
  if (res.result_int() != 200) {
    throw std::runtime_error("Sim_Control answered " + std::to_string(res.result_int()) + ": " + res.body());
  }
  // With exceptions off, malformed text gives a discarded value, so that case and a missing
  // "result" end in the same error, which shows the body.
  auto answer = nlohmann::json::parse(res.body(), nullptr, false);
  if (answer.is_discarded() || !answer.contains("result")) throw std::runtime_error("Sim_Control: " + res.body());
  // dump() writes compact JSON, so callers can search for "ok":true without spaces; a string
  // result keeps its quotes.
  return answer["result"].dump();
}

// ---- Raw connection -------------------------------------------------------------------------------------

RawConnection::RawConnection(unsigned short port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("socket: " + std::string(std::strerror(errno)));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // The reason is saved first because close() may change errno. The socket is closed by hand
    // since a throwing constructor never reaches the destructor.
    const std::string reason = std::strerror(errno);
    ::close(fd_);
    throw std::runtime_error("connect: " + reason);
  }
}

RawConnection::~RawConnection() {
  if (fd_ >= 0) ::close(fd_);
}

void RawConnection::send(const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // The kernel may take only part: of 10000 bytes with 4096 accepted, the next round sends 5904
    // from offset 4096. MSG_NOSIGNAL turns a broken connection into an error instead of a SIGPIPE
    // that would end the process.
    const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("send: " + std::string(std::strerror(errno)));
    sent += static_cast<std::size_t>(n);
  }
}

RawConnection::Received RawConnection::readUntil(const std::string& marker, std::chrono::milliseconds timeout) {
  Received out;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The whole text is searched again after each read, so a marker split over two reads is still
  // found. Bytes that arrived behind the marker are returned too and are not kept for the next
  // call.
  while (marker.empty() || out.bytes.find(marker) == std::string::npos) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd_, POLLIN, 0};
    // Waits only for the time left, worked out anew each round, so interruptions and small reads
    // do not extend the deadline. A time-out leaves closed false.
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    char buf[4096];
    // poll() also reports a closed or reset connection as ready; recv() then gives 0 or an error,
    // and the bytes read before it are still returned.
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      out.closed = true;
      break;
    }
    out.bytes.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// ---- Live log client -----------------------------------------------------------------------------------

struct LiveLogClient::Impl {
  // Declared before ws, so it is destroyed after the stream that uses it.
  asio::io_context ioc;
  websocket::stream<beast::tcp_stream> ws{ioc};
  std::thread thread;
  // Guards received and ended; cv is notified when either changes.
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<std::string> received;
  bool ended = false;

  asio::awaitable<void> connect(unsigned short port, std::optional<std::string> origin, std::string host) {
    beast::get_lowest_layer(ws).expires_after(std::chrono::seconds(30));
    co_await beast::get_lowest_layer(ws).async_connect(loopback(port), asio::use_awaitable);
    // The WebSocket layer has its own time-outs, set next; the 30 seconds for connecting must not
    // go on to cut a long-lived stream.
    beast::get_lowest_layer(ws).expires_never();
    ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
    ws.set_option(websocket::stream_base::decorator([origin](websocket::request_type& req) {
      if (origin) req.set(bhttp::field::origin, *origin);
    }));
    if (host.empty()) host = "127.0.0.1:" + std::to_string(port);
    co_await ws.async_handshake(host, "/ws/logs", asio::use_awaitable);
  }

  asio::awaitable<void> readLoop() {
    try {
      for (;;) {
        beast::flat_buffer buffer;
        co_await ws.async_read(buffer, asio::use_awaitable);
        // Taken after the await and released at the end of the round, so the mutex is never held
        // while the coroutine is suspended.
        std::lock_guard lock(mu);
        received.push_back(beast::buffers_to_string(buffer.data()));
        cv.notify_all();
      }
    } catch (const std::exception&) {
      // The connection ended: closed by either side or by the network.
    }
    std::lock_guard lock(mu);
    ended = true;
    cv.notify_all();
  }
};

LiveLogClient::LiveLogClient(unsigned short port, std::optional<std::string> origin, std::string host)
    : impl_(std::make_unique<Impl>()) {
  Impl& im = *impl_;
  std::future<void> connected =
      asio::co_spawn(im.ioc, im.connect(port, std::move(origin), std::move(host)), asio::use_future);
  im.ioc.run();
  connected.get();  // throws when the handshake was refused
  // run() leaves the context stopped when it runs out of work; without restart() the thread's
  // run() would return at once. The read loop is spawned before the thread starts, so that run()
  // has work to wait for.
  im.ioc.restart();
  asio::co_spawn(im.ioc, im.readLoop(), asio::detached);
  im.thread = std::thread([&im] { im.ioc.run(); });
}

LiveLogClient::~LiveLogClient() {
  try {
    close();
  } catch (...) {
  }
}

std::vector<std::string> LiveLogClient::messages() const {
  std::lock_guard lock(impl_->mu);
  return impl_->received;
}

std::optional<std::size_t> LiveLogClient::waitFor(const std::function<bool(const std::string&)>& pred,
                                                  std::chrono::milliseconds timeout, std::size_t from) const {
  // pred runs with the mutex held, so it must not call messages() or waitFor() on the same client.
  std::unique_lock lock(impl_->mu);
  std::size_t next = from;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    for (; next < impl_->received.size(); ++next) {
      if (pred(impl_->received[next])) return next;
    }
    // Checked after the scan, so a message that came just before the end can still match.
    if (impl_->ended) return std::nullopt;
    if (impl_->cv.wait_until(lock, deadline) == std::cv_status::timeout) {
      // A message may have arrived as the wait timed out, so the unseen ones are tested once more.
      for (; next < impl_->received.size(); ++next) {
        if (pred(impl_->received[next])) return next;
      }
      return std::nullopt;
    }
  }
}

void LiveLogClient::send(const std::string& text) {
  Impl& im = *impl_;
  // The write runs on the client's thread, the one running the context; get() blocks until it is
  // done and rethrows its failure.
  auto sent = asio::co_spawn(
      im.ioc,
      [&im, text]() -> asio::awaitable<void> { co_await im.ws.async_write(asio::buffer(text), asio::use_awaitable); },
      asio::use_future);
  sent.get();
}

void LiveLogClient::close() {
  Impl& im = *impl_;
  // Makes a second call harmless, as when the destructor follows an explicit close().
  if (!im.thread.joinable()) return;
  {
    // While the mutex is held and ended is false, the read loop has not finished, so run() is
    // still active and will pick up the closing coroutine.
    std::lock_guard lock(im.mu);
    if (!im.ended) {
      asio::co_spawn(
          im.ioc,
          [&im]() -> asio::awaitable<void> {
            try {
              beast::get_lowest_layer(im.ws).expires_after(std::chrono::seconds(5));
              co_await im.ws.async_close(websocket::close_code::normal, asio::use_awaitable);
            } catch (const std::exception&) {
              // If the closing handshake fails or exceeds 5 seconds, dropping the socket makes the
              // pending read fail, which ends the read loop.
              beast::get_lowest_layer(im.ws).close();
            }
          },
          asio::detached);
    }
  }
  // Joined outside the lock, because the read loop needs the mutex to set ended before the thread
  // can finish.
  im.thread.join();
}

}  // namespace tsb::e2e
