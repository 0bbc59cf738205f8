// Whole sales over HTTP on the device simulator: once as single transaction calls, once as one batch,
// with the tracked transaction handle followed through the answers and /api/status.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "suite_support.hpp"

namespace tsb::e2e {
namespace {

using ::testing::HasSubstr;

// The tests share one bridge, and so its tracked transaction. Both sale tests finish with the
// handle back at zero; one left open would be picked up by the next request that names no handle.
class Sales : public SharedBridge<Sales> {
 protected:
  // The envelope of one device request that must reach the device.
  static nlohmann::json call(const std::string& body, unsigned status = 200) {
    // The expected status is that of HTTP, not of the device: a call that the device rejects still
    // answers 200 and carries the error in returnCode.
    HttpResponse res = deviceRequest(port_, body);
    EXPECT_EQ(res.result_int(), status) << body << "\n" << res.body();
    auto answer = parseJson(res.body());
    EXPECT_TRUE(answer.is_object()) << res.body();
    return answer;
  }
  static std::string trackedInStatus() {
    // The fallback text turns a missing hTrx into a readable mismatch instead of an exception.
    return parseJson(httpGet(port_, "/api/status").body()).value("hTrx", "<none>");
  }
  // The fiscal record of the last closed sale, without what differs between two sales of the same goods.
  static nlohmann::json lastRecord() {
    auto r = call(R"({"export":"Json_FP3_GetRecord","signature":"intqueryjson","param":0,)"
                  R"("json":{"fields":["items","payments","total","tax","paid","change"]}})");
    EXPECT_EQ(r["returnCode"], "0x00000000");
    // The number differs from sale to sale; without it the records of two equal sales can be
    // compared as a whole.
    r["result"].erase("number");
    return r["result"];
  }
};

const std::string kItem1 = R"({"name":"ŞEKER","price":1250})";
// With the first item this makes 1250 + 2 * 500 = 2250, and the payment of 5000 leaves 2750 as
// change. The checks below depend on these sums.
const std::string kItem2 = R"({"department":2,"price":500,"quantity":2})";
const std::string kPayment = R"({"type":"cash","amount":5000})";

// The first half follows one handle through every step: start sets it, sales and payment keep it,
// and closing clears it. The second half sends the same goods as one batch and expects an equal
// fiscal record.
TEST_F(Sales, ASaleBySingleCallsAndTheSameSaleAsOneBatch) {
  // Single calls: start, two items, a payment, the closing ticket.
  auto started = call(R"({"export":"FP3_StartEx","signature":"start","uniqueId":"TEK-1"})");
  // This one is an ASSERT because everything after it relies on the handle read from the answer.
  ASSERT_EQ(started["returnCode"], "0x00000000");
  const std::string h = started["result"]["hTrxHex"];
  EXPECT_NE(h, "0x0000000000000000");
  EXPECT_EQ(started["hTrxBefore"], "0x0000000000000000");
  EXPECT_EQ(started["hTrxAfter"], h);
  EXPECT_EQ(trackedInStatus(), h);

  for (const auto& item : {kItem1, kItem2}) {
    auto sold = call(R"({"export":"Json_FP3_ItemSale","signature":"trxjsonout","json":)" + item + "}");
    EXPECT_EQ(sold["returnCode"], "0x00000000");
    EXPECT_TRUE(sold["result"].is_string());
  }
  auto paid = call(R"({"export":"Json_FP3_Payment","signature":"trxjson","json":)" + kPayment + "}");
  EXPECT_EQ(paid["returnCode"], "0x00000000");
  EXPECT_EQ(paid["result"]["json"]["change"], 2750);
  EXPECT_THAT(paid["result"]["ticket"].get<std::string>(), HasSubstr("NAKİT"));
  EXPECT_EQ(trackedInStatus(), h);

  auto closed = call(R"({"export":"FP3_Close","signature":"trxticket"})");
  EXPECT_EQ(closed["returnCode"], "0x00000000");
  EXPECT_THAT(closed["result"].get<std::string>(), HasSubstr("PARA ÜSTÜ"));
  EXPECT_EQ(closed["hTrxBefore"], h);
  EXPECT_EQ(closed["hTrxAfter"], "0x0000000000000000");
  EXPECT_EQ(trackedInStatus(), "0x0000000000000000");
  // The record has to be fetched before the batch runs, since afterwards the last closed sale is
  // the batch's.
  const auto single = lastRecord();
  EXPECT_EQ(single["total"], 2250) << single.dump();

  // The same sale in one batch.
  auto batch = call(R"({"export":"FP3_StartEx","signature":"batch","commands":[)"
                    R"({"export":"prepare_Start","uniqueId":"TOPLU-1"},)"
                    R"({"export":"prepare_ItemSale","json":)" +
                    kItem1 + "}," + R"({"export":"prepare_ItemSale","json":)" + kItem2 + "}," +
                    R"({"export":"prepare_Payment","json":)" + kPayment + "}," + R"({"export":"prepare_Close"}]})");
  EXPECT_EQ(batch["returnCode"], "0x00000000");
  // There is one code for each of the five commands, in a batch that both starts and closes its
  // transaction; that is why the handle ends at zero here.
  EXPECT_EQ(batch["result"]["returnCodes"], nlohmann::json::parse("[0,0,0,0,0]"));
  EXPECT_EQ(batch["result"]["numberOfReturnCodes"], 5);
  EXPECT_EQ(batch["result"]["hTrxHex"], "0x0000000000000000");
  EXPECT_THAT(batch["result"]["ticket"].get<std::string>(), HasSubstr("PARA ÜSTÜ"));
  EXPECT_EQ(batch["hTrxAfter"], "0x0000000000000000");
  EXPECT_EQ(trackedInStatus(), "0x0000000000000000");
  EXPECT_EQ(lastRecord(), single) << "the same goods, payment and totals either way";
}

TEST_F(Sales, AFailedBatchKeepsItsTransactionTrackedUntilItIsClosed) {
  auto unpaid = call(R"({"export":"FP3_StartEx","signature":"batch","commands":[{"export":"prepare_Start"},)"
                     R"({"export":"prepare_ItemSale","json":{"price":900}},{"export":"prepare_Close"}]})");
  // Closing an unpaid sale fails at the device, so the HTTP status is still 200 while success is
  // false. The start and the item took effect, which leaves a transaction open under h.
  EXPECT_EQ(unpaid["returnCode"], "0x00000A04");
  EXPECT_EQ(unpaid["success"], false);
  const std::string h = unpaid["result"]["hTrxHex"];
  EXPECT_NE(h, "0x0000000000000000");
  EXPECT_EQ(trackedInStatus(), h);

  // The next batch names no handle, so it runs in the tracked one: paid and closed there.
  auto rest = call(R"({"export":"FP3_StartEx","signature":"batch","commands":[)"
                   R"({"export":"prepare_Payment","json":{"type":"card"}},{"export":"prepare_Close"}]})");
  EXPECT_EQ(rest["returnCode"], "0x00000000") << rest.dump();
  // The batch began with the handle the failed one left behind, so it paid and closed that sale
  // instead of opening another.
  EXPECT_EQ(rest["hTrxBefore"], h);
  EXPECT_EQ(trackedInStatus(), "0x0000000000000000");
}

TEST_F(Sales, ACommandBeyondTheScratchAreaIsRefusedWithTheReason) {
  // The fault makes prepare_Close report 5000 bytes, above the limit of 4096. It is asserted
  // because without it the batch would simply run.
  ASSERT_THAT(simControl(port_, R"({"op":"fault","export":"prepare_Close","rc":5000})"), HasSubstr(R"("ok":true)"));
  auto refused = call(R"({"export":"FP3_StartEx","signature":"batch","commands":[{"export":"prepare_Start"},)"
                      R"({"export":"prepare_Close"}]})",
                      500);
  // Here the bridge itself gives up, so the status is 500 and not a device code. Commands are
  // counted from 0, which makes prepare_Close number 1 in the message.
  EXPECT_EQ(refused["success"], false);
  EXPECT_EQ(refused["message"],
            "batch command 1 (prepare_Close) prepared 5000 bytes, more than the 4096-byte scratch area");
  // Neither the bridge nor the simulator has a transaction, although prepare_Start came first in
  // the batch: nothing is sent unless all commands could be prepared.
  EXPECT_EQ(trackedInStatus(), "0x0000000000000000");
  EXPECT_THAT(simControl(port_, R"({"op":"status"})"), HasSubstr(R"("hTrxHex":"0x0000000000000000")"))
      << "no transaction was started at the register";
}

// Signatures written by hand: lower-cased by the Unicode rules, and for a generic handler trimmed of any
// Unicode white space; the signature table itself is never trimmed.
TEST_F(Sales, SignaturesFollowTheUnicodeCaseAndSpaceRules) {
  const struct {
    const char* name;
    std::string body;
    unsigned status;
  } cases[] = {
      {"dotted capital I", R"({"export":"FP3_GetDeviceInfo","signature":"S\u0130MPLEQUERY"})", 200},
      {"dotted capital I as UTF-8", "{\"export\":\"FP3_GetDeviceInfo\",\"signature\":\"S\xC4\xB0MPLEQUERY\"}", 200},
      {"Kelvin sign", R"({"export":"FP3_Close","signature":"TRXTIC\u212AET"})", 200},
      {"no-break spaces around a generic signature",
       R"({"export":"Json_FP3_GetTaxRates_Ex","signature":"\u00a0GetTaxRatesEx\u00a0"})", 200},
      {"no-break space before a table signature", R"({"export":"FP3_Ping","signature":"\u00a0noargs"})", 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = call(c.body, c.status);
    if (c.status == 404) {
      // This literal is not raw, so the compiler turns the escape into the no-break space itself.
      // The message has to quote the signature as it was sent, with that space still in front.
      EXPECT_EQ(answer["error"], "unknown signature: \u00a0noargs");
    } else {
      // For the accepted spellings it is enough that a device call was made; which code it
      // returned does not matter here.
      EXPECT_TRUE(answer.contains("returnCode")) << answer.dump();
    }
  }
}

}  // namespace
}  // namespace tsb::e2e
