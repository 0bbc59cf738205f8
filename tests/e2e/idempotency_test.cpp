// Device requests under an Idempotency-Key over the real executable and simulator: the native calls are
// counted in the simulator's journal, so a replay that called the device again shows.
#include <chrono>
#include <cstdio>
#include <future>
#include <string>

#include <boost/crc.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "suite_support.hpp"

namespace tsb::e2e {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

const std::string kPing = R"({"export":"FP3_Ping","signature":"noargs"})";

// One line of the call record as the bridge writes it: the CRC-32 of the JSON text, a space, the text.
std::string recordLine(const nlohmann::json& record) {
  const std::string text = record.dump();
  boost::crc_32_type crc;
  crc.process_bytes(text.data(), text.size());
  char sum[9];
  std::snprintf(sum, sizeof sum, "%08x", static_cast<unsigned>(crc.checksum()));
  return std::string(sum) + " " + text + "\n";
}

std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class Idempotency : public SharedBridge<Idempotency> {};

TEST_F(Idempotency, ARepeatGetsTheFirstAnswerByteForByteWithoutASecondCall) {
  const HttpResponse first = keyed(port_, "sale-ok", kPing);
  ASSERT_EQ(first.result_int(), 200u) << first.body();
  EXPECT_FALSE(replayed(first));
  const HttpResponse again = keyed(port_, "sale-ok", kPing);
  EXPECT_EQ(again.result_int(), 200u);
  EXPECT_EQ(again.body(), first.body());
  EXPECT_TRUE(replayed(again));
  EXPECT_EQ(again[bhttp::field::access_control_expose_headers], "Idempotent-Replayed");
  EXPECT_EQ(callsTo(port_, "FP3_Ping"), 1u);

  const std::string requestId = parseJson(first.body())["requestId"];
  EXPECT_TRUE(bridge_->waitForLog("Idempotency-Key sale-ok: replayed the answer of [req=" + requestId + "]", 5s))
      << bridge_->sessionLog();

  const std::string stateText = httpGet(port_, "/api/calls/sale-ok").body();
  // The answer is embedded as it was sent, byte for byte.
  EXPECT_THAT(stateText, HasSubstr("{\"answer\":" + first.body().substr(0, first.body().size() - 1) + ",\"export\":"));
  const auto state = parseJson(stateText);
  EXPECT_EQ(state["state"], "finished");
  EXPECT_EQ(state["requestId"], requestId);
  EXPECT_EQ(state["export"], "FP3_Ping");
  EXPECT_EQ(state["status"], 200);
  EXPECT_EQ(state["answer"], parseJson(first.body()));
  const HttpResponse never = httpGet(port_, "/api/calls/never-sent");
  EXPECT_EQ(never.result_int(), 404u);
  EXPECT_EQ(never.body(), "{\"error\":\"unknown idempotency key\",\"success\":false}\n");

  // Without the header the same request runs every time, as always.
  EXPECT_EQ(deviceRequest(port_, kPing).result_int(), 200u);
  EXPECT_EQ(callsTo(port_, "FP3_Ping"), 2u);
}

TEST_F(Idempotency, AFailureIsReplayedTooAndAnotherBodyUnderTheKeyIsRefused) {
  ASSERT_THAT(simControl(port_, R"({"op":"fault","export":"FP3_Ping","rc":61443,"times":1})"),
              HasSubstr(R"("ok":true)"));
  const HttpResponse first = keyed(port_, "sale-failed", kPing);
  ASSERT_THAT(first.body(), HasSubstr(R"("success":false)"));
  // The fault is used up: a second native call would succeed, so only a replay answers the same.
  const HttpResponse again = keyed(port_, "sale-failed", kPing);
  EXPECT_EQ(again.result_int(), first.result_int());
  EXPECT_EQ(again.body(), first.body());
  EXPECT_TRUE(replayed(again));
  EXPECT_EQ(callsTo(port_, "FP3_Ping"), 1u);

  const HttpResponse other = keyed(port_, "sale-failed", R"({"export":"FP3_Ping", "signature":"noargs"})");
  EXPECT_EQ(other.result_int(), 422u);
  EXPECT_EQ(other.body(), "{\"error\":\"idempotency key reused with a different request\",\"success\":false}\n");
  EXPECT_EQ(callsTo(port_, "FP3_Ping"), 1u);
}

// A start refused because a transaction is open at the register is a definite answer: nothing was sent,
// and the key keeps that answer even once the transaction is closed.
TEST_F(Idempotency, AStartRefusedOverAnOpenTransactionIsRecordedAsAnswered) {
  const HttpResponse started = deviceRequest(port_, R"({"export":"FP3_Ping","signature":"start","uniqueId":"A-1"})");
  ASSERT_THAT(started.body(), HasSubstr(R"("returnCode":"0x00000000")"));
  const std::string start = R"({"export":"FP3_Ping","signature":"start","uniqueId":"B-1"})";
  const HttpResponse refused = keyed(port_, "sale-over-open", start);
  EXPECT_EQ(refused.result_int(), 409u) << refused.body();

  ASSERT_THAT(deviceRequest(port_, R"({"export":"FP3_Close","signature":"trxticket"})").body(),
              HasSubstr(R"("success":true)"));
  const HttpResponse again = keyed(port_, "sale-over-open", start);
  EXPECT_EQ(again.result_int(), 409u);
  EXPECT_EQ(again.body(), refused.body());
  EXPECT_TRUE(replayed(again));
  EXPECT_EQ(callsTo(port_, "FP3_StartEx"), 1u);
  const auto state = parseJson(httpGet(port_, "/api/calls/sale-over-open").body());
  EXPECT_EQ(state["state"], "finished");
  EXPECT_EQ(state["status"], 409);
}

TEST_F(Idempotency, TwoRequestsAtOnceMakeOneNativeCallAndGetOneAnswer) {
  ASSERT_THAT(simControl(port_, R"({"op":"fault","export":"FP3_Echo","delayMs":1500,"times":1})"),
              HasSubstr(R"("ok":true)"));
  const std::string body = R"({"export":"FP3_Echo","signature":"simple"})";
  auto a = std::async(std::launch::async, [&] { return keyed(port_, "sale-twice", body); });
  auto b = std::async(std::launch::async, [&] { return keyed(port_, "sale-twice", body); });
  const HttpResponse ra = a.get(), rb = b.get();
  EXPECT_EQ(ra.result_int(), 200u) << ra.body();
  EXPECT_EQ(ra.body(), rb.body());
  EXPECT_NE(replayed(ra), replayed(rb));
  EXPECT_EQ(callsTo(port_, "FP3_Echo"), 1u);
}

TEST_F(Idempotency, MalformedKeysAreRefusedBeforeAnythingRuns) {
  for (const std::string& key : {std::string(), std::string(256, 'k'), std::string("two words")}) {
    const HttpResponse r = keyed(port_, key, kPing);
    EXPECT_EQ(r.result_int(), 400u) << key;
    EXPECT_THAT(r.body(), HasSubstr("Idempotency-Key")) << key;
  }
  EXPECT_EQ(callsTo(port_, "FP3_Ping"), 0u);
}

// A bridge killed during a keyed call, started again: the call's outcome is unknown, and nothing is sent
// to the register again under that key.
TEST(IdempotencyAcrossRestarts, ACallCutShortByAKillIsNeverRunAgain) {
  TSB_E2E_REQUIRE_DIST();
  BridgeProcess bridge;
  unsigned short port = startOnFreePort(bridge);
  ASSERT_THAT(simControl(port, R"({"op":"fault","export":"FP3_Echo","delayMs":10000,"times":1})"),
              HasSubstr(R"("ok":true)"));
  const std::string body = R"({"export":"FP3_Echo","signature":"simple"})";
  auto cut = std::async(std::launch::async, [&] {
    try {
      keyed(port, "sale-cut", body, 60s);
    } catch (const std::exception&) {
      // The process dies under the request.
    }
  });
  ASSERT_TRUE(bridge.waitForLog(">> FP3_Echo [simple]", 30s)) << bridge.sessionLog();
  bridge.kill();
  bridge.waitExit(kExitTimeout);
  cut.get();

  port = startOnFreePort(bridge);
  const HttpResponse again = keyed(port, "sale-cut", body);
  EXPECT_EQ(again.result_int(), 409u) << again.body();
  EXPECT_EQ(again.body(),
            "{\"error\":\"outcome unknown: the bridge stopped during the call under this idempotency key; check the "
            "register's own records before sending it again\",\"success\":false}\n");
  EXPECT_EQ(parseJson(httpGet(port, "/api/calls/sale-cut").body())["state"], "unknown");
  EXPECT_EQ(callsTo(port, "FP3_Echo"), 0u);
  EXPECT_THAT(bridge.sessionLog(), HasSubstr("[INF] Call record: 1 keys kept, 0 expired"));
  bridge.interrupt();
  EXPECT_EQ(bridge.waitExit(kExitTimeout), std::optional<int>(0));
}

TEST(IdempotencyAcrossRestarts, ATornLastRecordAndExpiredKeysAreDroppedAtStartUp) {
  TSB_E2E_REQUIRE_DIST();
  BridgeProcess bridge;
  const std::int64_t now = nowMs();
  const std::string answer = "{\"kept\":true}\n";
  const std::string fp = "0000000000000000000000000000000000000000000000000000000000000000";
  auto started = [&](const std::string& key, std::int64_t at) {
    return recordLine({{"record", "started"},
                       {"key", key},
                       {"requestId", "00000000000000aa"},
                       {"export", "FP3_Ping"},
                       {"signature", "noargs"},
                       {"fingerprint", fp},
                       {"time", at}});
  };
  const std::string torn = started("sale-torn", now);
  bridge.writeFile(
      fs::path("data") / "calls.log",
      started("sale-kept", now - 3600'000) +
          recordLine({{"record", "finished"}, {"key", "sale-kept"}, {"status", 200}, {"body", answer}, {"time", now}}) +
          started("sale-expired", now - 25 * 3600'000) + torn.substr(0, torn.size() - 20));
  const unsigned short port = startOnFreePort(bridge);

  // The record is read once the port is bound, before the first request is served.
  const auto kept = parseJson(httpGet(port, "/api/calls/sale-kept").body());
  EXPECT_THAT(bridge.sessionLog(), HasSubstr("[WRN] Call record: line 4: torn record of "));
  EXPECT_THAT(bridge.sessionLog(), HasSubstr("[INF] Call record: 1 keys kept, 1 expired"));
  EXPECT_EQ(kept["state"], "finished");
  EXPECT_EQ(kept["answer"], parseJson(answer));
  EXPECT_EQ(httpGet(port, "/api/calls/sale-expired").result_int(), 404u);
  EXPECT_EQ(httpGet(port, "/api/calls/sale-torn").result_int(), 404u);
  // An expired key is free again: its request runs.
  EXPECT_EQ(keyed(port, "sale-expired", kPing).result_int(), 200u);
  EXPECT_EQ(callsTo(port, "FP3_Ping"), 1u);
  bridge.interrupt();
  EXPECT_EQ(bridge.waitExit(kExitTimeout), std::optional<int>(0));
}

}  // namespace
}  // namespace tsb::e2e
