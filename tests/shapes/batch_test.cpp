// The batch signature and the prepare shapes: inference of prepare signatures, the slots every prepare
// export receives, the command buffer handed to Json_FP3_MultipleCommand, the limits of the scratch area
// and the command buffer, and the tracked transaction handle after a batch.
#include "shapes/batch.hpp"

#include <any>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "device/request_error.hpp"
#include "shape_cases.hpp"
#include "shapes/prepare.hpp"

namespace tsb::shapes::cases {
namespace {

using tsb::testing::exportsOf;
using tsb::testing::JournalCall;

// Order matters because one name can fit several rules. prepare_VoidPayment must give PrepIndex
// before the payment rule sees it, and prepare_Plus_Ex must not stop at the rule for prepare_Plus.
// The upper-case row shows that case is ignored, prepare_ReverseXPayment shows that ending in
// Payment is not enough, and a name no rule takes, the empty one included, falls back to
// PrepSimple.
TEST(InferPrepSig, TheFirstMatchingRuleWins) {
  const struct {
    const char* exportName;
    const char* signature;
  } cases[] = {
      {"prepare_Start", "PrepStart"},
      {"PREPARE_START_ITEMSALE_PAYMENT", "PrepStart"},
      {"prepare_ItemSale", "PrepJson"},
      {"prepare_ItemSale_Plus_Void", "PrepJson"},
      {"prepare_Payment", "PrepJson"},
      {"prepare_VoidPayment", "PrepIndex"},
      {"prepare_ReversePayment", "PrepJsonNum"},
      {"prepare_ReverseXPayment", "PrepSimple"},
      {"prepare_TicketHeader", "PrepParam"},
      {"prepare_SetInvoice", "PrepJson"},
      {"prepare_SetOnlineInvoice", "PrepJsonIn"},
      {"prepare_Plus_Ex", "PrepAmountTextIndex"},
      {"prepare_Minus_Ex", "PrepAmountTextIndex"},
      {"prepare_Plus", "PrepAmountIndex"},
      {"prepare_Minus", "PrepAmountIndex"},
      {"prepare_Inc", "PrepRateIndex"},
      {"prepare_Dec", "PrepRateIndex"},
      {"prepare_VoidItem", "PrepVoidItem"},
      {"prepare_VoidAll", "PrepSimple"},
      {"prepare_Close", "PrepSimple"},
      {"", "PrepSimple"},
  };
  for (const auto& c : cases) EXPECT_EQ(inferPrepSig(c.exportName), c.signature) << c.exportName;
}

// Shared helpers for suites that differ only in the simulator they run against, which a derived
// class supplies through sim(). The tracked handle belongs to the bridge, so tests that check it
// first store a known value, often one that the expected result cannot be mistaken for.
class BatchFixture : public ::testing::Test {
 protected:
  // A failed ASSERT here makes GoogleTest skip the test body, so bridge() never dereferences a
  // missing simulator. The reset lets a test compare the whole journal with its own calls,
  // although the simulator is shared by the suite.
  void SetUp() override {
    ASSERT_TRUE(sim() && sim()->bridge);
    sim()->reset();
  }
  virtual SimBridge* sim() const = 0;
  device::DllBridge& bridge() const { return *sim()->bridge; }

