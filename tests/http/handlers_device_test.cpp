// The device request endpoint against the device simulator: answers byte for byte, its log lines, the
// journal, and the requests that never reach the device.
#include <algorithm>
#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "handlers_support.hpp"
#include "logging/journal.hpp"

namespace tsb::api::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// gtest's own regular expressions are the "simple" kind on Windows (no brackets, no groups), so the
// log-line patterns go through std::regex on every platform.
MATCHER_P(FullyMatches, pattern, "matches " + ::testing::PrintToString(pattern)) {
  // regex_match must cover the whole line, so a pattern has to spell out everything from the first
  // character to the last. A line with extra text at its end fails, which a search would let
  // through.
  return std::regex_match(std::string(arg), std::regex(std::string(pattern)));
}

// What one handler call leaves behind, copied out of the response, together with the callback the
// handler wants run once the answer is written.
struct Answer {
  unsigned status = 0;
  std::string body;
  std::string contentType;
  AfterWrite afterWrite;
};

// Calls the handler directly, without a socket. The callback is handed back and not run, so log
// lines written by it are absent until a test calls afterWrite itself.
Answer deviceRequest(app::AppState& state, std::string body) {
  Request req = postRequest("/api/device/request", std::move(body));
  Response res;
  Answer a;
  handleDeviceRequest(req, res, state.deviceRequestContext(), a.afterWrite);
  a.status = res.result_int();
  a.body = res.body();
  // Copied into a string because the header field is a view into res, which is gone when this
  // function returns.
  a.contentType = std::string(res[bhttp::field::content_type]);
  return a;
}

// No bridge is opened on this state, so the handler answers from DllError alone: that text becomes
// "detail", while "error" stays a fixed phrase.
TEST(DeviceRequestWithoutLibrary, Answers503WithTheLoadFailureAndLeavesNoTrace) {
  TempDir dir;
  auto state = makeState(dir.path());
  state->DllError = "DLL not found: /opt/pos/GMPSmartDLL.dll";
  // The number of entries logged so far. messagesSince with this mark gives just the lines written
  // after it, so set-up lines do not count.
  const std::size_t mark = state->Logger->recentEntries().size();

  Answer a = deviceRequest(*state, R"({"export":"FP3_Ping","signature":"noargs"})");

  EXPECT_EQ(a.status, 503u);
  EXPECT_EQ(a.contentType, "application/json");
  EXPECT_EQ(
      a.body,
      "{\"detail\":\"DLL not found: /opt/pos/GMPSmartDLL.dll\",\"error\":\"DLL not loaded\",\"success\":false}\n");
  // A request turned away this early sets no callback, so no closing line can follow the answer
  // either.
  EXPECT_FALSE(a.afterWrite);
  EXPECT_TRUE(messagesSince(*state->Logger, mark).empty());
  EXPECT_TRUE(state->Journal.snapshotRecent().empty());
}

// One bridge on the simulator for the whole suite, with the interface acquired; each test starts from a
// reset simulator.
class DeviceRequestTest : public ::testing::Test {
 protected:
  // Runs once, before the first test of the suite. A bridge that cannot be opened is not reported
  // here; the assertion in SetUp then fails in each test.
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    // release() passes ownership to the raw static pointer, and TearDownTestSuite deletes it.
    state_ = makeState(dir_->path()).release();
    state_->Bridge = openSimBridge(state_->Logger);
    if (state_->Bridge) {
      state_->Bridge->InitializeInterface("COM1", devcfg::CreateInterfaceJSONFromGmpDllPath(state_->DllPath));
    }
  }
  // The order matters: the bridge is closed while its state still exists, and the folder goes last
  // because the state was built on its path.
  static void TearDownTestSuite() {
    if (state_->Bridge) state_->Bridge->Close();
    delete state_;
    delete dir_;
  }
  // A failed assertion here makes gtest skip the test body, so the tests can dereference Bridge
  // unchecked. Only the simulator is reset: the log, the journal and the handle the bridge tracks
  // are shared by the suite, which is why tests take marks, look at the newest journal entry and
  // store 0 in the tracked handle when they are done.
  void SetUp() override {
    ASSERT_TRUE(state_->Bridge && state_->Bridge->HasHandle());
    EXPECT_THAT(simControl(*state_->Bridge, R"({"op":"reset"})"), HasSubstr("\"ok\":true"));
  }

  // Makes the library-info export answer `rc` with `output` in its buffer, once.
  void fakeLibraryInfo(std::uint32_t rc, const std::string& output) {
    // The list of name and value pairs becomes a JSON object. With "times" at 1 the rule serves a
    // single call, so each call that needs a faked answer needs its own rule.
    json::Value rule = {
        {"op", "fault"}, {"export", "FP3_GetLibraryInfo"}, {"rc", rc}, {"output", output}, {"times", 1}};
    EXPECT_THAT(simControl(*state_->Bridge, rule.dump()), HasSubstr("\"ok\":true"));
  }

  // Static because gtest builds a new fixture object for each test, while the bridge and its state
  // have to outlive them.
  static inline TempDir* dir_ = nullptr;
  static inline app::AppState* state_ = nullptr;
};

