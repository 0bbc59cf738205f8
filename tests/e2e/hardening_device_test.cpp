// Hostile device requests against the real executable: exports that are not the library's own, huge and
// line-breaking export names, secrets in requests and results, and callers beyond the queue's room.
#include <atomic>
#include <functional>
#include <regex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "suite_support.hpp"
#include "util/utf8.hpp"

namespace tsb::e2e {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// Secrets the device answers with: planted through devicesim.json at start-up, so that no request of the
// test ever carries them and any clear occurrence in the log can only come from a logged result.
const std::vector<std::string> kResultSecrets = {
    "R-token-5521", "R-secret-7731", "R-apikey-1288", "R-card-4111111111111111", "R-cvc-907", "R-pin-3390"};
const std::string kResultOutput =
    R"({\"token\":\"R-token-5521\",\"sessionSecret\":\"R-secret-7731\",\"device\":{\"apiKey\":\"R-apikey-1288\",)"
    R"(\"cards\":[{\"cardNumber\":\"R-card-4111111111111111\",\"CVC\":\"R-cvc-907\"}]},\"Pin\":\"R-pin-3390\",)"
    R"(\"model\":\"SIM-1\"})";

class HardenedDevice : public SharedBridge<HardenedDevice> {
 public:
  static unsigned short startBridge(BridgeProcess& bridge) {
    bridge.writeFile(fs::path("dlls") / "sim" / "devicesim.json",
                     R"({"faults":[{"export":"FP3_GetDeviceInfo","rc":0,"output":")" + kResultOutput +
                         R"("}],"supervisorPassword":"1234"})");
    // The queue-order case sends a hundred requests at once from this one machine, which the share of one
    // address does not hold back.
    return startOnFreePort(bridge);
  }
  // The planted result must survive every test; each test sets up what else it needs.
  static constexpr bool kResetSimulator = false;

 protected:
  static bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (done()) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(50ms);
    }
  }
  // Waits until the request's closing line is in the session log and on standard output.
  static void waitForClosingLine(const std::string& requestId) {
    const std::string closing = ") [req=" + requestId + "]";
    EXPECT_TRUE(eventually(
        [&] {
          return bridge_->sessionLog().find(closing) != std::string::npos &&
                 bridge_->stdoutText().find(closing) != std::string::npos;
        },
        30s))
        << requestId;
  }
  static std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
      lines.push_back(text.substr(start, nl - start));
    }
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
  }
};

TEST_F(HardenedDevice, OnlyTheLibrarysOwnExportsAreFound) {
  // Functions of the C library and the loader, visible from the device library but not its own: calling
  // them ended the process, put the worker to sleep for months, or crashed it.
  for (const std::string name : {"abort", "exit", "sleep", "getpid", "dlsym", "_exit", "dlopen"}) {
    SCOPED_TRACE(name);
    HttpResponse res;
    try {
      res = deviceRequest(port_, R"({"export":")" + name + R"(","signature":"noargs"})", 30s);
    } catch (const std::exception& e) {
      FAIL() << "no answer (" << e.what() << "); the bridge " << (bridge_->running() ? "still runs" : "ended");
    }
    EXPECT_EQ(res.result_int(), 404u) << res.body();
    const auto body = parseJson(res.body());
    EXPECT_EQ(body.value("error", ""), "export not found in DLL: " + name) << res.body();
    ASSERT_TRUE(bridge_->running()) << bridge_->sessionLog();
  }
  HttpResponse ping = deviceRequest(port_, R"({"export":"FP3_Ping","signature":"noargs"})");
  EXPECT_EQ(ping.result_int(), 200u) << ping.body();
  EXPECT_THAT(ping.body(), HasSubstr(R"("returnCode":"0x00000000")"));
}

