// Device faults scripted through the simulator, each with the outcome a till relies on: the register going
// offline in the middle of a sale, a call slower than its time-out, a storm of stale transaction handles,
// a console interrupt while a slow call runs and the queue is full, and a library without the export a
// request names.
#include <algorithm>
#include <atomic>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "suite_support.hpp"

namespace tsb::e2e {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

class DeviceFaults : public SharedBridge<DeviceFaults> {
 public:
  static unsigned short startBridge(BridgeProcess& bridge) {
    devicePort_ = freePort();
    return startOnFreePort(bridge, std::nullopt, devicePort_);
  }

 protected:
  static nlohmann::json call(const std::string& body) {
    HttpResponse res = deviceRequest(port_, body, 120s);
    auto answer = parseJson(res.body());
    EXPECT_TRUE(answer.is_object()) << body << "\n" << res.body();
    return answer;
  }
  static nlohmann::json startSale() {
    auto started = call(R"({"export":"FP3_StartEx","signature":"start"})");
    EXPECT_EQ(started["returnCode"], "0x00000000") << started.dump();
    return started;
  }
  static nlohmann::json sellItem(int price) {
    return call(R"({"export":"Json_FP3_ItemSale","signature":"trxjsonout","json":{"price":)" + std::to_string(price) +
                "}}");
  }
  static std::size_t countInLog(const std::string& text) {
    const std::string log = bridge_->sessionLog();
    std::size_t n = 0;
    for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }

  static inline unsigned short devicePort_ = 0;
};

TEST_F(DeviceFaults, TheRegisterGoesOfflineMidSaleAndInitBringsItBack) {
  startSale();
  EXPECT_EQ(sellItem(1000)["returnCode"], "0x00000000");

  simControl(port_, R"({"op":"offline"})");
  const auto lost = sellItem(700);
  EXPECT_EQ(lost["returnCode"], "0x0000F003") << lost.dump();
  EXPECT_EQ(lost["success"], false);
  // The result line names the register's address and what the probe found there.
  EXPECT_TRUE(bridge_->waitForLog(
      "connection-class error; target=127.0.0.1:" + std::to_string(devicePort_) + " tcp=false", 10s))
      << bridge_->sessionLog();
  EXPECT_THAT(httpGet(port_, "/api/diagnose").body(), HasSubstr(R"("tcpProbe":{"reachable":false)"));

  simControl(port_, R"({"op":"online"})");
  const auto init = parseJson(httpPost(port_, "/api/init", "").body());
  EXPECT_EQ(init["success"], true) << init.dump();
  EXPECT_EQ(parseJson(httpGet(port_, "/api/status").body())["healthy"], true);
  // The sale goes on where it stopped: the lost item again, then payment and the closing ticket.
  EXPECT_EQ(sellItem(700)["returnCode"], "0x00000000");
  EXPECT_EQ(
      call(R"({"export":"Json_FP3_Payment","signature":"trxjson","json":{"type":"cash","amount":2000}})")["returnCode"],
      "0x00000000");
  const auto closed = call(R"({"export":"FP3_Close","signature":"trxticket"})");
  EXPECT_EQ(closed["returnCode"], "0x00000000") << closed.dump();
  EXPECT_EQ(closed["hTrxAfter"], "0x0000000000000000");
}

TEST_F(DeviceFaults, ACallSlowerThanItsTimeOutIsWaitedForAndAnsweredOnce) {
  // The time-out travels to the library, which decides what to do with it; the bridge adds none of its own
  // and answers when the call returns, while status keeps answering.
  const int delayMs = underWine() ? 4000 : 1500;
  simControl(port_, R"({"op":"fault","export":"FP3_Echo","times":1,"delayMs":)" + std::to_string(delayMs) + "}");
  simControl(port_, R"({"op":"clearJournal"})");
  std::atomic<bool> answered{false};
  nlohmann::json slow;
  std::thread caller([&] {
    slow = call(R"({"export":"FP3_Echo","signature":"simple","timeout":100})");
    answered = true;
  });
  ASSERT_TRUE(bridge_->waitForLog(">> FP3_Echo [simple]", 10s));
  const HttpResponse status = httpGet(port_, "/api/status");
  const bool statusWhileRunning = !answered.load();
  caller.join();
  EXPECT_EQ(status.result_int(), 200u);
  EXPECT_TRUE(statusWhileRunning) << "status answered only after the slow call";
  EXPECT_EQ(slow["returnCode"], "0x00000000") << slow.dump();
  EXPECT_GE(slow["elapsed_ms"].get<int>(), delayMs);
  const auto journal = parseJson(simControl(port_, R"({"op":"journal"})"));
  int echoes = 0;
  for (const auto& c : journal["calls"]) echoes += c["export"] == "FP3_Echo" ? 1 : 0;
  EXPECT_EQ(echoes, 1) << "a slow call is never repeated";
}

TEST_F(DeviceFaults, AStormOfStaleHandlesIsRetriedOnceEachAndNeverMore) {
  startSale();
  // The register replaces the open transaction under the bridge again and again: each time the next call
  // finds its handle stale, takes the register's current one and succeeds on its one retry.
  const std::size_t warningsBefore = countInLog("Stale hTrx (APP_ERR_INVALID_HANDLE 0x0000090D)");
  std::string handle = parseJson(httpGet(port_, "/api/status").body())["hTrx"];
  for (int i = 0; i < 5; ++i) {
    simControl(port_, R"({"op":"rotateTransaction"})");
    const auto sold = sellItem(100 + i);
    EXPECT_EQ(sold["returnCode"], "0x00000000") << sold.dump();
    EXPECT_NE(sold["hTrxAfter"], handle);
    handle = sold["hTrxAfter"];
    EXPECT_EQ(parseJson(httpGet(port_, "/api/status").body())["hTrx"], handle);
  }
  EXPECT_TRUE(bridge_->waitForLog("tracked=" + handle + " \u2014 retry once", 10s)) << bridge_->sessionLog();

  // A register that keeps answering "stale": twenty callers at once against twenty stale answers. The
  // calls run one after another; each caller gets at most one retry, so the first ten use the twenty
  // answers up and get the stale code back, and the other ten succeed at once.
  simControl(port_, R"({"op":"fault","export":"Json_FP3_ItemSale","rc":2317,"times":20})");
  constexpr int kCallers = 20;
  std::vector<std::string> codes(kCallers);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] { codes[static_cast<std::size_t>(i)] = sellItem(10 + i)["returnCode"]; });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(std::count(codes.begin(), codes.end(), "0x0000090D"), 10);
  EXPECT_EQ(std::count(codes.begin(), codes.end(), "0x00000000"), 10);
  EXPECT_EQ(countInLog("Stale hTrx (APP_ERR_INVALID_HANDLE 0x0000090D)") - warningsBefore, 5u + 10u);
  call(R"({"export":"Json_FP3_Payment","signature":"trxjson","json":{"type":"card"}})");
  call(R"({"export":"FP3_Close","signature":"trxticket"})");
}