// A request body and the exact answer expected for it, after masked() has replaced the parts that
// vary from run to run with markers such as <id> and <n>.
struct RejectCase {
  const char* name;
  std::string body;
  std::string answer;
};

// Two kinds of refusal are told apart: a body that is not a JSON object, and an object without
// both names. The literal null falls in the second group, since it is read as an object with no
// members.
TEST_F(DeviceRequestTest, RejectsMalformedEnvelopesWith400AndNoTrace) {
  const std::string invalid = "{\"error\":\"Invalid JSON\",\"requestId\":\"<id>\",\"success\":false}\n";
  const std::string missing =
      "{\"error\":\"Missing 'export' and/or 'signature' field\",\"requestId\":\"<id>\",\"success\":false}\n";
  const RejectCase cases[] = {
      {"empty body", "", invalid},
      {"blank body", "  \n", invalid},
      {"array", R"([{"export":"FP3_Ping","signature":"noargs"}])", invalid},
      {"string", R"("FP3_Ping")", invalid},
      {"truncated object", R"({"export":"FP3_Ping","signature":)", invalid},
      {"trailing text", R"({"export":"FP3_Ping","signature":"noargs"} x)", invalid},
      {"null is an empty object", "null", missing},
      {"export only", R"({"export":"FP3_Ping"})", missing},
      {"signature only", R"({"signature":"noargs"})", missing},
      {"names match case-sensitively", R"({"Export":"FP3_Ping","Signature":"noargs"})", missing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t mark = state_->Logger->recentEntries().size();
    // The journal is shared with the tests that ran before, so its size is compared with the size
    // before the call and not with zero.
    const std::size_t journal = state_->Journal.snapshotRecent().size();
    Answer a = deviceRequest(*state_, c.body);
    EXPECT_EQ(a.status, 400u);
    EXPECT_EQ(masked(a.body), c.answer);
    EXPECT_FALSE(a.afterWrite);
    EXPECT_TRUE(messagesSince(*state_->Logger, mark).empty());
    EXPECT_EQ(state_->Journal.snapshotRecent().size(), journal);
  }
}

// The answer repeats the names as the handler read them. A member that is not a string, such as 5
// or null, counts as an empty string, so the message ends right after the colon. "NoArgs " is
// neither trimmed nor lower-cased before the lookup.
TEST_F(DeviceRequestTest, AnswersUnknownExportsAndSignaturesWith404AndRecordsThem) {
  const RejectCase cases[] = {
      {"export missing from the library", R"({"export":"FP3_NoSuchThing","signature":"noargs"})",
       R"({"elapsed_ms":<n>,"error":"export not found in DLL: FP3_NoSuchThing","export":"FP3_NoSuchThing",)"
       R"("hTrxAfter":"0x0000000000000000","hTrxBefore":"0x0000000000000000","requestId":"<id>",)"
       R"("signature":"noargs","success":false})"
       "\n"},
      {"export that is not a string", R"({"export":5,"signature":"noargs"})",
       R"({"elapsed_ms":<n>,"error":"export not found in DLL: ","export":"",)"
       R"("hTrxAfter":"0x0000000000000000","hTrxBefore":"0x0000000000000000","requestId":"<id>",)"
       R"("signature":"noargs","success":false})"
       "\n"},
      {"signature with a blank", R"({"export":"FP3_Ping","signature":"NoArgs "})",
       R"({"elapsed_ms":<n>,"error":"unknown signature: NoArgs ","export":"FP3_Ping",)"
       R"("hTrxAfter":"0x0000000000000000","hTrxBefore":"0x0000000000000000","requestId":"<id>",)"
       R"("signature":"NoArgs ","success":false})"
       "\n"},
      {"signature that is null", R"({"export":"FP3_Ping","signature":null})",
       R"({"elapsed_ms":<n>,"error":"unknown signature: ","export":"FP3_Ping",)"
       R"("hTrxAfter":"0x0000000000000000","hTrxBefore":"0x0000000000000000","requestId":"<id>",)"
       R"("signature":"","success":false})"
       "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = deviceRequest(*state_, c.body);
    EXPECT_EQ(a.status, 404u);
    EXPECT_EQ(masked(a.body), c.answer);

    auto recent = state_->Journal.snapshotRecent();
    ASSERT_FALSE(recent.empty());
    const auto& e = recent.back();
    // No return code is recorded because no device call was made; an empty text keeps this apart
    // from a call that returned 0x00000000.
    EXPECT_EQ(e.ReturnCode, "");
    EXPECT_FALSE(e.Success);
    // Compares the journal's plain text with the JSON text of the answer. This works because none
    // of these messages holds a character that JSON would escape.
    EXPECT_THAT(c.answer, HasSubstr("\"error\":\"" + e.ErrorBrief + "\""));
    // The failure has to appear in both places, as the newest recent entry and as the last error.
    auto last = state_->Journal.snapshotLastError();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->Export, e.Export);
    EXPECT_EQ(last->ReturnCode, "");
  }
}

// A request the bridge refuses for a member it cannot pass as sent (400), or a batch whose command the
// library refuses to prepare (422): answered like the other refusals of a call, logged and recorded.
TEST_F(DeviceRequestTest, AnswersRefusedParametersWith400AndRefusedCommandsWith422) {
  // The rule has no "times", so it is not limited to one call; the reset in the next SetUp removes
  // it. The code 0 is no success here: a prepare call answers with a count, and 0 is what the
  // expected message reports as "count 0".
  EXPECT_THAT(simControl(*state_->Bridge, R"({"op":"fault","export":"prepare_Close","rc":0})"),
              HasSubstr("\"ok\":true"));
  // The error is given twice, since the journal and the log hold it plain while the answer holds
  // it escaped: "index" with its quotes appears as \"index\" in the JSON body.
  const struct {
    const char* name;
    std::string body;
    unsigned status;
    std::string error;
    std::string answer;
  } cases[] = {
      {"a number sent as a string", R"({"export":"FP3_VoidItem","signature":"trxvoiditem","index":"1"})", 400,
       R"(invalid parameter "index": an integer from 0 to 65535)",
       R"({"elapsed_ms":<n>,"error":"invalid parameter \"index\": an integer from 0 to 65535",)"
       R"("export":"FP3_VoidItem","hTrxAfter":"0x0000000000000000","hTrxBefore":"0x0000000000000000",)"
       R"("requestId":"<id>","signature":"trxvoiditem","success":false})"
       "\n"},
      {"a command the library refuses to prepare",
       R"({"export":"FP3_Ping","signature":"batch","commands":[{"export":"prepare_Close"}]})", 422,
       "batch command 0 (prepare_Close): the library refused to prepare it (count 0); nothing was sent to the "
       "register",
       R"({"elapsed_ms":<n>,"error":"batch command 0 (prepare_Close): the library refused to prepare it )"
       R"((count 0); nothing was sent to the register","export":"FP3_Ping","hTrxAfter":"0x0000000000000000",)"
       R"("hTrxBefore":"0x0000000000000000","requestId":"<id>","signature":"batch","success":false})"
       "\n"},
      {"a batch without commands", R"({"export":"FP3_Ping","signature":"batch"})", 400,
       "batch signature requires a 'commands' array",
       R"({"elapsed_ms":<n>,"error":"batch signature requires a 'commands' array","export":"FP3_Ping",)"
       R"("hTrxAfter":"0x0000000000000000","hTrxBefore":"0x0000000000000000","requestId":"<id>",)"
       R"("signature":"batch","success":false})"
       "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t mark = state_->Logger->recentEntries().size();
    Answer a = deviceRequest(*state_, c.body);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(masked(a.body), c.answer);

    const auto lines = messagesSince(*state_->Logger, mark);
    ASSERT_FALSE(lines.empty());
    const std::string& error = c.error;
    // Searches all new lines instead of a fixed position, so the test does not depend on how many
    // lines a refusal logs.
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.find("<< ") != std::string::npos && l.find(error) != std::string::npos;
    })) << "the refusal is logged";
    const auto recent = state_->Journal.snapshotRecent();
    ASSERT_FALSE(recent.empty());
    EXPECT_FALSE(recent.back().Success);
    EXPECT_EQ(recent.back().ErrorBrief, error);
  }
}

