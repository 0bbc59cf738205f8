#pragma once
// The HTTP/1.1 server: one listening socket bound on every interface, one thread per connection (handlers
// block on device calls for seconds, and the accept loop must never wait for them), graceful shutdown.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "http/router.hpp"
#include "util/error.hpp"

namespace tsb::http {

// Request bodies above this are refused with 413 before they are read.
inline constexpr std::uint64_t kMaxBodyBytes = 16ull * 1024 * 1024;

class Server {
 public:
  explicit Server(Handler handler);
  // Shuts down gracefully if that has not happened, then closes the connections handlers took over and
  // joins every connection thread. serve() must have returned.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds the listening socket on all interfaces (IPv6 and IPv4 on one socket where the system allows it,
  // else IPv4 only). Port 0 picks a free port. Fails with "listen tcp …" texts.
  Result<void> bind(std::int64_t port);
  // The bound port.
  std::uint16_t port() const { return port_; }

  // Accepts and serves connections until shutdown(); a failure when accepting stopped for another reason.
  Result<void> serve();

  // Stops accepting, closes idle connections, and waits without a deadline until every request in progress
  // has been answered. Connections taken over by a handler are not waited for. Safe from any thread, and
  // more than once.
  void shutdown();

 private:
  class Connection;

  void startAccept();
  void onAccept(const boost::system::error_code& ec, const std::shared_ptr<Connection>& conn);
  void connectionTakenOver();
  void connectionDone(std::uint64_t id, bool takenOver);
  void reapFinished();
  bool closing() const { return closing_.load(); }

  const Handler handler_;
  boost::asio::io_context ioc_;  // runs the accept loop on the thread in serve()
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::steady_timer retryTimer_;
  std::chrono::milliseconds retryDelay_{0};
  boost::system::error_code acceptError_;  // serve()'s thread only
  std::uint16_t port_ = 0;
  std::uint64_t nextId_ = 0;  // serve()'s thread only

  std::atomic<bool> closing_{false};
  std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  bool serving_ = false;
  struct Entry {
    std::shared_ptr<Connection> conn;
    std::thread thread;
  };
  std::map<std::uint64_t, Entry> conns_;
  std::vector<std::uint64_t> finished_;  // connections whose thread has ended, to be joined
  std::size_t httpActive_ = 0;           // connections still speaking HTTP (not taken over)
};

}  // namespace tsb::http
