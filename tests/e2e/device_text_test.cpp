// Device text over HTTP on the device simulator: a text or JSON parameter the register cannot print as sent
// (a character outside ISO-8859-9, a byte that is not UTF-8, a lone surrogate escape) is refused with 400
// before anything is called, and one it can print reaches the library in ISO-8859-9. The simulator's call
// journal shows what reached the library.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "suite_support.hpp"

namespace tsb::e2e {
namespace {

using ::testing::HasSubstr;

class DeviceText : public SharedBridge<DeviceText> {
 protected:
  static nlohmann::json journalCalls() { return parseJson(simControl(port_, R"({"op":"journal"})"))["calls"]; }
  static void clearJournal() { ASSERT_THAT(simControl(port_, R"({"op":"clearJournal"})"), HasSubstr(R"("ok":true)")); }
};

// Each byte as two lower-case hexadecimal digits, as the journal shows a text.
std::string hexOf(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0F];
  }
  return out;
}

const std::string kCannotPrint = " cannot be printed by the register";

TEST_F(DeviceText, TextTheRegisterCannotPrintIsRefusedAndNothingIsCalled) {
  const std::string start = R"({"export":"prepare_Start"})";
  const std::string pay = R"({"export":"prepare_Payment","json":{"type":"cash","amount":5000}})";
  const std::string close = R"({"export":"prepare_Close"})";
  const struct {
    const char* name;
    std::string body;
    std::string error;
  } cases[] = {
      {"a cup of coffee in an item name",
       R"({"export":"Json_FP3_ItemSale","signature":"trxjsonout","json":{"name":"☕ KAHVE","price":1250}})",
       R"(invalid parameter "json.name": "☕" (U+2615))" + kCannotPrint},
      {"an escaped euro sign deep in the JSON",
       R"({"export":"Json_FP3_ItemSale","signature":"trxjsonout","json":{"name":"ÇAY","notes":["ok","\u20ac 5"]}})",
       R"(invalid parameter "json.notes[1]": "€" (U+20AC))" + kCannotPrint},
      {"a letter outside Latin-5 in a text",
       R"({"export":"FP3_Plus_Ex","signature":"trxamounttext","amount":100,"text":"Āb"})",
       R"(invalid parameter "text": "Ā" (U+0100))" + kCannotPrint},
      {"an emoji in a text", R"({"export":"FP3_Plus_Ex","signature":"trxamounttext","amount":100,"text":"ok 😀"})",
       R"(invalid parameter "text": "😀" (U+1F600))" + kCannotPrint},
      {"a lone surrogate escape",
       R"({"export":"Json_FP3_ItemSale","signature":"trxjsonout","json":{"name":"a\uD800"}})",
       R"(invalid parameter "json.name": "\ud800" (U+D800))" + kCannotPrint},
      {"a byte that is not UTF-8",
       "{\"export\":\"FP3_Plus_Ex\",\"signature\":\"trxamounttext\",\"amount\":100,\"text\":\"ab\xFF\"}",
       "invalid parameter \"text\": byte 0xFF is not UTF-8 and" + kCannotPrint},
      // The library would read the text only up to it.
      {"a NUL in a unique id", R"({"export":"FP3_StartEx","signature":"start","uniqueId":"AB\u0000CD"})",
       R"(invalid parameter "uniqueId": a NUL character (U+0000) cannot be passed to the register)"},
      {"a NUL in an item name",
       R"({"export":"Json_FP3_ItemSale","signature":"trxjsonout","json":{"name":"ÇAY\u0000 5"}})",
       R"(invalid parameter "json.name": a NUL character (U+0000) cannot be passed to the register)"},
      {"a batch command, checked before the first prepare call",
       R"({"export":"FP3_StartEx","signature":"batch","commands":[)" + start + "," +
           R"({"export":"prepare_ItemSale","json":{"name":"☕","price":1250}})" + "," + pay + "," + close + "]}",
       R"(batch command 1 (prepare_ItemSale): invalid parameter "json.name": "☕" (U+2615))" + kCannotPrint},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clearJournal();
    HttpResponse res = deviceRequest(port_, c.body);
    EXPECT_EQ(res.result_int(), 400u) << res.body();
    const auto answer = parseJson(res.body());
    ASSERT_TRUE(answer.is_object()) << res.body();
    EXPECT_EQ(answer["success"], false);
    EXPECT_EQ(answer["error"], c.error);
    EXPECT_EQ(answer.value("returnCode", "<none>"), "<none>") << "no call, so no return code";
    EXPECT_EQ(journalCalls(), nlohmann::json::array()) << "nothing reached the library";
  }
}

TEST_F(DeviceText, TextTheRegisterCanPrintArrivesInLatin5) {
  ASSERT_EQ(parseJson(deviceRequest(port_, R"({"export":"FP3_StartEx","signature":"start","uniqueId":"T-1"})").body())
                .value("returnCode", ""),
            "0x00000000");
  clearJournal();
  // The JSON goes as written, its escapes kept; its own letters in ISO-8859-9 (Ş is 0xDE).
  const std::string item = R"({"name":"ŞEKER \u00c7AY","price":1250})";
  HttpResponse sold =
      deviceRequest(port_, R"({"export":"Json_FP3_ItemSale","signature":"trxjsonout","json":)" + item + "}");
  EXPECT_EQ(sold.result_int(), 200u) << sold.body();
  HttpResponse plus =
      deviceRequest(port_, R"({"export":"FP3_Plus_Ex","signature":"trxamounttext","amount":100,"text":"İş é"})");
  EXPECT_EQ(plus.result_int(), 200u) << plus.body();

  const auto calls = journalCalls();
  ASSERT_EQ(calls.size(), 2u) << calls.dump();
  EXPECT_EQ(calls[0]["texts"]["3"], hexOf(R"({"name":")") + "de" + hexOf(R"(EKER \u00c7AY","price":1250})") + "00");
  EXPECT_EQ(calls[1]["texts"]["4"], "ddfe20e900");  // İ ş, a blank, é
}

}  // namespace
}  // namespace tsb::e2e