TEST_F(DeviceFaults, ALibraryWithoutTheNamedExportAnswers404AndCallsNothing) {
  simControl(port_, R"({"op":"clearJournal"})");
  for (const std::string name : {"FP3_NotInThisLibrary", "Json_FP3_ItemSaleEx2", "prepare_Nothing"}) {
    const HttpResponse res = deviceRequest(port_, R"({"export":")" + name + R"(","signature":"noargs"})");
    EXPECT_EQ(res.result_int(), 404u) << name;
    EXPECT_EQ(parseJson(res.body())["error"], "export not found in DLL: " + name) << res.body();
  }
  EXPECT_EQ(parseJson(simControl(port_, R"({"op":"journal"})"))["calls"].size(), 0u);
  EXPECT_EQ(deviceRequest(port_, R"({"export":"FP3_Ping","signature":"noargs"})").result_int(), 200u);
}

TEST(DeviceFaultsAtStop, AnInterruptWhileASlowCallRunsAnswersItAndEverySixtyFourWaitingBeforeGoodbye) {
  TSB_E2E_REQUIRE_DIST();
  BridgeProcess bridge;
  const int holdMs = underWine() ? 8000 : 3000;
  bridge.writeFile(fs::path("dlls") / "sim" / "devicesim.json",
                   R"({"faults":[{"export":"FP3_Echo","times":1,"delayMs":)" + std::to_string(holdMs) +
                       R"(}],"supervisorPassword":"1234"})");
  const unsigned short port = startOnFreePort(bridge);
  LiveLogClient live(port);

  std::vector<unsigned> statuses(65, 0);
  std::vector<std::thread> callers;
  callers.emplace_back(
      [&] { statuses[0] = deviceRequest(port, R"({"export":"FP3_Echo","signature":"simple"})", 120s).result_int(); });
  auto seen = live.waitFor(saying(">> FP3_Echo"), 30s);
  ASSERT_TRUE(seen);
  for (std::size_t i = 1; i < statuses.size(); ++i) {
    callers.emplace_back([&, i] {
      try {
        statuses[i] = deviceRequest(port, R"({"export":"FP3_Ping","signature":"noargs"})", 120s).result_int();
      } catch (const std::exception& e) {
        ADD_FAILURE() << "caller " << i << ": " << e.what();
      }
    });
  }
  for (std::size_t i = 1; i < statuses.size() && seen; ++i) seen = live.waitFor(saying(">> FP3_Ping"), 30s, *seen + 1);
  ASSERT_TRUE(seen) << "not every caller arrived";

  bridge.interrupt();
  for (auto& t : callers) t.join();
  for (std::size_t i = 0; i < statuses.size(); ++i) EXPECT_EQ(statuses[i], 200u) << "caller " << i;
  ASSERT_EQ(bridge.waitExit(60s), std::optional<int>(0)) << bridge.sessionLog();
  const auto lines = bridge.sessionLogLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(messageOf(lines.back()), "Goodbye.");
  EXPECT_EQ(bridge.stderrText(), "");
}

}  // namespace
}  // namespace tsb::e2e
