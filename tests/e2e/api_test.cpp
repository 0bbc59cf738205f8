// The HTTP API of a healthy bridge on the device simulator, over real sockets: routes and their error
// forms, the device request table byte for byte, the journal, status and diagnose.
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "suite_support.hpp"

namespace tsb::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// One bridge for the whole suite; every test starts from a reset simulator.
class HealthyBridge : public SharedBridge<HealthyBridge> {
 public:
  // The device port is chosen here and kept, because the status and diagnose answers contain it
  // and their expected texts are built from it.
  static unsigned short startBridge(BridgeProcess& bridge) {
    devicePort_ = freePort();
    return startOnFreePort(bridge, std::nullopt, devicePort_);
  }

 protected:
  static std::string request(const std::string& body) { return deviceRequest(port_, body).body(); }

  // Static, since the bridge outlives the single test objects; it is 0 until startBridge has run.
  static inline unsigned short devicePort_ = 0;
};

// How bodyStart is compared depends on the status: a 204 must have an empty body, a 200 must begin
// with the text, and every other status must match it in full. An empty contentType or allow means
// that the header is not checked.
struct RouteCase {
  const char* name;
  bhttp::verb method;
  std::string target;
  unsigned status;
  std::string contentType;
  std::string bodyStart;  // the body, or its beginning for the dashboard files
  std::string allow;      // the Allow header of a 405
};

// A wrong method is answered in two ways. On /api/status it gives 405 with an Allow header, while
// a GET on /api/device/request or /api/init falls through to the root handler and gives 404 like
// an unknown path.
TEST_F(HealthyBridge, RoutesAnswerWithTheirFormsAndCrossOriginHeaders) {
  const std::string notFound = "404 page not found\n";
  const std::string text = "text/plain; charset=utf-8";
  const RouteCase cases[] = {
      {"preflight never reaches the device", bhttp::verb::options, "/api/device/request", 204, "", "", ""},
      {"preflight for any path", bhttp::verb::options, "/nowhere", 204, "", "", ""},
      {"GET on the device endpoint falls to the root", bhttp::verb::get, "/api/device/request", 404, text, notFound,
       ""},
      {"unknown path", bhttp::verb::get, "/api/nothing", 404, text, notFound, ""},
      {"PUT on status", bhttp::verb::put, "/api/status", 405, text, "Method Not Allowed\n", "GET, HEAD"},
      {"POST on status", bhttp::verb::post, "/api/status", 405, text, "Method Not Allowed\n", "GET, HEAD"},
      {"GET on init", bhttp::verb::get, "/api/init", 404, text, notFound, ""},
      {"the dashboard page", bhttp::verb::get, "/", 200, "text/html; charset=utf-8", "<!DOCTYPE html>", ""},
      {"the dashboard under /web/", bhttp::verb::get, "/web/", 200, "text/html; charset=utf-8", "<!DOCTYPE html>", ""},
      {"the script", bhttp::verb::get, "/web/app.js", 200, "text/javascript; charset=utf-8", "", ""},
      {"the style sheet", bhttp::verb::get, "/web/style.css", 200, "text/css; charset=utf-8", "", ""},
      {"a file that is not embedded", bhttp::verb::get, "/web/secret.txt", 404, text, notFound, ""},
  };
  // Counts the journal through the API itself. Reading diagnose adds no entry, otherwise the two
  // counts compared in this test could not be equal.
  const auto journalSize = [] { return parseJson(httpGet(port_, "/api/diagnose").body())["recentRequests"].size(); };
  const std::size_t before = journalSize();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpResponse res = httpRequest(port_, c.method, c.target);
    EXPECT_EQ(res.result_int(), c.status);
    // Checked for every row, errors included: without these headers a browser page from another
    // origin could not read the answer, not even a 404.
    EXPECT_EQ(res[bhttp::field::access_control_allow_origin], "*");
    EXPECT_EQ(res[bhttp::field::access_control_allow_methods], "*");
    EXPECT_EQ(res[bhttp::field::access_control_allow_headers], "*");
    if (!c.contentType.empty()) {
      EXPECT_EQ(res[bhttp::field::content_type], c.contentType);
    }
    if (c.status == 204) {
      EXPECT_EQ(res.body(), "");
    } else if (c.status == 200) {
      EXPECT_TRUE(res.body().starts_with(c.bodyStart)) << res.body().substr(0, 80);
      // The script and the style sheet give no expected beginning, and every text starts with an
      // empty one, so for them this is the check that a file was really served.
      EXPECT_FALSE(res.body().empty());
    } else {
      EXPECT_EQ(res.body(), c.bodyStart);
    }
    if (!c.allow.empty()) {
      EXPECT_EQ(res[bhttp::field::allow], c.allow);
    }
  }
  EXPECT_EQ(httpGet(port_, "/").body(), httpGet(port_, "/web/").body());
  EXPECT_EQ(journalSize(), before) << "preflights and refused methods never reach the device";
}

