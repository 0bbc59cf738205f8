// The device library in a process of its own, seen from outside: a library that crashes in the middle of a
// sale, under a call shape that does not fit its export, or at every load; a call that never returns; a
// stop while the library's process is being started again; and that process gone with the bridge.
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "suite_support.hpp"

namespace tsb::e2e {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Four prepare commands in the order start, item, payment, close. The test that crashes during
// preparation expects exactly these four names in this order in the bridge's message, so a change
// to this list has to be made there too.
const std::string kSale = R"({"export":"FP3_StartEx","signature":"batch","commands":[)"
                          R"({"export":"prepare_Start","uniqueId":"KASA-1"},)"
                          R"({"export":"prepare_ItemSale","json":{"name":"ŞEKER","price":1250}},)"
                          R"({"export":"prepare_Payment","json":{"type":"cash","amount":5000}},)"
                          R"({"export":"prepare_Close"}]})";
// Stands in the "error" field of the 502 and 504 answers to a call that may or may not have
// reached the register. The tests compare it whole, so any change of wording in the bridge shows
// up here.
const std::string kOutcomeUnknown =
    "outcome unknown: the device library stopped during the call; check the register before sending anything again";
// A repeat under the key of a call the device library's process did not survive.
const std::string kKeyOutcomeUnknown =
    "{\"error\":\"outcome unknown: the device library's process stopped during the call under this idempotency "
    "key; check the register's own records before sending it again\",\"success\":false}\n";

// Allows 120s for the answer, because a sale that ends in a crash or a restart can take far longer
// than an ordinary call.
HttpResponse keyedSale(unsigned short port, const std::string& key, const std::string& body) {
  return keyed(port, key, body, 120s);
}

// A sale under the key "sale-1" with the library set to crash in `exportName`: the till's answer, a 502.
HttpResponse saleCrashingIn(unsigned short port, const std::string& exportName) {
  // The fault goes to the running simulator, so it has to be set before the sale is sent. It lives
  // only in that library process: the one started after the crash does not have it.
  EXPECT_THAT(simControl(port, R"({"op":"fault","export":")" + exportName + R"(","crash":true})"),
              HasSubstr(R"("ok":true)"));
  HttpResponse lost = keyedSale(port, "sale-1", kSale);
  // EXPECT, not ASSERT: gtest's fatal checks return without a value and do not compile in a
  // function that returns one. After a wrong status the caller therefore still goes on with this
  // answer.
  EXPECT_EQ(lost.result_int(), 502u) << lost.body();
  return lost;
}

// The processes whose command line names the device host and this bridge's own folder.
std::vector<int> hostProcesses(const fs::path& bridgeDir) {
  std::vector<int> found;
  // Only the last part of the path is compared, so the match does not depend on how the rest of
  // the path is written on the command line. Bridges of other tests are told apart by this folder
  // name.
  const std::string folder = bridgeDir.filename().string();
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    // /proc also holds entries such as "self" and "meminfo"; only the all-digit names are process
    // ids, and only those can go through std::stoi below.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process may end between the listing and this open. The stream then fails, the text stays
    // empty and matches neither search, so the process counts as gone.
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    // The kernel separates the arguments with NUL bytes. Reading by iterator keeps them all in the
    // string, and find searches past them, where a C string would end after the program's name.
    const std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (cmdline.find("--device-host") != std::string::npos && cmdline.find(folder) != std::string::npos) {
      found.push_back(std::stoi(name));
    }
  }
  return found;
}

// Polls about every 100ms and asks once more after the deadline, so a condition that came true
// during the last sleep still counts and a zero time-out still checks once. The deadline is looked
// at only between polls: a slow done() can make the wait longer than the time-out.
bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return done();
}

// Holds no bridge of its own: each test starts a separate BridgeProcess, because the crashes,
// restart counts and logs of one test would spoil the exact counts another one expects.
class DeviceHost : public ::testing::Test {
 protected:
  void SetUp() override { TSB_E2E_REQUIRE_DIST(); }
};

