// The call record behind Idempotency-Key over the real executable: a record that cannot be read or is owned
// by another bridge refuses keyed requests instead of running them without their key, a torn append on a
// full disk is cut back, the store's bounds refuse rather than forget, start-up survives a file of junk, and
// a key is looked up exactly as sent.
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include "suite_support.hpp"

namespace tsb::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

const std::string kPing = R"({"export":"FP3_Ping","signature":"noargs"})";
const fs::path kRecord = fs::path("data") / "calls.log";

std::string stateOf(unsigned short port, const std::string& encodedKey) {
  const auto v = parseJson(httpGet(port, "/api/calls/" + encodedKey).body());
  return v.is_object() && v.contains("state") ? v["state"].get<std::string>() : "";
}

// Whether the record holds a whole "finished" line for `key`.
bool finishedOnDisk(const fs::path& file, const std::string& key) {
  std::istringstream lines(readText(file));
  for (std::string line; std::getline(lines, line);) {
    if (line.size() < 10) continue;
    const auto record = parseJson(line.substr(9));
    if (record.is_object() && record.value("record", "") == "finished" && record.value("key", "") == key) return true;
  }
  return false;
}

// Starts the bridge on a fresh port with these Idempotency settings (none: the defaults).
unsigned short startWith(BridgeProcess& bridge, const nlohmann::json& idempotency = nullptr,
                         std::optional<unsigned short> port = std::nullopt) {
  const unsigned short chosen = port.value_or(freePort());
  nlohmann::json settings = {{"Server", {{"Port", chosen}}}, {"Dll", {{"Path", bridge.stagedDllPath()}}}};
  if (!idempotency.is_null()) settings["Idempotency"] = idempotency;
  bridge.writeSettings(settings.dump());
  bridge.writeFile(fs::path("dlls") / "sim" / "GMP.XML", gmpXml(freePort()));
  bridge.start();
  if (!waitForPort(chosen, kStartTimeout)) ADD_FAILURE() << "no listener\n" << bridge.sessionLog();
  return chosen;
}

void stop(BridgeProcess& bridge) {
  bridge.interrupt();
  EXPECT_EQ(bridge.waitExit(kExitTimeout), std::optional<int>(0)) << bridge.sessionLog();
}

// ---- A record that cannot be read ----------------------------------------------------------------------

TEST(CallRecord, UnreadableRecordRefusesKeyedRequestsAndServesTheRest) {
  TSB_E2E_REQUIRE_DIST();
  BridgeProcess bridge;
  fs::create_directories(bridge.dir() / kRecord / "inside");
  const unsigned short port = startWith(bridge);
  ASSERT_TRUE(bridge.waitForLog("[ERR] Call record unavailable: read ", 10s)) << bridge.sessionLog();

  const HttpResponse refused = keyed(port, "sale-1", kPing);
  EXPECT_EQ(refused.result_int(), 503u) << refused.body();
  EXPECT_EQ(parseJson(refused.body())["success"], false);
  EXPECT_THAT(parseJson(refused.body())["error"].get<std::string>(), HasSubstr("call record unavailable: read "));
  EXPECT_EQ(callsTo(port, "FP3_Ping"), 0u);

  const HttpResponse state = httpGet(port, "/api/calls/sale-1");
  EXPECT_EQ(state.result_int(), 503u) << state.body();
  EXPECT_THAT(state.body(), HasSubstr("call record unavailable"));

  EXPECT_EQ(deviceRequest(port, kPing).result_int(), 200u);
  EXPECT_EQ(callsTo(port, "FP3_Ping"), 1u);
  EXPECT_TRUE(fs::is_directory(bridge.dir() / kRecord / "inside"));
  stop(bridge);
}

// ---- One record, one owner -----------------------------------------------------------------------------