// Commands of a batch that did not all answer 0: the batch failed, and the answer names the first of them,
// also when the batch's own code is 0 (a start that found a transaction open goes on in it).
TEST_F(DeviceRequestTest, ABatchWithAFailedCommandFailsAndNamesIt) {
  // The payment and closing commands shared by both cases, including the brackets that end the
  // array and the body.
  const std::string rest = R"({"export":"prepare_Payment","json":{"type":"cash","amount":2000}},)"
                           R"({"export":"prepare_Close"}]})";
  // The list holds decimal codes and the messages hold hexadecimal ones. In [0,2561,2567,2567] the
  // first non-zero entry is at index 1, and 2561 is 0xA01, so command 1 is named with 0x00000A01.
  // In [2080,0,0,0] it is index 0, and 2080 is 0x820, although the batch itself returned 0.
  const struct {
    const char* name;
    bool openAtRegister;
    std::string body;
    std::string code;
    std::string codes;
    std::string error;
  } cases[] = {
      {"an item the register refuses", false,
       R"({"export":"FP3_Ping","signature":"batch","commands":[{"export":"prepare_Start","uniqueId":"A-1"},)"
       R"({"export":"prepare_ItemSale","json":{"price":"12,50"}},)" +
           rest,
       "0x00000A01", "[0,2561,2567,2567]", "batch command 1 (prepare_ItemSale) answered 0x00000A01"},
      {"a start that found a transaction open", true,
       R"({"export":"FP3_Ping","signature":"batch","commands":[{"export":"prepare_Start","uniqueId":"B-1"},)"
       R"({"export":"prepare_ItemSale","json":{"price":1000}},)" +
           rest,
       "0x00000000", "[2080,0,0,0]", "batch command 0 (prepare_Start) answered 0x00000820"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // SetUp ran only once for both cases, so the simulator is reset here again; otherwise the
    // transaction of the first case would still be there for the second.
    EXPECT_THAT(simControl(*state_->Bridge, R"({"op":"reset"})"), HasSubstr("\"ok\":true"));
    if (c.openAtRegister) simControl(*state_->Bridge, R"({"op":"rotateTransaction"})");
    const std::size_t mark = state_->Logger->recentEntries().size();
    Answer a = deviceRequest(*state_, c.body);
    // The HTTP status says that the call was carried out. Whether it succeeded is told by
    // "success" and the codes in the body.
    EXPECT_EQ(a.status, 200u);
    const auto v = nlohmann::json::parse(a.body);
    EXPECT_EQ(v["success"], false) << a.body;
    EXPECT_EQ(v["error"], c.error);
    EXPECT_EQ(v["returnCode"], c.code);
    // Parsed before comparing, so only the numbers and their order count, not the spacing.
    EXPECT_EQ(v["result"]["returnCodes"], nlohmann::json::parse(c.codes));

    const auto lines = messagesSince(*state_->Logger, mark);
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.find("<< FP3_Ping [batch] = " + c.code) != std::string::npos &&
             l.find("success=false") != std::string::npos;
    }));
    const auto last = state_->Journal.snapshotLastError();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->ReturnCode, c.code);
    EXPECT_EQ(state_->Journal.snapshotRecent().back().ErrorBrief, c.error);
    // The tracked handle belongs to the shared bridge, so it is put back to 0 for the next case
    // and the next test.
    trackedTrx(*state_->Bridge).store(0);
  }
}

