// Device request parameters over HTTP on the device simulator: a member that cannot reach its slot as sent,
// or that is given twice, is refused with 400 before anything is called, null and missing members keep
// their meaning, and a batch is sent whole or not at all. The simulator's call journal shows what reached
// the library.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "suite_support.hpp"

namespace tsb::e2e {
namespace {

using ::testing::HasSubstr;

// The helpers question the simulator through the same port as the device requests, so a test can
// compare what the bridge answered with what the library saw. They are static and use only the
// shared port, and the journal they read keeps growing until it is cleared or reset.
class StrictParams : public SharedBridge<StrictParams> {
 protected:
  // The exports the library was called with since the last reset, oldest first.
  static std::vector<std::string> calledExports() {
    const auto journal = parseJson(simControl(port_, R"({"op":"journal"})"));
    std::vector<std::string> out;
    for (const auto& call : journal["calls"]) out.push_back(call["export"]);
    return out;
  }
  // The slots of the only recorded call, as numbers.
  static std::vector<std::uint64_t> onlyCallSlots() {
    const auto calls = parseJson(simControl(port_, R"({"op":"journal"})"))["calls"];
    // A function that returns a value cannot use ASSERT, so a wrong number of calls is recorded as
    // a failure and an empty list is returned. The caller must check the size before it indexes.
    EXPECT_EQ(calls.size(), 1u) << calls.dump();
    std::vector<std::uint64_t> slots;
    if (calls.size() != 1) return slots;
    // Base 16 takes the digits with or without a leading 0x, and the unsigned 64-bit result holds
    // a slot with all its bits set.
    for (const auto& s : calls[0]["slots"]) slots.push_back(std::stoull(s.get<std::string>(), nullptr, 16));
    return slots;
  }
  // A failed ASSERT leaves only this helper; the test that called it runs on, already marked as
  // failed.
  static void clearJournal() { ASSERT_THAT(simControl(port_, R"({"op":"clearJournal"})"), HasSubstr(R"("ok":true)")); }
  static std::string openAtRegister() {
    return parseJson(simControl(port_, R"({"op":"status"})")).value("hTrxHex", "<none>");
  }
};

// Compared as text, so it must have the simulator's exact form: 0x and sixteen digits for a 64-bit
// handle.
constexpr const char* kNoTransaction = "0x0000000000000000";

TEST_F(StrictParams, AMemberThatCannotReachItsSlotIsRefusedAndNothingIsCalled) {
  const std::string int64 = "an integer from -9223372036854775808 to 9223372036854775807";
  const struct {
    const char* name;
    std::string body;
    std::string error;
  } cases[] = {
      {"digits in a string", R"({"export":"FP3_VoidItem","signature":"trxvoiditem","index":"1","itemCount":1})",
       R"(invalid parameter "index": an integer from 0 to 65535)"},
      {"a fraction", R"({"export":"FP3_Minus","signature":"trxamount","amount":12.5})",
       R"(invalid parameter "amount": an integer from 0 to 4294967295)"},
      {"an exponent", R"({"export":"FP3_Minus","signature":"trxamount","amount":1e2})",
       R"(invalid parameter "amount": an integer from 0 to 4294967295)"},
      {"beyond 16 bits", R"({"export":"FP3_VoidPayment","signature":"trxindexticket","index":70000})",
       R"(invalid parameter "index": an integer from 0 to 65535)"},
      {"wider than a byte", R"({"export":"FP3_Inc","signature":"trxratetext","rate":300,"text":"X"})",
       R"(invalid parameter "rate": an integer from 0 to 255)"},
      {"wider than a 16-bit count",
       R"({"export":"Json_FP3_ReversePayment","signature":"reversepayment","numberOfPaymentRequests":65537})",
       R"(invalid parameter "numberOfPaymentRequests": an integer from -32768 to 65535)"},
      {"a number for a text", R"({"export":"FP3_Plus_Ex","signature":"trxamounttext","amount":100,"text":5})",
       R"(invalid parameter "text": a string)"},
      {"a handle that is no hexadecimal text", R"({"export":"FP3_VoidAll","signature":"trxsimple","hTrxHex":"zz"})",
       R"(invalid parameter "hTrxHex": a hexadecimal string up to 0xFFFFFFFFFFFFFFFF)"},
      {"a negative handle", R"({"export":"FP3_VoidAll","signature":"trxsimple","hTrx":-1})",
       R"(invalid parameter "hTrx": an integer from 0 to 18446744073709551615)"},
      {"a time-out in a string", R"({"export":"FP3_Echo","signature":"simple","timeout":"5"})",
       R"(invalid parameter "timeout": )" + int64},
      // The last one would void every unit of the line.
      {"a member given twice",
       R"({"export":"FP3_VoidItem","signature":"trxvoiditem","index":0,"itemCount":1,"itemCount":0})",
       R"(invalid parameter "itemCount": given more than once)"},
  };
  // A sale is open at the register, so a call that got through would change it.
  ASSERT_THAT(simControl(port_, R"({"op":"rotateTransaction"})"), HasSubstr(R"("ok":true)"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clearJournal();
    HttpResponse res = deviceRequest(port_, c.body);
    EXPECT_EQ(res.result_int(), 400u) << res.body();
    const auto answer = parseJson(res.body());
    ASSERT_TRUE(answer.is_object()) << res.body();
    EXPECT_EQ(answer["success"], false);
    EXPECT_EQ(answer["error"], c.error);
    EXPECT_EQ(answer["export"], parseJson(c.body)["export"]);
    EXPECT_TRUE(answer.contains("requestId") && answer.contains("hTrxBefore") && answer.contains("hTrxAfter"))
        << res.body();
    EXPECT_EQ(answer.value("returnCode", "<none>"), "<none>") << "no call, so no return code";
    EXPECT_TRUE(calledExports().empty());
  }
}

// The envelope's names keep their last occurrence: the call named last is the one made.
TEST_F(StrictParams, ExportAndSignatureGivenTwiceKeepTheirLast) {
  clearJournal();
  HttpResponse res = deviceRequest(
      port_, R"({"export":"FP3_NoSuchExport","signature":"none","export":"FP3_Ping","signature":"noargs"})");
  EXPECT_EQ(res.result_int(), 200u) << res.body();
  const auto answer = parseJson(res.body());
  EXPECT_EQ(answer["export"], "FP3_Ping");
  EXPECT_EQ(answer["signature"], "noargs");
  EXPECT_EQ(calledExports(), std::vector<std::string>{"FP3_Ping"});
}

// Sends requests to exports that record their arguments and checks one slot for each row. Null and
// missing differ: a null index gives 0, while a missing item index gives 0xFFFF and a missing
// number of requests gives 1.
TEST_F(StrictParams, NullGivesZeroAndAMissingMemberItsDefault) {
  // 65535 is 0xFFFF, which as a signed 16-bit number is -1; extended to 64 bits, that sets every
  // bit.
  const std::uint64_t kAllBits = ~std::uint64_t{0};
  const struct {
    const char* name;
    std::string body;
    std::size_t slot;  // from 0
    std::uint64_t expected;
  } cases[] = {
      {"null index", R"({"export":"Sim_Args8","signature":"trxvoiditem","index":null,"itemCount":3})", 2, 0},
      {"null count", R"({"export":"Sim_Args8","signature":"trxvoiditem","index":2,"itemCount":null})", 3, 0},
      {"null precision", R"({"export":"Sim_Args8","signature":"trxvoiditem","itemCountPrecision":null})", 4, 0},
      {"null time-out", R"({"export":"Sim_Args3","signature":"trxsimple","timeout":null})", 2, 0},
      {"null handle", R"({"export":"Sim_Args3","signature":"trxsimple","hTrxHex":null,"hTrx":null})", 1, 0},
      {"index of item missing", R"({"export":"Sim_Args8","signature":"trxamounttext","amount":5})", 6, 0xFFFF},
      {"requests missing", R"({"export":"Sim_Args9","signature":"reversepayment"})", 5, 1},
      // A 16-bit count passes its bit pattern sign-extended, as it always has.
      {"65535 requests", R"({"export":"Sim_Args9","signature":"reversepayment","numberOfPaymentRequests":65535})", 5,
       kAllBits},
      {"the largest rate", R"({"export":"Sim_Args9","signature":"trxratetext","rate":255})", 2, 255},
      {"a handle in hexadecimal", R"({"export":"Sim_Args3","signature":"trxsimple","hTrxHex":"0x1A"})", 1, 26},
      {"a handle named zero names none", R"({"export":"Sim_Args3","signature":"trxsimple","hTrxHex":"0x0"})", 1, 0},
  };
  // A closing call, whatever its answer, leaves no tracked handle: a request that names none passes 0.
  EXPECT_EQ(deviceRequest(port_, R"({"export":"FP3_Close","signature":"trxticket"})").result_int(), 200u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The closing call above and the rows before this one are in the journal too, and the slot
    // check accepts exactly one call.
    clearJournal();
    HttpResponse res = deviceRequest(port_, c.body);
    EXPECT_EQ(res.result_int(), 200u) << res.body();
    EXPECT_EQ(parseJson(res.body())["returnCode"], "0x00000000") << res.body();
    const auto slots = onlyCallSlots();
    // Must stop the test here: the list is empty when the number of calls was wrong, and the next
    // line would read past its end.
    ASSERT_GT(slots.size(), c.slot);
    EXPECT_EQ(slots[c.slot], c.expected);
  }
}

TEST_F(StrictParams, ABatchIsSentWholeOrNotAtAll) {
  const std::string start = R"({"export":"prepare_Start"})";
  const std::string item = R"({"export":"prepare_ItemSale","json":{"name":"ŞEKER","price":1250}})";
  const std::string pay = R"({"export":"prepare_Payment","json":{"type":"cash","amount":5000}})";
  const std::string close = R"({"export":"prepare_Close"})";
  const struct {
    const char* name;
    std::string commands;
    const char* fault;
    unsigned status;
    std::string error;
    std::vector<std::string> called;
  } cases[] = {
      {"unknown prepare signature",
       start + "," + R"({"export":"prepare_ItemSale","sig":"prepjsn","json":{"price":1}})" + "," + pay + "," + close,
       nullptr,
       400,
       "batch command 1 (prepare_ItemSale): unknown prepare signature: prepjsn",
       {}},
      {"misspelt prepare export",
       start + "," + item + "," + R"({"export":"prepare_Paymnet","json":{"type":"cash"}})" + "," + close,
       nullptr,
       400,
       "batch command 2 (prepare_Paymnet): export not found in DLL",
       {}},
      {"an invalid member in command 3",
       start + "," + item + "," + pay + "," + R"({"export":"prepare_VoidItem","index":"1"})" + "," + close,
       nullptr,
       400,
       R"(batch command 3 (prepare_VoidItem): invalid parameter "index": an integer from 0 to 65535)",
       {}},
      {"a member given twice in command 3",
       start + "," + item + "," + pay + "," + R"({"export":"prepare_VoidItem","itemCount":1,"itemCount":0})" + "," +
           close,
       nullptr,
       400,
       R"(batch command 3 (prepare_VoidItem): invalid parameter "itemCount": given more than once)",
       {}},
      {"a prepare call the library refuses",
       start + "," + item + "," + pay + "," + close,
       R"({"op":"fault","export":"prepare_Payment","rc":0})",
       422,
       "batch command 2 (prepare_Payment): the library refused to prepare it (count 0); nothing was sent to the "
       "register",
       {"prepare_Start", "prepare_ItemSale", "prepare_Payment", "prepare_Close"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_THAT(simControl(port_, R"({"op":"reset"})"), HasSubstr(R"("ok":true)"));
    if (c.fault != nullptr) {
      ASSERT_THAT(simControl(port_, c.fault), HasSubstr(R"("ok":true)"));
    }
    HttpResponse res =
        deviceRequest(port_, R"({"export":"FP3_StartEx","signature":"batch","commands":[)" + c.commands + "]}");
    EXPECT_EQ(res.result_int(), c.status) << res.body();
    const auto answer = parseJson(res.body());
    ASSERT_TRUE(answer.is_object()) << res.body();
    EXPECT_EQ(answer["success"], false);
    EXPECT_EQ(answer["error"], c.error);
    EXPECT_EQ(calledExports(), c.called) << "Json_FP3_MultipleCommand is never called";
    EXPECT_EQ(openAtRegister(), kNoTransaction) << "nothing started at the register";
  }

  // The same sale, whole, prints.
  ASSERT_THAT(simControl(port_, R"({"op":"reset"})"), HasSubstr(R"("ok":true)"));
  HttpResponse whole = deviceRequest(port_, R"({"export":"FP3_StartEx","signature":"batch","commands":[)" + start +
                                                "," + item + "," + pay + "," + close + "]}");
  EXPECT_EQ(whole.result_int(), 200u) << whole.body();
  EXPECT_EQ(parseJson(whole.body())["result"]["returnCodes"], nlohmann::json::parse("[0,0,0,0]")) << whole.body();
}

}  // namespace
}  // namespace tsb::e2e
