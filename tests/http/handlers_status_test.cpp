// The status, diagnose and init endpoints, and the JSON answer writer they share with every handler.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "handlers_support.hpp"
#include "logging/journal.hpp"

namespace tsb::api::testing {
namespace {

using ::testing::HasSubstr;

// Calls a handler with the view of the state that its route gives it.
Response get(void (*handler)(const Request&, Response&, const StatusView&), app::AppState& state,
             const std::string& body = {}) {
  // The handler is called directly, with no router in between, so the target stays "/" and the
  // method POST even for endpoints routed as GET. Only the body and the state shape the answer.
  Request req = postRequest("/", body);
  Response res;
  handler(req, res, state.statusView());
  return res;
}
// The third parameter of the handler's own type picks the overload, so a test writes get(handler,
// state) for either kind of view and needs no cast.
Response get(void (*handler)(const Request&, Response&, const InitContext&), app::AppState& state,
             const std::string& body = {}) {
  Request req = postRequest("/", body);
  Response res;
  handler(req, res, state.initContext());
  return res;
}

// Two order rules meet in one answer. ObjectWriter places "record", though added last, between
// "error" and "requestId", while RecordWriter keeps z before a, as they were added. Inside
// "error", which is a JSON value, a comes out before z although z was listed first.
TEST(WriteJSON, WritesCompactSortedEscapedJSONAndKeepsHeadersSetBefore) {
  Response res;
  res.set(bhttp::field::access_control_allow_origin, "*");
  json::Value v = json::Value::object();
  v["success"] = true;
  v["requestId"] = "<b>&";
  v["error"] = json::Value::object({{"z", 1}, {"a", nullptr}});
  json::RecordWriter record;
  record.add("z", 1).add("a", 2);
  json::ObjectWriter written;
  for (const auto& [name, member] : v.items()) written.add(name, member);
  written.add("record", record.fragment());

  writeJSON(res, 201, written.fragment());

  EXPECT_EQ(res.result_int(), 201u);
  EXPECT_EQ(res[bhttp::field::content_type], "application/json");
  EXPECT_EQ(res[bhttp::field::access_control_allow_origin], "*");
  EXPECT_EQ(res.body(),
            R"({"error":{"a":null,"z":1},"record":{"z":1,"a":2},"requestId":"\u003cb\u003e\u0026","success":true})"
            "\n");
  // The closing line feed is part of the body, so the length must count it; one byte less would
  // leave it on a kept-open connection in front of the next answer.
  EXPECT_EQ(res[bhttp::field::content_length], std::to_string(res.body().size()));

  // A whole JSON value must come out with the same escaping, content type and final line feed as
  // the fragment above, so that clients can't tell which way a handler built its answer.
  Response plain;
  writeJSON(plain, 200, v);
  EXPECT_EQ(plain.result_int(), 200u);
  EXPECT_EQ(plain[bhttp::field::content_type], "application/json");
  EXPECT_EQ(plain.body(), R"({"error":{"a":null,"z":1},"requestId":"\u003cb\u003e\u0026","success":true})"
                          "\n");
  EXPECT_EQ(plain[bhttp::field::content_length], std::to_string(plain.body().size()));
}

TEST(StatusWithoutBridge, ReportsTheLoadFailureAndTheConnectionFile) {
  // Declared before the state so that it is destroyed after it: the state's logger was opened on
  // this folder.
  TempDir dir;
  auto state = makeState(dir.path());
  state->DllError = "DLL not found: C:\\pos\\GMPSmartDLL.dll";
  // 61.6 s tells dropping the fraction (61) from rounding (62), and leaves 0.4 s for the handler
  // to run before the whole second changes.
  state->StartTime = std::chrono::system_clock::now() - std::chrono::milliseconds(61600);
  writeFile(dir.path() / "dev" / "GMP.XML",
            "<GMP><IsTcpConnection> true </IsTcpConnection><IP> 127.0.0.1 </IP><Port>4444</Port></GMP>");

  Response res = get(handleStatus, *state);

  EXPECT_EQ(res.result_int(), 200u);
  auto parsed = json::parseValue(res.body());
  ASSERT_TRUE(parsed);
  // Checked on the parsed answer because masked() replaces the number with <n> in the full
  // comparison below.
  EXPECT_EQ(parsed->at("uptime"), 61) << "whole seconds, fractions dropped";
  EXPECT_EQ(masked(res.body()),
            R"({"device":{"ip":"127.0.0.1","isTcpConnection":true,"port":4444,"source":"gmpxml"},)"
            R"("deviceHandle":null,"dllError":"DLL not found: C:\\pos\\GMPSmartDLL.dll","dllLoaded":false,)"
            R"("hTrx":"","healthy":false,"initError":null,"lastError":null,"timestamp":"<time>","uptime":<n>})"
            "\n");
}

TEST(StatusWithoutBridge, ShowsTheLastFailureAndInitError) {
  TempDir dir;
  auto state = makeState(dir.path());
  state->setInitError("CreateInterface returned 0x0000F003");
  logging::RequestEntry failed{.At = "2026-05-09T10:11:12.5Z",
                               .RequestID = "00112233aabbccdd",
                               .Export = "FP3_Close",
                               .Signature = "trxticket",
                               .ReturnCode = "0x0000090D",
                               .ElapsedMs = 12,
                               .Success = false};
  // The success is a copy of the failure, so the two entries differ only in the return code and
  // the flag.
  logging::RequestEntry ok = failed;
  ok.ReturnCode = "0x00000000";
  ok.Success = true;
  state->Journal.recordRequest(failed);
  // Recorded after the failure on purpose: lastError must still show the failed call and not
  // simply the newest entry.
  state->Journal.recordRequest(ok);

  Response res = get(handleStatus, *state);

  EXPECT_THAT(res.body(), HasSubstr(R"("initError":"CreateInterface returned 0x0000F003",)"
                                    R"("lastError":{"at":"2026-05-09T10:11:12.5Z","export":"FP3_Close",)"
                                    R"("signature":"trxticket","returnCode":"0x0000090D"},)"));
  EXPECT_THAT(res.body(), HasSubstr(R"("isTcpConnection":true,"port":0,)")) << "no connection file: defaults";
}

// The connection file is missing here, which separates three views of it: "gmpXml" shows the texts
// as read, all empty, "interfacePayload" fills the gaps with defaults such as CommTimeOut 90000,
// and "device" shows the values in typed form. The probe's target ":0" is the empty address joined
// to port 0.
TEST(DiagnoseWithoutBridge, AddsProbeConnectionFilePayloadAndAnEmptyJournal) {
  TempDir dir;
  auto state = makeState(dir.path());
  state->DllError = "DLL not found: x";

  Response res = get(handleDiagnose, *state);

  EXPECT_EQ(res.result_int(), 200u);
  EXPECT_EQ(masked(res.body()),
            R"({"device":{"ip":"","isTcpConnection":true,"port":0,"source":"gmpxml"},)"
            R"("deviceHandle":null,"dllError":"DLL not found: x","dllLoaded":false,)"
            R"("gmpXml":{"isTcpConnection":"","ip":"","port":"","isTcpKeepAlive":"","commTimeOut":"",)"
            R"("retryCounter":"","ipRetryCount":"","ackTimeOut":"","portName":""},)"
            R"("hTrx":"","healthy":false,"initError":null,)"
            R"("interfacePayload":{"AckTimeOut":3000,"BaudRate":115200,"ByteSize":8,"CommTimeOut":90000,"IP":"",)"
            R"("InterCharacterTimeOut":100,"IpRetryCount":3,"IsTcpConnection":1,"IsTcpKeepAlive":0,"Parity":0,)"
            R"("Port":0,"PortName":"\\\\.\\COM5","RetryCounter":3,"StopBit":0,"fParity":0},)"
            R"("lastError":null,"recentRequests":[],)"
            R"("tcpProbe":{"reachable":false,"elapsedMs":<n>,"target":":0","error":"ip/port not configured"},)"
            R"("timestamp":"<time>","uptime":<n>})"
            "\n");
  // masked() hides this number too, so it is read from the parsed answer: zero shows that the
  // probe gave up before it measured anything.
  EXPECT_EQ(json::parseValue(res.body())->at("tcpProbe").at("elapsedMs"), 0) << "no attempt was made";
}

TEST(DiagnoseWithoutBridge, ListsTheJournalOldestFirst) {
  TempDir dir;
  auto state = makeState(dir.path());
  // One entry more than the answer holds: E0 to E20 are recorded, E0 drops out, and the 20 that
  // remain run from E1 to E20.
  for (int i = 0; i < 21; ++i) {
    state->Journal.recordRequest({.At = "2026-05-09T10:00:00Z",
                                  .RequestID = tsb::format("%016d", i),
                                  .Export = tsb::format("E%d", i),
                                  .Signature = "noargs",
                                  .ReturnCode = "0x00000000",
                                  .Success = true});
  }
  Response res = get(handleDiagnose, *state);
  auto parsed = json::parseValue(res.body());
  ASSERT_TRUE(parsed);
  const auto& recent = parsed->at("recentRequests");
  ASSERT_EQ(recent.size(), 20u);
  EXPECT_EQ(recent.front().at("export"), "E1");
  EXPECT_EQ(recent.back().at("export"), "E20");
  // The closing bracket in the expected text pins this entry to the end of the array. The format
  // %016d pads 20 to sixteen digits, and ElapsedMs, which the loop leaves unset, appears as 0.
  EXPECT_THAT(res.body(),
              HasSubstr(R"({"at":"2026-05-09T10:00:00Z","requestId":"0000000000000020","export":"E20",)"
                        R"("signature":"noargs","returnCode":"0x00000000","elapsedMs":0,"success":true}])"));
}

TEST(InitWithoutBridge, Answers503) {
  TempDir dir;
  auto state = makeState(dir.path());
  // The body is a valid one, so the 503 can come only from the absent bridge and not from a fault
  // in the request.
  Response res = get(handleInit, *state, R"({"interfaceId":"COM2"})");
  EXPECT_EQ(res.result_int(), 503u);
  EXPECT_EQ(res.body(), "{\"error\":\"DLL not loaded\",\"success\":false}\n");
}

// The hex of a text as the simulator's journal shows it: lower-case, with the closing zero byte.
std::string textHex(const std::string& s) {
  std::string out;
  // The loop variable is unsigned because a plain char may be signed, and a byte above 0x7f would
  // then widen to eight hex digits instead of two. "COM1" gives 434f4d31, and the closing zero
  // byte makes it 434f4d3100.
  for (unsigned char c : s) out += tsb::format("%02x", static_cast<unsigned>(c));
  return out + "00";
}

// The texts that the last call of `exportName` in the simulator's journal received, by slot number.
json::Value lastCallTexts(device::DllBridge& bridge, const std::string& exportName) {
  auto journal = json::parseValue(simControl(bridge, R"({"op":"journal"})"));
  // A journal that can't be read yields JSON null, as does an export that was never called; the
  // caller's is_object() check turns both into a test failure.
  if (!journal || !journal->contains("calls")) return nullptr;
  json::Value found = nullptr;
  for (const auto& call : journal->at("calls")) {
    // There is no early exit: a later match overwrites an earlier one, so the last call wins.
    if (call.at("export") == exportName) found = call.at("texts");
  }
  return found;
}

// A bridge on the simulator whose interface is acquired only through the init endpoint: failures,
// the body's rules, success, and what status shows after each.
TEST(InitWithBridge, AcquiresTheInterfaceAndKeepsInitErrorCurrent) {
  TempDir dir;
  auto state = makeState(dir.path());
  // Written before the first init and before filePayload is computed below, since both read it.
  // CommTimeOut is 1000 and not the default 90000, so that the payload proves that the file was
  // used.
  writeFile(dir.path() / "dev" / "GMP.XML",
            "<GMP><IP>127.0.0.1</IP><Port>0</Port><CommTimeOut>1000</CommTimeOut></GMP>");
  state->Bridge = openSimBridge(state->Logger);
  ASSERT_TRUE(state->Bridge);
  device::DllBridge& bridge = *state->Bridge;
  simControl(bridge, R"({"op":"reset"})");
  // An old error is planted first, so the checks below show that each init replaces it instead of
  // merely filling an empty field.
  state->setInitError("CreateInterface returned 0x0000F003");

  // Both routes faulted: the device refuses with a code.
  simControl(bridge, R"({"op":"fault","export":"FP3_GetInterfaceHandleByID","rc":1,"times":1})");
  // 61447 is 0xF007, the form in which the answer reports it. Each fault is set for one call
  // ("times":1), so it must be set again before every init that should fail.
  simControl(bridge, R"({"op":"fault","export":"Json_FP3_CreateInterface","rc":61447,"times":1})");
  Response res = get(handleInit, *state);
  EXPECT_EQ(res.body(), "{\"handle\":\"not acquired\",\"returnCode\":\"0x0000F007\",\"success\":false}\n");
  EXPECT_EQ(state->initError(), "0x0000F007");

  // A zero code without a handle is a failure too.
  simControl(bridge, R"({"op":"fault","export":"FP3_GetInterfaceHandleByID","rc":1,"times":1})");
  simControl(bridge, R"({"op":"fault","export":"Json_FP3_CreateInterface","rc":0,"times":1})");
  // A body that isn't JSON is no reason to refuse: init falls back to its defaults, and the answer
  // still carries the device's own code.
  res = get(handleInit, *state, "not json at all");
  EXPECT_EQ(res.body(), "{\"handle\":\"not acquired\",\"returnCode\":\"0x00000000\",\"success\":false}\n");
  EXPECT_EQ(state->initError(), "0x00000000");
  // Status shows initError as soon as the text isn't empty, so even "0x00000000" is reported and
  // not turned into null. The library counts as loaded while healthy stays false for want of a
  // handle.
  Response status = get(handleStatus, *state);
  EXPECT_THAT(status.body(), HasSubstr(R"("deviceHandle":"not acquired","dllError":null,"dllLoaded":true,)"
                                       R"("hTrx":"0x0000000000000000","healthy":false,"initError":"0x00000000",)"));

  // An empty id and a non-string id mean COM1; xmlData goes on exactly as written.
  struct BodyCase {
    std::string body;
    std::string id;
    std::string payload;
  };
  // Built by the same function from the same path as the connection file, after that file was
  // written, so it is the text expected whenever the body brings no xmlData.
  const std::string filePayload = devcfg::CreateInterfaceJSONFromGmpDllPath(state->DllPath);
  // The xmlData rows keep their raw form: the string goes on with its quotes and escapes, and the
  // object with its uneven spaces. Parsing it and writing it again would lose those spaces and
  // fail the row.
  const BodyCase cases[] = {
      {"", "COM1", filePayload},
      {"[1,2]", "COM1", filePayload},
      {R"({"interfaceId":"","xmlData":"quoted \"text\""})", "COM1", R"("quoted \"text\"")"},
      {R"({"interfaceId":7,"xmlData":{ "IP" : "127.0.0.1","Port":0 }})", "COM1", R"({ "IP" : "127.0.0.1","Port":0 })"},
      {R"({"interfaceId":"USB0"})", "USB0", filePayload},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // With the lookup by ID refused, init reaches Json_FP3_CreateInterface, whose recorded texts
    // are checked below. That call fails as well, so no round leaves a handle behind for the next.
    simControl(bridge, R"({"op":"fault","export":"FP3_GetInterfaceHandleByID","rc":1,"times":1})");
    simControl(bridge, R"({"op":"fault","export":"Json_FP3_CreateInterface","rc":2,"times":1})");
    // Without this, an init that never reached the export would pass on the entry left by the
    // round before.
    simControl(bridge, R"({"op":"clearJournal"})");
    get(handleInit, *state, c.body);
    json::Value texts = lastCallTexts(bridge, "Json_FP3_CreateInterface");
    ASSERT_TRUE(texts.is_object()) << texts.dump();
    // Slot 2 carries the interface id and slot 4 the payload. The empty default makes an absent
    // slot a plain mismatch instead of an exception.
    EXPECT_EQ(texts.value("2", ""), textHex(c.id));
    EXPECT_EQ(texts.value("4", ""), textHex(c.payload));
  }
  EXPECT_THAT(filePayload, HasSubstr(R"("CommTimeOut":1000,"IP":"127.0.0.1")")) << "read from the connection file";