// The answer is compared after masking, which puts fixed marks such as <id> and <n> in place of
// the values that change with each run.
struct DeviceCase {
  const char* name;
  std::string fault;  // a Sim_Control fault rule to add first, or empty
  std::string body;
  unsigned status;
  std::string answer;  // masked
};

// The status tells how far a request came. 400 means the envelope was refused, and the answer has
// no export, time or handles. 404 means the export or signature is unknown. 200 means the export
// was called, even if the device returned an error code, which shows only in returnCode and
// success. An export given as the number 42 counts as present but is read as an empty name, so it
// ends in 404 and not in 400.
TEST_F(HealthyBridge, DeviceRequestsAnswerByteForByte) {
  // The part shared by the answers from 404 on; no transaction is open, so both handles are 0.
  // Members are sorted by name, which puts hTrxAfter ahead of hTrxBefore.
  const std::string zero = R"("hTrxAfter":"0x0000000000000000","hTrxBefore":"0x0000000000000000",)";
  const DeviceCase cases[] = {
      {"empty body", "", "", 400, R"({"error":"Invalid JSON","requestId":"<id>","success":false})"},
      {"array body", "", R"([{"export":"FP3_Ping","signature":"noargs"}])", 400,
       R"({"error":"Invalid JSON","requestId":"<id>","success":false})"},
      {"no signature", "", R"({"export":"FP3_Ping"})", 400,
       R"({"error":"Missing 'export' and/or 'signature' field","requestId":"<id>","success":false})"},
      {"unknown export", "", R"({"export":"FP3_Missing","signature":"noargs"})", 404,
       R"({"elapsed_ms":<n>,"error":"export not found in DLL: FP3_Missing","export":"FP3_Missing",)" + zero +
           R"("requestId":"<id>","signature":"noargs","success":false})"},
      {"export given as a number", "", R"({"export":42,"signature":"noargs"})", 404,
       R"({"elapsed_ms":<n>,"error":"export not found in DLL: ","export":"",)" + zero +
           R"("requestId":"<id>","signature":"noargs","success":false})"},
      {"unknown signature", "", R"({"export":"FP3_Ping","signature":"no args"})", 404,
       R"({"elapsed_ms":<n>,"error":"unknown signature: no args","export":"FP3_Ping",)" + zero +
           R"("requestId":"<id>","signature":"no args","success":false})"},
      {"a plain call", "", R"({"export":"FP3_Ping","signature":"NoArgs","timeout":5000})", 200,
       R"({"elapsed_ms":<n>,"export":"FP3_Ping",)" + zero +
           R"("requestId":"<id>","result":null,"returnCode":"0x00000000","signature":"NoArgs","success":true})"},
      {"a device error code is still 200", R"({"op":"fault","export":"FP3_Ping","rc":61443,"times":1})",
       R"({"export":"FP3_Ping","signature":"noargs"})", 200,
       R"({"elapsed_ms":<n>,"export":"FP3_Ping",)" + zero +
           R"("requestId":"<id>","result":null,"returnCode":"0x0000F003","signature":"noargs","success":false})"},
      {"JSON output is sent as a value: sorted, escaped, numbers in shortest form",
       R"({"op":"fault","export":"FP3_GetLibraryInfo","rc":0,"times":1,)"
       R"("output":"{\"name\":\"<b>&\",\"big\":12345678901234567890,\"rate\":1.50,\"tiny\":0.0000001}"})",
       R"({"export":"FP3_GetLibraryInfo","signature":"query"})", 200,
       R"({"elapsed_ms":<n>,"export":"FP3_GetLibraryInfo",)" + zero +
           R"("requestId":"<id>","result":{"big":12345678901234567000,"name":"\u003cb\u003e\u0026","rate":1.5,)"
           R"("tiny":1e-7},"returnCode":"0x00000000","signature":"query","success":true})"},
      {"text output is sent as a string",
       R"({"op":"fault","export":"FP3_GetLibraryInfo","rc":0,"times":1,"output":"<b>&"})",
       R"({"export":"FP3_GetLibraryInfo","signature":"query"})", 200,
       R"({"elapsed_ms":<n>,"export":"FP3_GetLibraryInfo",)" + zero +
           R"("requestId":"<id>","result":"\u003cb\u003e\u0026","returnCode":"0x00000000","signature":"query","success":true})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rule has to be in place before the request. Each one carries "times":1, so it is used up
    // by its own row and does not reach the next.
    if (!c.fault.empty()) {
      ASSERT_THAT(simControl(port_, c.fault), HasSubstr(R"("ok":true)"));
    }
    HttpResponse res = deviceRequest(port_, c.body);
    EXPECT_EQ(res.result_int(), c.status);
    EXPECT_EQ(res[bhttp::field::content_type], "application/json");
    EXPECT_EQ(res[bhttp::field::access_control_allow_origin], "*");
    // The server ends each JSON body with a newline, which the table leaves out.
    EXPECT_EQ(masked(res.body()), c.answer + "\n");

    // Every request that reached the call closes with the tracked handle line, once it has been answered;
    // a refused envelope leaves no trace.
    const auto id = parseJson(res.body())["requestId"].get<std::string>();
    const std::string closing = "bridge TrackedHTrx = 0x0000000000000000 (after ";
    if (c.status == 400) {
      EXPECT_THAT(bridge_->sessionLog(), Not(HasSubstr(id)));
    } else {
      // Export and signature are logged as the answer gives them, so "NoArgs" keeps its capitals
      // and the empty export leaves two spaces in a row after "after". The id at the end ties the
      // line to this request, as several rows share the same export and signature.
      EXPECT_TRUE(bridge_->waitForLog(closing + parseJson(res.body())["export"].get<std::string>() + " [" +
                                          parseJson(res.body())["signature"].get<std::string>() + "]) [req=" + id + "]",
                                      std::chrono::seconds(10)))
          << bridge_->sessionLog();
    }
  }
}

