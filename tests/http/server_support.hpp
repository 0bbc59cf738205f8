#pragma once
// Shared by the server, router and live log tests: a server on a free port with its serving thread, a
// blocking Beast client, and a latch for handlers that must wait for the test.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

#include "http/router.hpp"
#include "http/server.hpp"
#include "support/temp_dir.hpp"

namespace tsb::http::testsupport {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;

using ScratchDir = ::tsb::testsupport::TempDir;

// Opens once; every waiter passes from then on.
class Gate {
 public:
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return open_; });
  }
  bool waitFor(std::chrono::milliseconds d) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, d, [this] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// A server bound to a free port and serving on its own thread until the object goes.
class RunningServer {
 public:
  explicit RunningServer(Handler handler, ServerOptions options = {})
      : server_(std::make_unique<Server>(std::move(handler), std::move(options))) {
    auto bound = server_->bind(0);
    EXPECT_TRUE(bound.has_value()) << (bound ? "" : bound.error().message());
    thread_ = std::thread([this] { result_ = server_->serve(); });
  }
  ~RunningServer() {
    stop();
    server_.reset();
  }
  RunningServer(const RunningServer&) = delete;
  RunningServer& operator=(const RunningServer&) = delete;

  // Graceful shutdown, then waits for serve() to return.
  void stop() {
    if (!server_) return;
    server_->shutdown();
    if (thread_.joinable()) thread_.join();
  }
  Server& server() { return *server_; }
  std::uint16_t port() const { return server_->port(); }
  const Result<void>& result() const { return result_; }

 private:
  std::unique_ptr<Server> server_;
  std::thread thread_;
  Result<void> result_;
};

// One client connection with blocking reads and writes.
class Client {
 public:
  explicit Client(std::uint16_t port, const std::string& address = "127.0.0.1") : socket_(ioc_) {
    socket_.connect(tcp::endpoint(asio::ip::make_address(address), port));
  }

  void sendRaw(std::string_view bytes) { asio::write(socket_, asio::buffer(bytes)); }

  bhttp::response<bhttp::string_body> send(Request req) {
    if (req[bhttp::field::host].empty()) req.set(bhttp::field::host, "localhost");
    req.prepare_payload();
    bhttp::write(socket_, req);
    return read(req.method() == bhttp::verb::head);
  }

  bhttp::response<bhttp::string_body> read(bool head = false) {
    bhttp::response_parser<bhttp::string_body> parser;
    parser.skip(head);
    parser.body_limit(boost::none);
    bhttp::read(socket_, buffer_, parser);
    return parser.release();
  }

  // True when the server has closed the connection (the next read ends without data).
  bool closedByServer() {
    beast::error_code ec;
    char byte = 0;
    if (buffer_.size() != 0) return false;
    socket_.read_some(asio::buffer(&byte, 1), ec);
    return ec == asio::error::eof || ec == asio::error::connection_reset;
  }

  tcp::socket& socket() { return socket_; }

 private:
  asio::io_context ioc_;
  tcp::socket socket_;
  beast::flat_buffer buffer_;
};

inline bhttp::response<bhttp::string_body> roundTrip(std::uint16_t port, bhttp::verb method, std::string target,
                                                     std::string body = {}) {
  Client c(port);
  Request req{method, target, 11};
  req.body() = std::move(body);
  return c.send(std::move(req));
}

// Polls `done` until it holds or the time is up.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

}  // namespace tsb::http::testsupport
