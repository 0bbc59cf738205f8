// The server and the process against hostile clients and stops at bad moments, over the real executable:
// the accept loop out of descriptors, the connection bound, a stop while requests are still arriving or
// while a native call never returns, cross-site form submissions, transfer codings the server cannot read,
// and a start-up that gets no thread for the device worker.
#include <algorithm>
#include <cstdio>
#include <future>
#include <memory>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "suite_support.hpp"

namespace tsb::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// Polls `read` until its text holds `text`; false after the time-out.
template <class Read>
bool eventuallyHolds(Read read, const std::string& text, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (read().find(text) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
}

// Polls GET /api/status until it answers 200; false after the time-out.
bool servesStatus(unsigned short port, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    try {
      if (httpRequest(port, bhttp::verb::get, "/api/status", {}, {}, 5s).result_int() == 200) return true;
    } catch (const std::exception&) {
      // Refused or closed while the bridge catches up; asked again below.
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(100ms);
  }
}

// Milliseconds since midnight of a session log line's time stamp ("[2026-05-09 14:22:33.123] …").
long long stampMs(const std::string& line) {
  const int h = std::stoi(line.substr(12, 2)), m = std::stoi(line.substr(15, 2)), s = std::stoi(line.substr(18, 2));
  return ((h * 60LL + m) * 60 + s) * 1000 + std::stoi(line.substr(21, 3));
}

std::string lineWith(const std::vector<std::string>& lines, const std::string& text) {
  auto it =
      std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
  return it == lines.end() ? std::string() : *it;
}

// ---- Out of descriptors --------------------------------------------------------------------------------

class DescriptorLimit : public testing::TestWithParam<int> {};

// Each connection served takes four descriptors (its socket and the three of its own I/O context), so four
// consecutive limits make each of the four steps the one that finds the table full.
TEST_P(DescriptorLimit, ConnectionsThatCannotBeServedAreClosedAndServingResumes) {
  TSB_E2E_REQUIRE_DIST();
  if (underWine()) GTEST_SKIP() << "descriptor limits are set on the Linux process";
  BridgeProcess bridge;
  bridge.runUnder({"prlimit", "--nofile=" + std::to_string(GetParam())});
  const unsigned short port = freePort();
  // Every connection comes from this machine: the share of one address must not be what turns one away.
  bridge.writeSettings(nlohmann::json{{"Server", {{"Port", port}, {"MaxConnectionsPerAddress", 1000}}},
                                      {"Dll", {{"Path", bridge.stagedDllPath()}}}}
                           .dump());
  bridge.writeFile(fs::path("dlls") / "sim" / "GMP.XML", gmpXml(freePort()));
  bridge.start();
  ASSERT_TRUE(waitForPort(port, kStartTimeout)) << bridge.sessionLog();

  // Connections held open, each with one request answered, until the bridge turns one away.
  const std::string preflight = "OPTIONS /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::vector<std::unique_ptr<RawConnection>> held;
  std::optional<RawConnection::Received> turnedAway;
  for (int i = 0; i < 400 && !turnedAway; ++i) {
    auto c = std::make_unique<RawConnection>(port);
    RawConnection::Received got;
    try {
      c->send(preflight);
      got = c->readUntil("\r\n\r\n", 10s);
    } catch (const std::exception&) {
      got.closed = true;  // closed before the request was out
    }
    if (got.bytes.starts_with("HTTP/1.1 204 ")) {
      held.push_back(std::move(c));
    } else {
      turnedAway = got;
    }
  }
  ASSERT_TRUE(turnedAway) << "400 connections served under a limit of " << GetParam();
  // Closed at once, never left waiting for an answer that does not come.
  EXPECT_TRUE(turnedAway->closed) << held.size() << " held; got: " << turnedAway->bytes;
  EXPECT_TRUE(eventuallyHolds([&] { return bridge.stdoutText(); }, "[ERR] Connection closed unserved: ", 10s))
      << bridge.stdoutText();
  EXPECT_TRUE(bridge.running()) << bridge.stderrText();

  held.clear();
  EXPECT_TRUE(servesStatus(port, 20s)) << bridge.stdoutText();
  bridge.interrupt();
  EXPECT_EQ(bridge.waitExit(kExitTimeout), std::optional<int>(0)) << bridge.stdoutText();
}

INSTANTIATE_TEST_SUITE_P(Consecutive, DescriptorLimit, testing::Values(257, 258, 259, 260));

// ---- The connection bound ------------------------------------------------------------------------------

TEST(ConnectionBound, AConnectionBeyondTheBoundIsAnswered503AndClosed) {
  TSB_E2E_REQUIRE_DIST();
  BridgeProcess bridge;
  const unsigned short port = freePort();
  bridge.writeSettings(nlohmann::json{{"Server", {{"Port", port}, {"MaxConnections", 2}, {"HeadTimeoutMs", 300000}}},
                                      {"Dll", {{"Path", bridge.stagedDllPath()}}}}
                           .dump());
  bridge.writeFile(fs::path("dlls") / "sim" / "GMP.XML", gmpXml(freePort()));
  bridge.start();
  ASSERT_TRUE(servesStatus(port, kStartTimeout)) << bridge.sessionLog();

  // Two connections in use: one in the middle of a request head, and a live log client. (One waiting
  // between requests would give its place to the newcomer; the head deadline is long enough that a slow
  // machine does not cut the half-sent head before the newcomer comes.)
  RawConnection idle(port);
  idle.send("OPTIONS /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  ASSERT_THAT(idle.readUntil("\r\n\r\n", 30s).bytes, HasSubstr("HTTP/1.1 204 "));
  idle.send("GET /api/status HTTP/1.1\r\n");
  std::unique_ptr<LiveLogClient> live;
  for (int attempt = 0; attempt < 50 && !live; ++attempt) {
    try {
      live = std::make_unique<LiveLogClient>(port);
    } catch (const std::exception&) {
      std::this_thread::sleep_for(100ms);  // the status probes' connections were still ending
    }
  }
  ASSERT_TRUE(live);

  RawConnection third(port);
  third.send("GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  const RawConnection::Received refused = third.readUntil("", 30s);
  EXPECT_TRUE(refused.closed);
  EXPECT_TRUE(refused.bytes.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << refused.bytes;
  EXPECT_THAT(refused.bytes, HasSubstr("\r\nAccess-Control-Allow-Origin: *\r\n"));
  EXPECT_THAT(refused.bytes, HasSubstr("\r\nContent-Type: application/json\r\n"));
  EXPECT_THAT(refused.bytes, HasSubstr("\r\nConnection: close\r\n"));
  EXPECT_TRUE(refused.bytes.ends_with("\r\n\r\n{\"error\":\"too many connections\",\"success\":false}\n"))
      << refused.bytes;
  EXPECT_TRUE(bridge.waitForLog("[WRN] Connection limit of 2 reached: refused a connection with 503", 10s))
      << bridge.sessionLog();

  // The live log still streams, and a place that frees up is served again.
  EXPECT_TRUE(
      live->waitFor([](const std::string& m) { return m.find("Connection limit of 2") != std::string::npos; }, 10s));
  idle.send("Host: 127.0.0.1\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(idle.readUntil("", 30s).bytes.starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_TRUE(servesStatus(port, 20s)) << bridge.sessionLog();
  live->close();
  bridge.interrupt();
  EXPECT_EQ(bridge.waitExit(kExitTimeout), std::optional<int>(0)) << bridge.sessionLog();
}

// ---- Stops ---------------------------------------------------------------------------------------------

TEST(StopWhileReceiving, ConnectionsStillSendingARequestAreClosedAndTheProcessEnds) {
  TSB_E2E_REQUIRE_DIST();
  BridgeProcess bridge;
  const unsigned short port = startOnFreePort(bridge);

  RawConnection halfHead(port);
  halfHead.send("POST /api/device/request HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Le");
  RawConnection halfBody(port);
  const std::string body = R"({"export":"FP3_VoidAll","signature":"trxsimple"})";
  halfBody.send("POST /api/device/request HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                "Content-Length: " +
                std::to_string(body.size()) + "\r\nExpect: 100-continue\r\n\r\n");
  // The interim answer says the server has the head and is reading the body.
  ASSERT_THAT(halfBody.readUntil("\r\n\r\n", 30s).bytes, HasSubstr("HTTP/1.1 100 Continue\r\n"));
  halfBody.send(body.substr(0, body.size() / 2));

  bridge.interrupt();
  ASSERT_EQ(bridge.waitExit(kExitTimeout), std::optional<int>(0)) << bridge.sessionLog();
  for (RawConnection* c : {&halfHead, &halfBody}) {
    const RawConnection::Received rest = c->readUntil("", 10s);
    EXPECT_TRUE(rest.closed);
    EXPECT_EQ(rest.bytes, "");
  }
  // Neither request reached its handler.
  EXPECT_THAT(bridge.sessionLog(), Not(HasSubstr("[req=")));
  EXPECT_EQ(messageOf(bridge.sessionLogLines().back()), "Goodbye.");
}

// Needs a little over 30 seconds: the grace after the call's own time-out is fixed.
TEST(StopDuringAHungCall, EndsTheProcessWithExitCodeTwoOnceTheCallIsThirtySecondsPastItsTimeOut) {
  TSB_E2E_REQUIRE_DIST();
  BridgeProcess bridge;
  const unsigned short port = freePort();
  bridge.writeSettingsWithPort(port);
  // A short default time-out, which the call below takes as its own.
  std::string gmp = gmpXml(freePort());
  const std::string standard = "<CommTimeOut>20000<";
  gmp.replace(gmp.find(standard), standard.size(), "<CommTimeOut>1000<");
  bridge.writeFile(fs::path("dlls") / "sim" / "GMP.XML", gmp);
  bridge.start();
  ASSERT_TRUE(waitForPort(port, kStartTimeout)) << bridge.sessionLog();
  ASSERT_THAT(bridge.sessionLog(), HasSubstr("(defaultTimeout=1000ms from GMP.XML)"));

  // The register never answers: the call sleeps far longer than the test runs.
  ASSERT_THAT(simControl(port, R"({"op":"fault","export":"FP3_Echo","delayMs":600000,"times":1})"),
              HasSubstr(R"("ok":true)"));
  auto hung = std::async(std::launch::async, [port] {
    try {
      deviceRequest(port, R"({"export":"FP3_Echo","signature":"simple"})", 120s);
    } catch (const std::exception&) {
      // The process ends under the request.
    }
  });
  ASSERT_TRUE(bridge.waitForLog(">> FP3_Echo [simple]", 30s)) << bridge.sessionLog();
  const std::string callLine = lineWith(bridge.sessionLogLines(), ">> FP3_Echo [simple]");
  const std::string requestId = callLine.substr(callLine.find("[req=") + 5, 16);

  bridge.interrupt();
  ASSERT_EQ(bridge.waitExit(90s), std::optional<int>(2)) << bridge.sessionLog();
  hung.get();

  const std::string err = "[req=" + requestId + "] FP3_Echo [simple] still running ";
  const auto lines = bridge.sessionLogLines();
  const std::string errLine = lineWith(lines, "[ERR] " + err);
  ASSERT_FALSE(errLine.empty()) << bridge.sessionLog();
  EXPECT_THAT(errLine, HasSubstr("ms after its time-out of 1000ms: ending the process without freeing the library"));
  // Not before the call's time-out and the grace had passed.
  EXPECT_GE((stampMs(errLine) - stampMs(callLine) + 86400000) % 86400000, 30900) << callLine << "\n" << errLine;
  EXPECT_THAT(bridge.crashLog(), HasSubstr("] Shutdown\n  " + err));
  EXPECT_THAT(bridge.sessionLog(), HasSubstr("[INF] Shutting down (signal)...\n"));
  EXPECT_THAT(bridge.sessionLog(), Not(HasSubstr("Goodbye.")));
}

// ---- Requests a browser page or a broken client may send -------------------------------------------------

class HostileRequests : public SharedBridge<HostileRequests> {
 protected:
  static std::size_t callsTo(const std::string& exportName) {
    const auto journal = parseJson(simControl(port_, R"({"op":"journal"})"));
    return static_cast<std::size_t>(std::count_if(journal["calls"].begin(), journal["calls"].end(),
                                                  [&](const auto& c) { return c["export"] == exportName; }));
  }
};

struct FetchCase {
  const char* name;
  Headers headers;
  bool refused;
  std::string origin;  // as the WRN line names it
};

TEST_F(HostileRequests, CrossSiteFormsAreRefusedBeforeAnyHandlerRuns) {
  const std::string attacker = "https://shop.attacker.example";
  const FetchCase cases[] = {
      {"a form on another site",
       {{"Sec-Fetch-Mode", "navigate"},
        {"Sec-Fetch-Site", "cross-site"},
        {"Sec-Fetch-Dest", "document"},
        {"Origin", attacker},
        {"Content-Type", "text/plain"}},
       true,
       attacker},
      {"a navigation without an origin", {{"Sec-Fetch-Mode", "navigate"}, {"Sec-Fetch-Site", "none"}}, true, "(none)"},
      {"a blind cross-site request",
       {{"Sec-Fetch-Mode", "no-cors"}, {"Sec-Fetch-Site", "cross-site"}, {"Origin", "null"}},
       true,
       "null"},
      {"an origin holding a control character",
       {{"Sec-Fetch-Mode", "NAVIGATE"}, {"Origin", "https://a.example\tx"}},
       true,
       "https://a.example\\x09x"},
      {"a blind request from the same site",
       {{"Sec-Fetch-Mode", "no-cors"}, {"Sec-Fetch-Site", "same-site"}},
       false,
       ""},
      {"a cross-site fetch that reads its answer",
       {{"Sec-Fetch-Mode", "cors"}, {"Sec-Fetch-Site", "cross-site"}, {"Origin", attacker}},
       false,
       ""},
      {"a till without fetch metadata", {}, false, ""},
  };
  const std::string ping = R"({"export":"FP3_Ping","signature":"noargs"})";
  std::size_t passed = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string route : {"/api/device/request", "/api/init"}) {
      SCOPED_TRACE(route);
      HttpResponse res = httpRequest(port_, bhttp::verb::post, route, ping, c.headers);
      EXPECT_EQ(res[bhttp::field::access_control_allow_origin], "*");
      if (!c.refused) {
        EXPECT_EQ(res.result_int(), 200u) << res.body();
        continue;
      }
      EXPECT_EQ(res.result_int(), 403u);
      EXPECT_EQ(res[bhttp::field::content_type], "application/json");
      EXPECT_EQ(res.body(), "{\"error\":\"cross-site form request refused\",\"success\":false}\n");
      EXPECT_TRUE(bridge_->waitForLog("[WRN] Refused POST " + route + " from origin " + c.origin + ": ", 10s))
          << bridge_->sessionLog();
    }
    passed += c.refused ? 0 : 1;
  }
  // Only the requests let through reached the register.
  EXPECT_EQ(callsTo("FP3_Ping"), passed);
}

struct CodingCase {
  const char* codings;
  std::string status;
};

TEST_F(HostileRequests, TransferCodingsOtherThanChunkedAreRefusedAndTheConnectionClosed) {
  const std::string body = R"({"export":"FP3_Ping","signature":"noargs"})";
  const CodingCase cases[] = {
      {"gzip", "501 Not Implemented"},
      {"gzip, chunked", "501 Not Implemented"},
      {"identity", "501 Not Implemented"},
      {"chunked, gzip", "400 Bad Request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.codings);
    RawConnection conn(port_);
    conn.send("POST /api/device/request HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
              "Transfer-Encoding: " +
              std::string(c.codings) + "\r\n\r\n" + body);
    const RawConnection::Received got = conn.readUntil("", 30s);
    EXPECT_TRUE(got.closed);
    EXPECT_TRUE(got.bytes.starts_with("HTTP/1.1 " + c.status + "\r\n")) << got.bytes;
    EXPECT_EQ(std::count(got.bytes.begin(), got.bytes.end(), '{'), 0) << "a second answer: " << got.bytes;
  }
  // Chunked alone is read as before.
  char size[16];
  std::snprintf(size, sizeof size, "%zx", body.size());
  HttpResponse chunked = rawExchange(port_, "POST /api/device/request HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                            "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n" +
                                                std::string(size) + "\r\n" + body + "\r\n0\r\n\r\n");
  EXPECT_EQ(chunked.result_int(), 200u) << chunked.body();
  EXPECT_EQ(callsTo("FP3_Ping"), 1u);
}

TEST_F(HostileRequests, AnExpectationOtherThanContinueIsRefusedBeforeTheRegister) {
  const std::string body = R"({"export":"FP3_Ping","signature":"noargs"})";
  const HttpResponse res =
      rawExchange(port_, "POST /api/device/request HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                         "Expect: 200-ok\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_EQ(res.result_int(), 417u);
  EXPECT_EQ(res[bhttp::field::content_type], "application/json");
  EXPECT_EQ(res.body(), "{\"error\":\"expectation not supported\",\"success\":false}\n");
  EXPECT_EQ(callsTo("FP3_Ping"), 0u);
}

// ---- Start-up ------------------------------------------------------------------------------------------

TEST(StartupFailure, NoThreadForTheDeviceWorkerEndsStartupWithExitCodeOne) {
  TSB_E2E_REQUIRE_DIST();
  if (underWine()) GTEST_SKIP() << "threads are taken away from the Linux process";
  BridgeProcess bridge;
  // With no thread to be had, the first thread the bridge makes, the device worker, cannot be made.
  bridge.runUnder({"env", std::string("LD_PRELOAD=") + TSB_NO_THREADS_SO});
  bridge.writeSettingsWithPort(freePort());
  bridge.start();
  ASSERT_EQ(bridge.waitExit(kStartTimeout), std::optional<int>(1)) << bridge.stderrText();

  const std::string failure = "start the device worker thread: ";
  const auto lines = bridge.sessionLogLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_THAT(lines.back(), HasSubstr("] [ERR] Start-up failed: " + failure)) << bridge.sessionLog();
  EXPECT_THAT(bridge.crashLog(), HasSubstr("] Startup\n  " + failure));
  EXPECT_EQ(bridge.stderrText(), "");
}

}  // namespace
}  // namespace tsb::e2e