  // Success clears the error, and status turns healthy.
  res = get(handleInit, *state);
  // Read after the init, since the value comes from the simulator and can't be written down
  // beforehand; the check against "not acquired" keeps the comparison from passing on a missing
  // handle.
  const std::string handle = bridge.HandleInfo();
  EXPECT_NE(handle, "not acquired");
  EXPECT_EQ(res.body(), "{\"handle\":\"" + handle + "\",\"returnCode\":\"0x00000000\",\"success\":true}\n");
  // The state keeps "no error" as an empty string, which status turns into null.
  EXPECT_EQ(state->initError(), "");
  status = get(handleStatus, *state);
  EXPECT_THAT(status.body(), HasSubstr(R"("deviceHandle":")" + handle +
                                       R"(","dllError":null,"dllLoaded":true,)"
                                       R"("hTrx":"0x0000000000000000","healthy":true,"initError":null,)"));

  // A later failure keeps the handle, but reports the code.
  simControl(bridge, R"({"op":"fault","export":"FP3_GetInterfaceHandleByID","rc":1,"times":1})");
  simControl(bridge, R"({"op":"fault","export":"Json_FP3_CreateInterface","rc":3,"times":1})");
  // The handle in a failed answer is the one still held from the success above, so a client has to
  // go by "success" and not by the presence of a handle.
  res = get(handleInit, *state);
  EXPECT_EQ(res.body(), "{\"handle\":\"" + handle + "\",\"returnCode\":\"0x00000003\",\"success\":false}\n");
  EXPECT_EQ(state->initError(), "0x00000003");

  // Closed while the state, which owns the bridge and its logger, is still alive.
  bridge.Close();
}

}  // namespace
}  // namespace tsb::api::testing