// Follows one lost sale through every place that reports it: the answer, the call record, the
// session log, the crash log and the diagnosis. Then a sale under a new key must run once, and the
// lost key must stay refused even after the bridge itself is restarted.
TEST_F(DeviceHost, ACrashMidSaleIsReportedTheKeyTurnsUnknownAndTheNextSalePrintsOnce) {
  BridgeProcess bridge;
  const unsigned short port = startOnFreePort(bridge);
  const HttpResponse lost = saleCrashingIn(port, "Json_FP3_MultipleCommand");
  const auto answer = parseJson(lost.body());
  EXPECT_EQ(answer["success"], false);
  EXPECT_EQ(answer["error"], kOutcomeUnknown);
  // The answer names the export the till asked for, while the message below names the library call
  // that was running: a batch sent as FP3_StartEx ends in Json_FP3_MultipleCommand.
  EXPECT_EQ(answer["export"], "FP3_StartEx");
  EXPECT_EQ(answer["signature"], "batch");
  // The id ties the answer, the session log and the crash log to the same call; the checks below
  // build their expected text from it.
  const std::string requestId = answer["requestId"];
  EXPECT_THAT(answer["message"].get<std::string>(), HasSubstr("the device library's process ended during [req=" +
                                                              requestId + "] Json_FP3_MultipleCommand [batch]: "));

  // The key's outcome is unknown: never run again by the bridge.
  EXPECT_EQ(parseJson(httpGet(port, "/api/calls/sale-1").body())["state"], "unknown");
  // Same key and same body as the lost sale. The 409 comes from the call record, so the repeat
  // does not reach the library a second time.
  const HttpResponse repeat = keyedSale(port, "sale-1", kSale);
  EXPECT_EQ(repeat.result_int(), 409u);
  EXPECT_EQ(repeat.body(), kKeyOutcomeUnknown);

  EXPECT_THAT(bridge.sessionLog(),
              HasSubstr("[ERR] Device host: the device library's process ended during [req=" + requestId + "]"));
  EXPECT_THAT(bridge.crashLog(), HasSubstr("] DeviceHost\n  the device library's process ended during [req=" +
                                           requestId + "] Json_FP3_MultipleCommand [batch]: "));

  // Started again after a pause, with the interface acquired as at start-up; the fault went with the process.
  ASSERT_TRUE(bridge.waitForLog("Device host: started again, interface 0x", 60s)) << bridge.sessionLog();
  // 1s is the first step of the growing pauses; a library that keeps crashing gets 2s and then 4s.
  EXPECT_THAT(bridge.sessionLog(), HasSubstr("[WRN] Device host: starting it again in 1s (device host ended during "
                                             "Json_FP3_MultipleCommand ("));
  const auto status = parseJson(httpGet(port, "/api/status").body());
  EXPECT_EQ(status["healthy"], true) << status.dump();
  EXPECT_EQ(status["dllLoaded"], true);
  const auto diagnose = parseJson(httpGet(port, "/api/diagnose").body());
  EXPECT_EQ(diagnose["deviceHostRestarts"]["count"], 1) << diagnose.dump();
  EXPECT_THAT(diagnose["deviceHostRestarts"]["lastReason"].get<std::string>(),
              StartsWith("device host ended during Json_FP3_MultipleCommand ("));
  // The library wrote through a null pointer: the host ended by that fault, not by an abort.
  const std::string fault = underWine() ? "exception 0xC0000005" : "signal 11 (Segmentation fault)";
  EXPECT_EQ(diagnose["deviceHostRestarts"]["lastReason"],
            "device host ended during Json_FP3_MultipleCommand (" + fault + ")");
  EXPECT_THAT(bridge.crashLog(), HasSubstr("Json_FP3_MultipleCommand [batch]: " + fault + "\n---\n"));

  // A new key is needed here, since "sale-1" stays refused.
  const HttpResponse next = keyedSale(port, "sale-2", kSale);
  ASSERT_EQ(next.result_int(), 200u) << next.body();
  EXPECT_EQ(parseJson(next.body())["returnCode"], "0x00000000") << next.body();
  // The repeat under "sale-2" gets the stored answer back, byte for byte.
  EXPECT_EQ(keyedSale(port, "sale-2", kSale).body(), next.body());
  // Four keyed sales were sent: the lost one, its repeat, the new one and its repeat. Only the new
  // one counts here, as the lost call went with the old process and neither repeat reached the
  // library.
  EXPECT_EQ(callsTo(port, "Json_FP3_MultipleCommand"), 1u);

  // The bridge has to be stopped completely before it is started again below from the same folder,
  // where its call record is kept.
  bridge.interrupt();
  EXPECT_EQ(bridge.waitExit(kExitTimeout), std::optional<int>(0)) << bridge.sessionLog();

  // The bridge started again still says what stopped during the call.
  const unsigned short again = startOnFreePort(bridge);
  const HttpResponse afterRestart = keyedSale(again, "sale-1", kSale);
  EXPECT_EQ(afterRestart.result_int(), 409u);
  EXPECT_EQ(afterRestart.body(), kKeyOutcomeUnknown);
  // Zero calls in the new run: the refusal rests on the record read from disk, not on anything the
  // library was asked.
  EXPECT_EQ(callsTo(again, "Json_FP3_MultipleCommand"), 0u);
  bridge.interrupt();
  EXPECT_EQ(bridge.waitExit(kExitTimeout), std::optional<int>(0)) << bridge.sessionLog();
}

