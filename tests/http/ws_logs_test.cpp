// The live log stream: the upgrade rules, and over real sockets the replay, the live entries, client text,
// removal after close, and shutdown leaving live clients alone.
#include "http/ws_logs.hpp"

#include <chrono>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include "http/middleware.hpp"
#include "logging/logger.hpp"
#include "server_support.hpp"

namespace tsb::http {
namespace {

using namespace testsupport;
using namespace std::chrono_literals;
namespace websocket = beast::websocket;

// ---- Upgrade rules ---------------------------------------------------------------------------------------

struct UpgradeCase {
  // Becomes part of the test's name through the generator at the end of the suite, so it must be
  // unique among the cases and hold only characters that are valid in a gtest name.
  std::string name;
  // Laid over the headers of a valid handshake, so a case lists only what differs from one.
  std::map<std::string, std::optional<std::string>> change;  // nullopt removes the header
  // What checkUpgrade must return: 0 lets the upgrade go ahead, anything else is the HTTP status
  // of the refusal.
  unsigned status;
  std::string method = "GET";
};

// Starts from a complete, valid handshake for localhost:5150 and applies the case's changes. An
// empty change therefore gives a request that passes unless the method differs.
Request upgradeRequest(const UpgradeCase& c) {
  std::map<std::string, std::optional<std::string>> headers = {
      {"Host", "localhost:5150"},
      {"Connection", "Upgrade"},
      {"Upgrade", "websocket"},
      {"Sec-WebSocket-Version", "13"},
      {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
  };
  // Indexing both replaces a default header and adds a new one such as Origin. A nullopt stays in
  // the map as a key without a value, and the loop below leaves that header out.
  for (const auto& [k, v] : c.change) headers[k] = v;
  Request req;
  req.method_string(c.method);
  req.target("/ws/logs");
  req.version(11);
  for (const auto& [k, v] : headers) {
    if (v) req.set(k, *v);
  }
  return req;
}

class UpgradeRules : public ::testing::TestWithParam<UpgradeCase> {};

TEST_P(UpgradeRules, StatusForRequest) { EXPECT_EQ(checkUpgrade(upgradeRequest(GetParam())), GetParam().status); }

// A missing Origin passes. One that is present must match Host in name and port, ignoring letter
// case and any path, so port 5151 against 5150 gives 403. Where two rules are broken, the status
// shows which ran first: OriginBeforeKey has a foreign origin and a bad key, and gets 403 instead
// of 400.
INSTANTIATE_TEST_SUITE_P(
    LiveLog, UpgradeRules,
    ::testing::Values(
        UpgradeCase{"NoOrigin", {}, 0}, UpgradeCase{"SameOrigin", {{"Origin", "http://localhost:5150"}}, 0},
        UpgradeCase{"SameOriginOtherCase", {{"Origin", "HTTP://LocalHost:5150"}}, 0},
        UpgradeCase{"SameOriginWithPath", {{"Origin", "http://localhost:5150/web/"}}, 0},
        UpgradeCase{"OtherPort", {{"Origin", "http://localhost:5151"}}, 403},
        UpgradeCase{"AddressVersusName", {{"Origin", "http://127.0.0.1:5150"}}, 403},
        UpgradeCase{"OpaqueNull", {{"Origin", "null"}}, 403},
        UpgradeCase{"UnreadableOrigin", {{"Origin", "http://local host:5150"}}, 403},
        UpgradeCase{"BadEscapeInOrigin", {{"Origin", "http://localhost:5150/%zz"}}, 403},
        UpgradeCase{"ConnectionTokenList", {{"Connection", "keep-alive, Upgrade"}}, 0},
        UpgradeCase{"UpgradeAnyCase", {{"Upgrade", "WebSocket"}}, 0},
        UpgradeCase{"PlainGet", {{"Connection", std::nullopt}, {"Upgrade", std::nullopt}}, 400},
        UpgradeCase{"NoUpgradeToken", {{"Connection", "keep-alive"}}, 400},
        UpgradeCase{"OtherProtocol", {{"Upgrade", "h2c"}}, 400},
        UpgradeCase{"Version8", {{"Sec-WebSocket-Version", "8"}}, 400},
        UpgradeCase{"VersionList", {{"Sec-WebSocket-Version", "8, 13"}}, 0},
        UpgradeCase{"NoKey", {{"Sec-WebSocket-Key", std::nullopt}}, 400},
        UpgradeCase{"ShortKey", {{"Sec-WebSocket-Key", "c2hvcnQ="}}, 400},
        UpgradeCase{"KeyNotBase64", {{"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ!="}}, 400},
        UpgradeCase{"KeyOf17Bytes", {{"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZTE="}}, 400},
        // The rules apply in order.
        UpgradeCase{"UpgradeBeforeVersion", {{"Upgrade", std::nullopt}, {"Sec-WebSocket-Version", "8"}}, 400},
        UpgradeCase{"OriginBeforeKey", {{"Origin", "http://evil.example"}, {"Sec-WebSocket-Key", "x"}}, 403},
        UpgradeCase{"HeadIsNoUpgrade", {}, 405, "HEAD"}),
    [](const ::testing::TestParamInfo<UpgradeCase>& p) { return p.param.name; });

// Three outcomes: the host with its port, an empty string for an origin that names no host, and
// nullopt for text that cannot be parsed. User info, path, query and fragment are dropped, while
// the brackets of an IPv6 address stay.
TEST(LiveLog, OriginHost) {
  EXPECT_EQ(originHost("http://localhost:5150"), "localhost:5150");
  EXPECT_EQ(originHost("https://user@[::1]:5150/x?y#z"), "[::1]:5150");
  EXPECT_EQ(originHost("null"), "");
  EXPECT_EQ(originHost("file:///C:/page.html"), "");
  EXPECT_EQ(originHost("http://[::1"), std::nullopt);
  EXPECT_EQ(originHost(":5150"), std::nullopt);
  EXPECT_EQ(originHost("http://host:port"), std::nullopt);
}

// ---- Over the wire ---------------------------------------------------------------------------------------

class LiveLogServer : public ::testing::Test {
 protected:
  // The order of these members matters, because they are destroyed in reverse: the server goes
  // first, while the router, options, logger and directory it depends on still exist.
  ScratchDir dir;
  std::shared_ptr<logging::Logger> logger = logging::Logger::NewLogger(dir.path());
  LiveLogOptions options;  // as the next client connects
  // The handler reads the fixture's options when a request arrives, so a test that changes them
  // must do so before it connects.
  Router router = [this] {
    Router r;
    r.handle("GET /ws/logs", [this](Exchange& ex) { serveLiveLog(ex, *logger, options); });
    r.handle("GET /ping", [](Exchange& ex) { ex.res.body() = "pong"; });
    return r;
  }();
  // Optional so that a test can destroy the server early. The router is passed by reference, so
  // the middleware calls this member and not a copy, and the router has to outlive the server.
  std::optional<RunningServer> server{std::in_place, corsMiddleware(std::ref(router))};

  std::string host() const { return "127.0.0.1:" + std::to_string(server->port()); }

  // Returns a stream with the handshake done. A refusal throws, so tests that expect one build
  // their own stream. The io_context must outlive the result.
  std::unique_ptr<websocket::stream<tcp::socket>> connect(asio::io_context& ioc, const std::string& origin = {},
                                                          int receiveBuffer = 0) {
    auto ws = std::make_unique<websocket::stream<tcp::socket>>(ioc);
    // The buffer size has to be set before the TCP connection is made to limit the window from the
    // start, so the socket is opened by hand here.
    if (receiveBuffer > 0) {
      ws->next_layer().open(tcp::v4());
      ws->next_layer().set_option(asio::socket_base::receive_buffer_size(receiveBuffer));
    }
    ws->next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server->port()));
    if (!origin.empty()) {
      ws->set_option(websocket::stream_base::decorator(
          [origin](websocket::request_type& req) { req.set(bhttp::field::origin, origin); }));
    }
    ws->handshake(host(), "/ws/logs");
    return ws;
  }

