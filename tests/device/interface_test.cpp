// Interface handle acquisition through its two routes, against the simulator: what is called, what is
// logged, and which outcomes may replace the handle.
#include <gtest/gtest.h>

#include "support/sim_bridge.hpp"
#include "util/strformat.hpp"

namespace tsb::device {
namespace {

using tsb::testing::exportsOf;
using tsb::testing::hexWithZero;
using tsb::testing::logLines;
using tsb::testing::SimBridge;
using tsb::testing::simJournal;

// The simulator's codes for an id it never created and for a payload that is no JSON object.
constexpr std::uint32_t kUnknownInterface = 0x0A02;
// The first route gives the code above for an id it does not know; this one comes from the second
// route when the payload is not JSON.
constexpr std::uint32_t kBadParameter = 0x0A01;

// Shares one bridge, made without an interface, among all tests here. Handles and created
// interfaces carry over from test to test, so a test that needs an unknown id uses one of its own
// and compares with the handle held at its start.
class InterfaceAcquisition : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { sim_ = std::make_unique<SimBridge>(50000, /*withInterface=*/false); }
  static void TearDownTestSuite() { sim_.reset(); }
  void SetUp() override {
    ASSERT_TRUE(sim_->bridge);
    sim_->reset();
    mark_ = sim_->logger->recentEntries().size();
  }
  static DllBridge& bridge() { return *sim_->bridge; }
  std::vector<std::string> info() const { return logLines(*sim_->logger, "INF", mark_); }
  std::vector<std::string> errors() const { return logLines(*sim_->logger, "ERR", mark_); }

  static std::unique_ptr<SimBridge> sim_;
  // Size of the log at the point from which info() and errors() read. Tests move it forward after
  // their preparations, so that those lines are not counted.
  std::size_t mark_ = 0;
};
std::unique_ptr<SimBridge> InterfaceAcquisition::sim_;

TEST_F(InterfaceAcquisition, AnUnknownIdIsCreatedByTheSecondRouteWithTheTextsInLatin5) {
  // May be zero or a handle left by an earlier test, depending on which tests ran before. The new
  // handle must differ from it either way.
  const std::uint32_t before = bridge().hInt();
  const std::string payload = R"({"IP":"","Port":0,"Name":"KASA Ş"})";

  EXPECT_EQ(bridge().InitializeInterface("TEST-İ1", payload), 0u);

  const std::uint32_t handle = bridge().hInt();
  EXPECT_NE(handle, 0u);
  EXPECT_NE(handle, before);
  EXPECT_EQ(info(), (std::vector<std::string>{
                        format("FP3_GetInterfaceHandleByID: rc=0x%08X, hInt=0x00000000", kUnknownInterface),
                        format("Json_FP3_CreateInterface: rc=0x00000000, hInt=0x%08X", handle),
                    }));
  EXPECT_TRUE(errors().empty());

  const auto calls = simJournal(bridge());
  ASSERT_EQ(exportsOf(calls), (std::vector<std::string>{"FP3_GetInterfaceHandleByID", "Json_FP3_CreateInterface"}));
  // İ is the single byte DD in Latin-5. The literal is split because a hexadecimal escape takes in
  // every hex digit that follows, so the 1 would otherwise become part of it.
  const std::string id = hexWithZero("TEST-\xDD"
                                     "1");
  EXPECT_EQ(calls[0].slots.size(), 2u);
  // Texts are keyed by position counted from 1, while slots is indexed from 0: key 2 belongs to
  // slots[1], and key 4 below to slots[3].
  EXPECT_EQ(calls[0].texts.at("2"), id);
  ASSERT_EQ(calls[1].slots.size(), 4u);
  EXPECT_EQ(calls[1].slots[2], 1u);
  EXPECT_EQ(calls[1].texts.at("2"), id);
  EXPECT_EQ(calls[1].texts.at("4"), hexWithZero(R"({"IP":"","Port":0,"Name":"KASA )"
                                                "\xDE"
                                                R"("})"));
}

TEST_F(InterfaceAcquisition, AKnownIdIsFoundByTheFirstRouteAlone) {
  ASSERT_EQ(bridge().InitializeInterface("TEST-KNOWN", "{}"), 0u);
  const std::uint32_t handle = bridge().hInt();
  // The reset clears the journal but not the interface, which is why the next acquisition still
  // finds the id by the first route.
  sim_->reset();
  mark_ = sim_->logger->recentEntries().size();

  EXPECT_EQ(bridge().InitializeInterface("TEST-KNOWN", "{}"), 0u);
  EXPECT_EQ(bridge().hInt(), handle);
  EXPECT_EQ(info(), std::vector<std::string>{format("FP3_GetInterfaceHandleByID: rc=0x00000000, hInt=0x%08X", handle)});
  EXPECT_EQ(exportsOf(simJournal(bridge())), std::vector<std::string>{"FP3_GetInterfaceHandleByID"});
}

TEST_F(InterfaceAcquisition, AFirstRouteAnsweringZeroWithoutAHandleFallsThroughToTheSecond) {
  // Forces a return code of 0 while no handle is filled in. Code 0 alone is not success: the
  // handle must also be nonzero, or the second route is tried.
  sim_->fault(R"({"export":"FP3_GetInterfaceHandleByID","rc":0})");
  EXPECT_EQ(bridge().InitializeInterface("TEST-ZERO", "{}"), 0u);
  EXPECT_EQ(info(), (std::vector<std::string>{
                        "FP3_GetInterfaceHandleByID: rc=0x00000000, hInt=0x00000000",
                        format("Json_FP3_CreateInterface: rc=0x00000000, hInt=0x%08X", bridge().hInt()),
                    }));
  EXPECT_NE(bridge().hInt(), 0u);
}

// The handle from the first acquisition must survive each failing case, including the one where
// both routes answer 0.
TEST_F(InterfaceAcquisition, AFailedAcquisitionReturnsTheSecondRoutesCodeAndKeepsTheEarlierHandle) {
  ASSERT_EQ(bridge().InitializeInterface("COM1", "{}"), 0u);
  const std::uint32_t handle = bridge().hInt();
  mark_ = sim_->logger->recentEntries().size();

  const struct {
    const char* name;
    std::vector<const char*> faults;
    const char* payload;
    // Expected from the second route, so the first route's 5 must not show up. The fault's 61443
    // is 0xF003 in decimal, as JSON has no hexadecimal numbers.
    std::uint32_t rc;
  } cases[] = {
      {"second route fails",
       {R"({"export":"FP3_GetInterfaceHandleByID","rc":5})", R"({"export":"Json_FP3_CreateInterface","rc":61443})"},
       "{}",
       0xF003},
      {"second route answers 0 without a handle",
       {R"({"export":"FP3_GetInterfaceHandleByID","rc":0})", R"({"export":"Json_FP3_CreateInterface","rc":0})"},
       "{}",
       0},
      {"payload is no JSON", {}, "not json", kBadParameter},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the faults of the case before; the last case has none and relies on that.
    sim_->reset();
    for (const char* f : c.faults) sim_->fault(f);
    mark_ = sim_->logger->recentEntries().size();
    // Without faults the first route would find COM1 and never look at the payload, so that case
    // needs an id that was never created.
    const std::string id = c.faults.empty() ? "TEST-NEW-BAD" : "COM1";
    EXPECT_EQ(bridge().InitializeInterface(id, c.payload), c.rc);
    EXPECT_EQ(bridge().hInt(), handle);
    const auto lines = info();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], format("Json_FP3_CreateInterface: rc=0x%08X, hInt=0x00000000", c.rc));
  }
}

}  // namespace
}  // namespace tsb::device