// The trailing space makes "batch " an unknown signature, which gives a failure to remember. The
// calls that follow all succeed and push it out of the journal, but they do not clear lastError.
TEST_F(HealthyBridge, JournalKeepsTheLast20AndTheLastFailureStays) {
  ASSERT_EQ(deviceRequest(port_, R"({"export":"FP3_Ping","signature":"batch "})").result_int(), 404u);
  std::vector<std::string> ids;
  // One call more than the journal holds, so the first of them must drop out as well.
  for (int i = 0; i < 21; ++i) {
    HttpResponse res = deviceRequest(port_, R"({"export":"FP3_Ping","signature":"noargs"})");
    ASSERT_EQ(res.result_int(), 200u);
    ids.push_back(parseJson(res.body())["requestId"].get<std::string>());
  }

  const std::string diagnoseBody = httpGet(port_, "/api/diagnose").body();
  const auto diagnose = parseJson(diagnoseBody);
  const auto& recent = diagnose["recentRequests"];
  ASSERT_EQ(recent.size(), 20u);
  // Oldest first: entry 0 is ids[1] and entry 19 is ids[20].
  for (std::size_t i = 0; i < 20; ++i) EXPECT_EQ(recent[i]["requestId"], ids[i + 1]) << i;
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size()) << "request ids are unique";

  // Journal entries keep a fixed order of members, starting with the time, and are not sorted by
  // name like the answers to device requests. The closing bracket in the expected text pins this
  // entry as the last of the list.
  EXPECT_THAT(masked(diagnoseBody), HasSubstr(R"({"at":"<time>","requestId":"<id>",)"
                                              R"("export":"FP3_Ping","signature":"noargs","returnCode":"0x00000000",)"
                                              R"("elapsedMs":<n>,"success":true,"hTrxBefore":"0x0000000000000000",)"
                                              R"("hTrxAfter":"0x0000000000000000"}])"));
  // The return code is empty and not zero, because the refused request never got one from the
  // library.
  EXPECT_THAT(masked(httpGet(port_, "/api/status").body()),
              HasSubstr(R"("lastError":{"at":"<time>","export":"FP3_Ping","signature":"batch ","returnCode":""},)"));
}