// A start over a transaction still open at the register: 409, with the open handle, nothing sent but the
// question for it.
TEST_F(DeviceRequestTest, AStartOverAnOpenTransactionIsAnswered409) {
  const auto rotated = nlohmann::json::parse(simControl(*state_->Bridge, R"({"op":"rotateTransaction"})"));
  // An answer without the member gives an empty text, and the assertion below then stops the test
  // before the text is used to build expectations.
  const std::string open = rotated.value("hTrxHex", "");
  ASSERT_FALSE(open.empty()) << rotated.dump();
  // A handle other than the open one, so the answer can show the change: hTrxBefore is
  // 0x0000000000000077, while hTrxAfter is the handle the register reported.
  trackedTrx(*state_->Bridge).store(0x77);
  const std::size_t mark = state_->Logger->recentEntries().size();

  Answer a = deviceRequest(*state_, R"({"export":"FP3_Ping","signature":"start","uniqueId":"B-1"})");
  EXPECT_EQ(a.status, 409u);
  const std::string error =
      "a transaction is open (hTrx " + open + "): close or void it, or name it with hTrxHex to continue it";
  // The open handle appears three times: in the message, in hTrxAfter, because the bridge now
  // tracks it, and in hTrxOpen, where a client can read it without taking the message apart.
  EXPECT_EQ(masked(a.body), R"({"elapsed_ms":<n>,"error":")" + error + R"(","export":"FP3_Ping","hTrxAfter":")" + open +
                                R"(","hTrxBefore":"0x0000000000000077","hTrxOpen":")" + open +
                                R"(","requestId":"<id>","signature":"start","success":false})"
                                "\n");
  const auto lines = messagesSince(*state_->Logger, mark);
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
    return l.find("<< FP3_Ping [start]: " + error) != std::string::npos;
  }));
  const auto last = state_->Journal.snapshotLastError();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->Signature, "start");
  EXPECT_EQ(state_->Journal.snapshotRecent().back().ErrorBrief, error);
  trackedTrx(*state_->Bridge).store(0);
}

