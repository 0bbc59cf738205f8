// The accept loop and the bookkeeping of places (who holds one, who waits, who may be evicted) share one
// lock and one set of counts, so they stay in one file, a little over the usual length; the connections
// themselves live in connection.cpp.
#include "http/server.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <sstream>
#include <string>
#include <system_error>

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>

#ifndef _WIN32
#include <cerrno>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include "http/connection.hpp"
#include "http/middleware.hpp"
#include "http/write_json.hpp"
#include "util/strformat.hpp"

namespace tsb::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

// How long a connection that is being turned away may go on sending before it is closed.
constexpr auto kLingerTime = std::chrono::milliseconds(500);
// Connections answered 503 that may linger at once; beyond that each is closed right after its answer.
constexpr std::size_t kMaxLingering = 64;
// Clients taken off the listen queue and closed in one go when none of them can be served.
constexpr std::size_t kShedBatch = 64;
constexpr auto kFirstRetryDelay = std::chrono::milliseconds(5);
constexpr auto kMaxRetryDelay = std::chrono::milliseconds(1000);
// While connections cannot be made, how often the server tries again without waiting for a client.
constexpr auto kShedRetry = std::chrono::milliseconds(1000);
constexpr auto kReportEvery = std::chrono::seconds(1);

// Errors after which the listening socket itself is unusable: accepting ends.
bool isFatal(const error_code& ec) {
  return ec == asio::error::bad_descriptor || ec == asio::error::invalid_argument || ec == asio::error::not_socket;
}

// The system ran out of something a connection needs; it comes back as other connections end.
bool isShortage(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec == std::errc::too_many_files_open_in_system ||
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory;
}

bool listenOn(tcp::acceptor& acceptor, const asio::ip::address& address, std::uint16_t port, std::string& failure) {
  const tcp protocol = address.is_v6() ? tcp::v6() : tcp::v4();
  error_code ec;
  auto fail = [&](std::string_view step) {
    failure = std::string(step) + ": " + ec.message();
    error_code ignored;
    acceptor.close(ignored);
    return false;
  };
  acceptor.open(protocol, ec);
  if (ec) return fail("socket");
  if (address.is_v6() && address.is_unspecified()) {
    // One socket for both families: 127.0.0.1 and ::1 reach the same server.
    acceptor.set_option(asio::ip::v6_only(false), ec);
    if (ec) return fail("setsockopt");
  }
#ifndef _WIN32
  // Lets a restarted bridge take its port back while old connections linger in TIME_WAIT. On Windows the
  // same option would let two processes share the port, so it stays off there.
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (ec) return fail("setsockopt");
#endif
  acceptor.bind(tcp::endpoint(address, port), ec);
  if (ec) return fail("bind");
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen");
  return true;
}

}  // namespace

std::string endpointText(std::string_view address, std::int64_t port) {
  if (address.find(':') != std::string_view::npos) return format("[%s]:%d", address, port);
  return format("%s:%d", address, port);
}

namespace {

// The whole answer to a connection beyond a bound: the JSON error every refusal of the server uses, the
// cross-origin headers every answer carries, and the end of the connection.
std::string makeBusyAnswer(std::string_view error) {
  Response res{bhttp::status::service_unavailable, 11};
  setCorsHeaders(res);
  json::Value answer = json::Value::object();
  answer["error"] = std::string(error);
  answer["success"] = false;
  writeJSON(res, 503, answer);
  res.keep_alive(false);
  std::ostringstream out;
  out << res;
  return out.str();
}

// Writes as much of a refusal as fits at once and closes: for when no time can be spent on the client.
void answerAtOnce(tcp::socket& socket, std::string_view answer) {
  error_code ec;
  socket.non_blocking(true, ec);
  asio::write(socket, asio::buffer(answer), ec);
  socket.shutdown(tcp::socket::shutdown_both, ec);
  socket.close(ec);
}

// The address a client is counted under: an IPv4 client of a dual-stack socket by its IPv4 address.
std::string addressOf(const tcp::socket& socket) {
  error_code ec;
  const tcp::endpoint peer = socket.remote_endpoint(ec);
  if (ec) return {};
  asio::ip::address address = peer.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  return address.to_string();
}

// The till's own machine: its front end, its dashboard and every call queued behind a busy register come
// from here, so it is not held to the share of one address, which is meant for the other machines of the
// network (the rest of 127.0.0.0/8 included). The bound for all still holds it.
bool isThisMachine(const std::string& address) { return address == "127.0.0.1" || address == "::1"; }

}  // namespace

