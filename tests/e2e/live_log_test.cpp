// The live log stream and what passes through it: the WebSocket handshake rules, the replay of recent
// entries before live ones, masked secrets in every log sink, and a status and live log that stay
// responsive while the device is busy.
#include <atomic>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "suite_support.hpp"

namespace tsb::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

class LiveLog : public SharedBridge<LiveLog> {
 protected:
  static std::string host() { return "127.0.0.1:" + std::to_string(port_); }
};

struct HandshakeCase {
  const char* name;
  std::string headers;  // besides Host
  unsigned status;
  std::string reason;
};

TEST_F(LiveLog, HandshakeAcceptsNoOrSameOriginAndRefusesTheRest) {
  const std::string upgrade = "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n";
  const std::string key = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  const HandshakeCase cases[] = {
      {"no Origin", upgrade + key, 101, ""},
      {"same Origin, letter case aside", upgrade + key + "Origin: HTTP://127.0.0.1:" + std::to_string(port_) + "\r\n",
       101, ""},
      {"upgrade tokens in any case",
       "Connection: keep-alive, UPGRADE\r\nUpgrade: WebSocket\r\nSec-WebSocket-Version: 13\r\n" + key, 101, ""},
      {"another host", upgrade + key + "Origin: http://pos.example.com\r\n", 403, "Forbidden"},
      {"the same machine by another name", upgrade + key + "Origin: http://localhost:" + std::to_string(port_) + "\r\n",
       403, "Forbidden"},
      {"another port", upgrade + key + "Origin: http://127.0.0.1:1\r\n", 403, "Forbidden"},
      {"an opaque origin", upgrade + key + "Origin: null\r\n", 403, "Forbidden"},
      {"an Origin that is no URL", upgrade + key + "Origin: ::::\r\n", 403, "Forbidden"},
      {"a bad key from another page", upgrade + "Sec-WebSocket-Key: c2hvcnQ=\r\nOrigin: http://pos.example.com\r\n",
       403, "Forbidden"},
      {"no upgrade at all", "", 400, "Bad Request"},
      {"another protocol version", "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 8\r\n" + key,
       400, "Bad Request"},
      {"a key that is not 16 bytes", upgrade + "Sec-WebSocket-Key: c2hvcnQ=\r\n", 400, "Bad Request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpResponse res =
        rawExchange(port_, "GET /ws/logs HTTP/1.1\r\nHost: " + host() + "\r\n" + c.headers + "\r\n", 20s);
    EXPECT_EQ(res.result_int(), c.status);
    if (c.status == 101) {
      EXPECT_EQ(res[bhttp::field::sec_websocket_accept], "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
      continue;
    }
    // Refused as the handshake refuses; the answer is an ordinary one and carries the cross-origin headers
    // like any other.
    EXPECT_EQ(res[bhttp::field::sec_websocket_version], "13");
    EXPECT_THAT(std::string(res[bhttp::field::content_type]), ::testing::StartsWith("text/plain"));
    EXPECT_EQ(res.body(), c.reason + "\n");
    EXPECT_EQ(res[bhttp::field::access_control_allow_origin], "*");
    if (c.status == 403) {
      // A page from another origin leaves a line for the operator.
      const std::string origin = c.headers.substr(c.headers.find("Origin: ") + 8);
      EXPECT_TRUE(bridge_->waitForLog("[WRN] Refused GET /ws/logs from origin " + origin.substr(0, origin.find('\r')) +
                                          ": the live log serves only the bridge's own page",
                                      20s));
    }
  }
}

TEST_F(LiveLog, ReplaysRecentEntriesOldestFirstThenSendsNewOnes) {
  LiveLogClient client(port_, "http://" + host());
  // The replay begins with the start-up's first line.
  ASSERT_TRUE(client.waitFor(saying("Listening on port"), 30s));
  const auto replay = client.messages();
  ASSERT_FALSE(replay.empty());
  EXPECT_EQ(messageText(replay.front()), "Tembrix x Sarvelion Bridge (2026.05.09) starting...");
  for (const auto& m : replay) {
    ASSERT_TRUE(m.ends_with("\n")) << m;
    auto entry = parseJson(m);
    ASSERT_TRUE(entry.is_object()) << m;
    EXPECT_TRUE(entry.contains("time") && entry.contains("level") && entry.contains("message")) << m;
  }

  // Text from the client changes nothing; a new request arrives live, after the replay.
  client.send("hello bridge");
  HttpResponse res = deviceRequest(port_, R"({"export":"FP3_Ping","signature":"noargs"})");
  const auto id = parseJson(res.body())["requestId"].get<std::string>();
  auto opened = client.waitFor(saying("[req=" + id + "] >> FP3_Ping"), 30s, replay.size());
  ASSERT_TRUE(opened);
  auto closed = client.waitFor(saying("bridge TrackedHTrx = 0x0000000000000000 (after FP3_Ping [noargs]) [req=" + id),
                               30s, *opened);
  EXPECT_TRUE(closed);
  EXPECT_THAT(parseJson(client.messages()[*opened])["level"], "INF");

  // A client that connects later gets the same history replayed, the new request included.
  LiveLogClient late(port_);
  EXPECT_TRUE(late.waitFor(saying("[req=" + id + "] >> FP3_Ping"), 30s));
}

TEST_F(LiveLog, SecretsNeverReachAnyLog) {
  LiveLogClient client(port_);
  const std::string body = R"({"export":"FP3_Ping","signature":"noargs","supervisorPassword":"Parola-4471",)"
                           R"("pan":"5555444433331111","card":{"owner":{"holderName":"Zeynep Kaya"},"pan":null}})";
  HttpResponse res = deviceRequest(port_, body);
  ASSERT_EQ(res.result_int(), 200u);
  const auto id = parseJson(res.body())["requestId"].get<std::string>();
  ASSERT_TRUE(bridge_->waitForLog("(after FP3_Ping [noargs]) [req=" + id + "]", 30s));
  ASSERT_TRUE(client.waitFor(saying("(after FP3_Ping [noargs]) [req=" + id), 30s));

  std::string live;
  for (const auto& m : client.messages()) live += messageText(m) + "\n";
  const std::string expected = R"(payload={"card":{"owner":{"holderName":"[redacted]"},"pan":"[redacted]"},)"
                               R"("export":"FP3_Ping","pan":"[redacted]","signature":"noargs",)"
                               R"("supervisorPassword":"[redacted]"})";
  const std::pair<const char*, std::string> sinks[] = {
      {"session log", bridge_->sessionLog()}, {"standard output", bridge_->stdoutText()}, {"live log", live}};
  for (const auto& [name, text] : sinks) {
    SCOPED_TRACE(name);
    EXPECT_THAT(text, Not(HasSubstr("Parola-4471")));
    EXPECT_THAT(text, Not(HasSubstr("5555444433331111")));
    EXPECT_THAT(text, Not(HasSubstr("Zeynep Kaya")));
  }
  for (const auto& [name, text] : sinks) {
    SCOPED_TRACE(name);
    EXPECT_THAT(text, HasSubstr(expected));
  }
}

TEST_F(LiveLog, StatusAndLiveLogStayResponsiveWhileTheDeviceIsBusy) {
  LiveLogClient client(port_);
  // The slow call uses an export of its own, so it stays slow whichever call the worker takes first.
  ASSERT_THAT(simControl(port_, R"({"op":"fault","export":"FP3_Echo","delayMs":8000,"times":1})"),
              HasSubstr(R"("ok":true)"));
  const std::size_t mark = client.messages().size();

  std::atomic<bool> slowDone{false};
  auto slow = std::async(std::launch::async, [&] {
    HttpResponse res = deviceRequest(port_, R"({"export":"FP3_Echo","signature":"simple","tag":"slow"})");
    slowDone = true;
    return res;
  });
  ASSERT_TRUE(client.waitFor(saying(R"("tag":"slow")"), 30s, mark));

  // 64 more calls queue up behind the slow one, all from this machine, as does the status below.
  std::vector<std::future<unsigned>> queued;
  for (int i = 0; i < 64; ++i) {
    queued.push_back(std::async(std::launch::async, [i] {
      return deviceRequest(port_, R"({"export":"FP3_Ping","signature":"noargs","tag":"q)" + std::to_string(i) + "\"}")
          .result_int();
    }));
  }
  // Their request lines reach the live log while the device is still busy.
  EXPECT_TRUE(client.waitFor(saying(R"("tag":"q)"), 4s, mark));

  const auto start = std::chrono::steady_clock::now();
  HttpResponse status = httpGet(port_, "/api/status");
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(status.result_int(), 200u);
  // Well before the device is free again (a loaded machine under Wine has taken over 2 s for this answer).
  EXPECT_LT(took, 4s);
  EXPECT_FALSE(slowDone) << "status answered only after the slow call had finished";

  EXPECT_EQ(slow.get().result_int(), 200u);
  for (auto& q : queued) EXPECT_EQ(q.get(), 200u);
}

}  // namespace
}  // namespace tsb::e2e