// While the library's process is being started again nothing reaches the register: a keyed request is
// refused with 503 and leaves no record, so the same request under the same key runs, once, when the
// library is back.
TEST_F(DeviceHost, AKeyedRequestRefusedWhileTheLibraryIsStartedAgainRunsOnceWhenItIsBack) {
  BridgeProcess bridge;
  bridge.writeFile(fs::path("dlls") / "sim" / "devicesim.json",
                   R"({"faults":[{"export":"Json_FP3_CreateInterface","crash":true}]})");
  // Returns although the library's process crashes while it creates the interface: the bridge
  // opens its port and answers requests without a working library.
  const unsigned short port = startOnFreePort(bridge);
  // The pause before the next start: the library's process is down.
  ASSERT_TRUE(bridge.waitForLog("Device host: starting it again in 2s", 90s)) << bridge.sessionLog();
  const std::string ping = R"({"export":"FP3_Ping","signature":"noargs"})";
  // The second attempt proves the first left nothing behind: a leftover record would turn it into
  // a 409 or a replayed answer instead of another 503. Both have to arrive while the library is
  // down, and the 2s pause leaves more room for that than the first one of 1s.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const HttpResponse refused = keyed(port, "sale-while-down", ping);
    ASSERT_EQ(refused.result_int(), 503u) << refused.body();
    EXPECT_THAT(parseJson(refused.body())["error"].get<std::string>(),
                HasSubstr("it is being started again; nothing was sent to the register"));
    EXPECT_FALSE(replayed(refused));
    EXPECT_EQ(httpGet(port, "/api/calls/sale-while-down").result_int(), 404u);
  }
  EXPECT_TRUE(bridge.waitForLog("Idempotency-Key sale-while-down: released, nothing was sent to the register", 5s))
      << bridge.sessionLog();

  // The next start loads the library without the fault.
  bridge.writeFile(fs::path("dlls") / "sim" / "devicesim.json", R"({"faults":[]})");
  // This start reads the rewritten fault file, so the interface is created and the log line with
  // its handle appears.
  ASSERT_TRUE(bridge.waitForLog("Device host: started again, interface 0x", 90s)) << bridge.sessionLog();
  const HttpResponse ran = keyed(port, "sale-while-down", ping);
  ASSERT_EQ(ran.result_int(), 200u) << ran.body();
  EXPECT_FALSE(replayed(ran));
  // A third state of the same key: after two refusals and one real run, the request is now
  // answered from the record, marked as replayed, and the call count stays at one.
  const HttpResponse again = keyed(port, "sale-while-down", ping);
  EXPECT_EQ(again.body(), ran.body());
  EXPECT_TRUE(replayed(again));
  EXPECT_EQ(callsTo(port, "FP3_Ping"), 1u);
  EXPECT_EQ(parseJson(httpGet(port, "/api/calls/sale-while-down").body())["state"], "finished");

  bridge.interrupt();
  EXPECT_EQ(bridge.waitExit(kExitTimeout), std::optional<int>(0)) << bridge.sessionLog();
}

