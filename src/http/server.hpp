#pragma once
// The HTTP/1.1 server: one listening socket bound on every interface (or on one chosen address), one thread
// per connection (handlers block on device calls for seconds, and the accept loop must never wait for them) up
// to a bound, graceful shutdown. The accept loop outlives every shortage of descriptors, threads or memory:
// the connection it cannot serve is closed, and serving resumes when the resources return.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "http/router.hpp"
#include "http/server_limits.hpp"
#include "logging/logger.hpp"
#include "util/error.hpp"

namespace tsb::http {

// Request bodies above this are refused with 413 before they are read.
inline constexpr std::uint64_t kMaxBodyBytes = 16ull * 1024 * 1024;
struct ServerOptions {
  // Connections served at once, those a handler took over (the live log) included; each holds a thread.
  // At the bound a newcomer takes the place of the connection that has waited longest for its next
  // request; when every connection is busy it is answered 503 and closed, without a thread of its own.
  std::size_t maxConnections = kDefaultMaxConnections;
  // Connections one client address may hold at once; one more is answered 503 and closed, so that a single
  // machine cannot take every place. This machine's own 127.0.0.1 and ::1 are not held to it.
  std::size_t maxConnectionsPerAddress = kDefaultMaxConnectionsPerAddress;
  Deadlines deadlines;
  // Where the server reports the connections it turned away: ERR for one it could not serve for want of
  // resources, WRN for one refused at the bound, each kind at most once a second. Called on the thread in
  // serve(); none when empty.
  std::function<void(logging::LogLevel, const std::string&)> log;
};

// "address:port", with an IPv6 address in brackets.
std::string endpointText(std::string_view address, std::int64_t port);

class Connection;

class Server {
 public:
  explicit Server(Handler handler, ServerOptions options = {});
  // Shuts down gracefully if that has not happened, then closes the connections handlers took over and
  // joins every connection thread. serve() must have returned.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds the listening socket on all interfaces (IPv6 and IPv4 on one socket where the system allows it,
  // else IPv4 only), or on the one address given (an IP literal). Port 0 picks a free port. Fails with
  // "listen tcp …" texts. Safe against a concurrent shutdown(): once that has begun nothing is bound, and
  // serve() returns at once.
  Result<void> bind(std::int64_t port, const std::string& address = {});
  // The bound port.
  std::uint16_t port() const { return port_; }

  // Accepts and serves connections until shutdown(); a failure when accepting stopped for another reason.
  Result<void> serve();

  // Stops accepting, closes idle connections and those still receiving a request, and waits without a
  // deadline until every request handed to a handler has been answered. Connections taken over by a
  // handler are not waited for. Safe from any thread, and more than once.
  void shutdown();

 private:
  // A connection reports its waits and its end, and reads the options and the handler.
  friend class Connection;
  class TurnedAway;

  // How the next client is taken: served on a connection of its own, answered 503 at the bound, or closed
  // because no connection could be made for it.
  enum class AcceptMode { Serve, Refuse, Shed };

  // Throttles one kind of report to a line a second; the lines held back are counted into the next one.
  struct ReportThrottle {
    std::optional<std::chrono::steady_clock::time_point> last;
    std::size_t held = 0;
  };

  // All of these run on the thread in serve().
  void startAccept();
  void acceptToTurnAway(AcceptMode mode);
  void onAccept(const boost::system::error_code& ec, const std::shared_ptr<Connection>& conn);
  void onTurnAwayAccept(const boost::system::error_code& ec, boost::asio::ip::tcp::socket peer);
  void onAcceptError(const boost::system::error_code& ec);
  void admit(const std::shared_ptr<Connection>& conn);
  void startConnection(const std::shared_ptr<Connection>& conn, const std::string& address, const std::string* refusal);
  bool evictLongestWaiting();
  void answerBusy(boost::asio::ip::tcp::socket peer);
  void drainTurnedAway(const std::shared_ptr<TurnedAway>& t);
  void finishTurnedAway(const std::shared_ptr<TurnedAway>& t);
  std::size_t shedWaitingClients();
  void lookAgainLater(std::chrono::milliseconds delay);
  void lookAgain();
  void report(ReportThrottle& throttle, logging::LogLevel level, std::string message);
  void closeNow();

  // A connection waits for its next request from `since` on, and may be closed to make room; false when it
  // was already chosen for that.
  bool connectionWaiting(std::uint64_t id, std::chrono::steady_clock::time_point since);
  // The next request has begun; false when the connection was closed to make room and must end.
  bool connectionReceiving(std::uint64_t id);
  void connectionTakenOver();
  void connectionDone(std::uint64_t id, bool takenOver);
  void reapFinished();
  bool closing() const { return closing_.load(); }

  const Handler handler_;
  const ServerOptions options_;
  const std::string busyAnswer_;         // the whole 503 answer at the bound, as sent
  const std::string addressBusyAnswer_;  // the whole 503 answer at the bound per address
  boost::asio::io_context ioc_;          // runs the accept loop on the thread in serve()
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::steady_timer retryTimer_;
  std::uint16_t port_ = 0;

  // The accept loop's own state: serve()'s thread only.
  std::chrono::milliseconds retryDelay_{0};
  boost::system::error_code acceptError_;
  std::uint64_t nextId_ = 0;
  AcceptMode mode_ = AcceptMode::Serve;
  bool acceptPending_ = false;
  bool timerPending_ = false;
  std::uint64_t timerGeneration_ = 0;
  std::string shedReason_;
  ReportThrottle errorReports_;
  ReportThrottle busyReports_;
  ReportThrottle addressReports_;
  std::set<std::shared_ptr<TurnedAway>> turnedAway_;
  int reserveFd_ = -1;  // POSIX: kept open so that a full descriptor table still lets one client be closed

  std::atomic<bool> closing_{false};
  std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  bool serving_ = false;
  struct Entry {
    std::shared_ptr<Connection> conn;
    std::thread thread;
    std::string address;      // the client's address, IPv4 clients of a dual-stack socket in IPv4 form
    bool holdsPlace = false;  // counted in live_ and perAddress_; false for a refusal and once evicted
    bool waiting = false;     // between requests, and so free to be closed to make room
    std::chrono::steady_clock::time_point waitingSince;
    bool evicted = false;
  };
  void releasePlace(Entry& entry);
  std::map<std::uint64_t, Entry> conns_;
  std::vector<std::uint64_t> finished_;            // connections whose thread has ended, to be joined
  std::size_t live_ = 0;                           // connections holding a place under the bound
  std::map<std::string, std::size_t> perAddress_;  // places held, by client address
  std::size_t refusing_ = 0;                       // threads answering a refusal
  std::size_t httpActive_ = 0;                     // connections still speaking HTTP (not taken over)
};

}  // namespace tsb::http