// A second bridge whose data folder is the first one's: on the first one's port it cannot bind and ends;
// on a port of its own it serves with the record unavailable. Either way the record is the first one's,
// and every key the first answers survives its restart.
TEST(CallRecord, ASecondBridgeInTheSameFolderLeavesTheRecordToTheFirst) {
  TSB_E2E_REQUIRE_DIST();
  BridgeProcess first;
  const unsigned short port = startWith(first);
  ASSERT_EQ(keyed(port, "before", kPing).result_int(), 200u);
  const std::string recordBefore = readText(first.dir() / kRecord);
  ASSERT_FALSE(recordBefore.empty());

  BridgeProcess second;
  fs::create_directory_symlink(first.dir() / "data", second.dir() / "data");

  startWith(second, nullptr, port);
  EXPECT_EQ(second.waitExit(kStartTimeout), std::optional<int>(1)) << second.sessionLog();
  EXPECT_THAT(second.sessionLog(), HasSubstr("[ERR] Listen error: "));
  EXPECT_THAT(second.sessionLog(), Not(HasSubstr("Call record")));
  EXPECT_EQ(readText(first.dir() / kRecord), recordBefore);

  const unsigned short other = startWith(second);
  ASSERT_TRUE(second.waitForLog("[ERR] Call record unavailable: lock ", 10s)) << second.sessionLog();
  EXPECT_THAT(second.sessionLog(), HasSubstr("held by another process"));
  EXPECT_EQ(keyed(other, "on-second", kPing).result_int(), 503u);
  EXPECT_EQ(httpGet(other, "/api/calls/before").result_int(), 503u);
  EXPECT_EQ(deviceRequest(other, kPing).result_int(), 200u);
  EXPECT_EQ(readText(first.dir() / kRecord), recordBefore);

  ASSERT_EQ(keyed(port, "after", kPing).result_int(), 200u);
  stop(second);
  stop(first);

  const unsigned short again = startWith(first);
  for (const char* key : {"before", "after"}) {
    EXPECT_EQ(stateOf(again, key), "finished") << key;
    EXPECT_TRUE(replayed(keyed(again, key, kPing))) << key;
  }
  EXPECT_EQ(httpGet(again, "/api/calls/on-second").result_int(), 404u);
  EXPECT_EQ(callsTo(again, "FP3_Ping"), 0u);
  stop(first);
}

// ---- A torn append -------------------------------------------------------------------------------------

// The data folder on a small memory file system filled to the brim: some append fails half-way. The file
// is cut back to its last whole record, so the key answered once room is back survives a restart, as do
// the keys answered before. Needs root (mount); skipped elsewhere.
TEST(CallRecord, ATornAppendOnAFullDiskIsCutBack) {
  TSB_E2E_REQUIRE_DIST();
  BridgeProcess bridge;
  const fs::path data = bridge.dir() / "data";
  fs::create_directories(data);
  if (::mount("tmpfs", data.c_str(), "tmpfs", 0, "size=256k,mode=0700") != 0) {
    GTEST_SKIP() << "no tmpfs mount here: " << std::strerror(errno);
  }
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{data};

  const unsigned short port = startWith(bridge);
  ASSERT_EQ(keyed(port, "sale-0", kPing).result_int(), 200u);
  // Every free page taken: what is left is the rest of the record's last page.
  {
    std::ofstream filler(data / "filler", std::ios::binary);
    const std::string page(4096, 'f');
    for (int i = 0; i < 1000 && filler; ++i) filler.write(page.data(), static_cast<std::streamsize>(page.size()));
  }
  std::vector<std::string> answered = {"sale-0"};
  std::string failedKey;
  for (int i = 1; i < 100 && failedKey.empty(); ++i) {
    const std::string key = "sale-" + std::to_string(i);
    const HttpResponse r = keyed(port, key, kPing);
    if (r.result_int() == 503u) {
      failedKey = key;  // its "started" record did not fit: nothing was called
    } else if (!finishedOnDisk(data / "calls.log", key)) {
      failedKey = key;  // its answer went to the till, its "finished" record did not fit
      EXPECT_EQ(r.result_int(), 200u) << r.body();
      EXPECT_TRUE(bridge.waitForLog("Idempotency-Key " + key + ": the answer was sent but could not be recorded", 5s));
    } else {
      ASSERT_EQ(r.result_int(), 200u) << r.body();
      answered.push_back(key);
    }
  }
  ASSERT_FALSE(failedKey.empty()) << "the record never filled the disk";
  const std::string record = readText(data / "calls.log");
  EXPECT_TRUE(record.ends_with("\n")) << "the file ends in a fragment of " << record.size() - record.rfind('\n') - 1
                                      << " bytes";

  fs::remove(data / "filler");
  ASSERT_EQ(keyed(port, "sale-after", kPing).result_int(), 200u);
  answered.push_back("sale-after");
  stop(bridge);

  const unsigned short again = startWith(bridge);
  for (const std::string& key : answered) EXPECT_EQ(stateOf(again, key), "finished") << key;
  EXPECT_THAT(bridge.sessionLog(), Not(HasSubstr("[WRN] Call record: line"))) << bridge.sessionLog();
  stop(bridge);
}

// ---- Bounds --------------------------------------------------------------------------------------------