TEST_F(HardenedDevice, HugeExportNamesKeepTheLogAndTheJournalSmall) {
  // One megabyte of two-byte letters behind a five-letter prefix: the request line's byte 8192 falls inside
  // a letter, so only a cut on a character boundary keeps the line valid UTF-8.
  const std::string letter = "\xC4\xB0";  // İ
  std::string name = "FP3_X";
  while (name.size() < (1u << 20)) name += letter;
  const std::string body = R"({"export":")" + name + R"(","signature":"noargs"})";
  constexpr int kRequests = 10;

  const std::size_t logBefore = bridge_->sessionLog().size();
  const std::size_t stdoutBefore = bridge_->stdoutText().size();
  std::string lastId;
  for (int i = 0; i < kRequests; ++i) {
    HttpResponse res = deviceRequest(port_, body);
    ASSERT_EQ(res.result_int(), 404u);
    const auto answer = parseJson(res.body());
    // The caller still gets the whole name back.
    EXPECT_TRUE(answer.value("export", "") == name) << "export member of " << res.body().size() << " bytes";
    EXPECT_TRUE(answer.value("error", "") == "export not found in DLL: " + name);
    lastId = answer.value("requestId", "");
  }
  // The closing line of a huge name is cut before its request id: a small call behind them marks the end.
  waitForClosingLine(
      parseJson(deviceRequest(port_, R"({"export":"FP3_Ping","signature":"noargs"})").body()).value("requestId", ""));

  // Each request writes three lines, each at most 8 KiB of message (and "…") behind its time stamp and level.
  constexpr std::size_t kLongestLine = 8192 + 3 + 40;
  const std::string log = bridge_->sessionLog();
  EXPECT_LT(log.size() - logBefore, kRequests * 4 * kLongestLine);
  EXPECT_LT(bridge_->stdoutText().size() - stdoutBefore, kRequests * 4 * kLongestLine);
  for (const std::string& line : linesOf(log.substr(logBefore))) {
    ASSERT_LE(line.size(), kLongestLine) << line.substr(0, 120);
    ASSERT_TRUE(utf8::isValid(line)) << "a cut inside a character: " << line.substr(line.size() - 16);
  }
  const std::string requestPrefix = "[req=" + lastId + "] >> ";
  const std::string requestLine =
      "[INF] " + requestPrefix + name.substr(0, 8192 - requestPrefix.size() - 1) + "\xE2\x80\xA6\n";
  EXPECT_NE(log.find(requestLine), std::string::npos) << "the request line, cut to 8 KiB on a letter's boundary";

  // The journal keeps 256 characters of each text: the prefix and 251 letters of the name.
  const std::string cutName = name.substr(0, 5 + 2 * 251) + "\xE2\x80\xA6";
  const std::string notFound = "export not found in DLL: ";
  const std::string cutError = (notFound + name).substr(0, notFound.size() + 5 + 2 * 226) + "\xE2\x80\xA6";
  HttpResponse status = httpGet(port_, "/api/status");
  EXPECT_LT(status.body().size(), 4096u);
  EXPECT_EQ(parseJson(status.body())["lastError"].value("export", ""), cutName);
  HttpResponse diagnose = httpGet(port_, "/api/diagnose");
  EXPECT_LT(diagnose.body().size(), 64u * 1024);
  const auto diagnosed = parseJson(diagnose.body());
  nlohmann::json last;
  for (const auto& entry : diagnosed["recentRequests"]) {
    if (entry.value("requestId", "") == lastId) last = entry;
  }
  ASSERT_TRUE(last.is_object()) << "the journal holds the last long name's entry";
  EXPECT_EQ(last.value("export", ""), cutName);
  EXPECT_EQ(last.value("errorBrief", ""), cutError);

  // The live log's recent entries hold the cut messages only: a client joining now gets no huge replay.
  LiveLogClient late(port_);
  ASSERT_TRUE(late.waitFor(saying("[req=" + lastId + "] <<"), 60s));
  for (const std::string& entry : late.messages()) ASSERT_LE(entry.size(), 2 * kLongestLine);
}