  // The signature "batch" decides what runs, not the export name beside it: FP3_Ping never shows
  // up in the journals checked below, only the prepare exports and Json_FP3_MultipleCommand.
  Result<FunctionResult> batch(const std::string& body) const {
    return dispatch::CallAsync(bridge(), "FP3_Ping", "batch", device::readPayload(body));
  }
  // With exceptions switched off, text that is not JSON gives a discarded value, which is no
  // object. The expectation then fails and prints the text instead of the test ending in an
  // exception.
  nlohmann::json parsed(const FunctionResult& r) const {
    auto j = nlohmann::json::parse(r.text(), nullptr, false);
    EXPECT_TRUE(j.is_object()) << r.text();
    return j;
  }
  // What dispatchPrepare writes for one command on its own, run on the worker like every native call.
  std::string preparedAlone(std::string_view command, std::string_view sig = {}) const {
    // The prepare call made here lands in the journal as well, so a test that compares the journal
    // has to read it before calling this helper or reset the simulator afterwards. The worker's
    // result travels as std::any and must be taken out as exactly the std::string that was put in.
    auto reply = bridge().invokeRequest({}, {}, [&]() -> Result<std::any> {
      std::vector<std::uint8_t> scratchArea(kScratchSize, 0);
      nlohmann::json c = nlohmann::json::parse(command);
      const std::string exportName = c.value("export", "");
      // Without an explicit signature the name decides, as in a batch command that has no "sig".
      const std::string signature = sig.empty() ? inferPrepSig(exportName) : std::string(sig);
      const std::int64_t n =
          dispatchPrepare(bridge(), exportName, signature, device::readPayload(command), scratchArea);
      // A refused command gives a count of 0 or less. Clamping it to 0 yields an empty string,
      // where a negative count would put the end of the range before its beginning.
      return std::any(std::string(scratchArea.begin(), scratchArea.begin() + std::max<std::int64_t>(n, 0)));
    });
    EXPECT_TRUE(reply);
    return reply ? std::any_cast<std::string>(*reply) : std::string();
  }
  // hexWithZero also writes the closing zero byte, which bytes passed with a length do not have.
  // Keeping two digits per input byte cuts it off: C7 41 59 comes back as c7415900 and is
  // shortened to c74159.
  static std::string lowerHex(std::string_view bytes) { return hexWithZero(bytes).substr(0, bytes.size() * 2); }
  // Returns the first match, or null when the export was not called. The pointer leads into the
  // caller's vector, so the journal must be held in a variable for as long as the result is used.
  static const JournalCall* findCall(const std::vector<JournalCall>& calls, std::string_view exportName) {
    for (const auto& c : calls) {
      if (c.exportName == exportName) return &c;
    }
    return nullptr;
  }
};

// One simulator with the default buffer size serves the whole suite, created before its first test
// and released after its last. The member is static because GoogleTest builds a new fixture object
// for every test.
class Batch : public BatchFixture {
 protected:
  static void SetUpTestSuite() { sim_ = std::make_unique<SimBridge>(); }
  static void TearDownTestSuite() { sim_.reset(); }
  SimBridge* sim() const override { return sim_.get(); }
  static std::unique_ptr<SimBridge> sim_;
};
std::unique_ptr<SimBridge> Batch::sim_;

// The second item has a department but no name, and the payment is larger than the sale. That is
// why the ticket is expected to show İÇECEK and PARA ÜSTÜ, which no command spells out.
const std::vector<std::string> kSaleCommands = {
    R"({"export":"prepare_Start","uniqueId":"TOPLU-1"})",
    R"({"export":"prepare_ItemSale","json":{"name":"ŞEKER","price":1250}})",
    R"({"export":"prepare_ItemSale","json":{"department":2,"price":500,"quantity":2}})",
    R"({"export":"prepare_Payment","json":{"type":"cash","amount":5000}})",
    R"({"export":"prepare_Close"})",
};

// The opening bracket already counts as one character, so a comma is due only once the text is
// longer than that. An empty list gives "[]".
std::string joined(const std::vector<std::string>& commands) {
  std::string out = "[";
  for (const auto& c : commands) out += (out.size() > 1 ? "," : "") + c;
  return out + "]";
}

TEST_F(Batch, AWholeSaleRunsInOneNativeCallAndClosesTheTransaction) {
  trackedTrx(bridge()).store(0);
  auto r = batch(R"({"timeout":4321,"commands":)" + joined(kSaleCommands) + "}");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->ReturnCode, 0u);
  const auto answer = parsed(*r);
  EXPECT_EQ(answer["hTrx"], 0);
  EXPECT_EQ(answer["hTrxHex"], "0x0000000000000000");
  EXPECT_EQ(answer["numberOfReturnCodes"], 5);
  EXPECT_EQ(answer["returnCodes"], nlohmann::json::parse("[0,0,0,0,0]"));
  const std::string ticket = answer.value("ticket", "");
  for (const char* line : {"ŞEKER", "İÇECEK", "NAKİT", "PARA ÜSTÜ", "FİŞ NO: 0001"}) {
    EXPECT_NE(ticket.find(line), std::string::npos) << line << " in " << ticket;
  }
  EXPECT_EQ(bridge().TrackedHTrx(), 0u);