// A connection turned away on the accept thread: answered 503, or closed. Its socket lives on the server's
// own I/O context, so no thread is made for it.
class Server::TurnedAway {
 public:
  TurnedAway(tcp::socket peer, asio::io_context& ioc) : socket(std::move(peer)), timer(ioc) {}

  tcp::socket socket;
  asio::steady_timer timer;
  std::array<char, 4096> scratch{};
};

Server::Server(Handler handler, ServerOptions options)
    : handler_(std::move(handler)),
      options_(std::move(options)),
      busyAnswer_(makeBusyAnswer("too many connections")),
      addressBusyAnswer_(makeBusyAnswer("too many connections from this address")),
      acceptor_(ioc_),
      retryTimer_(ioc_) {}

Server::~Server() {
  shutdown();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, entry] : conns_) {
      asio::post(entry.conn->ioContext(), [c = entry.conn.get()] { c->forceClose(); });
      threads.push_back(std::move(entry.thread));
    }
    conns_.clear();
    finished_.clear();
  }
  for (std::thread& t : threads) {
    if (t.joinable()) t.join();
  }
  error_code ec;
  acceptor_.close(ec);
  turnedAway_.clear();
#ifndef _WIN32
  if (reserveFd_ >= 0) ::close(reserveFd_);
#endif
}

Result<void> Server::bind(std::int64_t port, const std::string& address) {
  if (port < 0 || port > 65535) return fail(format("listen tcp: address %d: invalid port", port));
  asio::ip::address only;
  if (!address.empty()) {
    error_code parseError;
    only = asio::ip::make_address(address, parseError);
    if (parseError) return fail(format("listen tcp %s:%d: not an IP address", address, port));
  }
  const auto p = static_cast<std::uint16_t>(port);
  // Under the lock shutdown() takes: a stop request during start-up either finds the socket bound and
  // closes it, or comes first and nothing is bound.
  std::lock_guard lock(mu_);
  if (closing_) return {};
  std::string failure;
  if (!address.empty()) {
    if (!listenOn(acceptor_, only, p, failure))
      return fail(format("listen tcp %s: %s", endpointText(address, port), failure));
  } else if (!listenOn(acceptor_, asio::ip::address_v6::any(), p, failure) &&
             !listenOn(acceptor_, asio::ip::address_v4::any(), p, failure)) {
    return fail(format("listen tcp 0.0.0.0:%d: %s", port, failure));
  }
  error_code ec;
  port_ = acceptor_.local_endpoint(ec).port();
#ifndef _WIN32
  // Clients are taken off the queue one by one when none can be served; that must never block.
  acceptor_.non_blocking(true, ec);
  if (reserveFd_ < 0) reserveFd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
#endif
  return {};
}

Result<void> Server::serve() {
  {
    std::lock_guard lock(mu_);
    if (closing_) return {};
    serving_ = true;
  }
  // Nothing that fails in here may end the loop: a failure that escapes a step is reported, and accepting
  // starts again after a pause.
  for (bool first = true;; first = false) {
    try {
      if (first) {
        startAccept();
      } else if (!closing() && !acceptPending_ && !timerPending_) {
        lookAgainLater(kFirstRetryDelay);
      }
      ioc_.run();
      break;
    } catch (const std::exception& e) {
      report(errorReports_, logging::kError, format("Accept loop failure: %s", e.what()));
    } catch (...) {
      report(errorReports_, logging::kError, "Accept loop failure: unknown exception");
    }
    std::this_thread::sleep_for(kFirstRetryDelay);
  }
  {
    std::lock_guard lock(mu_);
    serving_ = false;
    if (closing_) {
      // A close posted after the loop ran dry never ran.
      closeNow();
      return {};
    }
  }
  if (acceptError_) return fail(format("accept tcp: %s", acceptError_.message()));
  return {};
}

void Server::shutdown() {
  std::unique_lock lock(mu_);
  if (!closing_.exchange(true)) {
    if (serving_) {
      asio::post(ioc_, [this] { closeNow(); });
    } else {
      closeNow();
    }
    for (auto& [id, entry] : conns_) {
      asio::post(entry.conn->ioContext(), [c = entry.conn.get()] { c->closeIfIdle(); });
    }
  }
  cv_.wait(lock, [this] { return httpActive_ == 0; });
  lock.unlock();
  reapFinished();
}