TEST_F(HardenedDevice, CallersBeyondTheQueueRunInArrivalOrder) {
  simControl(port_, R"({"op":"clearJournal"})");
  // The worker is held long enough for every caller to arrive; the queue takes 64 of them and the rest
  // wait at its door.
  const int holdMs = underWine() ? 8000 : 2000;
  simControl(port_, R"({"op":"fault","export":"FP3_Echo","times":1,"delayMs":)" + std::to_string(holdMs) + "}");
  LiveLogClient live(port_);

  std::atomic<bool> heldReturned{false};
  std::thread held([&] {
    HttpResponse res = deviceRequest(port_, R"({"export":"FP3_Echo","signature":"simple","hold":"queue-order"})", 120s);
    EXPECT_EQ(res.result_int(), 200u) << res.body();
    heldReturned = true;
  });
  auto seen = live.waitFor(saying(R"("hold":"queue-order")"), 60s);
  ASSERT_TRUE(seen);

  // Each caller is sent once the one before it is known to have arrived (its request line is logged just
  // before it queues), so the order of arrival is the order of sending.
  constexpr int kCallers = 100;
  std::vector<unsigned> statuses(kCallers, 0);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] {
      const std::string body =
          R"({"export":"Json_FP3_GetRecord","signature":"intqueryjson","param":)" + std::to_string(i) + "}";
      try {
        statuses[static_cast<std::size_t>(i)] = deviceRequest(port_, body, 120s).result_int();
      } catch (const std::exception& e) {
        ADD_FAILURE() << "caller " << i << ": " << e.what();
      }
    });
    seen = live.waitFor(saying(">> Json_FP3_GetRecord"), 30s, *seen + 1);
    if (!seen) {
      ADD_FAILURE() << "caller " << i << " never arrived";
      break;
    }
  }
  const bool allArrivedWhileHeld = !heldReturned.load();
  held.join();
  for (auto& t : callers) t.join();
  ASSERT_TRUE(allArrivedWhileHeld) << "the hold ended before every caller had arrived; lengthen it";
  for (unsigned s : statuses) EXPECT_EQ(s, 200u);

  const auto journal = parseJson(simControl(port_, R"({"op":"journal"})"));
  std::vector<int> order;
  for (const auto& call : journal["calls"]) {
    if (call["export"] == "Json_FP3_GetRecord") {
      order.push_back(static_cast<int>(std::stoull(call["slots"][1].get<std::string>(), nullptr, 16)));
    }
  }
  std::vector<int> arrival(kCallers);
  for (int i = 0; i < kCallers; ++i) arrival[static_cast<std::size_t>(i)] = i;
  EXPECT_THAT(order, ::testing::ElementsAreArray(arrival));
}

TEST_F(HardenedDevice, RequestTextCannotForgeLogLines) {
  // A line break followed by a line of the log's own form, then a zero byte, a terminal escape and DEL.
  constexpr char kSent[] = "\n[2026-12-15 19:00:00.000] [INF] FORGED\0\x1b[2J\x7f";
  const std::string inJson = R"(\n[2026-12-15 19:00:00.000] [INF] FORGED\u0000\u001b[2J\u007f)";
  const std::string escaped = R"(\x0a[2026-12-15 19:00:00.000] [INF] FORGED\x00\x1b[2J\x7f)";
  struct Case {
    const char* name;
    std::string body;
    std::string inLog;  // the request text as the log shows it
  };
  const Case cases[] = {
      {"in the export", R"({"export":"FP3_Ping)" + inJson + R"(","signature":"noargs"})", "FP3_Ping" + escaped},
      {"in the signature", R"({"export":"FP3_Ping","signature":"noargs)" + inJson + R"("})", "noargs" + escaped},
      // The Unicode line breaks beyond ASCII: NEL, LINE SEPARATOR and PARAGRAPH SEPARATOR.
      {"Unicode line breaks", R"({"export":"FP3_Ping\u0085\u2028\u2029[INF] FORGED","signature":"noargs"})",
       R"(FP3_Ping\u0085\u2028\u2029[INF] FORGED)"},
      // The payload summary is JSON, which escapes all but DEL itself.
      {"in a member", R"({"export":"FP3_Ping","signature":"noargs","text":"a)" + inJson + R"("})",
       R"("text":"a\n[2026-12-15 19:00:00.000] [INF] FORGED\u0000\u001b[2J\x7f")"},
  };
  const std::size_t logFrom = bridge_->sessionLog().size();
  const std::size_t stdoutFrom = bridge_->stdoutText().size();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpResponse res = deviceRequest(port_, c.body);
    const auto answer = parseJson(res.body());
    ASSERT_TRUE(answer.is_object()) << res.body();
    waitForClosingLine(answer.value("requestId", ""));
    EXPECT_THAT(bridge_->sessionLog().substr(logFrom), HasSubstr(c.inLog));
  }
  // The answer still names the export exactly as it was sent.
  HttpResponse res = deviceRequest(port_, cases[0].body);
  EXPECT_EQ(res.result_int(), 404u);
  const auto answer = parseJson(res.body());
  EXPECT_EQ(answer.value("export", ""), "FP3_Ping" + std::string(kSent, sizeof kSent - 1));
  waitForClosingLine(answer.value("requestId", ""));

  // Every line written since is one whole line of the logger's own.
  const std::regex fileLine(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[(DBG|INF|WRN|ERR|CRT)\] .*)");
  const std::regex stdoutLine(R"(\[(DBG|INF|WRN|ERR|CRT)\] .*)");
  const std::string log = bridge_->sessionLog().substr(logFrom);
  const std::string out = bridge_->stdoutText().substr(stdoutFrom);
  for (const auto& [text, form] : {std::pair{&log, &fileLine}, std::pair{&out, &stdoutLine}}) {
    EXPECT_EQ(text->find('\0'), std::string::npos);
    EXPECT_EQ(text->find('\x1b'), std::string::npos);
    EXPECT_EQ(text->find('\x7f'), std::string::npos);
    for (const std::string& line : linesOf(*text)) {
      EXPECT_TRUE(std::regex_match(line, *form)) << "a line the logger did not start: " << line.substr(0, 200);
      EXPECT_FALSE(line.starts_with("[2026-12-15 19:00:00.000]")) << line.substr(0, 200);
    }
  }
}