// What the bridge writes holds customer payloads: on Linux its logs, its crash log and its call record are
// for its user only, also when an older version left them open to others.
TEST_F(DeviceHost, TheLogsTheCrashLogAndTheCallRecordAreForTheBridgesUserOnly) {
  if (underWine()) GTEST_SKIP() << "Windows keeps them in a folder of their user's own";
  BridgeProcess bridge;
  const fs::perms open =
      fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read;
  // Named and placed like a session log of an earlier run, so the bridge has an old file to
  // tighten beside the one it creates.
  const fs::path older = fs::path("logs") / "TembrixSarvelion-2026-01-01_000000_000.txt";
  for (const fs::path& rel : {older, fs::path("crash-log.txt")}) {
    bridge.writeFile(rel, "[2026-01-01 00:00:00.000] Server\n  old\n---\n");
    // Set explicitly to 0644, because the mode of a newly written file depends on the umask; under
    // a strict umask the file would already be private and the test would prove nothing.
    fs::permissions(bridge.dir() / rel, open);
  }
  // The folder starts as 0755, open for others to list and enter; the bridge has to bring it down
  // to 0700.
  fs::permissions(bridge.dir() / "logs", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                             fs::perms::others_read | fs::perms::others_exec);
  const unsigned short port = startOnFreePort(bridge);
  // Run for its traces, not its answer: the key makes the bridge write data/calls.log, and the
  // crash adds an entry to crash-log.txt. Both must exist before their permissions are read.
  saleCrashingIn(port, "Json_FP3_MultipleCommand");

  // The mask keeps the set-id and sticky bits as well as the nine access bits, so an unexpected
  // special bit also fails the comparison.
  const auto permsOf = [&](const fs::path& rel) {
    return fs::status(bridge.dir() / rel).permissions() & fs::perms::all;
  };
  const fs::perms file = fs::perms::owner_read | fs::perms::owner_write;
  for (const auto& [rel, want] : std::vector<std::pair<fs::path, fs::perms>>{{"logs", fs::perms::owner_all},
                                                                             {"crash-log.txt", file},
                                                                             {"data", fs::perms::owner_all},
                                                                             {fs::path("data") / "calls.log", file}}) {
    EXPECT_EQ(permsOf(rel), want) << rel;
  }
  // This run's session log and the older one.
  std::size_t logs = 0;
  for (const auto& entry : fs::directory_iterator(bridge.dir() / "logs")) {
    ++logs;
    EXPECT_EQ(entry.status().permissions() & fs::perms::all, file) << entry.path();
  }
  // Without this count, the loop above would pass on an empty folder or on one that lacks the
  // older log.
  EXPECT_EQ(logs, 2u);
  // Shows that the bridge really wrote to the existing crash log in this run, so the mode checked
  // above is that of a file in use.
  EXPECT_THAT(bridge.crashLog(), HasSubstr("] DeviceHost\n"));
  bridge.interrupt();
  EXPECT_EQ(bridge.waitExit(kExitTimeout), std::optional<int>(0)) << bridge.sessionLog();
}