// One device output and what becomes of it. "parsed" is the parseJSON flag of the log line, true
// when the output was read as JSON and not passed on as text.
struct OutputCase {
  const char* name;
  std::uint32_t rc;
  std::string output;
  std::string result;  // as it appears in the answer
  bool parsed;
};

TEST_F(DeviceRequestTest, TurnsTheDeviceOutputIntoTheResult) {
  // An output of null and no output both give the result null; only the parsed flag tells them
  // apart. The Turkish literals are split because a hex escape takes every hex digit that follows:
  // without the split, the E after \x9E would become part of the escape.
  const OutputCase cases[] = {
      {"object members come back sorted, numbers in shortest form", 0,
       R"({ "b": 1, "a": 1.50, "c": [1e21, 0.0000001] })", R"({"a":1.5,"b":1,"c":[1e+21,1e-7]})", true},
      {"plain text becomes a string, markup escaped", 0, "plain <b>&", R"("plain \u003cb\u003e\u0026")", false},
      {"Turkish letters survive the device's code page", 0,
       "\xC5\x9E"
       "EKER \xC4\xB0\xC3\x87"
       "ECEK",
       "\"\xC5\x9E"
       "EKER \xC4\xB0\xC3\x87"
       "ECEK\"",
       false},
      {"the JSON null", 0, "null", "null", true},
      {"nothing written", 0, "", "null", false},
      {"a non-zero code still answers 200", 0x820, R"({"open":true})", R"({"open":true})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakeLibraryInfo(c.rc, c.output);
    // Taken after the rule is set, so that the exact line count below covers the device request
    // alone.
    const std::size_t mark = state_->Logger->recentEntries().size();

    Answer a = deviceRequest(*state_, R"({"export":"FP3_GetLibraryInfo","signature":"query"})");

    const std::string code = hex8(c.rc);
    // Success depends on the return code alone. Plain text with code 0 is a success, and
    // well-formed JSON with 0x820 is a failure.
    const bool success = c.rc == 0;
    EXPECT_EQ(a.status, 200u);
    EXPECT_EQ(masked(a.body), R"({"elapsed_ms":<n>,"export":"FP3_GetLibraryInfo","hTrxAfter":"0x0000000000000000",)"
                              R"("hTrxBefore":"0x0000000000000000","requestId":"<id>","result":)" +
                                  c.result + R"(,"returnCode":")" + code + R"(","signature":"query","success":)" +
                                  (success ? "true" : "false") + "}\n");

    auto lines = messagesSince(*state_->Logger, mark);
    // The request line, the detailed result line and the short result line. The callback is not
    // run here, so the closing line is not among them.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_THAT(lines[1], HasSubstr(tsb::format("<< FP3_GetLibraryInfo [query] = %s (", code)));
    EXPECT_THAT(lines[1], HasSubstr(tsb::format("success=%t parseJSON=%t hTrxAfter=0x0000000000000000 result=", success,
                                                c.parsed)));
    // The short line has to end right after the time. Only a connection-class code puts more text
    // behind it.
    EXPECT_THAT(lines[2], FullyMatches("<< FP3_GetLibraryInfo \\[query\\] = " + code + " \\([0-9]+ms\\)"));

    const auto e = state_->Journal.snapshotRecent().back();
    EXPECT_EQ(e.ReturnCode, code);
    EXPECT_EQ(e.Success, success);
    // A non-zero code from a single call leaves the brief empty, because the code itself tells the
    // failure; a batch that fails also gets a message.
    EXPECT_EQ(e.ErrorBrief, "");
  }
  // The last failure is the non-zero code; the successful calls before it did not clear anything.
  auto last = state_->Journal.snapshotLastError();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->Export, "FP3_GetLibraryInfo");
  EXPECT_EQ(last->ReturnCode, "0x00000820");
}

