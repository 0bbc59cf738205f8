// The plain and query shapes, slot by slot, through the real call path and the simulator's call journal;
// and the engine's slot kinds and output rules that later shapes build on.
#include <optional>

#include <gtest/gtest.h>

#include "device/request_error.hpp"
#include "shape_cases.hpp"
#include "shapes/shape.hpp"
#include "support/sim_bridge.hpp"

namespace tsb::shapes {
namespace {

using namespace tsb::shapes::cases;
using tsb::testing::simControl;
using tsb::testing::simJournal;

// Builds tables of requests for shapes that do little or nothing with transactions, and checks
// engine rules the tables do not reach. A table case goes through runCase, which sends the request
// down the real call path and compares the journalled slots and texts, the answer and the tracked
// handle. ShapeEngine instead hands a ShapeSpec of its own to runShape, so slot kinds can be tried
// without a registered signature. Its tests share one bridge, which SetUp resets. The last test
// needs no bridge and checks jsonOrText alone.
std::vector<ShapeCase> plainCases() {
  // Text keys count slots from 1, so "2" under queryjson is the JSON pointer right after the
  // handle, and "3" under intqueryjson comes after the handle and param. Numbers are whole 64-bit
  // slots: param -2 has all bits set but the lowest, which is ~1. In the first optionflags case 7
  // is binary 111, and clearing 2 leaves 101, the 5 of the answer. The last case answers
  // 4294967301, which is 2^32 + 5, so its low 32 bits give 5.
  return {
      {.name = "noargs_passes_the_handle_alone_even_with_a_timeout",
       .signature = "noargs",
       .exportName = "FP3_Ping",
       .body = R"({"timeout":5000})",
       .slots = {"hInt"},
       .output = ""},
      {.name = "simple_passes_the_default_timeout",
       .signature = "simple",
       .exportName = "FP3_Echo",
       .body = "{}",
       .slots = {"hInt", kTimeout},
       .output = ""},
      {.name = "simple_passes_the_requests_timeout",
       .signature = "simple",
       .exportName = "FP3_Echo",
       .body = R"({"timeout":1234})",
       .slots = {"hInt", "1234"},
       .output = ""},
      {.name = "query_reads_latin5_text_and_takes_no_timeout",
       .signature = "query",
       .exportName = "FP3_GetLibraryInfo",
       .body = R"({"timeout":5})",
       .faults = {R"({"export":"FP3_GetLibraryInfo","output":"ŞEKER İÇECEK"})"},
       .slots = {"hInt", "ptr", "50000"},
       .output = "ŞEKER İÇECEK"},
      {.name = "query_with_the_simulators_own_answer",
       .signature = "query",
       .exportName = "FP3_GetLibraryInfo",
       .body = "{}",
       .slots = {"hInt", "ptr", "50000"},
       .output = std::nullopt},
      {.name = "simplequery_with_the_simulators_own_answer",
       .signature = "simplequery",
       .exportName = "FP3_GetDeviceInfo",
       .body = "{}",
       .slots = {"hInt", "ptr", "50000", kTimeout},
       .output = std::nullopt},
      // U+0130 lower-cases to "i" by the Unicode rules, so the signature is simplequery's.
      {.name = "simplequery_spelled_with_a_dotted_capital_I",
       .signature = "S\u0130MPLEQUERY",
       .exportName = "FP3_GetDeviceInfo",
       .body = "{}",
       .slots = {"hInt", "ptr", "50000", kTimeout},
       .output = std::nullopt},
      {.name = "an_untouched_buffer_gives_empty_output_with_the_code",
       .signature = "simplequery",
       .exportName = "FP3_GetDeviceInfo",
       .body = "{}",
       .faults = {R"({"export":"FP3_GetDeviceInfo","rc":7})"},
       .slots = {"hInt", "ptr", "50000", kTimeout},
       .rc = 7,
       .output = ""},
      {.name = "queryjson_without_json_passes_an_empty_object",
       .signature = "queryjson",
       .exportName = "Json_FP3_GetParameters",
       .body = "{}",
       .faults = {R"({"export":"Json_FP3_GetParameters","output":"ok"})"},
       .slots = {"hInt", "ptr", "ptr", "50000", kTimeout},
       .texts = {{"2", hexWithZero("{}")}},
       .output = "ok"},
      {.name = "queryjson_passes_the_object_as_written",
       .signature = "queryjson",
       .exportName = "Json_FP3_GetParameters",
       .body = R"({"json":{"k" : "a\u00e7", "c":"İSTANBUL"}})",
       .faults = {R"({"export":"Json_FP3_GetParameters","output":"ok"})"},
       .slots = {"hInt", "ptr", "ptr", "50000", kTimeout},
       .texts = {{"2", hexWithZero(R"({"k" : "a\u00e7", "c":")"
                                   "\xDD"
                                   R"(STANBUL"})")}},
       .output = "ok"},
      {.name = "queryjson_passes_a_string_with_its_quotes",
       .signature = "queryjson",
       .exportName = "Json_FP3_GetParameters",
       .body = R"({"json":"abc"})",
       .faults = {R"({"export":"Json_FP3_GetParameters","output":"ok"})"},
       .slots = {"hInt", "ptr", "ptr", "50000", kTimeout},
       .texts = {{"2", hexWithZero(R"("abc")")}},
       .output = "ok"},
      {.name = "intqueryjson_passes_param_then_json",
       .signature = "intqueryjson",
       .exportName = "Json_FP3_GetRecord",
       .body = R"({"param":5,"json":{}})",
       .faults = {R"({"export":"Json_FP3_GetRecord","output":"r"})"},
       .slots = {"hInt", "5", "ptr", "ptr", "50000", kTimeout},
       .texts = {{"3", hexWithZero("{}")}},
       .output = "r"},
      {.name = "intqueryjson_param_null_passes_0",
       .signature = "intqueryjson",
       .exportName = "Json_FP3_GetRecord",
       .body = R"({"param":null})",
       .faults = {R"({"export":"Json_FP3_GetRecord","rc":0})"},
       .slots = {"hInt", "0", "ptr", "ptr", "50000", kTimeout},
       .texts = {{"3", hexWithZero("{}")}},
       .output = ""},
      {.name = "intqueryjson_negative_param_passes_all_bits",
       .signature = "intqueryjson",
       .exportName = "Json_FP3_GetRecord",
       .body = R"({"param":-2})",
       .faults = {R"({"export":"Json_FP3_GetRecord","rc":0})"},
       .slots = {"hInt", str(~std::uint64_t{1}), "ptr", "ptr", "50000", kTimeout},
       .texts = {{"3", hexWithZero("{}")}},
       .output = ""},
      {.name = "pairing_takes_no_timeout",
       .signature = "pairing",
       .exportName = "Json_FP3_Pairing",
       .body = R"({"json":{"pos":1},"timeout":5})",
       .faults = {R"({"export":"Json_FP3_Pairing","output":"paired"})"},
       .slots = {"hInt", "ptr", "ptr", "50000"},
       .texts = {{"2", hexWithZero(R"({"pos":1})")}},
       .output = "paired"},
      {.name = "optionflags_writes_the_active_flags",
       .signature = "optionflags",
       .exportName = "FP3_OptionFlags",
       .body = R"({"flagsToBeSet":7,"flagsToBeClear":2})",
       .openTransaction = true,
       .slots = {"hInt", "hTrx", "ptr", "7", "2", kTimeout},
       .output = R"({"flagsActive":5})"},
      {.name = "optionflags_null_flags_pass_0_and_zero_hTrx_falls_back",
       .signature = "optionflags",
       .exportName = "FP3_OptionFlags",
       .body = R"({"hTrx":0,"flagsToBeSet":null,"timeout":99})",
       .openTransaction = true,
       .slots = {"hInt", "hTrx", "ptr", "0", "0", "99"},
       .output = R"({"flagsActive":0})"},
      {.name = "optionflags_flags_above_2_to_53_are_exact",
       .signature = "optionflags",
       .exportName = "FP3_OptionFlags",
       .body = R"({"flagsToBeSet":18446744073709551615,"flagsToBeClear":1})",
       .openTransaction = true,
       .slots = {"hInt", "hTrx", "ptr", "18446744073709551615", "1", kTimeout},
       .output = R"({"flagsActive":18446744073709551614})"},
      {.name = "optionflags_takes_the_handle_the_request_names",
       .signature = "optionflags",
       .exportName = "FP3_OptionFlags",
       .body = R"({"hTrxHex":"0x1A","hTrx":32})",
       .faults = {R"({"export":"FP3_OptionFlags","rc":0})"},
       .slots = {"hInt", "26", "ptr", "0", "0", kTimeout},
       .output = R"({"flagsActive":0})"},
      {.name = "only_the_low_32_bits_of_the_return_value_count",
       .signature = "noargs",
       .exportName = "FP3_Ping",
       .body = "{}",
       .faults = {R"({"export":"FP3_Ping","rc":4294967301})"},
       .slots = {"hInt"},
       .rc = 5,
       .output = ""},
  };
}

using PlainShapes = ShapeTable<50000>;
TEST_P(PlainShapes, CallsTheExportWithTheDeclaredSlots) { runCase(*sim_, GetParam()); }
// The case name becomes the last part of the test's name, so it must be unique in the table and
// hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, PlainShapes, ::testing::ValuesIn(plainCases()),
                         [](const auto& p) { return p.param.name; });

// A configured buffer of 8 bytes: a device text that fills it has no closing zero.
using SmallBuffer = ShapeTable<8>;
TEST_P(SmallBuffer, CallsTheExportWithTheDeclaredSlots) { runCase(*sim_, GetParam()); }
// Of the 12 letters only 8 bytes fit, so the reader has to stop at the buffer's end instead of
// searching on for a zero. In the second case each letter is one Latin-5 byte, so İSTANBUL fills
// the 8 bytes exactly, although it takes 9 bytes in the UTF-8 answer.
INSTANTIATE_TEST_SUITE_P(
    Table, SmallBuffer,
    ::testing::Values(ShapeCase{.name = "a_buffer_filled_to_its_last_byte_is_read_whole",
                                .signature = "query",
                                .exportName = "FP3_GetLibraryInfo",
                                .body = "{}",
                                .faults = {R"({"export":"FP3_GetLibraryInfo","output":"ABCDEFGHIJKL"})"},
                                .slots = {"hInt", "ptr", "8"},
                                .output = "ABCDEFGH"},
                      ShapeCase{.name = "a_latin5_text_cut_by_the_buffer_still_decodes",
                                .signature = "queryjson",
                                .exportName = "Json_FP3_GetParameters",
                                .body = "{}",
                                .faults = {R"({"export":"Json_FP3_GetParameters","output":"İSTANBUL ŞUBE"})"},
                                .slots = {"hInt", "ptr", "ptr", "8", kTimeout},
                                .texts = {{"2", hexWithZero("{}")}},
                                .output = "İSTANBUL"}),
    [](const auto& p) { return p.param.name; });

// The slot kinds and output rules beyond the plain shapes, on the simulator's recording exports.
class ShapeEngine : public ::testing::Test {
 protected:
  // The tests share this bridge, so what one leaves on it meets the next. SetUp resets the
  // simulator, and tests that change the tracked handle store 0 at their end.
  static void SetUpTestSuite() { sim_ = std::make_unique<SimBridge>(); }
  static void TearDownTestSuite() { sim_.reset(); }
  void SetUp() override {
    ASSERT_TRUE(sim_->bridge);
    sim_->reset();
  }
  // Runs one spec with a JSON body and returns its answer or the refusal. The call names
  // Sim_Args11 throughout, but the specs below set fixedExport, which decides: the missing-export
  // test gets an error about FP3_NotThere. The time-out is always 321, so its slot can be
  // recognised by that value.
  static Result<FunctionResult> run(const ShapeSpec& spec, std::string_view body) {
    DllBridge& bridge = *sim_->bridge;
    // invoke carries its result as std::any, so the answer is wrapped inside the callable and
    // unwrapped after it; the any_cast must name exactly the stored type or it throws. Errors
    // travel beside it as std::unexpected and are handed on unchanged.
    auto r = bridge.invoke([&]() -> Result<std::any> {
      DllBridge::NativeBracket bracket(bridge);
      const device::Payload members = device::readPayload(body);
      auto out = runShape(bridge, spec, ShapeCall{.exportName = "Sim_Args11", .payload = &members, .timeout = 321});
      if (!out) return std::unexpected(out.error());
      return std::any(*out);
    });
    if (!r) return std::unexpected(r.error());
    return std::any_cast<FunctionResult>(*r);
  }
  static std::unique_ptr<SimBridge> sim_;
};
std::unique_ptr<SimBridge> ShapeEngine::sim_;

TEST_F(ShapeEngine, FillsEverySlotKindFromItsMemberOrDefault) {
  // Sim_Args11 records eleven slots, one for each entry here, and s[i] below is the entry at the
  // same place counted from 0. The second argument of int16 and uint16 is what an absent member
  // passes.
  const ShapeSpec spec{
      .slots = {iface(), trx(), byte8("rate"), int16("count", 1), uint16("index", 0xFFFF), uint32("amount"),
                inputText("text"), textLength(), zeroByte(), constant(0), area(16)},
      .fixedExport = "Sim_Args11",
  };
  // The body names no handle, so the trx() slot must come from the tracked one, and 0x1234 is easy
  // to recognise there.
  sim_->bridge->trackedTrx().store(0x1234);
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
  EXPECT_NE(s[6], 0u);
  EXPECT_EQ(s[7], 4u) << "ABC and its zero byte";
  EXPECT_NE(s[8], 0u);
  EXPECT_EQ(s[9], 0u);
  EXPECT_NE(s[10], 0u);
  sim_->bridge->trackedTrx().store(0);
}

// The narrow slots take the values they can carry unchanged; a 16-bit count takes its bit pattern either
// way round. Anything else refuses the call before the export is called.
TEST_F(ShapeEngine, NarrowSlotsTakeOnlyWhatFitsThem) {
  const ShapeSpec spec{.slots = {byte8("b"), int16("c", 1)}, .fixedExport = "Sim_Args2"};
  const std::string byteRange = R"(invalid parameter "b": an integer from 0 to 255)";
  const std::string countRange = R"(invalid parameter "c": an integer from -32768 to 65535)";
  // An absent member takes its default and null passes 0, so {} gives a count of 1 but null gives
  // 0. 32768 is 0x8000, which as signed 16 bits is -32768 and sign-extended becomes
  // 18446744073709518848, the same slot as for -32768 itself. 7.0 and 1e1 are refused although 7
  // and 10 would fit, because a number written with a fraction or an exponent does not count as an
  // integer.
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
    sim_->reset();
    auto r = run(spec, c.body);
    const auto calls = simJournal(*sim_->bridge);
    // The result decides which kind of case this is, not the table. A case that goes the wrong way
    // still fails, because a refusal's message never equals a pair of slots.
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

TEST_F(ShapeEngine, ComposesJsonMembersFromSlotsVariablesAndBuffers) {
  // slotValue counts slots from 1, so 4 is bufferSize() and 6 is timeout(), while buffer(0) and
  // outVar(0) are the first of their own kind. "empty" and "text" read the same untouched buffer:
  // WhenNotEmpty drops the first, and the second stays as an empty string. The effect stores the
  // return code plus 99, so with code 0 the tracked handle must be 99.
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
      .effect = [](DllBridge& b, const NativeOutcome& o) { b.trackedTrx().store(o.returnCode() + 99u); },
      .fixedExport = "Sim_Args6",
  };
  auto r = run(spec, R"({"n":-5,"x":255})");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->ReturnCode, 0u);
  // The members come out in alphabetical order, not in the order of the spec. n is -5 again
  // because the slot's 64 bits are read back as signed, and 255 becomes FF padded to 16 digits.
  EXPECT_EQ(r->text(), R"({"count":0,"n":-5,"size":3,"text":"","timeout":321,"x":"0x00000000000000FF"})");
  EXPECT_EQ(sim_->bridge->TrackedHTrx(), 99u) << "the effect runs after the call";
  sim_->bridge->trackedTrx().store(0);
}

// run also passes Sim_Args11, which exists, yet it does not step in for the missing export: the
// call fails before anything reaches the journal.
TEST_F(ShapeEngine, AMissingFixedExportFailsWithoutACall) {
  const ShapeSpec spec{.slots = {iface()}, .fixedExport = "FP3_NotThere"};
  auto r = run(spec, "{}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "export not found: FP3_NotThere");
  EXPECT_TRUE(simJournal(*sim_->bridge).empty());
}

TEST(JsonOrText, TakesTheParsedValueOrTheTextAsAString) {
  // Text that parses as JSON is written anew, with sorted keys, no spaces and 2.50 as 2.5; text
  // that does not parse, the empty one included, becomes a JSON string. 9007199254740993 is 2^53 +
  // 1, which a double cannot hold, so it comes out as its even neighbour 2^53.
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
}  // namespace tsb::shapes
