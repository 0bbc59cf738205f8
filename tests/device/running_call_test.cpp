// What the worker reports as running while it is inside the library: the export, the time-out the call was
// given, and the signature and request id of the device request that made it. A stop reads it to decide
// whether the call will ever return.
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "device/dll_bridge.hpp"
#include "dispatch/call_path.hpp"
#include "support/sim_bridge.hpp"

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
  auto call = std::async(std::launch::async, [&] {
    return dispatch::CallAsync(bridge, c.exportName, c.signature, device::readPayload(c.body), "0123456789abcdef");
  });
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

// The operator's view of the queue: the call the register is busy with and the calls waiting behind it, and
// nothing left over once they have all run.
TEST(QueueSnapshot, ShowsTheRunningCallAndTheCallsWaitingBehindIt) {
  SimBridge sim;
  ASSERT_TRUE(sim.bridge);
  DllBridge& bridge = *sim.bridge;
  const DllBridge::QueueSnapshot idle = bridge.queueSnapshot();
  EXPECT_FALSE(idle.busy);
  EXPECT_FALSE(idle.running);
  EXPECT_EQ(idle.waiting, 0u);
  EXPECT_FALSE(idle.oldestWaitingSince);

  sim.fault(R"({"export":"FP3_Echo","delayMs":1500,"times":1})");
  const auto wallBefore = std::chrono::system_clock::now();
  auto slow = std::async(std::launch::async, [&] {
    return dispatch::CallAsync(bridge, "FP3_Echo", "simple",
                               device::readPayload(R"({"export":"FP3_Echo","signature":"simple"})"),
                               "00000000000000aa");
  });
  ASSERT_TRUE(awaitRunning(bridge));
  const auto queuedBefore = std::chrono::steady_clock::now();
  std::vector<std::future<Result<int>>> behind;
  for (int i = 0; i < 3; ++i) {
    behind.push_back(
        std::async(std::launch::async, [&bridge] { return bridge.invoke([]() -> Result<int> { return 1; }); }));
  }
  DllBridge::QueueSnapshot seen;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  do {
    seen = bridge.queueSnapshot();
  } while (seen.waiting < 3 && std::chrono::steady_clock::now() < deadline);
  EXPECT_TRUE(seen.busy);
  EXPECT_EQ(seen.waiting, 3u);
  ASSERT_TRUE(seen.oldestWaitingSince);
  EXPECT_GE(*seen.oldestWaitingSince, queuedBefore);
  ASSERT_TRUE(seen.running);
  EXPECT_EQ(seen.running->exportName, "FP3_Echo");
  EXPECT_EQ(seen.running->signature, "simple");
  EXPECT_EQ(seen.running->requestId, "00000000000000aa");
  EXPECT_GE(seen.running->startedAt, wallBefore);
  EXPECT_LE(seen.running->startedAt, std::chrono::system_clock::now());

  ASSERT_TRUE(slow.get());
  for (auto& f : behind) EXPECT_EQ(f.get().value_or(0), 1);
  const DllBridge::QueueSnapshot after = bridge.queueSnapshot();
  EXPECT_FALSE(after.busy);
  EXPECT_FALSE(after.running);
  EXPECT_EQ(after.waiting, 0u);
  EXPECT_FALSE(after.oldestWaitingSince);
}

// Calls still waiting when the bridge closes are answered and leave the queue empty.
TEST(QueueSnapshot, CallsRefusedByCloseLeaveNothingWaiting) {
  SimBridge sim;
  ASSERT_TRUE(sim.bridge);
  DllBridge& bridge = *sim.bridge;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto holder = std::async(std::launch::async, [&] {
    return bridge.invoke([released]() -> Result<int> {
      released.wait();
      return 1;
    });
  });
  // The two callers come only once the worker holds the first call, so they are the ones waiting.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!bridge.queueSnapshot().busy && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  std::vector<std::future<Result<int>>> behind;
  for (int i = 0; i < 2; ++i) {
    behind.push_back(
        std::async(std::launch::async, [&bridge] { return bridge.invoke([]() -> Result<int> { return 1; }); }));
  }
  while (bridge.queueSnapshot().waiting < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  const DllBridge::QueueSnapshot held = bridge.queueSnapshot();
  EXPECT_TRUE(held.busy);
  EXPECT_FALSE(held.running);  // busy with work that is not inside the library
  EXPECT_EQ(held.waiting, 2u);

  auto closing = std::async(std::launch::async, [&] { bridge.Close(); });
  for (auto& f : behind) EXPECT_FALSE(f.get().has_value());
  EXPECT_EQ(bridge.queueSnapshot().waiting, 0u);
  release.set_value();
  EXPECT_EQ(holder.get().value_or(0), 1);
  closing.get();
  EXPECT_FALSE(bridge.queueSnapshot().busy);
}

}  // namespace
}  // namespace tsb::device
