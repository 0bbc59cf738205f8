// A bridge that serves without its device: the library missing, the interface refused at start-up and
// acquired later through POST /api/init; a port already taken; and a stop request while a device call
// is running.
#include <algorithm>
#include <fstream>
#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "suite_support.hpp"

namespace tsb::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// The masked status body with "lastError" replaced by a marker, for cases that look at it separately.
std::string statusShape(const std::string& body) {
  return std::regex_replace(masked(body), std::regex(R"re("lastError":(null|\{[^}]*\}))re"), R"("lastError":<e>)");
}

std::size_t lineIndex(const std::vector<std::string>& lines, const std::string& text) {
  auto it =
      std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
  return static_cast<std::size_t>(it - lines.begin());
}

class MissingLibrary : public SharedBridge<MissingLibrary> {
 public:
  // No device port in the connection file: diagnose has nothing to probe.
  static unsigned short startBridge(BridgeProcess& bridge) {
    return startOnFreePort(bridge, "dlls/sim/missing-device-library.dll", 0);
  }
  static constexpr bool kResetSimulator = false;
};

TEST_F(MissingLibrary, ServesAndReportsTheLoadFailure) {
  const auto status = parseJson(httpGet(port_, "/api/status").body());
  const std::string dllError = status["dllError"].get<std::string>();
  EXPECT_TRUE(dllError.starts_with("DLL not found: ")) << dllError;
  EXPECT_TRUE(dllError.ends_with("missing-device-library.dll")) << dllError;
  EXPECT_THAT(bridge_->sessionLog(), HasSubstr("[WRN] DLL load failed: " + dllError + "\n"));
  const std::string quoted = nlohmann::json(dllError).dump();

  HttpResponse device = deviceRequest(port_, R"({"export":"FP3_Ping","signature":"noargs"})");
  EXPECT_EQ(device.result_int(), 503u);
  EXPECT_EQ(device.body(), R"({"detail":)" + quoted +
                               R"(,"error":"DLL not loaded","success":false})"
                               "\n");
  // Not even a malformed request gets further than the missing library.
  EXPECT_EQ(deviceRequest(port_, "[]").result_int(), 503u);

  HttpResponse init = httpPost(port_, "/api/init", R"({"interfaceId":"COM2"})");
  EXPECT_EQ(init.result_int(), 503u);
  EXPECT_EQ(init.body(), "{\"error\":\"DLL not loaded\",\"success\":false}\n");

  const std::string device0 = R"({"device":{"ip":"127.0.0.1","isTcpConnection":true,"port":0,"source":"gmpxml"},)";
  EXPECT_EQ(statusShape(httpGet(port_, "/api/status").body()),
            device0 + R"("deviceHandle":null,"dllError":)" + quoted +
                R"(,"dllLoaded":false,"hTrx":"","healthy":false,"initError":null,"lastError":<e>,)"
                R"("timestamp":"<time>","uptime":<n>})"
                "\n");
  const std::string diagnose = masked(httpGet(port_, "/api/diagnose").body());
  EXPECT_THAT(diagnose, HasSubstr(R"("hTrx":"","healthy":false,"initError":null,"interfacePayload":{)"));
  EXPECT_THAT(diagnose, HasSubstr(R"("lastError":null,"recentRequests":[],)"
                                  R"("tcpProbe":{"reachable":false,"elapsedMs":<n>,"target":"127.0.0.1:0",)"
                                  R"("error":"ip/port not configured"},)"));
  EXPECT_THAT(bridge_->sessionLog(), Not(HasSubstr("[req=")));
}

TEST_F(MissingLibrary, ASecondBridgeOnTheSamePortExitsWithListenError) {
  BridgeProcess second;
  second.writeSettingsWithPort(port_, "dlls/sim/missing-device-library.dll");
  second.start();
  ASSERT_EQ(second.waitExit(kStartTimeout), std::optional<int>(1)) << second.sessionLog();
  EXPECT_THAT(second.sessionLog(), HasSubstr("[ERR] Listen error: "));
  EXPECT_THAT(second.sessionLog(), Not(HasSubstr("Goodbye.")));
  std::ifstream crash(second.dir() / "crash-log.txt");
  std::string crashText((std::istreambuf_iterator<char>(crash)), std::istreambuf_iterator<char>());
  EXPECT_THAT(crashText, HasSubstr("] Listen\n")) << crashText;
  // The first bridge is unaffected.
  EXPECT_EQ(httpGet(port_, "/api/status").result_int(), 200u);
}

