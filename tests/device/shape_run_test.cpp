// The engine that runs every call shape: the slot kinds and output rules beyond the plain shapes, on the
// simulator's recording exports.
#include <any>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "device/dll_bridge.hpp"
#include "device/request_error.hpp"
#include "support/sim_bridge.hpp"

namespace tsb::device {
namespace {

using tsb::testing::SimBridge;
using tsb::testing::simJournal;

// Writes a slot as unsigned decimal, the form the expected texts use. A negative number cast to 64
// bits shows its two's complement pattern, so -1 reads 18446744073709551615.
std::string str(std::uint64_t v) { return std::to_string(v); }

// One simulator serves the whole suite and is reset before each test. The tracked transaction
// handle belongs to the shared bridge, so a test that changes it stores 0 again at its end.
class ShapeEngine : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { sim_ = std::make_unique<SimBridge>(); }
  static void TearDownTestSuite() { sim_.reset(); }
  void SetUp() override {
    ASSERT_TRUE(sim_->bridge);
    sim_->reset();
  }
  // Runs one shape against a request body and gives its result or its failure. The export named
  // here is only a fallback: a spec's fixedExport wins over it, as the Sim_Args2 and FP3_NotThere
  // cases show. The time-out of 321 is a value the tests can recognise in a slot.
  static Result<FunctionResult> run(const ShapeSpec& spec, std::string_view body) {
    DllBridge& bridge = *sim_->bridge;
    auto r = bridge.invokeRequest({}, {}, [&]() -> Result<std::any> {
      // The shape call holds a pointer to this payload, so the payload has to live until runShape
      // returns.
      const device::Payload members = device::readPayload(body);
      auto out = runShape(bridge, spec, ShapeCall{.exportName = "Sim_Args11", .payload = &members, .timeout = 321});
      if (!out) return std::unexpected(out.error());
      // invokeRequest carries its result as std::any. The exact type boxed here must be the one
      // named in the any_cast below, which throws on any other.
      return std::any(*out);
    });
    if (!r) return std::unexpected(r.error());
    return std::any_cast<FunctionResult>(*r);
  }
  static std::unique_ptr<SimBridge> sim_;
};
std::unique_ptr<SimBridge> ShapeEngine::sim_;

// The journal records the slots in the order of the spec, so s[i] below is the i-th entry of
// .slots, counted from 0.
TEST_F(ShapeEngine, FillsEverySlotKindFromItsMemberOrDefault) {
  const ShapeSpec spec{
      .slots = {iface(), trx(), byte8("rate"), int16("count", 1), uint16("index", 0xFFFF), uint32("amount"),
                inputText("text"), textLength(), zeroByte(), constant(0), outBuffer(16)},
      .fixedExport = "Sim_Args11",
  };
  // The body names no transaction, so the trx() slot has to fall back on this tracked handle.
  trackedTrx(*sim_->bridge).store(0x1234);
  // Each number is the largest its slot accepts: 255 for 8 bits, 65535 for 16, 4294967295 for 32.
  // The member "index" is left out so that its default shows.
  auto r = run(spec, R"({"rate":255,"count":65535,"amount":4294967295,"text":"ABC"})");
  ASSERT_TRUE(r) << r.error().message();

  const auto calls = simJournal(*sim_->bridge);
  ASSERT_EQ(calls.size(), 1u);
  const auto& s = calls[0].slots;
  ASSERT_EQ(s.size(), 11u);
  EXPECT_EQ(s[0], sim_->bridge->hInt());
  EXPECT_EQ(s[1], 0x1234u);
  EXPECT_EQ(s[2], 255u);
  EXPECT_EQ(s[3], ~std::uint64_t{0}) << "65535 as signed 16 bits, sign-extended";
  EXPECT_EQ(s[4], 0xFFFFu) << "the default of an absent member";
  EXPECT_EQ(s[5], 0xFFFFFFFFu);
  // Slots that pass an address can only be checked for not being null. That includes zeroByte(),
  // which passes a pointer to a zero byte, while constant(0) passes the value 0 itself.
  EXPECT_NE(s[6], 0u);
  EXPECT_EQ(s[7], 4u) << "ABC and its zero byte";
  EXPECT_NE(s[8], 0u);
  EXPECT_EQ(s[9], 0u);
  EXPECT_NE(s[10], 0u);
  trackedTrx(*sim_->bridge).store(0);
}

// The narrow slots take the values they can carry unchanged; a 16-bit count takes its bit pattern either
// way round. Anything else refuses the call before the export is called.
TEST_F(ShapeEngine, NarrowSlotsTakeOnlyWhatFitsThem) {
  // An absent member takes the slot's default, 0 for b and 1 for c, but an explicit null gives 0
  // for both. 32768 and -32768 share the bit pattern 0x8000 and so reach the export as the same
  // sign-extended value. 7.0 and 1e1 are refused although they are whole numbers, because an
  // integer must be written without fraction or exponent.
  const ShapeSpec spec{.slots = {byte8("b"), int16("c", 1)}, .fixedExport = "Sim_Args2"};
  const std::string byteRange = R"(invalid parameter "b": an integer from 0 to 255)";
  const std::string countRange = R"(invalid parameter "c": an integer from -32768 to 65535)";
  const struct {
    const char* body;
    std::string expected;  // the two slots, or the refusal
  } cases[] = {
      {R"({})", "0 1"},
      {R"({"b":null,"c":null})", "0 0"},
      {R"({"b":255,"c":-32768})", "255 " + str(static_cast<std::uint64_t>(-32768))},
      {R"({"c":32767})", "0 32767"},
      {R"({"c":32768})", "0 " + str(static_cast<std::uint64_t>(-32768))},
      {R"({"c":65535})", "0 " + str(~std::uint64_t{0})},
      {R"({"c":-1})", "0 " + str(~std::uint64_t{0})},
      {R"({"b":256})", byteRange},
      {R"({"b":-1})", byteRange},
      {R"({"b":"7"})", byteRange},
      {R"({"b":7.0})", byteRange},
      {R"({"c":65536})", countRange},
      {R"({"c":-32769})", countRange},
      {R"({"c":1e1})", countRange},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // Without a reset for each row the journal would still hold the calls of the rows before.
    sim_->reset();
    auto r = run(spec, c.body);
    const auto calls = simJournal(*sim_->bridge);
    if (!r) {
      EXPECT_EQ(r.error().message(), c.expected);
      EXPECT_EQ(device::failureOf(r.error()), device::RequestFailure::InvalidParameter);
      EXPECT_TRUE(calls.empty());
      continue;
    }
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(str(calls[0].slots[0]) + " " + str(calls[0].slots[1]), c.expected);
  }
}

// slotValue counts the slots from 1, so slotValue(4) is the buffer size and slotValue(6) the
// time-out, while buffer and outVar count from 0. The export writes nothing into the buffer:
// "empty" is dropped by its presence rule, and "text", which reads the same buffer, stays as "".
// Members come out sorted by name, whatever their order in the spec.
TEST_F(ShapeEngine, ComposesJsonMembersFromSlotsVariablesAndBuffers) {
  static ShapeSpec spec{
      .slots = {int64("n"), uint64("x"), outBuffer(3), bufferSize(), outI32(), timeout()},
      .output = object({
          {"n", slotValue(1)},
          {"x", slotValue(2), Rule::Hex16},
          {"size", slotValue(4)},
          {"empty", buffer(0), Rule::JsonOrText, Presence::WhenNotEmpty},
          {"text", buffer(0), Rule::Text},
          {"count", outVar(0)},
          {"timeout", slotValue(6)},
      }),
      .effect = [](const NativeOutcome& o) -> std::optional<std::uint64_t> { return o.returnCode() + 99u; },
      .fixedExport = "Sim_Args6",
  };
  auto r = run(spec, R"({"n":-5,"x":255})");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->ReturnCode, 0u);
  EXPECT_EQ(r->text(), R"({"count":0,"n":-5,"size":3,"text":"","timeout":321,"x":"0x00000000000000FF"})");
  // The effect's value becomes the tracked handle: return code 0 plus 99 gives 99.
  EXPECT_EQ(sim_->bridge->TrackedHTrx(), 99u) << "the effect runs after the call";
  trackedTrx(*sim_->bridge).store(0);
}

