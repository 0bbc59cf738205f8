#pragma once
// A small client for the black-box suite: one HTTP exchange per call over a fresh connection, raw
// exchanges for requests a well-behaved client would not send, and a live log (WebSocket) client that
// collects messages on its own thread.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/beast/http.hpp>

namespace tsb::e2e {

namespace bhttp = boost::beast::http;
using HttpResponse = bhttp::response<bhttp::string_body>;
using Headers = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::chrono::seconds kDefaultTimeout{60};

// Sends one request to 127.0.0.1:port and reads the whole answer. Throws on connection failures and
// time-outs, so a test that expected an answer fails with the reason.
HttpResponse httpRequest(unsigned short port, bhttp::verb method, const std::string& target,
                         const std::string& body = {}, const Headers& headers = {},
                         std::chrono::milliseconds timeout = kDefaultTimeout);

inline HttpResponse httpGet(unsigned short port, const std::string& target, const Headers& headers = {}) {
  return httpRequest(port, bhttp::verb::get, target, {}, headers);
}
inline HttpResponse httpPost(unsigned short port, const std::string& target, const std::string& body,
                             std::chrono::milliseconds timeout = kDefaultTimeout) {
  return httpRequest(port, bhttp::verb::post, target, body, {}, timeout);
}

// POST /api/device/request with a JSON body.
inline HttpResponse deviceRequest(unsigned short port, const std::string& body,
                                  std::chrono::milliseconds timeout = kDefaultTimeout) {
  return httpPost(port, "/api/device/request", body, timeout);
}

// Drives the simulator through the bridge's own API ({"export":"Sim_Control","signature":"queryjson"}) and
// returns the simulator's answer text (the "result" of the envelope, written out again).
std::string simControl(unsigned short port, const std::string& opJson);

// Writes `request` (a whole HTTP request, head and body) as it stands and reads one answer.
HttpResponse rawExchange(unsigned short port, const std::string& request,
                         std::chrono::milliseconds timeout = kDefaultTimeout);

// A plain TCP connection to 127.0.0.1 for what a well-behaved client would not do: a request sent in parts,
// a connection held open without a request, answers read up to the server's close.
class RawConnection {
 public:
  // Connects; throws when the connection is refused.
  explicit RawConnection(unsigned short port);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  // Sends all of it; throws when the connection is gone.
  void send(const std::string& bytes);

  struct Received {
    std::string bytes;
    bool closed = false;  // the server closed (or reset) the connection
  };
  // Reads until `marker` has arrived, the server closes the connection, or the time is up; an empty
  // marker reads until the close.
  Received readUntil(const std::string& marker, std::chrono::milliseconds timeout);

 private:
  int fd_ = -1;
};

// A live log client on GET /ws/logs. Messages arrive on a thread of the client's own.
class LiveLogClient {
 public:
  // Connects and completes the WebSocket handshake, with an Origin header when one is given. Throws on
  // refusal.
  explicit LiveLogClient(unsigned short port, std::optional<std::string> origin = std::nullopt, std::string host = {});
  ~LiveLogClient();
  LiveLogClient(const LiveLogClient&) = delete;
  LiveLogClient& operator=(const LiveLogClient&) = delete;

  // A copy of every message received so far, in order.
  std::vector<std::string> messages() const;
  // Waits until a received message satisfies `pred`; its index, or nullopt after the time-out.
  std::optional<std::size_t> waitFor(const std::function<bool(const std::string&)>& pred,
                                     std::chrono::milliseconds timeout, std::size_t from = 0) const;
  // Sends a text message to the server.
  void send(const std::string& text);
  // Closes with a close message and waits for the reading thread to end.
  void close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tsb::e2e