// Interface creation refused at start-up (both routes, by faults the simulator reads when it loads), a
// failed and a successful POST /api/init, then a stop request while a slow device call runs.
TEST(InterfaceRefused, RecoversThroughInitAndStopsAfterTheRunningCall) {
  TSB_E2E_REQUIRE_DIST();
  BridgeProcess bridge;
  // Each rule covers start-up and the first init.
  bridge.writeFile(fs::path("dlls") / "sim" / "devicesim.json",
                   R"({"faults":[{"export":"FP3_GetInterfaceHandleByID","rc":1,"times":2},)"
                   R"({"export":"Json_FP3_CreateInterface","rc":61443,"times":2}],"supervisorPassword":"1234"})");
  const unsigned short devicePort = freePort();
  const unsigned short port = startOnFreePort(bridge, std::nullopt, devicePort);
  const std::string device = R"({"device":{"ip":"127.0.0.1","isTcpConnection":true,"port":)" +
                             std::to_string(devicePort) + R"(,"source":"gmpxml"},)";

  EXPECT_THAT(bridge.sessionLog(), HasSubstr("[WRN] Interface init: CreateInterface returned 0x0000F003\n"));
  EXPECT_EQ(statusShape(httpGet(port, "/api/status").body()),
            device + R"("deviceHandle":"not acquired","dllError":null,"dllLoaded":true,"hTrx":"0x0000000000000000",)"
                     R"("healthy":false,"initError":"CreateInterface returned 0x0000F003","lastError":<e>,)"
                     R"("timestamp":"<time>","uptime":<n>})"
                     "\n");

  // Device calls fail before reaching the device, and become the last error.
  HttpResponse refused = deviceRequest(port, R"({"export":"FP3_Ping","signature":"noargs"})");
  EXPECT_EQ(refused.result_int(), 500u);
  EXPECT_EQ(masked(refused.body()),
            R"({"elapsed_ms":<n>,"error":"Error","export":"FP3_Ping","hTrxAfter":"0x0000000000000000",)"
            R"("hTrxBefore":"0x0000000000000000","message":"no interface handle. Call /api/init first",)"
            R"("requestId":"<id>","signature":"noargs","success":false})"
            "\n");
  const std::string diagnose = masked(httpGet(port, "/api/diagnose").body());
  EXPECT_THAT(
      diagnose,
      HasSubstr(
          R"("lastError":{"at":"<time>","export":"FP3_Ping","signature":"noargs","returnCode":""},)"
          R"("recentRequests":[{"at":"<time>","requestId":"<id>","export":"FP3_Ping","signature":"noargs","returnCode":"","elapsedMs":<n>,)"
          R"("success":false,"hTrxBefore":"0x0000000000000000","hTrxAfter":"0x0000000000000000",)"
          R"("errorBrief":"no interface handle. Call /api/init first"}],)"));
  // No interface yet, so the simulated register is not on the network.
  EXPECT_THAT(diagnose, HasSubstr(R"("tcpProbe":{"reachable":false,"elapsedMs":<n>,"target":"127.0.0.1:)" +
                                  std::to_string(devicePort) + R"(","error":")"));

  // The first init meets the second round of faults; the second one succeeds.
  HttpResponse init = httpPost(port, "/api/init", "");
  EXPECT_EQ(init.body(), "{\"handle\":\"not acquired\",\"returnCode\":\"0x0000F003\",\"success\":false}\n");
  EXPECT_THAT(httpGet(port, "/api/status").body(), HasSubstr(R"("initError":"0x0000F003",)"));
  init = httpPost(port, "/api/init", "");
  EXPECT_EQ(masked(init.body()), "{\"handle\":\"<handle>\",\"returnCode\":\"0x00000000\",\"success\":true}\n");
  const std::string handle = parseJson(init.body())["handle"].get<std::string>();
  const std::string healthy = httpGet(port, "/api/status").body();
  EXPECT_EQ(parseJson(healthy)["deviceHandle"], handle);
  EXPECT_EQ(statusShape(healthy),
            device + R"("deviceHandle":"<handle>","dllError":null,"dllLoaded":true,"hTrx":"0x0000000000000000",)"
                     R"("healthy":true,"initError":null,"lastError":<e>,"timestamp":"<time>","uptime":<n>})"
                     "\n");
  EXPECT_THAT(masked(httpGet(port, "/api/diagnose").body()),
              HasSubstr(R"("tcpProbe":{"reachable":true,"elapsedMs":<n>,"target":"127.0.0.1:)" +
                        std::to_string(devicePort) + "\"}"));
  EXPECT_EQ(deviceRequest(port, R"({"export":"FP3_Ping","signature":"noargs"})").result_int(), 200u);

  // A stop request while a call runs: the call is answered first, and "Goodbye." ends the log.
  ASSERT_THAT(simControl(port, R"({"op":"fault","export":"FP3_Echo","delayMs":3000,"times":1})"),
              HasSubstr(R"("ok":true)"));
  auto slow = std::async(std::launch::async,
                         [port] { return deviceRequest(port, R"({"export":"FP3_Echo","signature":"simple"})"); });
  ASSERT_TRUE(bridge.waitForLog(">> FP3_Echo [simple]", 30s)) << bridge.sessionLog();
  bridge.interrupt();
  HttpResponse answered = slow.get();
  EXPECT_EQ(answered.result_int(), 200u);
  EXPECT_THAT(answered.body(), HasSubstr(R"("returnCode":"0x00000000","signature":"simple","success":true})"));
  ASSERT_EQ(bridge.waitExit(kExitTimeout), std::optional<int>(0)) << bridge.sessionLog();

  const auto lines = bridge.sessionLogLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(messageOf(lines.back()), "Goodbye.");
  const std::size_t signal = lineIndex(lines, "Shutting down (signal)...");
  const std::size_t result = lineIndex(lines, "<< FP3_Echo [simple] = 0x00000000");
  const std::size_t closing = lineIndex(lines, "bridge TrackedHTrx = 0x0000000000000000 (after FP3_Echo [simple])");
  EXPECT_LT(signal, result) << bridge.sessionLog();
  EXPECT_LT(result, closing) << bridge.sessionLog();
  EXPECT_LT(closing, lines.size() - 1) << bridge.sessionLog();
}

}  // namespace
}  // namespace tsb::e2e
