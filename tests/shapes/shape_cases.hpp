#pragma once
// Table-driven shape cases for the transaction, handle and table shapes: one request through the real
// call path on the simulator, then the slots and input texts the export received (from the simulator's
// call journal), the answer, and what became of the tracked transaction handle.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "device/dll_bridge.hpp"
#include "dispatch/call_path.hpp"
#include "support/sim_bridge.hpp"
#include "util/strformat.hpp"

namespace tsb::shapes::cases {

using tsb::testing::hexWithZero;
using tsb::testing::SimBridge;
using tsb::testing::simControl;
using tsb::testing::simJournal;

inline std::string str(std::uint64_t v) { return std::to_string(v); }
inline const std::string kTimeout = str(tsb::testing::kTestTimeout);

// What the tracked transaction handle is after the call.
enum class Tracked {
  Kept,     // what it was before
  Cleared,  // 0
  Open,     // the handle of the transaction now open at the register
};

struct ShapeCase {
  std::string name;
  std::string signature;
  std::string exportName;
  std::string body;
  std::vector<std::string> faults;
  bool openTransaction = false;     // open one at the register and track its handle first
  std::uint64_t trackedBefore = 0;  // when not 0, the tracked handle before the call instead
  std::string calledExport{};       // the export the journal shows; empty: exportName
  // Slots as the journal shows them: "hInt" (the interface handle), "hTrx" (the tracked handle before the
  // call), "ptr" (any non-zero address), "*" (a slot the export takes but the shape does not pass), or a
  // decimal number.
  std::vector<std::string> slots;
  std::map<std::string, std::string> texts;  // input texts by slot number, hex with the closing zero
  std::uint32_t rc = 0;
  // The exact answer; "$H" and "$X" stand for the register's open handle in decimal and as "0x%016X".
  // nullopt: any non-empty answer containing `outputHas`.
  std::optional<std::string> output;
  std::string outputHas{};
  Tracked tracked = Tracked::Kept;
};

inline void PrintTo(const ShapeCase& c, std::ostream* os) { *os << c.name; }

inline std::uint64_t openHandleAtRegister(device::DllBridge& bridge) {
  return std::stoull(simControl(bridge, R"({"op":"status"})").value("hTrxHex", "0"), nullptr, 16);
}

inline std::uint64_t rotateTransaction(device::DllBridge& bridge) {
  return std::stoull(simControl(bridge, R"({"op":"rotateTransaction"})").value("hTrxHex", "0"), nullptr, 16);
}

inline std::string replaceAll(std::string s, const std::string& what, const std::string& with) {
  for (auto at = s.find(what); at != std::string::npos; at = s.find(what, at + with.size()))
    s.replace(at, what.size(), with);
  return s;
}

inline void runCase(SimBridge& sim, const ShapeCase& c) {
  device::DllBridge& bridge = *sim.bridge;
  sim.reset();
  std::uint64_t before = 0;
  if (c.openTransaction) {
    before = rotateTransaction(bridge);
  }
  if (c.trackedBefore != 0) before = c.trackedBefore;
  trackedTrx(bridge).store(before);
  simControl(bridge, R"({"op":"clearJournal"})");
  for (const auto& f : c.faults) sim.fault(f);

  auto r = dispatch::CallAsync(bridge, c.exportName, c.signature, device::readPayload(c.body));
  ASSERT_TRUE(r) << r.error().message();
  const std::uint64_t open = openHandleAtRegister(bridge);
  EXPECT_EQ(r->ReturnCode, c.rc);
  if (c.output) {
    EXPECT_EQ(r->text(), replaceAll(replaceAll(*c.output, "$H", str(open)), "$X", hex16(open)));
  } else {
    EXPECT_FALSE(r->text().empty());
    EXPECT_NE(r->text().find(c.outputHas), std::string::npos) << r->text();
  }
  switch (c.tracked) {
    case Tracked::Kept: EXPECT_EQ(bridge.TrackedHTrx(), before) << "tracked handle kept"; break;
    case Tracked::Cleared: EXPECT_EQ(bridge.TrackedHTrx(), 0u) << "tracked handle cleared"; break;
    case Tracked::Open:
      EXPECT_NE(open, 0u);
      EXPECT_EQ(bridge.TrackedHTrx(), open) << "tracks the register's open transaction";
      break;
  }

  const auto calls = simJournal(bridge);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].exportName, c.calledExport.empty() ? c.exportName : c.calledExport);
  std::vector<std::string> seen;
  for (std::size_t i = 0; i < calls[0].slots.size(); ++i) {
    const std::uint64_t v = calls[0].slots[i];
    const std::string want = i < c.slots.size() ? c.slots[i] : "";
    if (want == "*" || (want == "ptr" && v != 0)) {
      seen.push_back(want);
    } else if (want == "hInt" && v == bridge.hInt()) {
      seen.push_back("hInt");
    } else if (want == "hTrx" && v == before) {
      seen.push_back("hTrx");
    } else {
      seen.push_back(str(v));
    }
  }
  EXPECT_EQ(seen, c.slots);
  EXPECT_EQ(calls[0].texts, c.texts);
}

// One simulator bridge per suite, with the configured buffer size as its parameter.
template <std::int64_t kBufferSize>
class ShapeTable : public ::testing::TestWithParam<ShapeCase> {
 protected:
  static void SetUpTestSuite() { sim_ = std::make_unique<SimBridge>(kBufferSize); }
  static void TearDownTestSuite() { sim_.reset(); }
  void SetUp() override { ASSERT_TRUE(sim_ && sim_->bridge); }
  static std::unique_ptr<SimBridge> sim_;
};
template <std::int64_t kBufferSize>
std::unique_ptr<SimBridge> ShapeTable<kBufferSize>::sim_;

}  // namespace tsb::shapes::cases