  // Blocks until one whole message has arrived and throws if the connection ends first.
  static std::string readMessage(websocket::stream<tcp::socket>& ws) {
    beast::flat_buffer buf;
    ws.read(buf);
    EXPECT_TRUE(ws.got_text());
    return beast::buffers_to_string(buf.data());
  }
};

TEST_F(LiveLogServer, ReplaysRecentEntriesThenStreamsNewOnes) {
  logger->Info("first %d", 1);
  logger->Warn("second");
  const auto before = logger->recentEntries();
  ASSERT_EQ(before.size(), 2u);

  asio::io_context ioc;
  auto ws = connect(ioc);
  for (const auto& entry : before) EXPECT_EQ(readMessage(*ws), logging::liveMessage(entry));

  logger->Error("live <3>");
  const std::string live = readMessage(*ws);
  // Comparing with the newest stored entry works only while nothing else is logged between the
  // Error call and this line.
  EXPECT_EQ(live, logging::liveMessage(logger->recentEntries().back()));
  EXPECT_NE(live.find("\"level\":\"ERR\""), std::string::npos) << live;
  // Angle brackets travel as JSON unicode escapes, so the raw characters do not appear in the
  // message.
  EXPECT_NE(live.find("live \\u003c3\\u003e"), std::string::npos) << live;
  EXPECT_TRUE(live.ends_with("}\n"));
}

TEST_F(LiveLogServer, SameOriginIsAcceptedAndALargeReplayArrivesInOrder) {
  for (int i = 0; i < 4500; ++i) logger->Debug("entry %d", i);
  const auto before = logger->recentEntries();
  ASSERT_EQ(before.size(), 4500u);
  asio::io_context ioc;
  auto ws = connect(ioc, "http://" + host());
  // An assertion that stops at the first mismatch, since one lost entry would otherwise shift and
  // fail all those after it.
  for (const auto& entry : before) ASSERT_EQ(readMessage(*ws), logging::liveMessage(entry));
  logger->Info("after the replay");
  EXPECT_NE(readMessage(*ws).find("after the replay"), std::string::npos);
}

// Reads and drops messages until the connection ends; the failure that ended it.
template <class Stream>
beast::error_code readUntilTheEnd(Stream& ws) {
  beast::flat_buffer buf;
  beast::error_code ec;
  while (!ec) {
    // A read appends to the buffer, so without this the dropped messages would pile up in memory.
    buf.clear();
    ws.read(buf, ec);
  }
  return ec;
}

// Long entries while the client reads nothing: once more than its share waits, it is closed with 1013 and
// one warning, and what it reads afterwards ends with that closing message.
TEST_F(LiveLogServer, AClientThatFallsBehindIsClosedWithOneWarning) {
  options.maxQueueBytes = 64 * 1024;
  asio::io_context ioc;
  // A small receive buffer makes the server's sends stall sooner, so entries start to queue on its
  // side.
  auto ws = connect(ioc, {}, 4096);
  // The handshake can finish before the client is counted, and the loop below would then end at
  // once without logging anything.
  ASSERT_TRUE(eventually([&] { return logger->clientCount() == 1; }));
  const std::string longText(8000, 'x');
  // The loop stops as soon as the client is dropped. Its limit of 400 entries is about 3.2 MB of
  // text, far above the 65536 bytes allowed.
  for (int i = 0; i < 400 && logger->clientCount() == 1; ++i) logger->Info("long %d %s", i, longText);
  ASSERT_TRUE(eventually([&] { return logger->clientCount() == 0; }));
  // The client leaves the set before its connection's thread writes the warning.
  const auto warnings = [&] {
    std::size_t n = 0;
    for (const auto& e : logger->recentEntries()) {
      if (e.Message == "Live log client 127.0.0.1 fell more than 65536 bytes behind: closed") {
        EXPECT_EQ(e.Level, "WRN");
        ++n;
      }
    }
    return n;
  };
  // Waits for the first warning, then logs once more before counting, so that a second warning
  // caused by a further entry would show.
  ASSERT_TRUE(eventually([&] { return warnings() > 0; }));
  logger->Info("after");
  EXPECT_EQ(warnings(), 1u);
  // Messages sent before the cut-off are still in transit, so they must be read before the closing
  // message can be reached.
  const beast::error_code ec = readUntilTheEnd(*ws);
  EXPECT_EQ(ec, websocket::error::closed) << ec.message();
  EXPECT_EQ(ws->reason().code, websocket::close_code::try_again_later);
}

// The replay is bounded in bytes like the live queue: the newest entries that fit, oldest first.
TEST_F(LiveLogServer, AReplayLargerThanTheBoundKeepsItsNewestEntries) {
  options.maxQueueBytes = 64 * 1024;
  const std::string longText(8000, 'x');
  for (int i = 0; i < 20; ++i) logger->Info("long %d %s", i, longText);
  const auto recent = logger->recentEntries();
  asio::io_context ioc;
  auto ws = connect(ioc);
  // Marks the end of the replay, whose length the test does not know in advance. The long entries
  // never contain this word.
  logger->Info("live");
  std::vector<std::string> got;
  for (std::string m = readMessage(*ws); m.find("live") == std::string::npos; m = readMessage(*ws)) got.push_back(m);
  ASSERT_FALSE(got.empty());
  // Shows that something was left out, and keeps the index in the last check from going below
  // zero.
  ASSERT_LT(got.size(), recent.size());
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < got.size(); ++i) {
    // Aligned from the newest end: with 20 entries stored and 8 received, the first one received
    // must be entry 12.
    EXPECT_EQ(got[i], logging::liveMessage(recent[recent.size() - got.size() + i]));
    bytes += got[i].size();
  }
  EXPECT_LE(bytes, options.maxQueueBytes);
  // The next older entry would have broken the bound, so the replay is also no shorter than it has
  // to be.
  EXPECT_GT(bytes + logging::liveMessage(recent[recent.size() - got.size() - 1]).size(), options.maxQueueBytes);
}