// The tests share one bridge, so lastError depends on which of them ran before. Both answers are
// therefore compared around it: status has it replaced by a mark, and diagnose is matched up to it
// and again from the probe on.
TEST_F(HealthyBridge, StatusAndDiagnoseDescribeAHealthyBridge) {
  const std::string device = R"({"device":{"ip":"127.0.0.1","isTcpConnection":true,"port":)" +
                             std::to_string(devicePort_) + R"(,"source":"gmpxml"},)";
  HttpResponse status = httpGet(port_, "/api/status");
  EXPECT_EQ(status.result_int(), 200u);
  EXPECT_EQ(status[bhttp::field::content_type], "application/json");
  // lastError is either null or a flat object. The pattern stops at the first closing brace, so it
  // would cut the value short if the object ever held another object.
  const std::string statusBody = std::regex_replace(
      masked(status.body()), std::regex(R"re("lastError":(null|\{[^}]*\}))re"), R"("lastError":<e>)");
  EXPECT_EQ(statusBody, device + R"("deviceHandle":"<handle>","dllError":null,"dllLoaded":true,)"
                                 R"("hTrx":"0x0000000000000000","healthy":true,"initError":null,)"
                                 R"("lastError":<e>,"timestamp":"<time>","uptime":<n>})"
                                 "\n");

  // The simulator listens on the device port once its interface exists, so the probe reaches it.
  const std::string diagnose = masked(httpGet(port_, "/api/diagnose").body());
  // gmpXml repeats the configuration as text, with "" for what is not set, while interfacePayload
  // shows the typed values handed to the library. The "20000" of commTimeOut arrives as the number
  // 20000, and the empty retryCounter and ackTimeOut are filled in as 3 and 3000. The payload is
  // sorted by byte value, so fParity, with its small first letter, comes last.
  EXPECT_TRUE(diagnose.starts_with(device +
                                   R"("deviceHandle":"<handle>","dllError":null,"dllLoaded":true,)"
                                   R"("gmpXml":{"isTcpConnection":"1","ip":"127.0.0.1","port":")" +
                                   std::to_string(devicePort_) +
                                   R"(","isTcpKeepAlive":"","commTimeOut":"20000","retryCounter":"",)"
                                   R"("ipRetryCount":"","ackTimeOut":"","portName":""},"hTrx":"0x0000000000000000",)"
                                   R"("healthy":true,"initError":null,"interfacePayload":{"AckTimeOut":3000,)"
                                   R"("BaudRate":115200,"ByteSize":8,"CommTimeOut":20000,"IP":"127.0.0.1",)"
                                   R"("InterCharacterTimeOut":100,"IpRetryCount":3,"IsTcpConnection":1,)"
                                   R"("IsTcpKeepAlive":0,"Parity":0,"Port":)" +
                                   std::to_string(devicePort_) +
                                   R"(,"PortName":"\\\\.\\COM5","RetryCounter":3,"StopBit":0,"fParity":0},)"
                                   R"("lastError":)"))
      << diagnose;
  // Matched with the end of the body, so a member added after uptime would fail here.
  EXPECT_THAT(diagnose, HasSubstr(R"("tcpProbe":{"reachable":true,"elapsedMs":<n>,"target":"127.0.0.1:)" +
                                  std::to_string(devicePort_) +
                                  R"("},"timestamp":"<time>","uptime":<n>})"
                                  "\n"));
}

}  // namespace
}  // namespace tsb::e2e