// A batch's prepare calls reach the library together, so a crash among them names them all; the batch
// call itself is never made.
TEST_F(DeviceHost, ACrashWhilePreparingABatchNamesItsPrepareCallsAndPrintsNothing) {
  BridgeProcess bridge;
  const unsigned short port = startOnFreePort(bridge);
  // The crash is set in the second of the four prepare calls, yet the message can only say "one of
  // 4 calls", as they are handed over as a group.
  const HttpResponse lost = saleCrashingIn(port, "prepare_ItemSale");
  const auto answer = parseJson(lost.body());
  EXPECT_EQ(answer["error"], kOutcomeUnknown);
  const std::string requestId = answer["requestId"];
  const std::string during = "the device library's process ended during [req=" + requestId +
                             "] one of 4 calls to prepare_Start, prepare_ItemSale, prepare_Payment, "
                             "prepare_Close [batch]: ";
  EXPECT_THAT(answer["message"].get<std::string>(), HasSubstr(during));
  EXPECT_THAT(bridge.crashLog(), HasSubstr(during));
  EXPECT_EQ(parseJson(httpGet(port, "/api/calls/sale-1").body())["state"], "unknown");

  ASSERT_TRUE(bridge.waitForLog("Device host: started again, interface 0x", 60s)) << bridge.sessionLog();
  const HttpResponse next = keyedSale(port, "sale-2", kSale);
  ASSERT_EQ(next.result_int(), 200u) << next.body();
  // Only the new sale's prepare calls and its batch call are counted; the process that crashed
  // took its own count with it.
  EXPECT_EQ(callsTo(port, "prepare_ItemSale"), 1u);
  EXPECT_EQ(callsTo(port, "Json_FP3_MultipleCommand"), 1u);

  bridge.interrupt();
  EXPECT_EQ(bridge.waitExit(kExitTimeout), std::optional<int>(0)) << bridge.sessionLog();
}

// This call hands back a handle rather than only a return code, so a lost call could be mistaken
// for "no open transaction". It must give the same 502 and the same unknown outcome as a lost
// sale.
TEST_F(DeviceHost, ACrashInTheCurrentHandleCallIsAnsweredAsUnknownNotAsAnEmptyHandle) {
  BridgeProcess bridge;
  const unsigned short port = startOnFreePort(bridge);
  const std::string body = R"({"export":"FP3_GetCurrentHandle","signature":"getcurrenthandle"})";
  ASSERT_THAT(simControl(port, R"({"op":"fault","export":"FP3_GetCurrentHandle","crash":true})"),
              HasSubstr(R"("ok":true)"));
  const HttpResponse lost = deviceRequest(port, body, 120s);
  ASSERT_EQ(lost.result_int(), 502u) << lost.body();
  EXPECT_EQ(parseJson(lost.body())["error"], kOutcomeUnknown);

  ASSERT_TRUE(bridge.waitForLog("Device host: started again, interface 0x", 60s)) << bridge.sessionLog();
  // The identical request succeeds now, which puts the failure down to the crash and not to the
  // shape of the request.
  const HttpResponse next = deviceRequest(port, body);
  ASSERT_EQ(next.result_int(), 200u) << next.body();
  EXPECT_EQ(parseJson(next.body())["returnCode"], "0x00000000") << next.body();
}

TEST_F(DeviceHost, ACallShapeThatDoesNotFitItsExportEndsOnlyTheLibrarysProcess) {
  BridgeProcess bridge;
  const unsigned short port = startOnFreePort(bridge);
  // The shapes pass fewer slots than these exports read: the library reads the time-out as a pointer.
  for (const std::string& body : {std::string(R"({"export":"FP3_StartEx","signature":"simple"})"),
                                  std::string(R"({"export":"Json_FP3_Payment","signature":"trxjsonout",)"
                                              R"("json":{"type":"cash","amount":100}})")}) {
    // Either status is accepted; what matters is that the till gets an error answer and that the
    // bridge outlives the call.
    const HttpResponse res = deviceRequest(port, body, 120s);
    EXPECT_TRUE(res.result_int() == 502u || res.result_int() == 503u) << body << "\n" << res.body();
    ASSERT_TRUE(bridge.running()) << bridge.sessionLog();
    // Waits for the restarted library before the next shape is sent; otherwise the second request
    // could be refused without reaching the library, and the restart count at the end would fall
    // short.
    ASSERT_TRUE(waitFor([&] { return parseJson(httpGet(port, "/api/status").body())["healthy"] == true; }, 60s))
        << bridge.sessionLog();
    EXPECT_EQ(deviceRequest(port, R"({"export":"FP3_Ping","signature":"noargs"})").result_int(), 200u);
  }
  // One restart for each of the two shapes, and none for the pings in between.
  EXPECT_EQ(parseJson(httpGet(port, "/api/diagnose").body())["deviceHostRestarts"]["count"], 2);
}

