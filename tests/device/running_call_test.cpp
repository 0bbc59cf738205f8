// What the worker reports as running while it is inside the library: the export, the time-out the call was
// given, and the signature and request id of the device request that made it. A stop reads it to decide
// whether the call will ever return.
#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <thread>

#include "support/sim_bridge.hpp"
#include "device/dll_bridge.hpp"
#include "dispatch/call_path.hpp"

namespace tsb::device {
namespace {

using namespace std::chrono_literals;
using tsb::testing::kTestTimeout;
using tsb::testing::SimBridge;

// Polls until the worker is inside a call; nullopt after the time-out.
std::optional<DllBridge::RunningCall> awaitRunning(const DllBridge& bridge) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto call = bridge.runningCall()) return call;
    std::this_thread::sleep_for(5ms);
  }
  return std::nullopt;
}

struct RunningCase {
  const char* name;
  std::string exportName;
  std::string signature;
  std::string body;
  std::int64_t timeoutMs;
};

void PrintTo(const RunningCase& c, std::ostream* os) { *os << c.name; }

class RunningCallOfARequest : public ::testing::TestWithParam<RunningCase> {};

TEST_P(RunningCallOfARequest, NamesTheExportTheRequestAndTheTimeOutPassed) {
  const RunningCase& c = GetParam();
  SimBridge sim;
  ASSERT_TRUE(sim.bridge);
  DllBridge& bridge = *sim.bridge;
  EXPECT_FALSE(bridge.runningCall());
  sim.fault(R"({"export":")" + c.exportName + R"(","delayMs":800,"times":1})");

  const auto before = std::chrono::steady_clock::now();
  auto call = std::async(std::launch::async,
                         [&] { return dispatch::CallAsync(bridge, c.exportName, c.signature, c.body, "0123456789abcdef"); });
  const auto running = awaitRunning(bridge);
  ASSERT_TRUE(running);
  EXPECT_EQ(running->exportName, c.exportName);
  EXPECT_EQ(running->signature, c.signature);
  EXPECT_EQ(running->requestId, "0123456789abcdef");
  EXPECT_EQ(running->timeoutMs, c.timeoutMs);
  EXPECT_GE(running->started, before);

  const auto result = call.get();
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_FALSE(bridge.runningCall());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RunningCallOfARequest,
    ::testing::Values(RunningCase{"the request's own time-out", "FP3_Echo", "simple",
                                  R"({"export":"FP3_Echo","signature":"simple","timeout":4321})", 4321},
                      RunningCase{"the default where the request gives none", "FP3_Echo", "simple",
                                  R"({"export":"FP3_Echo","signature":"simple"})", kTestTimeout},
                      // The export takes no time-out, so the one in the request is not passed to it.
                      RunningCase{"the default for an export without a time-out slot", "FP3_Ping", "noargs",
                                  R"({"export":"FP3_Ping","signature":"noargs","timeout":5})", kTestTimeout}));

TEST(RunningCall, AnInterfaceCallCarriesTheDefaultTimeOutAndNoRequest) {
  SimBridge sim(50000, /*withInterface=*/false);
  ASSERT_TRUE(sim.bridge);
  DllBridge& bridge = *sim.bridge;
  sim.fault(R"({"export":"FP3_GetInterfaceHandleByID","delayMs":800,"times":1})");

  auto init =
      std::async(std::launch::async, [&] { return bridge.InitializeInterface("COM1", R"({"IP":"","Port":0})"); });
  const auto running = awaitRunning(bridge);
  ASSERT_TRUE(running);
  EXPECT_EQ(running->exportName, "FP3_GetInterfaceHandleByID");
  EXPECT_EQ(running->signature, "");
  EXPECT_EQ(running->requestId, "");
  EXPECT_EQ(running->timeoutMs, kTestTimeout);
  EXPECT_EQ(init.get(), 0u);
  EXPECT_FALSE(bridge.runningCall());
}

}  // namespace
}  // namespace tsb::device
