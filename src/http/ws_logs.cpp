#include "http/ws_logs.hpp"

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/websocket.hpp>

#include "http/origins.hpp"
#include "util/text.hpp"

namespace tsb::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using LiveStream = websocket::stream<tcp::socket&>;

namespace {

// True when one of the header's comma-separated tokens, in any of its lines, is `token` in any case.
bool hasToken(const Request& req, bhttp::field field, std::string_view token) {
  auto [first, last] = req.equal_range(field);
  for (auto it = first; it != last; ++it) {
    std::string_view rest = it->value();
    while (true) {
      std::size_t comma = rest.find(',');
      if (beast::iequals(trimOws(rest.substr(0, comma)), token)) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

bool isBase64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Base64 of exactly 16 bytes: 22 characters and two padding signs.
bool isValidKey(std::string_view key) {
  if (key.size() != 24 || key.substr(22) != "==") return false;
  for (char c : key.substr(0, 22)) {
    if (!isBase64Char(c)) return false;
  }
  return true;
}

bool validEscapes(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || !text::hexDigit(s[i + 1]) || !text::hexDigit(s[i + 2])) return false;
    i += 2;
  }
  return true;
}

bool isHostChar(char c) {
  if (static_cast<unsigned char>(c) >= 0x80) return true;
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-_.~!$&'()*+,;=:[]<>\"").find(c) != std::string_view::npos;
}

bool validHost(std::string_view host) {
  std::string_view port;
  if (host.starts_with('[')) {
    std::size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    port = host.substr(close + 1);
    if (!port.empty() && port[0] != ':') return false;
  } else if (std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    port = host.substr(colon);
  }
  if (!port.empty()) {
    for (char c : port.substr(1)) {
      if (c < '0' || c > '9') return false;
    }
  }
  for (char c : host) {
    if (!isHostChar(c)) return false;
  }
  return true;
}

template <class Start>
error_code runOne(asio::io_context& ioc, Start&& start) {
  error_code result;
  start([&result](const error_code& ec, auto&&...) { result = ec; });
  ioc.restart();
  ioc.run();
  return result;
}

// One live log client: send() may come from any thread that logs; it only queues, and the connection's
// thread writes the queue out one message at a time, each within the write deadline.
class LiveLogClient final : public logging::LiveClient, public std::enable_shared_from_this<LiveLogClient> {
 public:
  LiveLogClient(LiveStream& ws, const LiveLogOptions& options, std::function<void()> onBehind)
      : ws_(ws),
        executor_(ws.get_executor()),
        options_(options),
        onBehind_(std::move(onBehind)),
        deadline_(executor_) {}

  void send(const std::string& message) override {
    if (behind_.load()) return;
    {
      std::lock_guard lock(replayMu_);
      if (replaying_) {
        keepForReplay(message);
        return;
      }
    }
    const std::size_t size = message.size();
    if (liveBytes_.fetch_add(size) + size > options_.maxQueueBytes) {
      liveBytes_.fetch_sub(size);
      // The logger's lock is held here: the warning is logged from the connection's thread.
      if (!behind_.exchange(true)) asio::post(executor_, [self = shared_from_this()] { self->fellBehind(); });
      return;
    }
    asio::post(executor_, [self = shared_from_this(), m = message]() mutable { self->push(Item{std::move(m), true}); });
  }

  // On the connection's thread, before the client is registered: the logger's replay is kept back, within
  // the byte bound, until endReplay().
  void beginReplay() {
    std::lock_guard lock(replayMu_);
    replaying_ = true;
  }

  // On the connection's thread: the kept replay is queued, ahead of every live entry posted from now on.
  void endReplay() {
    std::deque<std::string> replay;
    {
      std::lock_guard lock(replayMu_);
      replaying_ = false;
      replay.swap(replay_);
      replayBytes_ = 0;
    }
    for (std::string& m : replay) push(Item{std::move(m), false});
  }

  // On the connection's thread: nothing more is written.
  void close() {
    closed_ = true;
    deadline_.cancel();
  }

 private:
  struct Item {
    std::string text;
    bool live;  // counted in liveBytes_
  };

  // Under replayMu_: the newest entries that fit the bound are kept.
  void keepForReplay(const std::string& message) {
    replay_.push_back(message);
    replayBytes_ += message.size();
    while (replayBytes_ > options_.maxQueueBytes && !replay_.empty()) {
      replayBytes_ -= replay_.front().size();
      replay_.pop_front();
    }
  }

  void push(Item item) {
    if (closed_ || behind_.load()) {
      if (item.live) liveBytes_.fetch_sub(item.text.size());
      return;
    }
    queue_.push_back(std::move(item));
    if (queue_.size() == 1) writeFront();
  }

  void writeFront() {
    armDeadline();
    ws_.async_write(asio::buffer(queue_.front().text),
                    [self = shared_from_this()](const error_code& ec, std::size_t) { self->onWritten(ec); });
  }

  // A client that does not take a message in time is let go: closing the socket ends the write and the read.
  void armDeadline() {
    deadline_.expires_after(options_.write);
    deadline_.async_wait([self = shared_from_this()](const error_code& ec) {
      if (ec) return;
      error_code ignored;
      beast::get_lowest_layer(self->ws_).close(ignored);
    });
  }

  void onWritten(const error_code& ec) {
    if (queue_.front().live) liveBytes_.fetch_sub(queue_.front().text.size());
    queue_.pop_front();
    if (!behind_.load()) deadline_.cancel();
    if (ec || closed_ || behind_.load()) {
      closed_ = closed_ || static_cast<bool>(ec);
      dropQueue();
      return;
    }
    if (!queue_.empty()) writeFront();
  }

  void dropQueue() {
    for (const Item& item : queue_) {
      if (item.live) liveBytes_.fetch_sub(item.text.size());
    }
    queue_.clear();
  }

  // On the connection's thread, once: the client is told why it goes, if it still reads, and closed.
  void fellBehind() {
    if (closed_) return;
    onBehind_();
    // The message being written stays; the rest is dropped, and the closing message follows it.
    if (!queue_.empty()) {
      Item inFlight = std::move(queue_.front());
      queue_.pop_front();
      dropQueue();
      queue_.push_front(std::move(inFlight));
    }
    armDeadline();
    ws_.async_close(websocket::close_reason(websocket::close_code::try_again_later, "too far behind"),
                    [self = shared_from_this()](const error_code&) {
                      error_code ignored;
                      beast::get_lowest_layer(self->ws_).close(ignored);
                    });
  }

  LiveStream& ws_;
  const asio::any_io_executor executor_;
  const LiveLogOptions options_;
  const std::function<void()> onBehind_;
  std::atomic<std::size_t> liveBytes_{0};  // live entries posted and not yet written or dropped
  std::atomic<bool> behind_{false};
  std::mutex replayMu_;  // guards the three below
  bool replaying_ = false;
  std::deque<std::string> replay_;
  std::size_t replayBytes_ = 0;
  asio::steady_timer deadline_;  // the connection's thread only, as are the two below
  std::deque<Item> queue_;
  bool closed_ = false;
};

// The upgraded connection, for the life of one handler call.
class LiveLogSession {
 public:
  LiveLogSession(ConnectionTakeover& conn, logging::Logger& logger, const LiveLogOptions& options)
      : conn_(conn),
        logger_(logger),
        options_(options),
        ws_(conn.socket()) {}

  void run(const Request& req) {
    conn_.takeOver([this] { detach(); });
    ws_.set_option(
        websocket::stream_base::decorator([](websocket::response_type& res) { res.erase(bhttp::field::server); }));
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = options_.write;
    // The stream pings a client that has been silent for half the idle time, and closes it after the whole.
    timeouts.idle_timeout = 2 * options_.ping;
    timeouts.keep_alive_pings = true;
    ws_.set_option(timeouts);
    ws_.read_message_max(kLiveIncomingMax);
    // The request passed the checks of checkUpgrade; hand the handshake a form its own checks accept.
    Request handshake{bhttp::verb::get, req.target(), 11};
    handshake.set(bhttp::field::host, req[bhttp::field::host].empty() ? "-" : req[bhttp::field::host]);
    handshake.set(bhttp::field::connection, "upgrade");
    handshake.set(bhttp::field::upgrade, "websocket");
    handshake.set(bhttp::field::sec_websocket_version, "13");
    handshake.set(bhttp::field::sec_websocket_key, req[bhttp::field::sec_websocket_key]);
    error_code ec = runOne(conn_.ioContext(), [&](auto handler) { ws_.async_accept(handshake, handler); });
    // A client must wait for the handshake's answer before it sends frames.
    if (ec || detached_ || conn_.bufferedBytes() > 0) {
      detach();
      return;
    }
    ws_.text(true);
    const std::string who = conn_.clientAddress();
    client_ = std::make_shared<LiveLogClient>(ws_, options_, [this, who] {
      // No entry is sent to it any more; the connection follows once the closing message is out.
      unregister();
      logger_.Warn("Live log client %s fell more than %d bytes behind: closed", who, options_.maxQueueBytes);
    });
    client_->beginReplay();
    logger_.AddWSClient(client_);
    registered_ = true;
    client_->endReplay();
    readNext();
    conn_.ioContext().restart();
    conn_.ioContext().run();
    detach();
  }

 private:
  // Whatever the client sends is read and dropped; control frames are answered by the stream itself.
  void readNext() {
    ws_.async_read(buffer_, [this](const error_code& ec, std::size_t) {
      if (ec) {
        detach();
        return;
      }
      buffer_.consume(buffer_.size());
      readNext();
    });
  }

  void unregister() {
    if (registered_) {
      logger_.RemoveWSClient(client_);
      registered_ = false;
    }
  }

  // Removal comes first, so no entry is sent to a connection that is being closed here. The stream's own
  // timer may still wait for its next ping: the connection's context is stopped rather than run down.
  void detach() {
    detached_ = true;
    unregister();
    if (client_) client_->close();
    error_code ec;
    beast::get_lowest_layer(ws_).close(ec);
    conn_.ioContext().stop();
  }

  ConnectionTakeover& conn_;
  logging::Logger& logger_;
  const LiveLogOptions options_;
  LiveStream ws_;
  beast::flat_buffer buffer_;
  std::shared_ptr<LiveLogClient> client_;
  bool registered_ = false;
  bool detached_ = false;
};

}  // namespace

std::optional<std::string> originHost(std::string_view origin) {
  for (char c : origin) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
  }
  std::string_view rest = origin.substr(0, origin.find('#'));
  // The scheme, if any: a letter, then letters, digits, "+", "-" or ".", then ":".
  std::string_view scheme;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const char c = rest[i];
    if (text::isSchemeChar(c, i == 0)) continue;
    if (c == ':') {
      if (i == 0) return std::nullopt;
      scheme = rest.substr(0, i);
      rest.remove_prefix(i + 1);
    }
    break;
  }
  rest = rest.substr(0, rest.find('?'));
  if (scheme.empty()) {
    std::string_view firstSegment = rest.substr(0, rest.find('/'));
    if (firstSegment.find(':') != std::string_view::npos) return std::nullopt;
  }
  if (!rest.starts_with("//") || rest.starts_with("///")) {
    // No authority: no host.
    if (!validEscapes(rest)) return std::nullopt;
    return std::string();
  }
  rest.remove_prefix(2);
  std::size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  if (!validEscapes(path)) return std::nullopt;
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (!validHost(authority)) return std::nullopt;
  return std::string(authority);
}