  // Taken before preparedAlone runs below, because those calls would be recorded too and spoil the
  // comparison of the export order.
  const auto calls = simJournal(bridge());
  EXPECT_EQ(exportsOf(calls),
            (std::vector<std::string>{"prepare_Start", "prepare_ItemSale", "prepare_ItemSale", "prepare_Payment",
                                      "prepare_Close", "Json_FP3_MultipleCommand"}));
  // The prepared commands, back to back in array order, with their total length.
  std::string expected;
  for (const auto& c : kSaleCommands) expected += preparedAlone(c);
  // Addresses change from run to run, so pointer slots are only checked for not being null. Slots
  // 3 and 8 carry the default buffer size of 50000, slot 6 the number of prepared bytes and slot 9
  // the timeout from the request body.
  const JournalCall& multiple = calls.back();
  ASSERT_EQ(multiple.slots.size(), 10u);
  EXPECT_EQ(multiple.slots[0], bridge().hInt());
  EXPECT_NE(multiple.slots[1], 0u);
  EXPECT_NE(multiple.slots[2], 0u);
  EXPECT_EQ(multiple.slots[3], 50000u);
  EXPECT_NE(multiple.slots[4], 0u);
  EXPECT_NE(multiple.slots[5], 0u);
  EXPECT_EQ(multiple.slots[6], expected.size());
  EXPECT_NE(multiple.slots[7], 0u);
  EXPECT_EQ(multiple.slots[8], 50000u);
  EXPECT_EQ(multiple.slots[9], 4321u);
  // Texts are keyed by slot number. These bytes are passed with a length, so they are compared
  // without a closing zero.
  EXPECT_EQ(multiple.texts.at("6"), lowerHex(expected));
}

// The item costs 900 and only 100 is paid, so the closing command fails while the three before it
// succeed. Its code 0x0A04 is 2564 in the returnCodes array and is also the return code of the
// whole batch. Since the close did not succeed, the transaction is still open at the register, and
// the bridge must go on tracking it.
TEST_F(Batch, AFailedClosingBatchFollowsTheHandleTheLibraryLeft) {
  trackedTrx(bridge()).store(0);
  const std::string commands = R"([{"export":"prepare_Start"},{"export":"prepare_ItemSale","json":{"price":900}},)"
                               R"({"export":"prepare_Payment","json":{"type":"cash","amount":100}},)"
                               R"({"export":"prepare_Close"}])";
  auto r = batch(R"({"commands":)" + commands + "}");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->ReturnCode, 0x0A04u) << "payment incomplete";
  const std::uint64_t open = openHandleAtRegister(bridge());
  ASSERT_NE(open, 0u);
  EXPECT_EQ(bridge().TrackedHTrx(), open);
  const auto answer = parsed(*r);
  EXPECT_EQ(answer["hTrxHex"], hex16(open));
  EXPECT_EQ(answer["hTrx"].get<std::uint64_t>(), open);
  EXPECT_EQ(answer["returnCodes"], nlohmann::json::parse("[0,0,0,2564]"));

  // Paid in a second batch that names the handle, the same transaction closes and nothing stays tracked.
  trackedTrx(bridge()).store(12345);
  // The tracked value 12345 is wrong on purpose: the batch can only reach the open transaction if
  // the handle in the body takes precedence over the tracked one.
  auto rest = batch(format(R"({"hTrxHex":"%s","commands":[{"export":"prepare_Payment","json":{}},)"
                           R"({"export":"prepare_Close"}]})",
                           hex16(open)));
  ASSERT_TRUE(rest) << rest.error().message();
  EXPECT_EQ(rest->ReturnCode, 0u) << rest->text();
  EXPECT_EQ(bridge().TrackedHTrx(), 0u);
}

TEST_F(Batch, TheHandleVariableCarriesTheRequestsHandleAndTheCountVariable512) {
  // The forced answer replaces the library's own work, so the variables passed by address come
  // back as the bridge filled them: the handle 26, which is 0x1A, and the count 512. The reply
  // then has neither return codes nor a ticket. A null "commands" counts as an empty list, hence
  // the length of 0 in slot 6.
  sim()->fault(R"({"export":"Json_FP3_MultipleCommand","rc":7})");
  trackedTrx(bridge()).store(99);
  auto r = batch(R"({"hTrx":26,"commands":null})");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->ReturnCode, 7u);
  EXPECT_EQ(r->text(), R"({"hTrx":26,"hTrxHex":"0x000000000000001A","numberOfReturnCodes":512})");
  EXPECT_EQ(bridge().TrackedHTrx(), 26u) << "replaced after every batch call, failed ones too";
  const auto calls = simJournal(bridge());
  ASSERT_EQ(exportsOf(calls), std::vector<std::string>{"Json_FP3_MultipleCommand"});
  EXPECT_EQ(calls[0].slots[6], 0u);
}