// The fault file stays in place for the whole test, so every start crashes again while it creates
// the interface and the pauses keep growing.
TEST_F(DeviceHost, ALibraryThatCrashesAtEveryLoadIsStartedAgainWithGrowingPausesAndCtrlCStillStops) {
  BridgeProcess bridge;
  bridge.writeFile(fs::path("dlls") / "sim" / "devicesim.json",
                   R"({"faults":[{"export":"Json_FP3_CreateInterface","crash":true}]})");
  const unsigned short port = startOnFreePort(bridge);
  // The 4s pause is the third one, after 1s and 2s, so by now the library has crashed three times.
  // The checks below run while it is still failing.
  ASSERT_TRUE(bridge.waitForLog("Device host: starting it again in 4s", 90s)) << bridge.sessionLog();

  const auto status = parseJson(httpGet(port, "/api/status").body());
  EXPECT_EQ(status["healthy"], false) << status.dump();
  EXPECT_THAT(status["dllError"].get<std::string>(), StartsWith("device host ended during Json_FP3_CreateInterface ("));
  EXPECT_EQ(httpGet(port, "/").result_int(), 200u);
  const HttpResponse refused = deviceRequest(port, R"({"export":"FP3_Ping","signature":"noargs"})");
  EXPECT_TRUE(refused.result_int() == 503u || refused.result_int() == 500u) << refused.body();
  const std::string log = bridge.sessionLog();
  // find gives the first occurrence, or npos, the largest value, if there is none. A missing 1s
  // line fails the first comparison and a missing 2s line the second; the 4s line is known to be
  // there from the wait above.
  EXPECT_LT(log.find("starting it again in 1s"), log.find("starting it again in 2s"));
  EXPECT_LT(log.find("starting it again in 2s"), log.find("starting it again in 4s"));

  // The stop arrives while the library is down or being started, and must neither wait for a
  // library that works nor cut the log short of its last line.
  bridge.interrupt();
  ASSERT_EQ(bridge.waitExit(kExitTimeout), std::optional<int>(0)) << bridge.sessionLog();
  EXPECT_TRUE(bridge.sessionLog().ends_with("[INF] Goodbye.\n")) << bridge.sessionLog();
}

TEST_F(DeviceHost, ACallThatNeverReturnsIsAbandonedAfterItsGraceAndTheNextCallIsServed) {
  BridgeProcess bridge;
  // Written out by hand instead of through startOnFreePort, because the settings need HangGraceMs.
  // The connection file and the wait for the port therefore have to be done here as well.
  const unsigned short port = freePort();
  bridge.writeSettings(nlohmann::json{
      {"Server", {{"Port", port}}}, {"Dll", {{"Path", bridge.stagedDllPath()}}}, {"Device", {{"HangGraceMs", 1500}}}}
                           .dump());
  bridge.writeFile(fs::path("dlls") / "sim" / "GMP.XML", gmpXml(freePort()));
  bridge.start();
  ASSERT_TRUE(waitForPort(port, kStartTimeout)) << bridge.sessionLog();
  // Ten minutes of delay, far beyond both the limit under test and the 120s the client waits, so
  // only the bridge giving up can produce an answer in time.
  ASSERT_THAT(simControl(port, R"({"op":"fault","export":"FP3_Echo","delayMs":600000})"), HasSubstr(R"("ok":true)"));

  const auto started = std::chrono::steady_clock::now();
  // The limit is the request's time-out plus the configured grace: 500ms + 1500ms = 2000ms, the
  // figure the message must name.
  const HttpResponse hung = deviceRequest(port, R"({"export":"FP3_Echo","signature":"simple","timeout":500})", 120s);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(hung.result_int(), 504u) << hung.body();
  EXPECT_EQ(parseJson(hung.body())["error"], kOutcomeUnknown);
  EXPECT_THAT(parseJson(hung.body())["message"].get<std::string>(),
              HasSubstr("FP3_Echo [simple] did not return within 2000ms (its time-out of 500ms and 1500ms of grace)"));
  // The lower bound shows that the call was given its full grace; the upper one leaves a slow
  // machine room but is far below the ten minutes of delay.
  EXPECT_GE(took, 2000ms);
  EXPECT_LT(took, 30s);

  ASSERT_TRUE(bridge.waitForLog("Device host: started again", 60s)) << bridge.sessionLog();
  // The same call that hung now returns at once: the delay was set in the abandoned process and is
  // not in its successor.
  EXPECT_EQ(deviceRequest(port, R"({"export":"FP3_Echo","signature":"simple","timeout":500})").result_int(), 200u);
}