TEST_F(HardenedDevice, SensitiveMembersAreMaskedInRequestsAndResults) {
  const std::vector<std::string> requestSecrets = {"V-pin-4821",  "V-token-0042", "V-access-1177", "V-refresh-2203",
                                                   "V-secret-93", "V-apikey-55",  "V-api-key-66",  "V-auth-Bearer-x",
                                                   "V-cvv-123",   "V-cvc-456",    "V-card-5500",   "V-client-secret-8"};
  const std::string request =
      R"({"export":"FP3_Ping","signature":"noargs","pin":"V-pin-4821","Token":"V-token-0042",)"
      R"("payment":{"accessToken":"V-access-1177","refresh_token":"V-refresh-2203","Secret":"V-secret-93",)"
      R"("keys":[{"apiKey":"V-apikey-55"},{" API_KEY ":"V-api-key-66"}]},"Authorization":"V-auth-Bearer-x",)"
      R"("card":{"cvv":"V-cvv-123","CVC":"V-cvc-456","cardNumber":"V-card-5500"},"clientSecret":"V-client-secret-8"})";
  HttpResponse sent = deviceRequest(port_, request);
  ASSERT_EQ(sent.result_int(), 200u) << sent.body();
  waitForClosingLine(parseJson(sent.body()).value("requestId", ""));

  HttpResponse result = deviceRequest(port_, R"({"export":"FP3_GetDeviceInfo","signature":"simplequery"})");
  ASSERT_EQ(result.result_int(), 200u) << result.body();
  const auto answer = parseJson(result.body());
  // The caller gets the device's answer in full; only the log masks it.
  EXPECT_EQ(answer["result"].value("token", ""), "R-token-5521") << result.body();
  EXPECT_EQ(answer["result"].value("model", ""), "SIM-1") << result.body();
  waitForClosingLine(answer.value("requestId", ""));

  const std::string log = bridge_->sessionLog();
  const std::string out = bridge_->stdoutText();
  EXPECT_THAT(log, HasSubstr(R"("model":"SIM-1")")) << "the result line was logged";
  for (const auto& secrets : {requestSecrets, kResultSecrets}) {
    for (const std::string& secret : secrets) {
      EXPECT_THAT(log, Not(HasSubstr(secret)));
      EXPECT_THAT(out, Not(HasSubstr(secret)));
    }
  }
}

}  // namespace
}  // namespace tsb::e2e