// An answer the bridge composes itself is answered from the value it was written from: a handle above 2^53
// keeps every digit, where a number read back from text would be rounded to the nearest double.
TEST_F(DeviceRequestTest, AComposedAnswerKeepsLargeHandlesExact) {
  // The failing code 7 makes the bridge compose the result itself. The handle 0xFFFFFFFFFFFFFFF1
  // is 2^64 - 15, or 18446744073709551601; the nearest double is 2^64, which would show as
  // 18446744073709551616. The check is made on the text of the body, so every digit counts.
  EXPECT_THAT(simControl(*state_->Bridge, R"({"op":"fault","export":"Json_FP3_MultipleCommand","rc":7,"times":1})"),
              HasSubstr("\"ok\":true"));
  Answer a = deviceRequest(*state_,
                           R"({"export":"FP3_Ping","signature":"batch","hTrxHex":"0xFFFFFFFFFFFFFFF1","commands":[]})");
  EXPECT_EQ(a.status, 200u);
  EXPECT_THAT(a.body, HasSubstr(R"("result":{"hTrx":18446744073709551601,"hTrxHex":"0xFFFFFFFFFFFFFFF1",)"
                                R"("numberOfReturnCodes":512},"returnCode":"0x00000007")"));
  // A failed batch follows the handle it was run with; the next test starts with none.
  trackedTrx(*state_->Bridge).store(0);
}

// The payload is logged with its members sorted and markup escaped. Secrets are replaced at any
// depth shown here: holderName inside customer is redacted, while its neighbour city stays
// readable.
TEST_F(DeviceRequestTest, LogsTheRequestRedactedAndClosesAfterTheAnswer) {
  const std::string body = R"({"export":"FP3_Ping","signature":"noargs","supervisorPassword":"Gizli-Parola-77",)"
                           R"("pan":"4111111111111111","customer":{"holderName":"Ayse Yilmaz","city":"<Izmir>"}})";
  const std::size_t mark = state_->Logger->recentEntries().size();

  Answer a = deviceRequest(*state_, body);
  ASSERT_EQ(a.status, 200u);
  // Read before the callback runs, so that the closing line can be seen to come from the callback
  // and not from the handler.
  auto before = messagesSince(*state_->Logger, mark);
  ASSERT_TRUE(a.afterWrite);
  a.afterWrite();
  auto lines = messagesSince(*state_->Logger, mark);

  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(before.size(), 3u) << "the closing line waits until the answer is out";
  // The id in the answer has to be the one in the log lines, which lets a client's answer be
  // matched to its log.
  const std::string id = json::parseValue(a.body)->at("requestId").get<std::string>();
  // The byte count is that of the body as sent, not of the redacted payload printed after it.
  EXPECT_EQ(lines[0], tsb::format("[req=%s] >> FP3_Ping [noargs] (%d bytes) hTrxBefore=0x0000000000000000 payload="
                                  R"({"customer":{"city":"\u003cIzmir\u003e","holderName":"[redacted]"},)"
                                  R"("export":"FP3_Ping","pan":"[redacted]","signature":"noargs",)"
                                  R"("supervisorPassword":"[redacted]"})",
                                  id, body.size()));
  EXPECT_THAT(lines[1],
              FullyMatches("\\[req=" + id +
                           "\\] << FP3_Ping \\[noargs\\] = 0x00000000 \\([0-9]+ms\\) success=true parseJSON=false "
                           "hTrxAfter=0x0000000000000000 result=null"));
  EXPECT_EQ(lines[3], tsb::format("bridge TrackedHTrx = 0x0000000000000000 (after FP3_Ping [noargs]) [req=%s]", id));
  // Goes over all four lines, including lines[2], whose text is not compared above.
  for (const auto& line : lines) {
    EXPECT_THAT(line, Not(HasSubstr("Gizli-Parola-77")));
    EXPECT_THAT(line, Not(HasSubstr("4111111111111111")));
    EXPECT_THAT(line, Not(HasSubstr("Ayse Yilmaz")));
  }
}