// On the accept thread, or before serving began (under mu_).
void Server::closeNow() {
  error_code ec;
  acceptor_.close(ec);
  retryTimer_.cancel();
  // Their handlers still run and let go of them.
  for (const auto& t : turnedAway_) {
    t->timer.cancel();
    t->socket.close(ec);
  }
}

// Chooses how the next client is taken. Only this thread adds connections, so a count below the bound
// here still holds when the client arrives; a count at the bound is looked at again when a connection ends.
void Server::startAccept() {
  reapFinished();
  if (closing()) return;
  bool full = false;
  {
    std::lock_guard lock(mu_);
    if (live_ >= options_.maxConnections) {
      // A connection waiting for its next request can make room for the next client; without one the
      // client is turned away without a connection of its own.
      full = std::none_of(conns_.begin(), conns_.end(), [](const auto& c) { return c.second.waiting; });
    }
  }
  if (full) {
    acceptToTurnAway(AcceptMode::Refuse);
    return;
  }
  std::shared_ptr<Connection> conn;
  try {
    // A connection's own I/O context takes descriptors (three on Linux) and memory.
    conn = std::make_shared<Connection>(*this, nextId_++);
  } catch (const std::exception& e) {
    shedReason_ = e.what();
    acceptToTurnAway(AcceptMode::Shed);
    // Without waiting for a client, so that the first one after the shortage is served.
    lookAgainLater(kShedRetry);
    return;
  }
  mode_ = AcceptMode::Serve;
  acceptor_.async_accept(conn->socket(), [this, conn](const error_code& ec) { onAccept(ec, conn); });
  acceptPending_ = true;
}

void Server::acceptToTurnAway(AcceptMode mode) {
  mode_ = mode;
  acceptor_.async_accept([this](const error_code& ec, tcp::socket peer) { onTurnAwayAccept(ec, std::move(peer)); });
  acceptPending_ = true;
}

void Server::onAccept(const error_code& ec, const std::shared_ptr<Connection>& conn) {
  acceptPending_ = false;
  if (closing()) return;
  if (ec == asio::error::operation_aborted) return startAccept();
  if (ec) {
    // Handled once this handler has let go of the connection made for the client, and of its descriptors.
    asio::post(ioc_, [this, ec] { onAcceptError(ec); });
    return;
  }
  retryDelay_ = std::chrono::milliseconds(0);
  try {
    admit(conn);
  } catch (const std::exception& e) {
    error_code ignored;
    conn->socket().close(ignored);
    report(errorReports_, logging::kError, format("Connection closed unserved: %s", e.what()));
  }
  startAccept();
}

void Server::onTurnAwayAccept(const error_code& ec, tcp::socket peer) {
  acceptPending_ = false;
  if (closing()) return;
  // Cancelled by lookAgain(): a connection ended, or it is time to try making one again.
  if (ec == asio::error::operation_aborted) return startAccept();
  if (ec) return onAcceptError(ec);
  retryDelay_ = std::chrono::milliseconds(0);
  if (mode_ == AcceptMode::Refuse) {
    answerBusy(std::move(peer));
    report(busyReports_, logging::kWarn,
           format("Connection limit of %d reached: refused a connection with 503", options_.maxConnections));
  } else {
    error_code ignored;
    peer.close(ignored);
    report(errorReports_, logging::kError, format("Connection closed unserved: %s", shedReason_));
  }
  startAccept();
}

void Server::onAcceptError(const error_code& ec) {
  if (closing()) return;
  if (isFatal(ec)) {
    acceptError_ = ec;
    return;
  }
  if (isShortage(ec)) {
    // The client that could not be accepted is still waiting, and would hang there.
    shedWaitingClients();
    report(errorReports_, logging::kError, format("Connection closed unserved: accept: %s", ec.message()));
  }
  retryDelay_ = retryDelay_.count() == 0 ? kFirstRetryDelay : std::min(retryDelay_ * 2, kMaxRetryDelay);
  lookAgainLater(retryDelay_);
}

