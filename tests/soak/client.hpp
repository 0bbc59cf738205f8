#pragma once
// The soak's clients: an HTTP/1.1 connection that sends one request at a time and tells a lost or doubled
// answer from a good one, and a live log client that connects, reads a few entries and leaves.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace tsb::soak {

struct Exchange {
  enum class Outcome { Answered, Lost };
  Outcome outcome = Outcome::Lost;
  unsigned status = 0;
  std::string body;
  // Bytes that came after the answer, before the next request: a second answer to one request.
  bool extra = false;
  std::string failure;  // why the answer was lost
};

// One connection to 127.0.0.1:port, kept alive across requests. Every call blocks until its answer has
// arrived whole or the connection has ended.
class HttpConnection {
 public:
  explicit HttpConnection(std::uint16_t port);
  ~HttpConnection();
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  // Connects when there is no connection yet; the connection is dropped after a lost answer.
  Exchange exchange(std::string_view method, std::string_view target, std::string_view body);
  // Ends the connection from this side and reads to the server's close: false when bytes came first.
  bool finish();
  bool connected() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// One request on a connection of its own with "Connection: close"; the answer must be followed by the
// server's close and nothing else.
Exchange exchangeOnce(std::uint16_t port, std::string_view method, std::string_view target, std::string_view body);

struct LiveLogVisit {
  bool upgraded = false;
  std::size_t read = 0;       // entries read
  std::size_t malformed = 0;  // entries that are not {"time","level","message"} JSON with a line feed
  std::string failure;
};

// Connects to GET /ws/logs, reads `entries` entries and leaves: with a close handshake when `polite`,
// else by dropping the connection, as a closed browser tab does.
LiveLogVisit visitLiveLog(std::uint16_t port, std::size_t entries, bool polite);

}  // namespace tsb::soak
