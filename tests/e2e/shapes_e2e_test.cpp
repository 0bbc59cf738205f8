// Whole sales over HTTP on the device simulator: once as single transaction calls, once as one batch,
// with the tracked transaction handle followed through the answers and /api/status.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "suite_support.hpp"

namespace tsb::e2e {
namespace {

using ::testing::HasSubstr;

class Sales : public SharedBridge<Sales> {
 protected:
  // The envelope of one device request that must reach the device.
  static nlohmann::json call(const std::string& body, unsigned status = 200) {
    HttpResponse res = deviceRequest(port_, body);
    EXPECT_EQ(res.result_int(), status) << body << "\n" << res.body();
    auto answer = parseJson(res.body());
    EXPECT_TRUE(answer.is_object()) << res.body();
    return answer;
  }
  static std::string trackedInStatus() {
    return parseJson(httpGet(port_, "/api/status").body()).value("hTrx", "<none>");
  }
  // The fiscal record of the last closed sale, without what differs between two sales of the same goods.
  static nlohmann::json lastRecord() {
    auto r = call(R"({"export":"Json_FP3_GetRecord","signature":"intqueryjson","param":0,)"
                  R"("json":{"fields":["items","payments","total","tax","paid","change"]}})");
    EXPECT_EQ(r["returnCode"], "0x00000000");
    r["result"].erase("number");
    return r["result"];
  }
  // The unique ids of the receipts the register has closed since the reset, oldest first.
  static std::vector<std::string> closedReceipts() {
    std::vector<std::string> ids;
    auto newest = call(R"({"export":"Json_FP3_GetRecord","signature":"intqueryjson","param":0,)"
                       R"("json":{"fields":["number","uniqueId"]}})");
    if (newest["returnCode"] != "0x00000000") return ids;
    for (auto n = newest["result"]["number"].get<std::int64_t>(); n > 0; --n) {
      auto r = call(R"({"export":"Json_FP3_GetRecord","signature":"intqueryjson","param":)" + std::to_string(n) +
                    R"(,"json":{"fields":["uniqueId"]}})");
      if (r["returnCode"] != "0x00000000") break;
      ids.insert(ids.begin(), r["result"]["uniqueId"].get<std::string>());
    }
    return ids;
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

// A batch whose command after the close answers a stale handle has printed its receipt: it is answered as
// it came, failed and naming that command, and never sent a second time.
TEST_F(Sales, ABatchThatPrintedIsNotSentAgainAfterAStaleHandle) {
  const std::string sale = R"({"export":"prepare_ItemSale","json":)" + kItem1 + "}," +
                           R"({"export":"prepare_Payment","json":)" + kPayment + "}," + R"({"export":"prepare_Close"})";
  const struct {
    const char* name;
    const char* after;
    const char* stale;  // the export of the command after the close
  } cases[] = {
      {"one more item", R"({"export":"prepare_ItemSale","json":{"price":100}})", "prepare_ItemSale"},
      {"a void-all", R"({"export":"prepare_VoidAll"})", "prepare_VoidAll"},
      {"a second receipt without its start",
       R"({"export":"prepare_ItemSale","json":{"price":100}},{"export":"prepare_Payment","json":{"type":"cash"}},)"
       R"({"export":"prepare_Close"})",
       "prepare_ItemSale"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_THAT(simControl(port_, R"({"op":"reset"})"), HasSubstr(R"("ok":true)"));
    auto batch = call(R"({"export":"FP3_StartEx","signature":"batch","commands":[)"
                      R"({"export":"prepare_Start","uniqueId":"R-1"},)" +
                      sale + "," + c.after + "]}");
    EXPECT_EQ(batch["success"], false);
    EXPECT_EQ(batch["returnCode"], "0x0000090D");
    EXPECT_EQ(batch["error"], std::string("batch command 4 (") + c.stale + ") answered 0x0000090D");
    EXPECT_EQ(batch["result"]["returnCodes"][3], 0);
    EXPECT_EQ(callsTo(port_, "Json_FP3_MultipleCommand"), 1u);
    EXPECT_EQ(closedReceipts(), std::vector<std::string>{"R-1"}) << "one receipt for one unique id";
  }
}

// The next customer's sale while the last customer's receipt is still open at the register is refused
// before anything reaches it; once that receipt is voided and closed, the sale goes through in a receipt
// of its own.
TEST_F(Sales, TheNextSaleIsRefusedWhileTheLastReceiptIsOpen) {
  auto first = call(R"({"export":"FP3_StartEx","signature":"batch","commands":[)"
                    R"({"export":"prepare_Start","uniqueId":"A-1"},)"
                    R"({"export":"prepare_ItemSale","json":{"name":"ŞEKER","price":"12,50"}},)"
                    R"({"export":"prepare_Payment","json":)" +
                    kPayment + R"(},{"export":"prepare_Close"}]})");
  EXPECT_EQ(first["success"], false);
  EXPECT_EQ(first["result"]["returnCodes"], nlohmann::json::parse("[0,2561,2567,2567]"));
  EXPECT_EQ(first["error"], "batch command 1 (prepare_ItemSale) answered 0x00000A01");
  const std::string a = first["result"]["hTrxHex"];
  ASSERT_NE(a, "0x0000000000000000");

  const std::string next = R"({"export":"FP3_StartEx","signature":"batch","commands":[)"
                           R"({"export":"prepare_Start","uniqueId":"B-1"},)"
                           R"({"export":"prepare_ItemSale","json":)" +
                           kItem1 + R"(},{"export":"prepare_Payment","json":)" + kPayment +
                           R"(},{"export":"prepare_Close"}]})";
  ASSERT_THAT(simControl(port_, R"({"op":"clearJournal"})"), HasSubstr(R"("ok":true)"));
  auto refused = call(next, 409);
  EXPECT_EQ(refused["success"], false);
  EXPECT_EQ(refused["error"],
            "a transaction is open (hTrx " + a + "): close or void it, or name it with hTrxHex to continue it");
  EXPECT_EQ(refused["hTrxOpen"], a);
  EXPECT_EQ(callsTo(port_, "FP3_GetCurrentHandle"), 1u);
  EXPECT_EQ(parseJson(simControl(port_, R"({"op":"journal"})"))["calls"].size(), 1u) << "only the question";
  EXPECT_THAT(bridge_->sessionLog(),
              HasSubstr("FP3_StartEx [batch]: refused, a transaction is open on the register (hTrx " + a + ")"));

  // The till voids the open receipt and closes it (cancelled, no fiscal record); then the sale goes
  // through in a receipt of its own.
  EXPECT_EQ(call(R"({"export":"FP3_VoidAll","signature":"trxsimple"})")["returnCode"], "0x00000000");
  auto cancelled = call(R"({"export":"FP3_Close","signature":"trxticket"})");
  EXPECT_EQ(cancelled["returnCode"], "0x00000000");
  EXPECT_THAT(cancelled["result"].get<std::string>(), HasSubstr("FİŞ İPTAL"));
  auto sold = call(next);
  EXPECT_EQ(sold["success"], true) << sold.dump();
  EXPECT_FALSE(sold.contains("error"));
  EXPECT_EQ(sold["result"]["returnCodes"], nlohmann::json::parse("[0,0,0,0]"));
  EXPECT_EQ(closedReceipts(), std::vector<std::string>{"B-1"});
  EXPECT_EQ(lastRecord()["total"], 1250) << "B-1 holds its own sale alone";
}

// A batch whose start found a transaction open at the register that the bridge did not know of goes on
// in that transaction (the register's own rule): it is answered as failed, naming the start.
TEST_F(Sales, ABatchWhoseStartFoundATransactionOpenFails) {
  ASSERT_THAT(simControl(port_, R"({"op":"rotateTransaction"})"), HasSubstr(R"("ok":true)"));
  auto batch =
      call(R"({"export":"FP3_StartEx","signature":"batch","commands":[)"
           R"({"export":"prepare_Start","uniqueId":"B-1"},)"
           R"({"export":"prepare_ItemSale","json":)" +
           kItem1 + R"(},{"export":"prepare_Payment","json":)" + kPayment + R"(},{"export":"prepare_Close"}]})");
  EXPECT_EQ(batch["returnCode"], "0x00000000");
  EXPECT_EQ(batch["result"]["returnCodes"], nlohmann::json::parse("[2080,0,0,0]"));
  EXPECT_EQ(batch["success"], false);
  EXPECT_EQ(batch["error"], "batch command 0 (prepare_Start) answered 0x00000820");
  const auto status = parseJson(httpGet(port_, "/api/status").body());
  EXPECT_EQ(status["lastError"]["signature"], "batch") << status.dump();
}

TEST_F(Sales, ABatchWithoutACommandsArrayIs400) {
  const struct {
    const char* extra;
    const char* error;
  } cases[] = {
      {"", "batch signature requires a 'commands' array"},
      {R"(,"commands":{"export":"prepare_Close"})", "invalid commands array: "},
      {R"(,"commands":"prepare_Close")", "invalid commands array: "},
  };
  for (const auto& c : cases) {
    auto refused = call(std::string(R"({"export":"FP3_StartEx","signature":"batch")") + c.extra + "}", 400);
    EXPECT_EQ(refused["success"], false);
    EXPECT_THAT(refused["error"].get<std::string>(), ::testing::StartsWith(c.error));
    EXPECT_FALSE(refused.contains("message"));
  }
  EXPECT_EQ(parseJson(simControl(port_, R"({"op":"journal"})"))["calls"].size(), 0u);
}

// More commands than one batch can carry are refused at once, before any prepare call.
TEST_F(Sales, ABatchOfMoreCommandsThanItCanCarryIs400BeforeAnyPrepareCall) {
  std::string commands = R"({"export":"prepare_Close"})";
  for (int i = 1; i < 513; ++i) commands += R"(,{"export":"prepare_Close"})";
  auto refused = call(R"({"export":"FP3_StartEx","signature":"batch","commands":[)" + commands + "]}", 400);
  EXPECT_EQ(refused["success"], false);
  EXPECT_EQ(refused["error"], "batch of 513 commands, more than the 512 a batch can carry");
  EXPECT_EQ(parseJson(simControl(port_, R"({"op":"journal"})"))["calls"].size(), 0u);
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
