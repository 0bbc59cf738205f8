// Clients that would hold the bridge's connections for as long as they like: those that send nothing, drip
// a request a byte at a time, never take their answers, keep a live log open without answering pings or
// without reading, or open connection after connection from one machine. Each is cut by a deadline or a
// limit, and the tills are served meanwhile.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <thread>

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "suite_support.hpp"

namespace tsb::e2e {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

// A TCP client from a chosen loopback address (127.0.0.0/8 is all this machine's; "::1" connects over
// IPv6), with an optional small receive buffer so that a client that does not read fills up quickly.
class Client {
 public:
  Client(unsigned short port, const std::string& from = "127.0.0.1", int receiveBuffer = 0) {
    const bool v6 = from.find(':') != std::string::npos;
    fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("socket");
    if (receiveBuffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    bool connected = false;
    if (v6) {
      sockaddr_in6 remote{};
      remote.sin6_family = AF_INET6;
      remote.sin6_port = htons(port);
      ::inet_pton(AF_INET6, from.c_str(), &remote.sin6_addr);
      connected = ::connect(fd_, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0;
    } else {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
      sockaddr_in remote{};
      remote.sin_family = AF_INET;
      remote.sin_port = htons(port);
      ::inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
      connected = ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
                  ::connect(fd_, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0;
    }
    if (!connected) {
      const int error = errno;
      ::close(fd_);
      throw std::runtime_error("connect from " + from + ": " + std::strerror(error));
    }
  }
  ~Client() { ::close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // False when the connection is gone.
  bool send(const std::string& bytes) {
    for (std::size_t at = 0; at < bytes.size();) {
      const ssize_t n = ::send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return false;
      at += static_cast<std::size_t>(n);
    }
    return true;
  }

  // Reads until `enough` holds for what came, the server closes, or the time is up.
  RawConnection::Received readUntil(const std::function<bool(const std::string&)>& enough,
                                    std::chrono::milliseconds timeout) {
    RawConnection::Received got;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!enough(got.bytes)) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[16384];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        got.closed = true;
        break;
      }
      got.bytes.append(buf, static_cast<std::size_t>(n));
    }
    return got;
  }
  RawConnection::Received readUntil(const std::string& marker, std::chrono::milliseconds timeout) {
    return readUntil([&marker](const std::string& b) { return !marker.empty() && b.find(marker) != std::string::npos; },
                     timeout);
  }

 private:
  int fd_ = -1;
};

std::string get(const std::string& target, const std::string& extra = {}) {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n";
}

std::string devicePost(const std::string& body) {
  return "POST /api/device/request HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
         "Content-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// ---- WebSocket frames, as far as these tests read and write them -----------------------------------------

std::string upgradeRequest() {
  return get("/ws/logs", "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n");
}

struct Frame {
  int opcode;
  std::string payload;
};

// The whole frames at the start of `bytes` (after the handshake's answer), as the server sends them:
// unmasked.
std::vector<Frame> framesOf(std::string_view bytes) {
  std::vector<Frame> frames;
  while (bytes.size() >= 2) {
    const auto b1 = static_cast<unsigned char>(bytes[1]);
    std::size_t length = b1 & 0x7f;
    std::size_t head = 2;
    if (length >= 126) {
      const std::size_t extra = length == 126 ? 2 : 8;
      if (bytes.size() < 2 + extra) break;
      length = 0;
      for (std::size_t i = 0; i < extra; ++i) length = length << 8 | static_cast<unsigned char>(bytes[2 + i]);
      head += extra;
    }
    if (bytes.size() < head + length) break;
    frames.push_back(Frame{static_cast<unsigned char>(bytes[0]) & 0x0f, std::string(bytes.substr(head, length))});
    bytes.remove_prefix(head + length);
  }
  return frames;
}

std::vector<Frame> framesAfterHandshake(const std::string& bytes) {
  const std::size_t end = bytes.find("\r\n\r\n");
  return end == std::string::npos ? std::vector<Frame>{} : framesOf(std::string_view(bytes).substr(end + 4));
}

std::optional<int> closeCode(const std::vector<Frame>& frames) {
  for (const Frame& f : frames) {
    if (f.opcode == 0x8 && f.payload.size() >= 2) {
      return static_cast<unsigned char>(f.payload[0]) << 8 | static_cast<unsigned char>(f.payload[1]);
    }
  }
  return std::nullopt;
}

bool hasOpcode(const std::vector<Frame>& frames, int opcode) {
  return std::any_of(frames.begin(), frames.end(), [opcode](const Frame& f) { return f.opcode == opcode; });
}

// A masked text frame from a client (the mask is all zero: the payload goes as it stands).
std::string clientTextFrame(const std::string& payload) {
  std::string frame = "\x81";
  if (payload.size() < 126) {
    frame += static_cast<char>(0x80 | payload.size());
  } else {
    frame += static_cast<char>(0x80 | 127);
    for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>((payload.size() >> shift) & 0xff);
  }
  frame += std::string(4, '\0');
  return frame + payload;
}

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// Starts a bridge whose "Server" section carries `server` besides the port.
unsigned short startWithServerSettings(BridgeProcess& bridge, nlohmann::json server) {
  const unsigned short port = freePort();
  server["Port"] = port;
  bridge.writeSettings(
      nlohmann::json{{"Server", server}, {"Dll", {{"Path", bridge.stagedDllPath()}, {"BufferSize", 50000}}}}.dump());
  bridge.writeFile(fs::path("dlls") / "sim" / "GMP.XML", gmpXml(freePort()));
  bridge.start();
  if (!waitForPort(port, kStartTimeout)) ADD_FAILURE() << bridge.sessionLog() << bridge.stderrText();
  return port;
}

// ---- Deadlines -------------------------------------------------------------------------------------------

// Deadlines of a second or two, so that each case ends in a few seconds.
class Deadlines : public SharedBridge<Deadlines> {
 public:
  static unsigned short startBridge(BridgeProcess& bridge) {
    return startWithServerSettings(bridge, {{"HeadTimeoutMs", 1500},
                                            {"BodyTimeoutMs", 1500},
                                            {"WriteTimeoutMs", 1500},
                                            {"IdleTimeoutMs", 3000},
                                            {"LiveLogPingMs", 1000}});
  }
  static constexpr bool kResetSimulator = false;
};

TEST_F(Deadlines, ClientsThatDoNotSendTheirRequestInTimeAreClosed) {
  struct Case {
    const char* name;
    std::string first;   // sent at once
    bool drip;           // then a header line a byte every 100 ms, for longer than any deadline
    const char* answer;  // what the server says before it closes
  };
  const Case cases[] = {
      {"sends nothing", "", false, ""},
      {"drips its head", "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\n", true, "HTTP/1.1 408 Request Timeout\r\n"},
      {"stops within its body",
       "POST /api/device/request HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\n{\"export\":", false,
       "HTTP/1.1 408 Request Timeout\r\n"},
      {"keeps an answered connection idle", get("/api/status"), false, "HTTP/1.1 200 OK\r\n"},
  };
  std::vector<std::unique_ptr<Client>> clients;
  for (const Case& c : cases) {
    clients.push_back(std::make_unique<Client>(port_));
    if (!c.first.empty()) {
      ASSERT_TRUE(clients.back()->send(c.first));
    }
  }
  std::atomic<bool> stop{false};
  std::thread drip([&] {
    for (int i = 0; i < 150 && !stop; ++i) {
      for (std::size_t k = 0; k < std::size(cases); ++k) {
        if (cases[k].drip && !clients[k]->send("X")) return;
      }
      std::this_thread::sleep_for(100ms);
    }
  });
  for (std::size_t k = 0; k < std::size(cases); ++k) {
    SCOPED_TRACE(cases[k].name);
    // Well before the drip would end: the deadline counts the whole head, not the pause between bytes.
    const RawConnection::Received got = clients[k]->readUntil("", 12s);
    EXPECT_TRUE(got.closed);
    EXPECT_TRUE(got.bytes.starts_with(cases[k].answer)) << got.bytes;
    EXPECT_EQ(count(got.bytes, "HTTP/1.1 "), std::string(cases[k].answer).empty() ? 0u : 1u) << got.bytes;
  }
  stop = true;
  drip.join();
  EXPECT_EQ(httpGet(port_, "/api/status").result_int(), 200u);
}

// Pipelined requests for a script whose answers the client never takes: the server stops at the first
// answer that is not taken in time instead of holding the connection until the client reads.
TEST_F(Deadlines, AClientThatDoesNotTakeItsAnswersIsClosed) {
  constexpr int kRequests = 1000;
  Client client(port_, "127.0.0.1", 4096);
  std::string requests;
  for (int i = 0; i < kRequests; ++i) requests += get("/web/app.js");
  ASSERT_TRUE(client.send(requests));
  std::this_thread::sleep_for(5s);
  const RawConnection::Received got = client.readUntil("", 30s);
  EXPECT_TRUE(got.closed);
  EXPECT_LT(count(got.bytes, "HTTP/1.1 200 OK\r\n"), static_cast<std::size_t>(kRequests));
}

TEST_F(Deadlines, ALiveLogClientThatDoesNotAnswerPingsIsClosed) {
  LiveLogClient answering(port_);  // answers pings while it reads
  Client silent(port_);
  ASSERT_TRUE(silent.send(upgradeRequest()));
  const auto pinged = [](const std::string& b) { return hasOpcode(framesAfterHandshake(b), 0x9); };
  RawConnection::Received got = silent.readUntil(pinged, 10s);
  ASSERT_TRUE(got.bytes.starts_with("HTTP/1.1 101 ")) << got.bytes;
  EXPECT_TRUE(pinged(got.bytes)) << "no ping";
  RawConnection::Received rest = silent.readUntil("", 10s);
  EXPECT_TRUE(rest.closed);

  // The client that answers stays, and still gets new entries.
  std::this_thread::sleep_for(2500ms);
  HttpResponse res = deviceRequest(port_, R"({"export":"FP3_Ping","signature":"noargs","tag":"after-pings"})");
  ASSERT_EQ(res.result_int(), 200u);
  EXPECT_TRUE(answering.waitFor(saying(R"("tag":"after-pings")"), 10s));
}

// Reads a live log connection until the server's closing message; its close code.
std::optional<int> readToClose(Client& client, std::string bytes, std::chrono::milliseconds timeout) {
  const RawConnection::Received rest = client.readUntil(
      [&bytes](const std::string& b) { return closeCode(framesAfterHandshake(bytes + b)).has_value(); }, timeout);
  return closeCode(framesAfterHandshake(bytes + rest.bytes));
}

TEST_F(Deadlines, ALiveLogClientThatSendsALongMessageIsClosed) {
  Client client(port_);
  ASSERT_TRUE(client.send(upgradeRequest()));
  const RawConnection::Received head = client.readUntil("\r\n\r\n", 10s);
  ASSERT_TRUE(head.bytes.starts_with("HTTP/1.1 101 "));
  ASSERT_TRUE(client.send(clientTextFrame(std::string(64 * 1024, 'a'))));
  EXPECT_EQ(readToClose(client, head.bytes, 10s), std::optional<int>(1009));
}

// ---- Limits ----------------------------------------------------------------------------------------------

// Small limits and long deadlines: whatever a test holds stays until it lets go.
class Limits : public SharedBridge<Limits> {
 public:
  static unsigned short startBridge(BridgeProcess& bridge) {
    // Two device calls the register takes seconds over keep connections busy, and the log shows when each
    // has begun. Set as the library loads: a request to set them would take a place of its own.
    bridge.writeFile(fs::path("dlls") / "sim" / "devicesim.json",
                     R"({"faults":[{"export":"FP3_Ping","delayMs":3000,"times":1},)"
                     R"({"export":"FP3_GetLibraryInfo","delayMs":3000,"times":1}]})");
    return startWithServerSettings(bridge, {{"MaxConnections", 6},
                                            {"MaxConnectionsPerAddress", 3},
                                            {"HeadTimeoutMs", 60000},
                                            {"WriteTimeoutMs", 60000},
                                            {"LiveLogPingMs", 60000},
                                            {"LiveLogQueueBytes", 65536}});
  }
  static constexpr bool kResetSimulator = false;
  // Each test starts with a bridge that holds no connection. The places the previous test let go of are
  // freed only as the bridge notices each close, which under Wine can come after the next test's first
  // connection, and these limits are small enough for that connection to be refused.
  static constexpr bool kFreshBridgeEachTest = true;

 protected:
  // A connection from `from` that has had one answer and waits for its next request.
  static std::unique_ptr<Client> answered(const std::string& from) {
    auto c = std::make_unique<Client>(port_, from);
    EXPECT_TRUE(c->send(get("/api/status")));
    EXPECT_THAT(c->readUntil("}\n", 10s).bytes, HasSubstr("HTTP/1.1 200 OK\r\n"));
    return c;
  }
  // A connection from `from` in the middle of a request head.
  static std::unique_ptr<Client> midRequest(const std::string& from) {
    auto c = std::make_unique<Client>(port_, from);
    EXPECT_TRUE(c->send("GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
    return c;
  }
  static RawConnection::Received exchange(const std::string& from, const std::string& request) {
    Client c(port_, from);
    c.send(request);
    return c.readUntil("", 10s);
  }
  // What a status request from `from` gets once it is no longer turned away with 503, trying for ten seconds.
  static std::string statusOnceAPlaceIsFree(const std::string& from) {
    std::string answer;
    for (const auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
      answer = exchange(from, get("/api/status", "Connection: close\r\n")).bytes;
      if (!answer.starts_with("HTTP/1.1 503 ")) break;
      std::this_thread::sleep_for(20ms);
    }
    return answer;
  }
};

TEST_F(Limits, OneAddressCannotTakeEveryPlace) {
  std::vector<std::unique_ptr<Client>> held;
  for (int i = 0; i < 3; ++i) held.push_back(answered("127.0.0.11"));

  const RawConnection::Received refused = exchange("127.0.0.11", get("/api/status"));
  EXPECT_TRUE(refused.closed);
  EXPECT_TRUE(refused.bytes.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << refused.bytes;
  EXPECT_TRUE(refused.bytes.ends_with("\r\n\r\n{\"error\":\"too many connections from this address\","
                                      "\"success\":false}\n"))
      << refused.bytes;
  EXPECT_TRUE(bridge_->waitForLog(
      "[WRN] Connection limit of 3 per address reached: refused a connection from 127.0.0.11 with 503", 10s));

  // A till on another address is served meanwhile, and so is the first address once it lets one go.
  EXPECT_THAT(exchange("127.0.0.12", get("/api/status", "Connection: close\r\n")).bytes,
              HasSubstr("HTTP/1.1 200 OK\r\n"));
  // The place is free once the bridge has noticed the close, which on a busy machine can take a while.
  held.pop_back();
  EXPECT_THAT(statusOnceAPlaceIsFree("127.0.0.11"), HasSubstr("HTTP/1.1 200 OK\r\n"));
}

TEST_F(Limits, ANewcomerAtTheBoundTakesThePlaceOfTheConnectionWaitingLongest) {
  std::vector<std::unique_ptr<Client>> held;
  held.push_back(answered("127.0.0.21"));  // waits longest
  // The bridge begins to count a connection's wait just after its client may have read the answer, and on
  // a busy machine that thread can be held up for a while: the pause keeps the next one's wait later.
  std::this_thread::sleep_for(300ms);
  held.push_back(answered("127.0.0.21"));
  held.push_back(midRequest("127.0.0.21"));
  for (int i = 0; i < 3; ++i) held.push_back(midRequest("127.0.0.22"));

  // The till is served; the connection that waited longest is closed without a word. A connection is
  // free to go only once the bridge has turned to waiting for its next request, which may come a moment
  // after the client has read its answer: until then the till is turned away, and holds no place.
  EXPECT_THAT(statusOnceAPlaceIsFree("127.0.0.23"), HasSubstr("HTTP/1.1 200 OK\r\n"));
  const RawConnection::Received oldest = held[0]->readUntil("", 10s);
  EXPECT_TRUE(oldest.closed);
  EXPECT_EQ(oldest.bytes, "");

  // With every place busy, a newcomer is refused: the other waiting connection and one more are in device
  // calls, the rest in the middle of their request heads.
  ASSERT_TRUE(held[1]->send(devicePost(R"({"export":"FP3_Ping","signature":"noargs"})")));
  ASSERT_TRUE(bridge_->waitForLog(">> FP3_Ping [noargs]", 10s));
  held.push_back(std::make_unique<Client>(port_, "127.0.0.23"));
  ASSERT_TRUE(held.back()->send(devicePost(R"({"export":"FP3_GetLibraryInfo","signature":"query"})")));
  ASSERT_TRUE(bridge_->waitForLog(">> FP3_GetLibraryInfo [query]", 10s));
  const RawConnection::Received refused = exchange("127.0.0.24", get("/api/status"));
  EXPECT_TRUE(refused.bytes.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << refused.bytes;
  EXPECT_THAT(refused.bytes, HasSubstr("{\"error\":\"too many connections\",\"success\":false}"));

  // The busy connections were left alone.
  EXPECT_THAT(held[1]->readUntil("}\n", 20s).bytes, HasSubstr("HTTP/1.1 200 OK\r\n"));
  ASSERT_TRUE(held[2]->send("Connection: close\r\n\r\n"));
  EXPECT_THAT(held[2]->readUntil("", 10s).bytes, HasSubstr("HTTP/1.1 200 OK\r\n"));
}

// ---- This machine --------------------------------------------------------------------------------------

// The share of one address at its smallest that still lets a test hold some of it.
class OwnMachine : public SharedBridge<OwnMachine> {
 public:
  static unsigned short startBridge(BridgeProcess& bridge) {
    return startWithServerSettings(bridge, {{"MaxConnectionsPerAddress", 2}, {"HeadTimeoutMs", 60000}});
  }
  static constexpr bool kResetSimulator = false;
};

struct ShareCase {
  const char* from;
  bool bound;
};

TEST_F(OwnMachine, OnlyOtherMachinesAreHeldToTheShareOfOneAddress) {
  // The till's own front end and dashboard call from 127.0.0.1 or ::1; the rest of 127.0.0.0/8 stands for
  // the other machines of the network.
  const ShareCase cases[] = {{"127.0.0.1", false}, {"::1", false}, {"127.0.0.41", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from);
    // The whole share is held in the middle of request heads, and one more connection asks for the status.
    std::vector<std::unique_ptr<Client>> held;
    for (int i = 0; i < 2; ++i) {
      held.push_back(std::make_unique<Client>(port_, c.from));
      ASSERT_TRUE(held.back()->send("GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
    }
    Client one(port_, c.from);
    ASSERT_TRUE(one.send(get("/api/status", "Connection: close\r\n")));
    const std::string answer = one.readUntil("", 10s).bytes;
    if (c.bound) {
      EXPECT_TRUE(answer.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << answer;
      EXPECT_THAT(answer, HasSubstr("{\"error\":\"too many connections from this address\",\"success\":false}"));
    } else {
      EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
    }
    // The held ones are served as well.
    for (auto& h : held) {
      ASSERT_TRUE(h->send("Connection: close\r\n\r\n"));
      EXPECT_THAT(h->readUntil("", 10s).bytes, HasSubstr("HTTP/1.1 200 OK\r\n"));
    }
  }
}

// Long log lines while a live log client reads nothing: it is closed once more than its share waits for it,
// with one warning, and told why when it reads again.
TEST_F(Limits, ALiveLogClientThatFallsBehindIsClosedWithOneWarning) {
  Client reader(port_, "127.0.0.31", 4096);
  ASSERT_TRUE(reader.send(upgradeRequest()));
  const RawConnection::Received head = reader.readUntil("\r\n\r\n", 10s);
  ASSERT_TRUE(head.bytes.starts_with("HTTP/1.1 101 "));

  const std::string line = "[WRN] Live log client 127.0.0.31 fell more than 65536 bytes behind: closed";
  const std::string pad(8000, 'p');
  bool warned = false;
  for (int i = 0; i < 2000 && !warned; ++i) {
    // Refused before the device, but logged with its payload: a long line.
    deviceRequest(port_, R"({"export":"FP3_NoSuchExport","signature":"noargs","pad":")" + pad + "\"}");
    if (i % 20 == 19) warned = bridge_->sessionLog().find(line) != std::string::npos;
  }
  ASSERT_TRUE(bridge_->waitForLog(line, 10s));
  EXPECT_EQ(count(bridge_->sessionLog(), "fell more than"), 1u);

  EXPECT_EQ(readToClose(reader, head.bytes, 30s), std::optional<int>(1013));
}

}  // namespace
}  // namespace tsb::e2e