// A client that sends a message longer than the page ever would is closed (1009, too big).
TEST_F(LiveLogServer, ALongMessageFromTheClientClosesIt) {
  asio::io_context ioc;
  auto ws = connect(ioc);
  // One byte over the limit is the smallest message that must be refused.
  ws->write(asio::buffer(std::string(kLiveIncomingMax + 1, 'a')));
  const beast::error_code ec = readUntilTheEnd(*ws);
  EXPECT_EQ(ec, websocket::error::closed) << ec.message();
  EXPECT_EQ(ws->reason().code, websocket::close_code::too_big);
}

TEST_F(LiveLogServer, ClientTextIsIgnoredAndCloseRemovesTheClient) {
  asio::io_context ioc;
  auto ws = connect(ioc);
  ASSERT_TRUE(eventually([&] { return logger->clientCount() == 1; }));
  ws->write(asio::buffer(std::string("please stop")));
  // A control frame in between must not disturb the stream either.
  ws->ping({});
  logger->Info("still streaming");
  EXPECT_NE(readMessage(*ws).find("still streaming"), std::string::npos);

  ws->close(websocket::close_code::normal);
  // The server's side may remove the client a little after close returns here, hence the wait.
  EXPECT_TRUE(eventually([&] { return logger->clientCount() == 0; }));
  logger->Info("nobody listens");  // must not reach the closed connection (nor fail)
}