// Serves a client that has arrived, or refuses it: over the bound for its address, or over the bound for
// all when no waiting connection can make room (one may have begun a request since the accept started).
void Server::admit(const std::shared_ptr<Connection>& conn) {
  const std::string address = addressOf(conn->socket());
  const std::string* refusal = nullptr;
  {
    std::lock_guard lock(mu_);
    if (closing_) return;
    const auto held = perAddress_.find(address);
    if (held != perAddress_.end() && held->second >= options_.maxConnectionsPerAddress && !isThisMachine(address)) {
      refusal = &addressBusyAnswer_;
    } else if (live_ >= options_.maxConnections && !evictLongestWaiting()) {
      refusal = &busyAnswer_;
    }
  }
  if (refusal == &addressBusyAnswer_) {
    report(addressReports_, logging::kWarn,
           format("Connection limit of %d per address reached: refused a connection from %s with 503",
                  options_.maxConnectionsPerAddress, address));
  } else if (refusal != nullptr) {
    report(busyReports_, logging::kWarn,
           format("Connection limit of %d reached: refused a connection with 503", options_.maxConnections));
  }
  startConnection(conn, address, refusal);
}

// Under mu_: the connection that has waited longest for its next request gives its place up and is closed.
bool Server::evictLongestWaiting() {
  Entry* oldest = nullptr;
  for (auto& [id, entry] : conns_) {
    if (entry.waiting && (oldest == nullptr || entry.waitingSince < oldest->waitingSince)) oldest = &entry;
  }
  if (oldest == nullptr) return false;
  oldest->waiting = false;
  oldest->evicted = true;
  releasePlace(*oldest);
  asio::post(oldest->conn->ioContext(), [c = oldest->conn.get()] { c->evict(); });
  return true;
}

// Under mu_.
void Server::releasePlace(Entry& entry) {
  if (!entry.holdsPlace) return;
  entry.holdsPlace = false;
  --live_;
  auto held = perAddress_.find(entry.address);
  if (held != perAddress_.end() && --held->second == 0) perAddress_.erase(held);
}

// A refusal is answered on a thread of the connection's own, lingering like any last answer, and holds no
// place; when too many refusals are under way, the answer goes out as far as it fits at once.
void Server::startConnection(const std::shared_ptr<Connection>& conn, const std::string& address,
                             const std::string* refusal) {
  std::lock_guard lock(mu_);
  if (closing_) return;
  conn->setClientAddress(address);
  if (refusal != nullptr) {
    if (refusing_ >= kMaxLingering) {
      answerAtOnce(conn->socket(), *refusal);
      return;
    }
    conn->refuseWith(*refusal);
  }
  Entry& entry = conns_[conn->id()];
  entry.conn = conn;
  entry.address = address;
  try {
    entry.thread = std::thread([this, conn] {
      conn->run();
      connectionDone(conn->id(), conn->takenOver());
    });
  } catch (...) {
    conns_.erase(conn->id());
    throw;
  }
  ++httpActive_;
  if (refusal != nullptr) {
    ++refusing_;
    return;
  }
  entry.holdsPlace = true;
  ++live_;
  ++perAddress_[address];
}

bool Server::connectionWaiting(std::uint64_t id, std::chrono::steady_clock::time_point since) {
  bool lookNow = false;
  {
    std::lock_guard lock(mu_);
    auto it = conns_.find(id);
    if (it == conns_.end() || it->second.evicted) return false;
    if (!it->second.holdsPlace) return true;
    it->second.waiting = true;
    it->second.waitingSince = since;
    // A client turned away at the bound could now take this connection's place.
    lookNow = live_ >= options_.maxConnections;
  }
  if (lookNow) asio::post(ioc_, [this] { lookAgain(); });
  return true;
}

bool Server::connectionReceiving(std::uint64_t id) {
  std::lock_guard lock(mu_);
  auto it = conns_.find(id);
  if (it == conns_.end()) return true;
  it->second.waiting = false;
  return !it->second.evicted;
}

void Server::answerBusy(tcp::socket peer) {
  auto t = std::make_shared<TurnedAway>(std::move(peer), ioc_);
  if (turnedAway_.size() >= kMaxLingering) {
    // Too many still lingering: the answer goes out as far as it fits at once, and the connection ends.
    answerAtOnce(t->socket, busyAnswer_);
    return;
  }
  turnedAway_.insert(t);
  asio::async_write(t->socket, asio::buffer(busyAnswer_), [this, t](const error_code& e, std::size_t) {
    if (e) return finishTurnedAway(t);
    // The client is likely still sending its request: closing now would reset the connection and could
    // destroy the answer in flight. Half-close, and read what comes for a moment first.
    error_code ignored;
    t->socket.shutdown(tcp::socket::shutdown_send, ignored);
    t->timer.expires_after(kLingerTime);
    t->timer.async_wait([this, t](const error_code& te) {
      if (!te) finishTurnedAway(t);
    });
    drainTurnedAway(t);
  });
}