// Only a batch the library ran without a fault, with a command whose export names prepare_Close, ends the
// tracked transaction; every other batch follows the handle the library left.
TEST_F(Batch, OnlyASucceededBatchWithAClosingCommandEndsTheTrackedTransaction) {
  // The handle sent is 26 and the value tracked before is 99, so the three outcomes can be told
  // apart: 0 for ended, 26 for followed, 99 for untouched. The fourth row has prepare_Close only
  // in its uniqueId, which must not count as closing.
  const struct {
    const char* commands;
    int rc;
    std::uint64_t tracked;
  } cases[] = {
      {R"([{"export":"prepare_Start"},{"export":"prepare_Close"}])", 0, 0},
      {R"([{"export":"prepare_Close"}])", 0, 0},
      {R"([{"export":"prepare_Start"},{"export":"prepare_VoidAll"}])", 0, 26},
      {R"([{"export":"prepare_Start","uniqueId":"prepare_Close"}])", 0, 26},
      {R"([{"export":"prepare_Start"},{"export":"prepare_Close"}])", 7, 26},
  };
  for (const auto& c : cases) {
    sim()->reset();
    // Even with code 0 the answer is forced and the handle variable stays at 26, so a tracked 0
    // can only come from the bridge's own rule for closing batches.
    sim()->fault(format(R"({"export":"Json_FP3_MultipleCommand","rc":%d})", c.rc));
    trackedTrx(bridge()).store(99);
    auto r = batch(format(R"({"hTrx":26,"commands":%s})", c.commands));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->ReturnCode, static_cast<std::uint32_t>(c.rc)) << c.commands;
    EXPECT_EQ(bridge().TrackedHTrx(), c.tracked) << c.commands << " rc " << c.rc;
  }
}

// The body names no handle, so the tracked one is sent and comes back. The count of 0, instead of
// the 512 the variable starts with, shows that the library really ran, and the returnCodes array
// is present though empty.
TEST_F(Batch, AnEmptyBatchStillCallsTheLibrary) {
  const std::uint64_t open = rotateTransaction(bridge());
  trackedTrx(bridge()).store(open);
  auto r = batch(R"({"commands":[]})");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->ReturnCode, 0u);
  EXPECT_EQ(r->text(),
            format(R"({"hTrx":%d,"hTrxHex":"%s","numberOfReturnCodes":0,"returnCodes":[]})", open, hex16(open)));
  EXPECT_EQ(bridge().TrackedHTrx(), open);
}

TEST_F(Batch, CommandsMissingOrNotAnArrayFailBeforeAnyCall) {
  trackedTrx(bridge()).store(77);
  // The last body does hold a commands array, but inside an outer array. Only a member of the
  // top-level object is accepted.
  for (const char* body : {"{}", "not json", R"([{"commands":[]}])"}) {
    auto r = batch(body);
    ASSERT_FALSE(r) << body;
    EXPECT_EQ(r.error().message(), "batch signature requires a 'commands' array");
  }
  // The reader's own reason follows the prefix.
  const std::string prefix = "invalid commands array: ";
  for (const char* commands : {R"({"export":"prepare_Close"})", R"("prepare_Close")", "5", "true"}) {
    auto r = batch(std::string(R"({"commands":)") + commands + "}");
    ASSERT_FALSE(r) << commands;
    EXPECT_EQ(r.error().message().substr(0, prefix.size()), prefix);
    // The wording of the reason is left open, but there must be one after the prefix.
    EXPECT_GT(r.error().message().size(), prefix.size()) << r.error().message();
  }
  EXPECT_TRUE(simJournal(bridge()).empty());
  EXPECT_EQ(bridge().TrackedHTrx(), 77u);
}

