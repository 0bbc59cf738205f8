#pragma once
// Shared by the device and shape tests: a bridge over the real simulator library, the simulator's
// control export driven on the bridge's own worker, and its call journal.
#include <any>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "device/device_text.hpp"
#include "device/dll_bridge.hpp"
#include "logging/logger.hpp"
#include "platform/native_library.hpp"
#include "support/bridge_access.hpp"
#include "support/temp_dir.hpp"

namespace tsb::testing {

using ::tsb::testsupport::simPath;
using ::tsb::testsupport::TempDir;

inline std::uint64_t addressOf(const void* p) {
  return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(p));
}

// Sends one request to Sim_Control on the bridge's worker, as any other native call, and parses the answer.
inline nlohmann::json simControl(device::DllBridge& bridge, std::string_view request) {
  auto proc = getProc(bridge, "Sim_Control");
  if (!proc) {
    ADD_FAILURE() << proc.error().message();
    return nlohmann::json::object();
  }
  auto reply = bridge.invoke([&bridge, p = *proc, request]() -> Result<std::any> {
    const device::Bytes req = device::toBytes(request);
    std::vector<std::uint8_t> out(1u << 20, 0);
    const std::uint64_t slots[] = {bridge.hInt(), addressOf(req.data()), addressOf(out.data()), out.size(), 1000};
    platform::callNative(p, slots);
    return std::any(device::fromBytes(out));
  });
  if (!reply) {
    ADD_FAILURE() << reply.error().message();
    return nlohmann::json::object();
  }
  auto answer = nlohmann::json::parse(std::any_cast<std::string>(*reply), nullptr, false);
  EXPECT_TRUE(answer.is_object() && answer.value("ok", false)) << request << " -> " << answer.dump();
  return answer;
}

struct JournalCall {
  std::string exportName;
  std::vector<std::uint64_t> slots;
  std::map<std::string, std::string> texts;  // slot number → lower-case hex of the bytes, zero included
};

inline std::vector<JournalCall> simJournal(device::DllBridge& bridge) {
  std::vector<JournalCall> calls;
  const nlohmann::json answer = simControl(bridge, R"({"op":"journal"})");
  if (!answer.contains("calls")) return calls;
  for (const auto& c : answer["calls"]) {
    JournalCall call{c["export"].get<std::string>(), {}, {}};
    for (const auto& s : c["slots"]) call.slots.push_back(std::stoull(s.get<std::string>(), nullptr, 16));
    for (const auto& [k, v] : c["texts"].items()) call.texts[k] = v.get<std::string>();
    calls.push_back(std::move(call));
  }
  return calls;
}

inline std::vector<std::string> exportsOf(const std::vector<JournalCall>& calls) {
  std::vector<std::string> names;
  for (const auto& c : calls) names.push_back(c.exportName);
  return names;
}

// Lower-case hex of a text's bytes as the journal shows an input text: the closing zero included.
inline std::string hexWithZero(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out + "00";
}

// The messages the logger took at one level since `from` entries.
inline std::vector<std::string> logLines(const logging::Logger& logger, const std::string& level,
                                         std::size_t from = 0) {
  std::vector<std::string> out;
  const auto entries = logger.recentEntries();
  for (std::size_t i = from; i < entries.size(); ++i) {
    if (entries[i].Level == level) out.push_back(entries[i].Message);
  }
  return out;
}

inline constexpr std::int64_t kTestTimeout = 7000;

// One bridge over the simulator with an interface handle, shared by the tests of a suite.
struct SimBridge {
  TempDir logDir{"tsb-bridge"};
  std::shared_ptr<logging::Logger> logger = logging::Logger::NewLogger(logDir.path());
  std::unique_ptr<device::DllBridge> bridge;

  explicit SimBridge(std::int64_t bufferSize = 50000, bool withInterface = true) {
    auto made = device::DllBridge::NewDllBridge(simPath(), bufferSize, logger, kTestTimeout);
    if (!made) {
      ADD_FAILURE() << made.error().message();
      return;
    }
    bridge = std::move(*made);
    simControl(*bridge, R"({"op":"reset"})");
    if (withInterface) {
      EXPECT_EQ(bridge->InitializeInterface("COM1", R"({"IP":"","Port":0})"), 0u);
    }
  }
  // Back to a register with no transaction, no rules and an empty journal; the handle stays.
  void reset() {
    simControl(*bridge, R"({"op":"reset"})");
    trackedTrx(*bridge).store(0);
  }
  void fault(std::string_view rule) {
    simControl(*bridge, std::string(R"({"op":"fault",)") + std::string(rule.substr(1)));
  }
};

}  // namespace tsb::testing
