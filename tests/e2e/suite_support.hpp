#pragma once
// Shared by the black-box suites: starting a bridge on a free port, reading answers and log lines, and
// masking the values that change from run to run.
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bridge_process.hpp"
#include "http_client.hpp"

namespace tsb::e2e {

// GMP.XML pointing the bridge's probes at a loopback port. The simulator listens there once an interface
// is created with it, like a register on the network.
inline std::string gmpXml(unsigned short devicePort) {
  return "<?xml version=\"1.0\"?>\n<GMP>\n  <IsTcpConnection>1</IsTcpConnection>\n  <IP>127.0.0.1</IP>\n  <Port>" +
         std::to_string(devicePort) + "</Port>\n  <CommTimeOut>20000</CommTimeOut>\n</GMP>\n";
}

// Starts the bridge on a fresh port and waits until it accepts connections. The simulator's network
// endpoint gets a port of its own, so no two bridges of a run share one.
inline unsigned short startOnFreePort(BridgeProcess& bridge, std::optional<std::string> dllPath = std::nullopt,
                                      std::optional<unsigned short> devicePort = std::nullopt) {
  const unsigned short port = freePort();
  bridge.writeSettingsWithPort(port, std::move(dllPath));
  bridge.writeFile(fs::path("dlls") / "sim" / "GMP.XML", gmpXml(devicePort.value_or(freePort())));
  bridge.start();
  if (!waitForPort(port, kStartTimeout)) {
    ADD_FAILURE() << "the bridge did not listen on " << port << "\n" << bridge.sessionLog() << bridge.stderrText();
  }
  return port;
}

// The message part of a session log line ("[time] [LVL] message").
inline std::string messageOf(const std::string& line) {
  const std::size_t at = line.find("] [");
  return at == std::string::npos || at + 8 > line.size() ? line : line.substr(at + 8);
}

inline nlohmann::json parseJson(const std::string& text) { return nlohmann::json::parse(text, nullptr, false); }

// POST /api/device/request with an Idempotency-Key.
inline HttpResponse keyed(unsigned short port, const std::string& key, const std::string& body,
                          std::chrono::milliseconds timeout = kDefaultTimeout) {
  return httpRequest(port, bhttp::verb::post, "/api/device/request", body, {{"Idempotency-Key", key}}, timeout);
}

// The answer is a replay of the one recorded under its key.
inline bool replayed(const HttpResponse& r) {
  const auto it = r.find("Idempotent-Replayed");
  return it != r.end() && it->value() == "true";
}

// How many calls of the export the simulator's journal holds.
inline std::size_t callsTo(unsigned short port, const std::string& exportName) {
  const auto journal = parseJson(simControl(port, R"({"op":"journal"})"));
  std::size_t n = 0;
  for (const auto& call : journal["calls"]) n += call["export"] == exportName ? 1 : 0;
  return n;
}

// The "message" of one live log entry; empty when the entry does not parse.
inline std::string messageText(const std::string& entry) {
  const auto v = parseJson(entry);
  return v.is_object() && v.contains("message") && v["message"].is_string() ? v["message"].get<std::string>() : "";
}

// A predicate for LiveLogClient::waitFor: the entry's message contains `text`.
inline std::function<bool(const std::string&)> saying(std::string text) {
  return
      [text = std::move(text)](const std::string& entry) { return messageText(entry).find(text) != std::string::npos; };
}

// The body with the values that change from run to run replaced by markers. Each pattern also pins the
// value's form, so a wrong form stays visible in the comparison.
inline std::string masked(std::string body) {
  static const std::vector<std::pair<std::regex, std::string>> rules = {
      {std::regex(R"re("(timestamp|at)":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{0,8}[1-9])?Z")re"), R"("$1":"<time>")"},
      {std::regex(R"re("(elapsed_ms|elapsedMs|uptime)":\d+)re"), R"("$1":<n>)"},
      {std::regex(R"re("requestId":"[0-9a-f]{16}")re"), R"("requestId":"<id>")"},
      {std::regex(R"re("(deviceHandle|handle)":"0x[0-9A-F]{8}")re"), R"("$1":"<handle>")"},
  };
  for (const auto& [re, with] : rules) body = std::regex_replace(body, re, with);
  return body;
}

// Skips a suite when no staged bridge is named (a plain `ctest` run without TSB_E2E_DIST).
#define TSB_E2E_REQUIRE_DIST()                                                                                         \
  do {                                                                                                                 \
    if (::tsb::e2e::stagedDist().empty()) GTEST_SKIP() << "TSB_E2E_DIST names no staged bridge";                       \
  } while (0)

// One bridge for a whole suite, started before its first test and stopped after its last. Each suite (the
// template argument) has a bridge of its own. A suite may name how its bridge starts (`startBridge`) and
// whether every test begins with a reset simulator (`kResetSimulator`).
template <class Suite>
class SharedBridge : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (stagedDist().empty()) return;
    bridge_ = new BridgeProcess;
    port_ = Suite::startBridge(*bridge_);
  }
  static void TearDownTestSuite() {
    delete bridge_;
    bridge_ = nullptr;
  }
  void SetUp() override {
    TSB_E2E_REQUIRE_DIST();
    if constexpr (Suite::kFreshBridgeEachTest) {
      if (testsStarted_++ > 0) {
        TearDownTestSuite();
        SetUpTestSuite();
      }
    }
    ASSERT_TRUE(bridge_->running()) << bridge_->sessionLog();
    if constexpr (Suite::kResetSimulator) {
      const std::string answer = simControl(port_, R"({"op":"reset"})");
      ASSERT_NE(answer.find(R"("ok":true)"), std::string::npos) << answer;
    }
  }

  static unsigned short startBridge(BridgeProcess& bridge) { return startOnFreePort(bridge); }
  static constexpr bool kResetSimulator = true;
  // Each test after the first gets a bridge of its own, for suites whose tests leave connections the
  // bridge may not have noticed closing by the time the next test starts.
  static constexpr bool kFreshBridgeEachTest = false;

  static inline BridgeProcess* bridge_ = nullptr;
  static inline unsigned short port_ = 0;
  static inline int testsStarted_ = 0;
};

}  // namespace tsb::e2e