// A full store and a request too large to keep are refused before anything is called: never run without
// their key, never pushing out a key that is still live.
TEST(CallRecord, TheBoundsRefuseNewKeysButNeverRunThemUnkeyed) {
  TSB_E2E_REQUIRE_DIST();
  BridgeProcess bridge;
  const unsigned short port = startWith(bridge, {{"MaxKeys", 2}});
  ASSERT_EQ(keyed(port, "one", kPing).result_int(), 200u);
  ASSERT_EQ(keyed(port, "two", kPing).result_int(), 200u);

  const HttpResponse full = keyed(port, "three", kPing);
  EXPECT_EQ(full.result_int(), 503u) << full.body();
  EXPECT_EQ(parseJson(full.body())["error"], "call record full: every kept key is still live; try again later");
  EXPECT_EQ(callsTo(port, "FP3_Ping"), 2u);
  EXPECT_TRUE(replayed(keyed(port, "one", kPing)));
  EXPECT_EQ(httpGet(port, "/api/calls/three").result_int(), 404u);

  // An export name of 2 MiB would be kept twice over: in the record and in the answer that repeats it.
  const std::string huge = nlohmann::json{{"export", std::string(2 << 20, 'X')}, {"signature", "noargs"}}.dump();
  const HttpResponse tooLarge = keyed(port, "huge", huge);
  EXPECT_EQ(tooLarge.result_int(), 413u) << tooLarge.body().substr(0, 200);
  EXPECT_EQ(parseJson(tooLarge.body())["error"], "request too large for an idempotency key: at most 1048576 bytes");
  EXPECT_EQ(httpGet(port, "/api/calls/huge").result_int(), 404u);
  EXPECT_LT(fs::file_size(bridge.dir() / kRecord), 4096u);
  stop(bridge);
}

// ---- Start-up reads line by line -----------------------------------------------------------------------

// Five megabytes of blank lines before a good record: start-up skips them within a memory limit far below
// what holding a text per line would take, and keeps the record. The limit is set on the Linux process only.
TEST(CallRecord, AFileOfBlankLinesStartsWithinAMemoryLimit) {
  TSB_E2E_REQUIRE_DIST();
  BridgeProcess bridge;
  unsigned short port = startWith(bridge);
  ASSERT_EQ(keyed(port, "kept", kPing).result_int(), 200u);
  stop(bridge);
  const std::string record = readText(bridge.dir() / kRecord);
  bridge.writeFile(kRecord, std::string(5 << 20, '\n') + record);

  if (!underWine()) bridge.runUnder({"prlimit", "--as=" + std::to_string(400 << 20)});
  port = startWith(bridge);
  EXPECT_EQ(stateOf(port, "kept"), "finished");
  ASSERT_TRUE(bridge.running()) << bridge.sessionLog();
  EXPECT_THAT(bridge.sessionLog(), HasSubstr("[WRN] Call record: line 1: damaged record skipped"));
  EXPECT_THAT(bridge.sessionLog(), HasSubstr("[WRN] Call record: 5242870 more damaged lines skipped"));
  EXPECT_TRUE(replayed(keyed(port, "kept", kPing)));
  EXPECT_EQ(readText(bridge.dir() / kRecord).find("\n\n"), std::string::npos);
  stop(bridge);
}

// ---- Exact lookup --------------------------------------------------------------------------------------

// A key holds "/" and "." like any visible character: the state of "x/../v" is its own, not that of "v".
TEST(CallRecord, AKeyIsLookedUpExactlyAsSent) {
  TSB_E2E_REQUIRE_DIST();
  BridgeProcess bridge;
  const unsigned short port = startWith(bridge);
  const std::string idTricky = parseJson(keyed(port, "x/../v", kPing).body())["requestId"];
  const std::string idPlain = parseJson(keyed(port, "v", kPing).body())["requestId"];
  const std::string idPercent = parseJson(keyed(port, "a%2Fb", kPing).body())["requestId"];

  const std::pair<std::string, std::string> lookups[] = {
      {"x%2F..%2Fv", idTricky}, {"x/../v", idTricky}, {"v", idPlain}, {"a%252Fb", idPercent}};
  for (const auto& [target, requestId] : lookups) {
    const HttpResponse r = httpGet(port, "/api/calls/" + target);
    ASSERT_EQ(r.result_int(), 200u) << target << " " << r.body();
    EXPECT_EQ(parseJson(r.body())["requestId"], requestId) << target;
  }
  EXPECT_EQ(httpGet(port, "/api/calls/a%2Fb").result_int(), 404u);
  EXPECT_EQ(httpGet(port, "/api/calls/x/v").result_int(), 404u);
  stop(bridge);
}

}  // namespace
}  // namespace tsb::e2e