// A batch is sent whole or not at all. A command the bridge cannot prepare as sent is refused before any
// prepare call; one the library refuses to prepare (a count of 0 or less) after the prepare calls, which
// only encode. Either way Json_FP3_MultipleCommand is not called and the tracked handle stays.
TEST_F(Batch, ACommandThatCannotBePreparedRefusesTheWholeBatch) {
  const std::string huge = std::string(5000, 'A');
  const struct {
    const char* name;
    std::string command;  // the second of three, between a start and a close
    std::vector<std::string> faults;
    device::RequestFailure kind;
    std::string message;  // the whole text, or its beginning when it ends with "..."
    std::vector<std::string> called;
  } cases[] = {
      {"unknown signature, blanks count",
       R"({"export":"prepare_VoidAll","sig":" prepsimple"})",
       {},
       device::RequestFailure::InvalidParameter,
       "batch command 1 (prepare_VoidAll): unknown prepare signature:  prepsimple",
       {}},
      {"misspelt export",
       R"({"export":"prepare_ItemSal","json":{}})",
       {},
       device::RequestFailure::InvalidParameter,
       "batch command 1 (prepare_ItemSal): export not found in DLL",
       {}},
      {"no object",
       "7",
       {},
       device::RequestFailure::InvalidParameter,
       R"(batch command 1: invalid parameter "export": the name of a prepare export)",
       {}},
      {"signature not a string",
       R"({"export":"prepare_VoidAll","sig":5})",
       {},
       device::RequestFailure::InvalidParameter,
       R"(batch command 1 (prepare_VoidAll): invalid parameter "sig": a string)",
       {}},
      {"a member its slot cannot take",
       R"({"export":"prepare_Plus","amount":12.5})",
       {},
       device::RequestFailure::InvalidParameter,
       R"(batch command 1 (prepare_Plus): invalid parameter "amount": an integer from 0 to 4294967295)",
       {}},
      {"the library prepares nothing",
       R"({"export":"prepare_VoidAll"})",
       {R"({"export":"prepare_VoidAll","rc":0})"},
       device::RequestFailure::CommandRefused,
       "batch command 1 (prepare_VoidAll): the library refused to prepare it (count 0); nothing was sent to the "
       "register",
       {"prepare_Start", "prepare_VoidAll", "prepare_Close"}},
      {"the command does not fit the scratch area: the library answers a negative count",
       R"({"export":"prepare_ItemSale","json":{"name":")" + huge + R"("}})",
       {},
       device::RequestFailure::CommandRefused,
       "batch command 1 (prepare_ItemSale): the library refused to prepare it (count -...",
       {"prepare_Start", "prepare_ItemSale", "prepare_Close"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim()->reset();
    for (const auto& f : c.faults) sim()->fault(f);
    trackedTrx(bridge()).store(77);
    // Naming the tracked handle, the batch is not preceded by a question for the register's transaction.
    auto r = batch(R"({"hTrxHex":"0x4D","commands":[{"export":"prepare_Start"},)" + c.command +
                   R"(,{"export":"prepare_Close"}]})");
    ASSERT_FALSE(r);
    EXPECT_EQ(device::failureOf(r.error()), c.kind);
    if (c.message.ends_with("...")) {
      const std::string begins = c.message.substr(0, c.message.size() - 3);
      EXPECT_EQ(r.error().message().substr(0, begins.size()), begins) << r.error().message();
    } else {
      EXPECT_EQ(r.error().message(), c.message);
    }
    EXPECT_EQ(exportsOf(simJournal(bridge())), c.called);
    EXPECT_EQ(bridge().TrackedHTrx(), 77u);
  }
}

// Every command's members, and the batch's own, are checked before the first prepare call.
TEST_F(Batch, AnInvalidMemberAnywhereRefusesBeforeAnyPrepareCall) {
  const struct {
    std::string body;
    std::string message;
  } cases[] = {
      {R"({"commands":[{"export":"prepare_Start"},{"export":"prepare_ItemSale","json":{}},)"
       R"({"export":"prepare_Payment","json":{}},{"export":"prepare_VoidItem","index":70000},)"
       R"({"export":"prepare_Close"}]})",
       R"(batch command 3 (prepare_VoidItem): invalid parameter "index": an integer from 0 to 65535)"},
      {R"({"commands":[{"export":"prepare_Inc","rate":300}]})",
       R"(batch command 0 (prepare_Inc): invalid parameter "rate": an integer from 0 to 255)"},
      {R"({"commands":[{"export":"prepare_Plus_Ex","amount":1,"text":5}]})",
       R"(batch command 0 (prepare_Plus_Ex): invalid parameter "text": a string)"},
      {R"({"commands":[{"export":"prepare_Start","uniqueId":false}]})",
       R"(batch command 0 (prepare_Start): invalid parameter "uniqueId": a string)"},
      {R"({"hTrxHex":"zz","commands":[{"export":"prepare_Start"}]})",
       R"(invalid parameter "hTrxHex": a hexadecimal string up to 0xFFFFFFFFFFFFFFFF)"},
      {R"({"hTrx":"1","commands":[{"export":"prepare_Start"}]})",
       R"(invalid parameter "hTrx": an integer from 0 to 18446744073709551615)"},
      {R"({"timeout":"5","commands":[{"export":"prepare_Start"}]})",
       R"(invalid parameter "timeout": an integer from -9223372036854775808 to 9223372036854775807)"},
      // A member given twice: {"itemCount":1,"itemCount":0} would void every unit.
      {R"({"commands":[{"export":"prepare_Start"},{"export":"prepare_VoidItem","itemCount":1,"itemCount":0}]})",
       R"(batch command 1 (prepare_VoidItem): invalid parameter "itemCount": given more than once)"},
      {R"({"commands":[{"export":"prepare_Plus","amount":1,"export":"prepare_Close"}]})",
       R"(batch command 0 (prepare_Close): invalid parameter "export": given more than once)"},
      {R"({"hTrxHex":"0x1","commands":[{"export":"prepare_Start"}],"hTrxHex":"0x2"})",
       R"(invalid parameter "hTrxHex": given more than once)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    sim()->reset();
    auto r = batch(c.body);
    ASSERT_FALSE(r);
    EXPECT_EQ(device::failureOf(r.error()), device::RequestFailure::InvalidParameter);
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_TRUE(simJournal(bridge()).empty());
  }
}

// The library's own JSON is passed as written, a name given twice in it too.
TEST_F(Batch, ANameGivenTwiceInsideACommandsJsonIsTheLibrarys) {
  sim()->fault(R"({"export":"Json_FP3_MultipleCommand","rc":0})");
  auto r = batch(R"({"commands":[{"export":"prepare_ItemSale","json":{"price":1,"price":2}}]})");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(exportsOf(simJournal(bridge())),
            (std::vector<std::string>{"prepare_ItemSale", "Json_FP3_MultipleCommand"}));
}

// A batch of more commands than the library reports codes for (the count variable's 512) is refused at
// once, before any prepare call; 512 go ahead.
TEST_F(Batch, MoreCommandsThanTheLibraryReportsAreRefusedBeforeAnyPrepareCall) {
  const std::string voidAll = R"({"export":"prepare_VoidAll"})";
  const std::size_t each = preparedAlone(voidAll).size();
  sim()->reset();
  sim()->fault(R"({"export":"Json_FP3_MultipleCommand","rc":0})");
  const auto commands = [&](std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += (i == 0 ? "" : ",") + voidAll;
    return R"({"commands":[)" + out + "]}";
  };
  auto over = batch(commands(513));
  ASSERT_FALSE(over);
  EXPECT_EQ(device::failureOf(over.error()), device::RequestFailure::InvalidParameter);
  EXPECT_EQ(over.error().message(), "batch of 513 commands, more than the 512 a batch can carry");
  EXPECT_TRUE(simJournal(bridge()).empty());

  auto full = batch(commands(512));
  ASSERT_TRUE(full) << full.error().message();
  EXPECT_EQ(simJournal(bridge()).back().exportName, "Json_FP3_MultipleCommand");
  EXPECT_EQ(simJournal(bridge()).back().slots[6], 512 * each);
}

TEST_F(Batch, ACommandLargerThanTheScratchAreaRefusesTheWholeBatch) {
  sim()->fault(R"({"export":"prepare_Close","rc":4097})");
  trackedTrx(bridge()).store(77);
  auto r = batch(R"({"hTrxHex":"0x4D","commands":[{"export":"prepare_Start"},{"export":"prepare_Close"}]})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "batch command 1 (prepare_Close) prepared 4097 bytes, more than the 4096-byte scratch area");
  EXPECT_EQ(exportsOf(simJournal(bridge())), (std::vector<std::string>{"prepare_Start", "prepare_Close"}));
  EXPECT_EQ(bridge().TrackedHTrx(), 77u);

  // Exactly 4096 bytes fit.
  sim()->reset();
  sim()->fault(R"({"export":"prepare_Close","rc":4096})");
  sim()->fault(R"({"export":"Json_FP3_MultipleCommand","rc":0})");
  auto full = batch(R"({"commands":[{"export":"prepare_Close"}]})");
  ASSERT_TRUE(full) << full.error().message();
  EXPECT_EQ(simJournal(bridge()).back().slots[6], 4096u);
}

// Every prepare shape's slots, seen through the simulator's recording exports: Sim_ArgsN takes N slots and
// is made to answer 1, so the command adds one byte and the batch goes on.
TEST_F(Batch, EachPrepareSignaturePassesItsSlots) {
  const std::string scratch = "ptr", k4096 = "4096", buf = "50000";
  // Negative numbers arrive widened to 64 bits: -2 is seen as 18446744073709551614. Text lengths
  // include the closing zero, so ÇAY counts 4 in Latin-5 and a missing uniqueId counts 1. Members
  // left out get defaults: 65535 for an index, 0 for an amount and 1 for the number of payment
  // requests.
  const struct {
    std::string command;
    std::vector<std::string> slots;
  } cases[] = {
      {R"({"export":"Sim_Args2","sig":"prepsimple","param":1})", {scratch, k4096}},
      {R"({"export":"Sim_Args3","sig":"PrepParam","param":-2})", {scratch, k4096, str(~std::uint64_t{1})}},
      {R"({"export":"Sim_Args8","sig":"prepstart","uniqueId":"ÇAY"})",
       {scratch, k4096, "ptr", "4", "ptr", "0", "ptr", "0"}},
      {R"({"export":"Sim_Args8","sig":"prepstart"})", {scratch, k4096, "ptr", "1", "ptr", "0", "ptr", "0"}},
      {R"({"export":"Sim_Args5","sig":"prepjson","json":{"a" :1}})", {scratch, k4096, "ptr", "ptr", buf}},
      {R"({"export":"Sim_Args3","sig":"prepjsonin"})", {scratch, k4096, "ptr"}},
      {R"({"export":"Sim_Args6","sig":"prepjsonnum","json":[]})", {scratch, k4096, "ptr", "ptr", buf, "1"}},
      {R"({"export":"Sim_Args6","sig":"prepjsonnum","numberOfPaymentRequests":65535})",
       {scratch, k4096, "ptr", "ptr", buf, "65535"}},
      {R"({"export":"Sim_Args4","sig":"prepamountindex","amount":4294967295})",
       {scratch, k4096, "4294967295", "65535"}},
      {R"({"export":"Sim_Args5","sig":"prepamounttextindex","text":"ş","indexOfItem":3})",
       {scratch, k4096, "0", "ptr", "3"}},
      {R"({"export":"Sim_Args4","sig":"preprateindex","rate":255})", {scratch, k4096, "255", "65535"}},
      {R"({"export":"Sim_Args3","sig":"PREPINDEX","index":65535})", {scratch, k4096, "65535"}},
      {R"({"export":"Sim_Args5","sig":"prepvoiditem","index":4,"itemCount":-5,"itemCountPrecision":255})",
       {scratch, k4096, "4", str(static_cast<std::uint64_t>(-5)), "255"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    sim()->reset();
    const std::string exportName = nlohmann::json::parse(c.command)["export"];
    sim()->fault(R"({"export":")" + exportName + R"(","rc":1})");
    auto r = batch(R"({"commands":[)" + c.command + "]}");
    ASSERT_TRUE(r) << r.error().message();
    const auto calls = simJournal(bridge());
    ASSERT_EQ(calls.size(), 2u);
    // Must hold before the loop below, which indexes both lists by the expected size.
    ASSERT_EQ(calls[0].slots.size(), c.slots.size());
    std::vector<std::string> seen;
    for (std::size_t i = 0; i < c.slots.size(); ++i) {
      // A null where a pointer is expected is written as "0", so it differs from "ptr" and the
      // comparison fails.
      seen.push_back(c.slots[i] == "ptr" && calls[0].slots[i] != 0 ? "ptr" : str(calls[0].slots[i]));
    }
    EXPECT_EQ(seen, c.slots);
    EXPECT_EQ(calls[1].slots[6], 1u);
  }
}

// The texts behind the prepare slots, through the simulator's own prepare exports and inferred signatures.
TEST_F(Batch, InferredPrepareShapesPassTheirTextsInLatin5) {
  auto r = batch(R"({"commands":[{"export":"prepare_Start","uniqueId":"ÇAY"},)"
                 R"({"export":"prepare_ItemSale","json":{"name" : "ŞEKER"}},)"
                 R"({"export":"prepare_Plus_Ex","amount":10,"text":"İ"},)"
                 R"({"export":"prepare_ReversePayment"},{"export":"prepare_Inc","rate":44}]})");
  ASSERT_TRUE(r) << r.error().message();
  const auto calls = simJournal(bridge());
  // Five prepare calls and the batch call after them.
  ASSERT_EQ(calls.size(), 6u);
  EXPECT_EQ(calls[0].slots[3], 4u);
  // Ç is the single byte C7 in Latin-5, followed by A, Y and the closing zero, which makes the 4
  // bytes given in slot 3.
  EXPECT_EQ(calls[0].texts.at("3"), "c7415900");
  // The blanks around the colon survive, so the JSON is passed on as the client wrote it and not
  // written anew. The literal is split after \xDE because the E of EKER is itself a hex digit and
  // would be read as part of the escape.
  EXPECT_EQ(calls[1].texts.at("3"), hexWithZero("{\"name\" : \"\xDE"
                                                "EKER\"}"));
  EXPECT_EQ(calls[2].slots[2], 10u);
  EXPECT_EQ(calls[2].slots[4], 0xFFFFu);
  EXPECT_EQ(calls[2].texts.at("4"), "dd00");
  // With no "json" member the command is prepared from an empty object and a count of one request.
  EXPECT_EQ(calls[3].slots[5], 1u);
  EXPECT_EQ(calls[3].texts.at("3"), hexWithZero("{}"));
  EXPECT_EQ(calls[4].slots[2], 44u);
  EXPECT_EQ(calls[4].slots[3], 0xFFFFu);
}

// A configured buffer of 64 bytes: the prepared commands must fit it together.
class SmallBatch : public BatchFixture {
 protected:
  static void SetUpTestSuite() { sim_ = std::make_unique<SimBridge>(64); }
  static void TearDownTestSuite() { sim_.reset(); }
  SimBridge* sim() const override { return sim_.get(); }
  static std::unique_ptr<SimBridge> sim_;
};
std::unique_ptr<SimBridge> SmallBatch::sim_;

// The limit is tested from both sides, with a batch that fills the buffer to the last byte and
// then the same batch with one command more.
TEST_F(SmallBatch, CommandsBeyondTheCommandBufferRefuseTheWholeBatch) {
  const std::string voidPayment = R"({"export":"prepare_VoidPayment","index":0})";
  const std::size_t each = preparedAlone(voidPayment).size();
  // Only if the size divides 64 can whole commands fill the buffer exactly. At 8 bytes each, for
  // example, eight commands would make 64 and a ninth would need 72.
  ASSERT_EQ(64 % each, 0u) << "the simulator encodes a payment void in " << each << " bytes";
  sim()->fault(R"({"export":"Json_FP3_MultipleCommand","rc":0})");

  std::string fits = voidPayment;
  // Starts at 1 because the string already holds the first command.
  for (std::size_t i = 1; i < 64 / each; ++i) fits += "," + voidPayment;
  auto full = batch(R"({"commands":[)" + fits + "]}");
  ASSERT_TRUE(full) << full.error().message();
  EXPECT_EQ(simJournal(bridge()).back().slots[6], 64u);

  sim()->reset();
  trackedTrx(bridge()).store(77);
  auto over = batch(R"({"commands":[)" + fits + "," + voidPayment + "]}");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(),
            format("batch commands need %d bytes, more than the 64-byte command buffer", 64 + each));
  const auto calls = simJournal(bridge());
  // The extra command is prepared too, since the total is compared with the buffer only after the
  // prepare calls. The journal therefore holds one call more than fits, and the batch call is
  // missing from it.
  EXPECT_EQ(calls.size(), 64 / each + 1);
  EXPECT_EQ(findCall(calls, "Json_FP3_MultipleCommand"), nullptr);
  EXPECT_EQ(bridge().TrackedHTrx(), 77u);
}

// More commands than the command buffer has bytes can never fit, each taking at least one: refused before
// any prepare call.
TEST_F(SmallBatch, MoreCommandsThanTheCommandBufferHasBytesAreRefusedBeforeAnyPrepareCall) {
  std::string commands = R"({"export":"prepare_Close"})";
  for (int i = 1; i < 65; ++i) commands += R"(,{"export":"prepare_Close"})";
  auto r = batch(R"({"commands":[)" + commands + "]}");
  ASSERT_FALSE(r);
  EXPECT_EQ(device::failureOf(r.error()), device::RequestFailure::InvalidParameter);
  EXPECT_EQ(r.error().message(), "batch commands need at least 65 bytes, more than the 64-byte command buffer");
  EXPECT_TRUE(simJournal(bridge()).empty());
}

}  // namespace
}  // namespace tsb::shapes::cases