unsigned checkUpgrade(const Request& req) {
  if (!hasToken(req, bhttp::field::connection, "upgrade") || !hasToken(req, bhttp::field::upgrade, "websocket")) {
    return 400;
  }
  if (req.method_string() != "GET") return 405;
  if (!hasToken(req, bhttp::field::sec_websocket_version, "13")) return 400;
  if (req.count(bhttp::field::origin) != 0) {
    auto host = originHost(req[bhttp::field::origin]);
    if (!host || !beast::iequals(*host, req[bhttp::field::host])) return 403;
  }
  if (!isValidKey(req[bhttp::field::sec_websocket_key])) return 400;
  return 0;
}

void refuseUpgrade(Response& res, unsigned status) {
  res.set(bhttp::field::sec_websocket_version, "13");
  plainError(res, status, bhttp::obsolete_reason(static_cast<bhttp::status>(status)));
}

void serveLiveLog(Exchange& ex, logging::Logger& logger, const LiveLogOptions& options) {
  if (unsigned status = checkUpgrade(ex.req); status != 0) {
    if (status == 403) {
      // A line for the operator, as for every page refused for its origin; the answer is the handshake's.
      refuseOrigin(ex, logger, ex.req[bhttp::field::origin], "the live log serves only the bridge's own page");
      return;
    }
    refuseUpgrade(ex.res, status);
    return;
  }
  if (!ex.connection) {
    plainError(ex.res, 500, "Internal Server Error");
    return;
  }
  LiveLogSession session(*ex.connection, logger, options);
  session.run(ex.req);
}

}  // namespace tsb::http
