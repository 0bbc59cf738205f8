#pragma once
// One accepted connection, served on its own thread. Every wait runs as an asynchronous operation on the
// connection's own io_context, driven by that thread one operation at a time, so that the shutdown can
// interrupt an idle read by posting to that context instead of touching the socket from another thread.
// Work that needs no wait (parsing what has arrived, an answer the send buffer takes whole) is done at once.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "http/router.hpp"
#include "http/server_limits.hpp"

namespace tsb::http {

class Server;

class Connection final : public ConnectionTakeover {
 public:
  Connection(Server& server, std::uint64_t id) : server_(server), id_(id) {}

  std::uint64_t id() const { return id_; }
  bool takenOver() const { return takenOver_; }

  // Before the thread starts.
  void setClientAddress(std::string address) { address_ = std::move(address); }
  // Before the thread starts: the connection only answers this refusal and closes.
  void refuseWith(std::string answer) { refusal_ = std::move(answer); }

  void run();

  // Posted by shutdown(): a connection waiting for its next request, or still receiving one, is closed; one
  // whose request is with its handler finishes it and then closes, since it sees the server closing.
  void closeIfIdle();

  // Posted by the accept loop when this connection, waiting for its next request, gives its place to a
  // newcomer.
  void evict();

  // Posted by the destructor: also ends connections a handler took over.
  void forceClose();

  boost::asio::io_context& ioContext() override { return ioc_; }
  boost::asio::ip::tcp::socket& socket() override { return socket_; }
  std::size_t bufferedBytes() const override { return buffer_.size(); }
  const std::string& clientAddress() const override { return address_; }
  void takeOver(std::function<void()> stop) override;

 private:
  enum class Phase { Reading, Busy, Draining, TakenOver };
  using Clock = std::chrono::steady_clock;

  // Runs one asynchronous operation to its end on this thread. Handlers posted from other threads
  // (closeIfIdle, forceClose, evict) run in here too. At the deadline the operation is cancelled (the socket
  // stays open for a last answer) and fails with timed_out.
  template <class Start>
  boost::system::error_code await(Start&& start, Clock::time_point deadline);

  Clock::time_point after(std::chrono::milliseconds d) const { return Clock::now() + d; }
  const Deadlines& deadlines() const;

  // Waits for the first byte of the next request, unless one is already buffered. False when the
  // connection is to end: nothing came in time, the client left, or the place was given to a newcomer.
  bool awaitRequest();

  // Reads one request, has it answered, writes the answer. False when the connection is to be closed.
  bool serveOne();

  boost::system::error_code write(Response& res, bool headOnly);

  // Feeds the parser what has already arrived, up to the end of the head (or of the whole request), without
  // touching the socket: a request that came whole needs no wait with a deadline. Needing more is no error;
  // the caller reads on.
  boost::system::error_code parseBuffered(bhttp::request_parser<bhttp::string_body>& parser, bool headOnly);

  // A request that did not arrive whole in time.
  void timedOut() { connectionError(408, "408 Request Timeout"); }

  // The whole answer of a refusal, written and lingered over like any last answer.
  void refuse();

  // An answer from the connection itself, for a request no handler can see; then the connection ends.
  void connectionError(unsigned status, std::string_view text);

  // A request refused before its body is read and before any handler sees it: the API's JSON error
  // {"error":…,"success":false} with the open cross-origin headers; then the connection ends.
  void refuseRequest(unsigned status, std::string_view error, unsigned version, bool headOnly);
  void tooLarge(unsigned version, bool headOnly) { refuseRequest(413, "request body too large", version, headOnly); }

  // Closing right after an answer while the client is still sending would reset the connection and could
  // destroy the answer in flight; half-close and let the client's bytes drain for a moment first.
  void lingeringClose();

  Server& server_;
  const std::uint64_t id_;
  // What the first read of a request takes; the parser reads the rest.
  static constexpr std::size_t kFirstRead = 4096;

  boost::asio::io_context ioc_;  // before socket_: the socket must go first
  boost::asio::ip::tcp::socket socket_{ioc_};
  boost::asio::steady_timer deadline_{ioc_};
  boost::beast::flat_buffer buffer_;
  Phase phase_ = Phase::Reading;  // this connection's thread only, as are those below
  std::function<void()> stop_;
  bool takenOver_ = false;
  std::string refusal_;
  std::string address_;
  Clock::time_point opened_;
  std::uint64_t answered_ = 0;  // answers written on this connection
};

}  // namespace tsb::http