// Covers a plain GET without upgrade headers, then a real handshake from a foreign origin. Neither
// may leave a client registered with the logger.
TEST_F(LiveLogServer, RefusedUpgradesAnswerWithTheReasonAndVersion) {
  auto plain = roundTrip(server->port(), bhttp::verb::get, "/ws/logs");
  EXPECT_EQ(plain.result_int(), 400u);
  EXPECT_EQ(plain.body(), "Bad Request\n");
  EXPECT_EQ(plain[bhttp::field::sec_websocket_version], "13");
  EXPECT_EQ(plain[bhttp::field::access_control_allow_origin], "*");

  asio::io_context ioc;
  websocket::stream<tcp::socket> ws(ioc);
  ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server->port()));
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::request_type& req) { req.set(bhttp::field::origin, "http://localhost:1234"); }));
  websocket::response_type res;
  beast::error_code ec;
  // This overload hands back the server's response and reports failure through ec, so the
  // refusal's status can be read.
  ws.handshake(res, host(), "/ws/logs", ec);
  EXPECT_TRUE(ec);
  EXPECT_EQ(res.result_int(), 403u);
  EXPECT_EQ(logger->clientCount(), 0u);
}

// The page's origin is compared with the host an absolute-form target names, not with the Host header.
TEST_F(LiveLogServer, AnAbsoluteFormTargetNamesTheHostTheOriginIsComparedWith) {
  const std::string port = std::to_string(server->port());
  const struct {
    std::string target;
    std::string origin;
    unsigned status;
  } cases[] = {
      {"http://localhost:" + port + "/ws/logs", "http://localhost:" + port, 101},
      {"http://evil.example:" + port + "/ws/logs", "http://" + host(), 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    asio::io_context ioc;
    websocket::stream<tcp::socket> ws(ioc);
    ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server->port()));
    ws.set_option(websocket::stream_base::decorator(
        [&c](websocket::request_type& req) { req.set(bhttp::field::origin, c.origin); }));
    websocket::response_type res;
    beast::error_code ec;
    ws.handshake(res, host(), c.target, ec);
    EXPECT_EQ(res.result_int(), c.status) << ec.message();
    if (c.status == 101) {
      EXPECT_FALSE(ec);
      ws.close(websocket::close_code::normal, ec);
    }
  }
}

TEST_F(LiveLogServer, ShutdownDoesNotWaitForLiveClients) {
  asio::io_context ioc;
  auto ws = connect(ioc);
  ASSERT_TRUE(eventually([&] { return logger->clientCount() == 1; }));

  // Runs on another thread so that the wait for it can be given a limit.
  auto stopped = std::async(std::launch::async, [&] { server->stop(); });
  ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready);
  // The stream outlives the HTTP side's shutdown...
  logger->Info("after shutdown");
  EXPECT_NE(readMessage(*ws).find("after shutdown"), std::string::npos);

  // ...and ends with the server object.
  server.reset();
  // Checked without waiting: by the time the server object is gone, its live clients must already
  // be removed.
  EXPECT_EQ(logger->clientCount(), 0u);
  beast::flat_buffer buf;
  beast::error_code ec;
  ws->read(buf, ec);
  // Any error will do, since the test only requires that the connection has ended.
  EXPECT_TRUE(ec);
}

}  // namespace
}  // namespace tsb::http
