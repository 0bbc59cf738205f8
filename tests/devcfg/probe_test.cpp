/*
 * Checks a TCP reachability probe against loopback ports and the record it returns. Listener
 * provides a port that completes connections, and a port left behind by a destroyed Listener
 * serves as the closed one. The tests cover the outcomes in turn: no target, connected, refused,
 * invalid port and timed out, each with its error text and elapsed time. The conversion from GMP
 * settings to host and port and the JSON form are checked without any network.
 */
#include "devcfg/probe.hpp"

#include <cstdint>
#include <optional>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

namespace tsb::devcfg {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// A loopback port that accepts connections (the kernel completes them into the backlog; nobody accepts).
class Listener {
 public:
  // Port 0 lets the system pick a free port, so tests running side by side do not collide; port()
  // reads back the choice.
  explicit Listener(int backlog = asio::socket_base::max_listen_connections) : acceptor_(ioc_) {
    const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.bind(ep);
    acceptor_.listen(backlog);
  }
  std::int64_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  // Declared before acceptor_, which is built on it and has to be destroyed first.
  asio::io_context ioc_;
  tcp::acceptor acceptor_;
};

// A loopback port with nothing listening on it.
std::int64_t closedPort() { return Listener().port(); }

// The wording differs between systems, so expected errors are taken from the same error category
// instead of being spelled out.
std::string platformText(asio::error::basic_errors e) { return asio::error::make_error_code(e).message(); }

TEST(TcpProbe, UnconfiguredTargetMakesNoAttempt) {
  struct Case {
    std::string host;
    std::int64_t port;
    std::string target;
  };
  // A missing host or a port of 0 is enough to skip the attempt, and the elapsed time is then
  // exactly 0.
  const Case cases[] = {{"", 0, ":0"}, {"10.0.0.1", 0, "10.0.0.1:0"}, {"", 7500, ":7500"}};
  for (const Case& c : cases) {
    const TcpProbe p = probeTCP(c.host, c.port, 2s);
    EXPECT_FALSE(p.Reachable);
    EXPECT_EQ(0, p.ElapsedMs);
    EXPECT_EQ(c.target, p.Target);
    EXPECT_EQ("ip/port not configured", p.Error);
  }
}

TEST(TcpProbe, TargetFromConnectionFile) {
  struct Case {
    std::string ip, port;
    std::string host;
    std::int64_t wantPort;
  };
  // Both values are trimmed. Text that is no number gives port 0, which the probe treats as not
  // configured, while -1 is kept and left for the probe to reject.
  const Case cases[] = {
      {" \t192.168.1.50 \r\n", " 7500 ", "192.168.1.50", 7500},
      {"10.0.0.1", "port", "10.0.0.1", 0},
      {"", "", "", 0},
      {"::1", "-1", "::1", -1},
  };
  for (const Case& c : cases) {
    GmpXmlConfig cfg;
    cfg.IP = c.ip;
    cfg.Port = c.port;
    EXPECT_EQ(std::make_pair(c.host, c.wantPort), probeTargetFromGmp(cfg));
  }
}

TEST(TcpProbe, ListeningPortIsReachable) {
  Listener listener;
  // "localhost" may resolve to ::1 as well, where this IPv4 listener does not answer, so the probe
  // must still get through to 127.0.0.1.
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    const TcpProbe p = probeTCP(host, listener.port(), 2s);
    EXPECT_TRUE(p.Reachable) << host << ": " << p.Error;
    EXPECT_EQ("", p.Error);
    EXPECT_EQ(host + ":" + std::to_string(listener.port()), p.Target);
    EXPECT_GE(p.ElapsedMs, 0);
    EXPECT_LT(p.ElapsedMs, 2000);
  }
}

TEST(TcpProbe, ClosedPortIsRefusedQuickly) {
  // Kept in a variable because each call to closedPort() may return a different port.
  const std::int64_t port = closedPort();
  const TcpProbe p = probeTCP("127.0.0.1", port, 5s);
  EXPECT_FALSE(p.Reachable);
  EXPECT_EQ(platformText(asio::error::connection_refused), p.Error);
  EXPECT_EQ("127.0.0.1:" + std::to_string(port), p.Target);
  EXPECT_LT(p.ElapsedMs, 5000);
}

// An out-of-range port must fail, not be wrapped onto a port that happens to listen.
TEST(TcpProbe, OutOfRangePortFails) {
  // Adding or subtracting 65536 leaves the low 16 bits unchanged: with a listener on 50000, port
  // 115536 cut to 16 bits would be 50000 again and would connect.
  Listener listener;
  for (const std::int64_t port :
       {std::int64_t{-1}, listener.port() - 65536, listener.port() + 65536, std::int64_t{70000}, INT64_MIN}) {
    const TcpProbe p = probeTCP("127.0.0.1", port, 2s);
    EXPECT_FALSE(p.Reachable) << port;
    EXPECT_EQ("invalid port: " + std::to_string(port), p.Error);
    EXPECT_EQ("127.0.0.1:" + std::to_string(port), p.Target);
  }
}

// A port whose accept queue is full drops new connection requests, so the attempt runs into the deadline.
// Each probe that gets through leaves its (closed) connection in the queue until it is full.
TEST(TcpProbe, SilentTargetTimesOutNearTheDeadline) {
  Listener listener(0);
  std::optional<TcpProbe> timedOut;
  // How many connections fit into a queue of backlog 0 depends on the system, so up to eight
  // probes try to fill it; the first that fails is examined.
  for (int i = 0; i < 8 && !timedOut; ++i) {
    const TcpProbe p = probeTCP("127.0.0.1", listener.port(), 300ms);
    if (!p.Reachable) timedOut = p;
  }
  if (!timedOut) GTEST_SKIP() << "this system never drops connection requests on a full accept queue";
  EXPECT_EQ(platformText(asio::error::timed_out), timedOut->Error);
  // Slightly below the 300 ms limit to allow for clock rounding; the upper bound leaves room for a
  // busy machine.
  EXPECT_GE(timedOut->ElapsedMs, 290);
  EXPECT_LT(timedOut->ElapsedMs, 1500);
}

TEST(TcpProbe, IPv6TargetIsWrittenWithoutBrackets) {
  const std::int64_t port = closedPort();
  const TcpProbe p = probeTCP("::1", port, 1s);
  EXPECT_FALSE(p.Reachable);
  // Only the presence of an error is checked, since a machine without IPv6 fails differently from
  // one that refuses the connection.
  EXPECT_FALSE(p.Error.empty());
  EXPECT_EQ("::1:" + std::to_string(port), p.Target);
}

// An empty error is left out of the record altogether, not written as "".
TEST(TcpProbe, RecordOrderAndOptionalError) {
  EXPECT_EQ(R"({"reachable":true,"elapsedMs":3,"target":"10.0.0.1:7500"})",
            (TcpProbe{true, 3, "10.0.0.1:7500", ""}).toJson().text());
  EXPECT_EQ(R"({"reachable":false,"elapsedMs":0,"target":":0","error":"ip/port not configured"})",
            (TcpProbe{false, 0, ":0", "ip/port not configured"}).toJson().text());
}

}  // namespace
}  // namespace tsb::devcfg