// run() passes the name of an export that exists, so the failure shows that the fixed name is the
// one looked up.
TEST_F(ShapeEngine, AMissingFixedExportFailsWithoutACall) {
  const ShapeSpec spec{.slots = {iface()}, .fixedExport = "FP3_NotThere"};
  auto r = run(spec, "{}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "export not found: FP3_NotThere");
  EXPECT_TRUE(simJournal(*sim_->bridge).empty());
}

// Text that parses is written again in normal form: keys sorted, 2.50 as 2.5, outer spaces gone.
// 9007199254740993 is 2^53 + 1, which a double cannot hold, so it comes back as 2^53. Text that
// does not parse, the empty text included, becomes a JSON string with its characters unchanged.
TEST(JsonOrText, TakesTheParsedValueOrTheTextAsAString) {
  const struct {
    std::string text;
    std::string written;
  } cases[] = {
      {"OK", R"("OK")"},
      {"", R"("")"},
      {R"({"b":1, "a":[2.50, true]})", R"({"a":[2.5,true],"b":1})"},
      {" 12 ", "12"},
      {"9007199254740993", "9007199254740992"},
      {"{broken", R"("{broken")"},
      {"ŞEKER", R"("ŞEKER")"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::write(jsonOrText(c.text)), c.written) << c.text;
}

}  // namespace
}  // namespace tsb::device