// FP3_Nope would be answered 404 if the first occurrence were taken, so the 200 shows that the
// later pair reached the device.
TEST_F(DeviceRequestTest, TheLastOccurrenceOfANameCounts) {
  Answer a =
      deviceRequest(*state_, R"({"export":"FP3_Nope","signature":"query","export":"FP3_Ping","signature":"noargs"})");
  EXPECT_EQ(a.status, 200u);
  EXPECT_THAT(a.body, HasSubstr(R"("export":"FP3_Ping")"));
  EXPECT_THAT(a.body, HasSubstr(R"("signature":"noargs")"));
}

TEST_F(DeviceRequestTest, AConnectionClassCodeAddsTheProbeToTheResultLine) {
  // 61443 is 0xF003, the code expected in the answer and in the log line below.
  EXPECT_THAT(simControl(*state_->Bridge, R"({"op":"fault","export":"FP3_Ping","rc":61443,"times":1})"),
              HasSubstr("\"ok\":true"));
  const std::size_t mark = state_->Logger->recentEntries().size();
  Answer a = deviceRequest(*state_, R"({"export":"FP3_Ping","signature":"noargs"})");
  EXPECT_EQ(a.status, 200u);
  EXPECT_THAT(a.body, HasSubstr(R"("returnCode":"0x0000F003","signature":"noargs","success":false})"));
  auto lines = messagesSince(*state_->Logger, mark);
  // The count is the same as for any other call: the probe's finding extends the short result line
  // and adds no line of its own.
  ASSERT_EQ(lines.size(), 3u);
  // No connection file beside the library: nothing to probe.
  EXPECT_THAT(lines[2], FullyMatches("<< FP3_Ping \\[noargs\\] = 0x0000F003 \\([0-9]+ms\\) "
                                     "\xE2\x80\x94 connection-class error; target=:0 tcp=false "
                                     "\\(ip/port not configured\\)"));
}

// A bridge whose interface was never acquired: the device request fails before the device, and
// the init endpoint's failures and success show in the status answer.
TEST(DeviceWithoutInterface, RefusesCallsUntilInitSucceeds) {
  TempDir dir;
  auto state = makeState(dir.path());
  state->Bridge = openSimBridge(state->Logger);
  ASSERT_TRUE(state->Bridge);
  device::DllBridge& bridge = *state->Bridge;
  simControl(bridge, R"({"op":"reset"})");

  Answer a = deviceRequest(*state, R"({"export":"FP3_Ping","signature":"noargs"})");
  EXPECT_EQ(a.status, 500u);
  // "error" is only the general word here; the reason stands in "message", and that is the text
  // the journal keeps as its brief.
  EXPECT_EQ(masked(a.body), R"({"elapsed_ms":<n>,"error":"Error","export":"FP3_Ping",)"
                            R"("hTrxAfter":"0x0000000000000000","hTrxBefore":"0x0000000000000000",)"
                            R"("message":"no interface handle. Call /api/init first","requestId":"<id>",)"
                            R"("signature":"noargs","success":false})"
                            "\n");
  // Unlike the answer without a library, this one does set the callback, although the call failed.
  ASSERT_TRUE(a.afterWrite);
  auto recent = state->Journal.snapshotRecent();
  // The state is new, so exactly one entry can be expected here, which the tests on the shared
  // state cannot do.
  ASSERT_EQ(recent.size(), 1u);
  EXPECT_EQ(recent[0].ReturnCode, "");
  EXPECT_FALSE(recent[0].Success);
  EXPECT_EQ(recent[0].ErrorBrief, "no interface handle. Call /api/init first");
  auto last = state->Journal.snapshotLastError();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->Export, "FP3_Ping");
  EXPECT_EQ(last->ReturnCode, "");

  // Closed by hand, since no fixture does it for this bridge, and before state goes out of scope.
  bridge.Close();
}

}  // namespace
}  // namespace tsb::api::testing
