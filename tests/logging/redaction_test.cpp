#include "logging/redaction.hpp"

#include <string>

#include <gtest/gtest.h>

#include "util/strformat.hpp"

namespace tsb::logging {
namespace {

TEST(Redaction, SensitiveNames) {
  for (std::string_view name :
       {"Password", " PAN ", "\tpan\r\n", "supervisorPassword", "holderName", "TCKNo", "tck_no", "vk_No", "VKNO",
        "rawData", "newPassword2", "cashier", "Supervisor", "loyaltyCustomerId", "PaymentProvisionID",
        "bankPaymentUniqueId", "MY_PASSWORD_HASH",
        // Letters that only Unicode case rules turn into the ASCII names: capital I with dot, Kelvin sign.
        "CASH\xC4\xB0"
        "ER",
        "V\xE2\x84\xAA"
        "NO"}) {
    EXPECT_TRUE(isSensitiveJSONKey(name)) << name;
  }
  for (std::string_view name : {"cashierName", "panel", "tckNumber", "supervisors", "", "pass word", "p an", "vk-no",
                                "holder_name", "passwd", "amount"}) {
    EXPECT_FALSE(isSensitiveJSONKey(name)) << name;
  }
}

TEST(Redaction, CredentialAndCardNames) {
  struct Case {
    std::string_view name;
    bool sensitive;
  };
  const Case cases[] = {
      // Exact names, in any letter case and with white space around them.
      {"pin", true},
      {"PIN", true},
      {" Pin ", true},
      {"token", true},
      {"accessToken", true},
      {"RefreshToken", true},
      {"secret", true},
      {"apiKey", true},
      {"APIKEY", true},
      {"api_key", true},
      {"Api_Key", true},
      {"authorization", true},
      {"Authorization", true},
      {"cvv", true},
      {"CVV", true},
      {"cvc", true},
      {"cardNumber", true},
      {"CARDNUMBER", true},
      // Capital I with dot and the Kelvin sign lower-case to ASCII, as for the other names.
      {"P\xC4\xB0N", true},
      {"\xE2\x84\xAA"
       "ey_token",
       true},
      {"api\xE2\x84\xAA"
       "ey",
       true},
      // Any name holding token or secret.
      {"id_token", true},
      {"x-csrf-token", true},
      {"Tokens", true},
      {"clientSecret", true},
      {"SECRET_KEY", true},
      {"secretary", true},
      // Only the exact names count for the others.
      {"pinned", false},
      {"spin", false},
      {"pin_code", false},
      {"cvv2", false},
      {"cvcode", false},
      {"card_number", false},
      {"cardNumbers", false},
      {"apiKeys", false},
      {"api key", false},
      {"authorizationCode", false},
      {"tok en", false},
      {"secre t", false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.sensitive, isSensitiveJSONKey(c.name)) << c.name;
}

TEST(Redaction, MasksCredentialsInRequestsAndResultsAtAnyDepth) {
  EXPECT_EQ(R"({"amount":5,"card":{"cardNumber":"[redacted]","cvv":"[redacted]","holder":{"pin":"[redacted]"}},)"
            R"("items":[{"apiKey":"[redacted]","name":"x"}],"token":"[redacted]"})",
            SummarizeRequestBodyForLog(R"({"token":"t0k","amount":5,"card":{"cardNumber":"5500","cvv":"123",)"
                                       R"("holder":{"pin":"1234"}},"items":[{"apiKey":"k","name":"x"}]})"));
  EXPECT_EQ(R"({"auth":{"Authorization":"[redacted]","refresh_token":"[redacted]"},"ok":true,)"
            R"("sessionSecret":"[redacted]"})",
            SummarizeResultForLog(*json::parseValue(R"({"ok":true,"sessionSecret":{"v":1},)"
                                                    R"("auth":{"Authorization":"Bearer x","refresh_token":["r"]}})")));
}

TEST(Redaction, MasksSensitiveMembersAtAnyDepthAndLeavesTheInputAlone) {
  const json::Value in = *json::parseValue(R"({
    "pan": {"number": "4111"}, "holderName": ["A", "B"], "Password": null, "amount": 12.5,
    "items": [{"name": "x", "payment": {"rawData": "AA55", "cardType": 3}}, "pan", 7],
    "cashierName": "Ayse"})");
  const json::Value before = in;
  EXPECT_EQ(R"({"Password":"[redacted]","amount":12.5,"cashierName":"Ayse","holderName":"[redacted]",)"
            R"("items":[{"name":"x","payment":{"cardType":3,"rawData":"[redacted]"}},"pan",7],"pan":"[redacted]"})",
            SummarizeResultForLog(in));
  EXPECT_EQ(before, in);
  EXPECT_EQ(R"("plain")", SummarizeResultForLog(json::Value("plain")));
}

// A long value is written only as far as its cut reaches; the summary is still the cut of the whole
// masked text.
TEST(Redaction, ALongValueIsSummarisedAsTheCutOfItsWholeMaskedText) {
  json::Value items = json::Value::array();
  std::string whole = "[";
  for (int i = 0; i < 700; ++i) {
    items.push_back(json::Value{{"pin", "1234"}, {"name", "ŞEKER"}, {"n", i}});
    whole += format(R"(%s{"n":%d,"name":"ŞEKER","pin":"[redacted]"})", i == 0 ? "" : ",", i);
  }
  whole += "]";
  const json::Value v = json::Value{{"items", items}};
  const std::string summary = SummarizeResultForLog(v);
  EXPECT_EQ(summary, cutSummary(R"({"items":)" + whole + "}"));
  EXPECT_EQ(summary, SummarizeRequestBodyForLog(json::write(v)));
  EXPECT_EQ(summary.find("1234"), std::string::npos);
}

TEST(Redaction, RequestBodySummaries) {
  struct Case {
    std::string body, want;
  };
  const Case cases[] = {
      {"", "{}"},
      {"   ", "   "},
      {" \r\n\t", " \r\n\t"},
      {R"({"supervisorPassword":"1234","amount":100})", R"({"amount":100,"supervisorPassword":"[redacted]"})"},
      {R"(  {"b":1.0,"a":"<&>"}  )", R"({"a":"\u003c\u0026\u003e","b":1})"},
      {R"({"amount":12345678901234567890,"tiny":0.0000001,"big":1e21})",
       R"({"amount":12345678901234567000,"big":1e+21,"tiny":1e-7})"},
      {R"([{"pan":"4111"},{"items":[{"TCKNo":"1"}]}])", R"([{"pan":"[redacted]"},{"items":[{"TCKNo":"[redacted]"}]}])"},
      {R"("just text")", R"("just text")"},
      {"null", "null"},
      // Bodies that do not read as JSON show nothing of their content: they may hold a secret in clear.
      {R"({"supervisorPassword":"1234")", "[unparsed body: 28 bytes]"},
      {"password=1234&pan=4111", "[unparsed body: 22 bytes]"},
      {R"({"a":1} {"password":"1"})", "[unparsed body: 24 bytes]"},
      {"\xC2\xA0", "\xC2\xA0"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.want, SummarizeRequestBodyForLog(c.body)) << c.body;
}

TEST(Redaction, SummariesAreCutAt1200Characters) {
  // A JSON string of n characters in all, quotes included; 'ç' takes two bytes but counts as one.
  auto quoted = [](std::size_t n) {
    std::string s = "\"";
    for (std::size_t i = 0; i + 2 < n; ++i) s += "\xC3\xA7";
    return s + "\"";
  };
  EXPECT_EQ(quoted(1200), SummarizeRequestBodyForLog(quoted(1200)));
  const std::string cut = SummarizeRequestBodyForLog(quoted(1201));
  EXPECT_EQ(quoted(1201).substr(0, 1 + 1199 * 2) + "\xE2\x80\xA6", cut);

  const std::string spaces(1300, ' ');
  EXPECT_EQ(std::string(1200, ' ') + "\xE2\x80\xA6", SummarizeRequestBodyForLog(spaces));
}

TEST(Redaction, CutCountsAnInvalidByteAsOneCharacter) {
  // Short enough: the bytes stay as they are.
  const std::string shortText = "\xFF" + std::string(1199, 'a');
  EXPECT_EQ(shortText, cutSummary(shortText));
  // Cut: the invalid byte within the first 1200 characters becomes U+FFFD, the one after is dropped.
  const std::string longText = "\xFF" + std::string(1198, 'a') + "\xE2\x82" + "b";
  EXPECT_EQ("\xEF\xBF\xBD" + std::string(1198, 'a') + "\xEF\xBF\xBD" + "\xE2\x80\xA6", cutSummary(longText));
  EXPECT_EQ("", cutSummary(""));
}

TEST(Redaction, ResultSummaries) {
  EXPECT_EQ("null", SummarizeResultForLog(std::nullopt));
  EXPECT_EQ(R"("ticket \"7\" \u003cok\u003e")", SummarizeResultForLog(json::Value("ticket \"7\" <ok>")));
  EXPECT_EQ(R"({"holderName":"[redacted]","pan":"[redacted]","total":1})",
            SummarizeResultForLog(*json::parseValue(R"({"pan":"4111","holderName":"A B","total":1.0})")));
  EXPECT_EQ("\"" + std::string(1199, 'x') + "\xE2\x80\xA6", SummarizeResultForLog(json::Value(std::string(1500, 'x'))));
}

}  // namespace
}  // namespace tsb::logging