TEST_F(DeviceHost, TheLibrarysProcessEndsWithTheBridge) {
  BridgeProcess bridge;
  const unsigned short port = startOnFreePort(bridge);
  ASSERT_EQ(deviceRequest(port, R"({"export":"FP3_Ping","signature":"noargs"})").result_int(), 200u);
  // Guards the last check: if the search found no process even now, finding none after the kill
  // would mean nothing.
  ASSERT_FALSE(hostProcesses(bridge.dir()).empty());
  // Ends the bridge without the orderly stop that interrupt() asks for, so it gets no chance to
  // shut its library process down itself.
  bridge.kill();
  bridge.waitExit(kExitTimeout);
  EXPECT_TRUE(waitFor([&] { return hostProcesses(bridge.dir()).empty(); }, 30s));
}

TEST_F(DeviceHost, TheBridgesOwnFatalFaultLeavesACrashLogEntryNamingTheCallInFlight) {
  if (underWine()) GTEST_SKIP() << "a fault is raised from outside only on Linux";
  BridgeProcess bridge;
  const unsigned short port = startOnFreePort(bridge);
  ASSERT_THAT(simControl(port, R"({"op":"fault","export":"FP3_Echo","delayMs":600000})"), HasSubstr(R"("ok":true)"));
  // The request blocks until the bridge dies, so it needs a thread of its own. The exception from
  // the broken connection is caught inside, or hung.get() would throw it into the test.
  auto hung = std::async(std::launch::async, [port] {
    try {
      deviceRequest(port, R"({"export":"FP3_Echo","signature":"simple"})", 60s);
    } catch (const std::exception&) {
      // The bridge ends under the request.
    }
  });
  ASSERT_TRUE(bridge.waitForLog(">> FP3_Echo [simple]", 30s)) << bridge.sessionLog();
  std::string callLine;
  for (const std::string& line : bridge.sessionLogLines()) {
    if (line.find(">> FP3_Echo [simple]") != std::string::npos) callLine = line;
  }
  // "[req=" is 5 characters long and the id after it 16. The wait above makes sure the line
  // exists; with an empty callLine, substr would throw.
  const std::string requestId = callLine.substr(callLine.find("[req=") + 5, 16);
  std::this_thread::sleep_for(200ms);

  bridge.sendSignal(SIGSEGV);
  // 128 plus the signal number is the usual way to report a process ended by a signal: 128 + 11 =
  // 139.
  EXPECT_EQ(bridge.waitExit(kExitTimeout), std::optional<int>(128 + SIGSEGV));
  hung.get();
  // The pattern must match the crash log from end to end, so it allows exactly one entry: the
  // bridge's own fault, with no second one for the library's process. The request id goes in
  // unescaped, which works as long as it holds no regex characters.
  const std::regex entry(
      R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] Fatal\n  signal 11 \(segmentation fault\) during \[req=)" +
      requestId + R"(\] FP3_Echo \[simple\]\n---\n)");
  EXPECT_TRUE(std::regex_match(bridge.crashLog(), entry)) << bridge.crashLog();
  // The library's process is still inside its ten-minute call when the bridge dies, and has to end
  // all the same.
  EXPECT_TRUE(waitFor([&] { return hostProcesses(bridge.dir()).empty(); }, 30s));
}

}  // namespace
}  // namespace tsb::e2e