void Server::drainTurnedAway(const std::shared_ptr<TurnedAway>& t) {
  t->socket.async_read_some(asio::buffer(t->scratch), [this, t](const error_code& e, std::size_t) {
    if (e) return finishTurnedAway(t);
    drainTurnedAway(t);
  });
}

void Server::finishTurnedAway(const std::shared_ptr<TurnedAway>& t) {
  error_code ec;
  t->timer.cancel();
  t->socket.close(ec);
  turnedAway_.erase(t);
}

// Takes the clients waiting in the listen queue off it and closes them: none can be served, and left
// waiting they would hang. When the descriptor table is full, the descriptor kept in reserve makes room
// for one accept at a time. Windows has no such table; there the client waits for the next attempt.
std::size_t Server::shedWaitingClients() {
  std::size_t shed = 0;
#ifndef _WIN32
  if (reserveFd_ >= 0) {
    ::close(reserveFd_);
    reserveFd_ = -1;
  }
  while (shed < kShedBatch) {
    const int fd = ::accept4(acceptor_.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      break;
    }
    ::close(fd);
    ++shed;
  }
  reserveFd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
#endif
  return shed;
}

// When the timer runs out, or is cancelled by lookAgain(), accepting is taken up afresh.
void Server::lookAgainLater(std::chrono::milliseconds delay) {
  // Setting the time cancels a wait still pending; its handler then finds itself outdated.
  retryTimer_.expires_after(delay);
  const std::uint64_t generation = ++timerGeneration_;
  retryTimer_.async_wait([this, generation](const error_code&) {
    if (generation != timerGeneration_) return;
    timerPending_ = false;
    if (closing()) return;
    if (!acceptPending_) return startAccept();
    if (mode_ != AcceptMode::Serve) {
      // The client awaited only to be turned away is let go; the accept's handler starts afresh.
      error_code ec;
      acceptor_.cancel(ec);
    }
  });
  timerPending_ = true;
}

// A connection ended: its thread is joined and its I/O context, with the descriptors it holds, let go now
// rather than when the next client comes, so a server whose clients have gone holds nothing for them; a
// client awaited only to be turned away may now be served, and a pause after a failure may end early.
void Server::lookAgain() {
  reapFinished();
  if (closing()) return;
  if (acceptPending_ && mode_ != AcceptMode::Serve) {
    error_code ec;
    acceptor_.cancel(ec);
  } else if (timerPending_) {
    retryTimer_.cancel();
  }
}

void Server::report(ReportThrottle& throttle, logging::LogLevel level, std::string message) {
  if (!options_.log) return;
  try {
    const auto now = std::chrono::steady_clock::now();
    if (throttle.last && now - *throttle.last < kReportEvery) {
      ++throttle.held;
      return;
    }
    throttle.last = now;
    if (throttle.held > 0) message += format(" (%d more since the last report)", throttle.held);
    throttle.held = 0;
    options_.log(level, message);
  } catch (...) {
    // A report that cannot be made costs only the report.
  }
}

void Server::connectionTakenOver() {
  std::lock_guard lock(mu_);
  --httpActive_;
  cv_.notify_all();
}

void Server::connectionDone(std::uint64_t id, bool takenOver) {
  try {
    {
      std::lock_guard lock(mu_);
      if (!takenOver) --httpActive_;
      if (auto it = conns_.find(id); it != conns_.end()) {
        it->second.waiting = false;
        if (!it->second.holdsPlace && !it->second.evicted) --refusing_;
        releasePlace(it->second);
      }
      cv_.notify_all();
      finished_.push_back(id);
    }
    // A client may be waiting to be turned away for want of the place this connection leaves.
    asio::post(ioc_, [this] { lookAgain(); });
  } catch (...) {
    // Out of memory: the thread is joined when the server goes instead.
  }
}

void Server::reapFinished() {
  std::vector<std::thread> done;
  {
    std::lock_guard lock(mu_);
    for (std::uint64_t id : finished_) {
      auto it = conns_.find(id);
      if (it == conns_.end()) continue;
      done.push_back(std::move(it->second.thread));
      conns_.erase(it);
    }
    finished_.clear();
  }
  for (std::thread& t : done) {
    if (t.joinable()) t.join();
  }
}

}  // namespace tsb::http
