// What an operator and a shop see and control: the device queue while a slow call holds the register, the
// Prometheus scrape checked by promtool, and the opt-in limits on calling pages and on the listening address.
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "suite_support.hpp"

namespace tsb::e2e {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Starts the bridge with these Server settings (the port is added) and the staged simulator.
unsigned short startWithServer(BridgeProcess& bridge, nlohmann::json server) {
  // The port is picked before the start and replaces any "Port" the caller passed. The settings
  // arrive by value, so the caller's object stays as it was.
  const unsigned short port = freePort();
  server["Port"] = port;
  const nlohmann::json settings = {{"Server", server}, {"Dll", {{"Path", bridge.stagedDllPath()}}}};
  bridge.writeSettings(settings.dump());
  // The simulator's GMP.XML names a port from its own freePort() call, not the one the bridge
  // listens on. It and the settings are written before start(), so the process finds them when it
  // comes up.
  bridge.writeFile(fs::path("dlls") / "sim" / "GMP.XML", gmpXml(freePort()));
  bridge.start();
  // ADD_FAILURE is used because an ASSERT macro returns void and cannot stand in a function that
  // returns a value. The failure is recorded, and the port is still returned.
  if (!waitForPort(port, kStartTimeout)) {
    ADD_FAILURE() << "the bridge did not listen on " << port << "\n" << bridge.sessionLog() << bridge.stderrText();
  }
  return port;
}

// An IPv4 address of this machine other than loopback, if it has one.
std::optional<std::string> otherLocalAddress() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::optional<std::string> found;
  for (ifaddrs* it = list; it != nullptr && !found; it = it->ifa_next) {
    // An interface without an address has a null ifa_addr, so that test comes first. The family
    // has to be known before the cast to sockaddr_in below.
    if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET) continue;
    const auto* in = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
    if ((ntohl(in->sin_addr.s_addr) >> 24) == 127) continue;
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) != nullptr) found = text;
  }
  ::freeifaddrs(list);
  return found;
}

// 0 when a TCP connection to address:port is accepted, else the connect error.
int connectError(const std::string& address, unsigned short port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // A failed socket() is reported in the same way as a failed connect: as a positive errno value.
  if (fd < 0) return errno;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  ::inet_pton(AF_INET, address.c_str(), &addr.sin_addr);
  const int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  // errno is saved before close(), which may overwrite it.
  const int error = rc == 0 ? 0 : errno;
  ::close(fd);
  return error;
}

// The samples of a scrape by series ("name{labels}"), comments left out.
std::map<std::string, double> samples(const std::string& text) {
  std::map<std::string, double> out;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    // HELP and TYPE lines start with '#' and hold no sample.
    if (line.empty() || line.front() == '#') continue;
    // The split is at the last space because a label value may itself hold spaces. A line such as
    // name{code="404"} 2 gives the key name{code="404"} and the value 2. A sample that ended in a
    // timestamp would be misread, since the timestamp would be taken for the value.
    const std::size_t space = line.rfind(' ');
    // If a series appears twice, the later value replaces the earlier one.
    out[line.substr(0, space)] = std::stod(line.substr(space + 1));
  }
  return out;
}

// Runs `promtool check metrics` on the text: its exit status and what it printed.
std::pair<int, std::string> promtoolCheck(const std::string& text) {
  // The process id in the name keeps test processes that run at the same time from writing to the
  // same file.
  const fs::path file = fs::temp_directory_path() / ("tsb-metrics-" + std::to_string(::getpid()) + ".txt");
  // The stream is a temporary that is destroyed at the end of this statement. That flushes and
  // closes the file before promtool opens it.
  std::ofstream(file, std::ios::binary) << text;
  // Error output is merged into standard output because popen's "r" mode reads only the latter.
  // The quotes keep a temporary path with spaces in one piece.
  const std::string command = "promtool check metrics < '" + file.string() + "' 2>&1";
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return {-1, "popen failed"};
  std::array<char, 4096> buf{};
  while (std::size_t n = std::fread(buf.data(), 1, buf.size(), pipe)) output.append(buf.data(), n);
  const int status = ::pclose(pipe);
  fs::remove(file);
  // The exit status means something only if the shell ended normally, so death by a signal becomes
  // -1. If promtool is not installed, the shell itself exits with 127 and its message is in the
  // output.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

// ---- Settings absent: the queue, the scrape, and every interface open as before ----

class OperatorView : public SharedBridge<OperatorView> {};

// One FP3_Echo call is held in the device while three FP3_Ping calls pile up behind it. /api/queue
// is polled until it shows exactly that state, and its figures are compared with the log and the
// clock. Once every call has returned, the queue must read as idle.
TEST_F(OperatorView, QueueShowsTheSlowCallAndTheThreeWaitingBehindIt) {
  // The hold must outlast the start of three more threads and at least one queue answer that shows
  // them all waiting. Wine gets 8 s for this instead of 3 s.
  const int holdMs = underWine() ? 8000 : 3000;
  // With "times":1 the delay is used up by a single call. It is tied to FP3_Echo, so none of the
  // pings can take it.
  simControl(port_, R"({"op":"fault","export":"FP3_Echo","times":1,"delayMs":)" + std::to_string(holdMs) + "}");
  LiveLogClient live(port_);
  // Taken before the request is sent, so it is a lower bound for the call's startedAt.
  const auto wallBefore = std::chrono::system_clock::now();

  std::thread slow([] {
    // The "hold" field is a marker that makes this request's line easy to find in the live log.
    // The 120 s limit leaves ample room beyond the hold.
    HttpResponse res = deviceRequest(port_, R"({"export":"FP3_Echo","signature":"simple","hold":"queue-view"})", 120s);
    EXPECT_EQ(res.result_int(), 200u) << res.body();
  });
  // The request id the handler logs is the one the queue names.
  const auto opened = live.waitFor(saying(R"("hold":"queue-view")"), 60s);
  ASSERT_TRUE(opened);
  std::smatch m;
  // waitFor yields the index of the matching message, which is used here to fetch it. The text is
  // kept in a named string because the match results in m point into it.
  const std::string openLine = messageText(live.messages()[*opened]);
  // The id must be exactly 16 lowercase hex digits. The capture group takes it without the "req="
  // in front.
  ASSERT_TRUE(std::regex_search(openLine, m, std::regex(R"(\[req=([0-9a-f]{16})\] >> FP3_Echo \[simple\])")))
      << openLine;
  const std::string requestId = m[1];

  std::vector<std::thread> behind;
  for (int i = 0; i < 3; ++i) {
    behind.emplace_back([] {
      HttpResponse res = deviceRequest(port_, R"({"export":"FP3_Ping","signature":"noargs"})", 120s);
      EXPECT_EQ(res.result_int(), 200u) << res.body();
    });
  }
  nlohmann::json q;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  // Both conditions must hold in the same answer: three calls waiting and one running. If that
  // never happens within 30 s, the loop still ends and the checks below fail with the last answer
  // printed.
  do {
    HttpResponse res = httpGet(port_, "/api/queue");
    ASSERT_EQ(res.result_int(), 200u);
    EXPECT_EQ(res[bhttp::field::content_type], "application/json");
    q = parseJson(res.body());
    std::this_thread::sleep_for(20ms);
  } while ((q["waiting"] != 3 || q["running"].is_null()) && std::chrono::steady_clock::now() < deadline);

  EXPECT_EQ(q["busy"], true) << q.dump();
  EXPECT_EQ(q["waiting"], 3) << q.dump();
  // The field is null when nothing waits, as the last check of this test shows, so its type is
  // tested before it is read as a number.
  ASSERT_TRUE(q["oldestWaitingMs"].is_number_integer()) << q.dump();
  EXPECT_GE(q["oldestWaitingMs"].get<long>(), 0);
  // The pings can wait no longer than the slow call holds the device, so the hold plus one second
  // of slack is the limit: 4000 ms for a hold of 3000 ms.
  EXPECT_LT(q["oldestWaitingMs"].get<long>(), holdMs + 1000);
  const nlohmann::json& running = q["running"];
  ASSERT_TRUE(running.is_object()) << q.dump();
  EXPECT_EQ(running["export"], "FP3_Echo");
  EXPECT_EQ(running["signature"], "simple");
  // Ties the queue to the log: an operator can take the id from one and look it up in the other.
  EXPECT_EQ(running["requestId"], requestId);
  EXPECT_GE(running["elapsedMs"].get<long>(), 0);
  EXPECT_LT(running["elapsedMs"].get<long>(), holdMs + 1000);
  // masked() puts <time> in place of a timestamp it recognises, so this checks the format of
  // startedAt and not its value. dump() keeps the quotes, which makes the wrapped text valid JSON.
  EXPECT_EQ(masked(R"({"at":)" + running["startedAt"].dump() + "}"), R"({"at":"<time>"})");
  // The start is on the wall clock, in UTC, after the request was sent.
  const std::string startedAt = running["startedAt"];
  const std::time_t sent = std::chrono::system_clock::to_time_t(wallBefore);
  std::tm utc{};
  ::gmtime_r(&sent, &utc);
  char sentText[32];
  std::strftime(sentText, sizeof sentText, "%Y-%m-%dT%H:%M:%S", &utc);
  // The first 19 characters run from the year to the seconds, as in 2026-05-09T10:20:30. All
  // fields have a fixed width, so comparing the strings compares the times. Both sides are cut to
  // whole seconds, and a start within the same second as the request compares equal and passes.
  EXPECT_GE(startedAt.substr(0, 19), std::string(sentText)) << startedAt;

  // All four calls must have returned before the queue is read again, or the idle answer expected
  // below would not be certain.
  slow.join();
  for (auto& t : behind) t.join();
  EXPECT_EQ(httpGet(port_, "/api/queue").body(), R"({"busy":false,"oldestWaitingMs":null,"running":null,"waiting":0})"
                                                 "\n");
}

// The bridge is shared by the tests of this suite, so its counters may already hold earlier
// requests. The test therefore scrapes before and after a known set of requests and checks the
// differences.
TEST_F(OperatorView, MetricsPassPromtoolAndCountWhatWasSent) {
  const HttpResponse first = httpGet(port_, "/metrics");
  ASSERT_EQ(first.result_int(), 200u);
  EXPECT_EQ(first[bhttp::field::content_type], "text/plain; version=0.0.4; charset=utf-8");
  const auto before = samples(first.body());

  for (int i = 0; i < 3; ++i) EXPECT_EQ(httpGet(port_, "/api/status").result_int(), 200u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(deviceRequest(port_, R"({"export":"FP3_Echo","signature":"simple"})").result_int(), 200u);
  }
  // Names the library does not have are counted under one label value, whatever they hold.
  EXPECT_EQ(deviceRequest(port_, R"({"export":"No_Such_Export","signature":"simple"})").result_int(), 404u);
  // Once the JSON is decoded, this name holds a quote, a closing brace and a line break. Copied
  // into a label as it is, it would end the sample early and start a line of its own.
  EXPECT_EQ(deviceRequest(port_, R"({"export":"Evil\"} 1\n# x{","signature":"simple"})").result_int(), 404u);
  EXPECT_EQ(httpGet(port_, "/nowhere/at/all").result_int(), 404u);

  const HttpResponse second = httpGet(port_, "/metrics");
  ASSERT_EQ(second.result_int(), 200u);
  const auto [status, output] = promtoolCheck(second.body());
  EXPECT_EQ(status, 0) << "promtool (Debian's prometheus package) must be installed and accept the scrape:\n"
                       << output << "\n"
                       << second.body();
  // promtool can print remarks on a scrape, so the output must be empty as well as the status 0.
  EXPECT_EQ(output, "");

  const auto after = samples(second.body());
  // A series missing from a scrape counts as 0, because a labelled counter may first appear with
  // its first event.
  const auto delta = [&](const std::string& series) {
    const auto was = before.find(series);
    const auto now = after.find(series);
    return (now == after.end() ? 0.0 : now->second) - (was == before.end() ? 0.0 : was->second);
  };
  EXPECT_EQ(delta(R"(tsb_http_requests_total{route="/api/status",code="200"})"), 3);
  EXPECT_EQ(delta(R"(tsb_http_requests_total{route="/api/device/request",code="200"})"), 2);
  // The two unknown export names. The HTTP route is a known one, so they are counted under it and
  // not under "other".
  EXPECT_EQ(delta(R"(tsb_http_requests_total{route="/api/device/request",code="404"})"), 2);
  EXPECT_EQ(delta(R"(tsb_http_requests_total{route="other",code="404"})"), 1);
  // The difference is 1 whether or not a scrape counts itself in its own answer: either way, just
  // one scrape falls between the two readings.
  EXPECT_EQ(delta(R"(tsb_http_requests_total{route="/metrics",code="200"})"), 1);
  EXPECT_EQ(delta(R"(tsb_device_calls_total{export="FP3_Echo",code="0x00000000"})"), 2);
  // The raw string uses the delimiter x because the text contains )" after "unknown", which would
  // end a plain R"( string there.
  EXPECT_EQ(delta(R"x(tsb_device_calls_total{export="(unknown)",code="not_found"})x"), 2);
  // Two FP3_Echo calls and two unknown names make 4, so a call that ends in not_found is timed
  // too.
  EXPECT_EQ(delta("tsb_device_call_duration_seconds_count"), 4);
  // Histogram buckets are cumulative, so the +Inf bucket must equal the count.
  EXPECT_EQ(delta(R"(tsb_device_call_duration_seconds_bucket{le="+Inf"})"), 4);
  // The gauges are compared as they stand, not as differences. That works only while no test
  // leaves a device call running or a live log client connected.
  EXPECT_EQ(after.at("tsb_device_busy"), 0);
  EXPECT_EQ(after.at("tsb_device_queue_waiting"), 0);
  EXPECT_EQ(after.at("tsb_live_log_clients"), 0);
  EXPECT_GT(after.at("tsb_uptime_seconds"), 0);
  EXPECT_EQ(after.at(R"(tsb_build_info{version="2026.05.09"})"), 1);
  EXPECT_THAT(second.body(), ::testing::Not(HasSubstr("Evil")));
}

TEST_F(OperatorView, WithoutLimitsEveryOriginAndEveryAddressIsServedAsBefore) {
  const HttpResponse res = httpGet(port_, "/api/status", {{"Origin", "http://evil.example"}});
  EXPECT_EQ(res.result_int(), 200u);
  EXPECT_EQ(res[bhttp::field::access_control_allow_origin], "*");
  // The answer is the same for every origin here, so there is nothing for a cache to tell apart.
  // With AllowedOrigins set, Vary is expected on each answer.
  EXPECT_EQ(res.count(bhttp::field::vary), 0u);
  if (underWine()) return;  // the listening socket is the same Linux socket under Wine
  // On a machine with loopback alone there is nothing to connect to, and this check is passed
  // over.
  if (const auto other = otherLocalAddress()) {
    EXPECT_EQ(connectError(*other, port_), 0) << *other;
  }
}

// ---- Server.AllowedOrigins names the till's origin ----

constexpr const char* kTill = "http://till.example:8080";

class OriginLimit : public SharedBridge<OriginLimit> {
 public:
  // Starts the suite's bridge with two origins and one extra host name. The host is written in
  // mixed case, so a request that spells it differently shows that letter case does not count.
  static unsigned short startBridge(BridgeProcess& bridge) {
    // nlohmann::json turns a braced list into an object only if each element is a pair that begins
    // with a string. The outer list is such a list of pairs, while the two origins are plain
    // strings and stay an array.
    return startWithServer(bridge, {{"AllowedOrigins", {kTill, "https://other-till.example"}},
                                    {"AllowedHosts", {"Till-Bridge.shop.lan"}}});
  }
};

struct OriginCase {
  const char* name;
  bhttp::verb method;
  const char* target;
  // Without a value no Origin header is sent. That differs from the text "null", which a browser
  // sends for an opaque origin.
  std::optional<std::string> origin;
  unsigned status;
  std::optional<std::string> allowOrigin;
};

TEST_F(OriginLimit, OnlyListedOriginsAndCallersWithoutOneAreServed) {
  const std::string refused = "{\"error\":\"origin not allowed\",\"success\":false}\n";
  // A served origin is echoed as the request spelled it, not as the setting does, because a
  // browser compares the header with its own origin. An unlisted preflight still gets 204; the 403
  // comes with the request that follows it.
  const OriginCase cases[] = {
      {"listed", bhttp::verb::get, "/api/status", kTill, 200, kTill},
      {"listed, other spelling", bhttp::verb::get, "/api/status", "HTTP://Till.Example:8080", 200,
       "HTTP://Till.Example:8080"},
      {"listed, default port", bhttp::verb::get, "/api/queue", "https://other-till.example:443", 200,
       "https://other-till.example:443"},
      {"listed, preflight", bhttp::verb::options, "/api/device/request", kTill, 204, kTill},
      {"no origin", bhttp::verb::get, "/api/status", std::nullopt, 200, std::nullopt},
      {"no origin, preflight", bhttp::verb::options, "/api/device/request", std::nullopt, 204, std::nullopt},
      // A refused page is named in the refusal, so that it can read why.
      {"unlisted on an API route", bhttp::verb::get, "/api/status", "http://evil.example", 403, "http://evil.example"},
      {"unlisted on the metrics", bhttp::verb::get, "/metrics", "http://evil.example", 403, "http://evil.example"},
      {"unlisted preflight", bhttp::verb::options, "/api/device/request", "http://evil.example", 204,
       "http://evil.example"},
      {"another port of the till's host", bhttp::verb::get, "/api/status", "http://till.example:8081", 403,
       "http://till.example:8081"},
      {"null origin", bhttp::verb::get, "/api/status", "null", 403, "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Headers headers;
    if (c.origin) headers.emplace_back("Origin", *c.origin);
    const HttpResponse res = httpRequest(port_, c.method, c.target, {}, headers);
    EXPECT_EQ(res.result_int(), c.status) << res.body();
    // Expected even when the request has no Origin. Otherwise a cache could hand an answer made
    // for one origin to a page from another.
    EXPECT_EQ(res[bhttp::field::vary], "Origin");
    if (c.allowOrigin) {
      EXPECT_EQ(res[bhttp::field::access_control_allow_origin], *c.allowOrigin);
    } else {
      // Beast's operator[] gives an empty string for a missing field too, so only count() proves
      // the header is absent.
      EXPECT_EQ(res.count(bhttp::field::access_control_allow_origin), 0u);
    }
    if (c.status == 403) {
      EXPECT_EQ(res[bhttp::field::content_type], "application/json");
      EXPECT_EQ(res.body(), refused);
    }
  }
}

// A browser sends a text/plain POST to another origin without a preflight first, so the refusal
// has to fall on the POST itself, before it reaches the device.
TEST_F(OriginLimit, APlainTextPostFromAnotherPageNeverReachesTheRegister) {
  // Empties the simulator's record of calls, so that the counts below cover this test alone.
  simControl(port_, R"({"op":"clearJournal"})");
  const std::string voidSale = R"({"export":"FP3_Echo","signature":"simple"})";
  const HttpResponse res = httpRequest(port_, bhttp::verb::post, "/api/device/request", voidSale,
                                       {{"Origin", "http://evil.example"}, {"Content-Type", "text/plain"}});
  EXPECT_EQ(res.result_int(), 403u);
  EXPECT_EQ(parseJson(simControl(port_, R"({"op":"journal"})"))["calls"].size(), 0u);
  EXPECT_TRUE(bridge_->waitForLog(
      "Refused POST /api/device/request from origin http://evil.example: not in Server.AllowedOrigins", 10s))
      << bridge_->sessionLog();

  // The till's own origin, and a native till without one, reach it.
  EXPECT_EQ(httpRequest(port_, bhttp::verb::post, "/api/device/request", voidSale, {{"Origin", kTill}}).result_int(),
            200u);
  EXPECT_EQ(deviceRequest(port_, voidSale).result_int(), 200u);
  // One call from the till's origin and one without any. It also shows that the journal does
  // record this request, which gives the 0 above its meaning.
  EXPECT_EQ(parseJson(simControl(port_, R"({"op":"journal"})"))["calls"].size(), 2u);
}

TEST_F(OriginLimit, TheLiveLogRefusesOtherPagesAndServesTheDashboard) {
  const HttpResponse refused =
      rawExchange(port_, "GET /ws/logs HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                             "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                             "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nOrigin: http://evil.example\r\n\r\n");
  // Refused as the handshake refuses, though the origin layer refuses it before the live log's own checks.
  EXPECT_EQ(refused.result_int(), 403u);
  EXPECT_EQ(refused[bhttp::field::sec_websocket_version], "13");
  EXPECT_EQ(refused[bhttp::field::content_type], "text/plain; charset=utf-8");
  EXPECT_EQ(refused.body(), "Forbidden\n");
  // Unlike a refusal on an API route, this one does not name the page's origin.
  EXPECT_EQ(refused.count(bhttp::field::access_control_allow_origin), 0u);
  EXPECT_TRUE(
      bridge_->waitForLog("Refused GET /ws/logs from origin http://evil.example: not in Server.AllowedOrigins", 10s))
      << bridge_->sessionLog();
  // The dashboard's own page, served by the bridge itself.
  LiveLogClient dashboard(port_, "http://127.0.0.1:" + std::to_string(port_));
  // This origin is not in AllowedOrigins. It is accepted because it is the bridge's own address,
  // and the replayed start-up line proves that the stream is open.
  EXPECT_TRUE(dashboard.waitFor(saying("Listening on port"), 30s));
  // One WRN line per refusal.
  const std::string log = bridge_->sessionLog();
  std::size_t count = 0;
  // Each search resumes one character past the last hit, so the loop moves forward and ends at
  // npos.
  for (std::size_t at = log.find("Refused GET /ws/logs"); at != std::string::npos;
       at = log.find("Refused GET /ws/logs", at + 1)) {
    ++count;
  }
  // The session log covers the whole suite. Another test on this fixture that gets /ws/logs
  // refused would raise the count and break this check.
  EXPECT_EQ(count, 1u);
}

// ---- The Host header: names a rebinding name server cannot borrow ----

struct HostCase {
  const char* name;
  std::string host;  // the Host header's value
  std::string target;
  unsigned status;
};

const std::string kHostRefused = "{\"error\":\"host not allowed\",\"success\":false}\n";

// This machine's own host name, as the bridge sees it.
std::string ownHostName() {
  // The buffer is zeroed and its last byte is withheld from gethostname, so the text is terminated
  // even if a long name is cut off.
  char name[256] = {};
  return ::gethostname(name, sizeof name - 1) == 0 ? std::string(name) : std::string();
}

TEST_F(OriginLimit, EveryRouteAnswersOnlyUnderThisMachinesNamesAndTheListedOnes) {
  const std::string port = ":" + std::to_string(port_);
  // Names must match as a whole: 127.0.0.1.nip.io begins like an address and x.localhost ends like
  // an accepted name, yet both are refused. Letter case, a closing dot and the port do not count.
  // With an absolute-form target, the host in the target decides and the Host header is ignored,
  // whichever of the two is acceptable.
  const HostCase cases[] = {
      {"a borrowed name on the diagnosis", "attacker.example" + port, "/api/diagnose", 403},
      {"a borrowed name on the status", "attacker.example" + port, "/api/status", 403},
      {"a borrowed name on the metrics", "attacker.example" + port, "/metrics", 403},
      {"a borrowed name on the dashboard", "attacker.example", "/", 403},
      {"a name made of an address", "127.0.0.1.nip.io" + port, "/api/status", 403},
      {"a name under localhost", "x.localhost" + port, "/api/status", 403},
      {"localhost", "localhost" + port, "/api/status", 200},
      {"localhost, closing dot and capitals", "LocalHost." + port, "/api/status", 200},
      {"an IPv4 address", "127.0.0.1" + port, "/api/status", 200},
      {"an IPv6 address", "[::1]" + port, "/metrics", 200},
      {"a listed name, other letter case", "till-bridge.SHOP.lan" + port, "/api/status", 200},
      {"this machine's name", ownHostName() + port, "/api/status", 200},
      // An absolute-form target names the host in place of the Host header.
      {"a borrowed name in the target", "localhost" + port, "http://attacker.example" + port + "/api/status", 403},
      {"an address in the target", "attacker.example" + port, "http://127.0.0.1" + port + "/api/status", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpResponse res = httpRequest(port_, bhttp::verb::get, c.target, {}, {{"Host", c.host}});
    EXPECT_EQ(res.result_int(), c.status) << res.body();
    if (c.status == 403) {
      EXPECT_EQ(res.body(), kHostRefused);
    }
  }
  // The log line quotes the host with its port, as the request sent it.
  EXPECT_TRUE(bridge_->waitForLog("Refused GET /api/diagnose for host attacker.example" + port +
                                      ": not a name of this machine nor in Server.AllowedHosts",
                                  10s))
      << bridge_->sessionLog();
}

TEST_F(OperatorView, WithoutLimitsABorrowedNameReachesTheApiButNotTheDashboardOrTheLiveLog) {
  const std::string borrowed = "attacker.example:" + std::to_string(port_);
  // Without AllowedHosts the API answers under any name, as it does for any origin. The
  // dashboard's page and files still insist on a name of this machine.
  const HostCase cases[] = {
      {"the status", borrowed, "/api/status", 200},
      {"the queue", borrowed, "/api/queue", 200},
      {"the dashboard's page", borrowed, "/", 403},
      {"the dashboard's files", borrowed, "/web/app.js", 403},
      {"the dashboard's page by address", "127.0.0.1:" + std::to_string(port_), "/", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpResponse res = httpRequest(port_, bhttp::verb::get, c.target, {}, {{"Host", c.host}});
    EXPECT_EQ(res.result_int(), c.status) << res.body();
    if (c.status == 403) {
      EXPECT_EQ(res.body(), kHostRefused);
    }
  }
  // The page's origin and the Host it names agree, as they do for a rebound name.
  const HttpResponse live =
      rawExchange(port_, "GET /ws/logs HTTP/1.1\r\nHost: " + borrowed +
                             "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                             "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nOrigin: http://" +
                             borrowed + "\r\n\r\n");
  // Refused as the handshake refuses, though the host layer refuses it before the live log's own checks.
  EXPECT_EQ(live.result_int(), 403u);
  EXPECT_EQ(live[bhttp::field::sec_websocket_version], "13");
  EXPECT_EQ(live[bhttp::field::content_type], "text/plain; charset=utf-8");
  EXPECT_EQ(live.body(), "Forbidden\n");
  // Even without limits, where API answers carry "*", this refusal grants no origin anything.
  EXPECT_EQ(live.count(bhttp::field::access_control_allow_origin), 0u);
  // Under a name of this machine the same page opens it.
  LiveLogClient own(port_, "http://localhost:" + std::to_string(port_), "localhost:" + std::to_string(port_));
  // The client's third argument sets the Host, so that the origin and the host agree on localhost
  // as they agreed on the borrowed name above. Only the name differs.
  EXPECT_TRUE(own.waitFor(saying("Listening on port"), 30s));
}

// ---- Private network access: a page asks before it reaches an address of the local network ----

TEST_F(OperatorView, APrivateNetworkPreflightIsGrantedToEveryOriginWithoutLimits) {
  const HttpResponse res = httpRequest(port_, bhttp::verb::options, "/api/device/request", {},
                                       {{"Origin", "https://pos.example.com"},
                                        {"Access-Control-Request-Method", "POST"},
                                        {"Access-Control-Request-Private-Network", "true"}});
  EXPECT_EQ(res.result_int(), 204u);
  // A browser goes on to a private network address only if the preflight's answer carries this
  // header.
  EXPECT_EQ(res["Access-Control-Allow-Private-Network"], "true");
  // A preflight that does not ask is not told.
  const HttpResponse plain =
      httpRequest(port_, bhttp::verb::options, "/api/device/request", {}, {{"Origin", "https://pos.example.com"}});
  EXPECT_EQ(plain.count("Access-Control-Allow-Private-Network"), 0u);
}

TEST_F(OriginLimit, APrivateNetworkPreflightIsGrantedOnlyToAListedOrigin) {
  // The headers common to both preflights. Each copy below adds its own Origin, so the origin is
  // the only difference between them.
  const Headers asks = {{"Access-Control-Request-Method", "POST"}, {"Access-Control-Request-Private-Network", "true"}};
  Headers fromTill = asks;
  fromTill.emplace_back("Origin", kTill);
  const HttpResponse granted = httpRequest(port_, bhttp::verb::options, "/api/device/request", {}, fromTill);
  EXPECT_EQ(granted.result_int(), 204u);
  EXPECT_EQ(granted["Access-Control-Allow-Private-Network"], "true");
  Headers fromElsewhere = asks;
  fromElsewhere.emplace_back("Origin", "https://evil.example");
  // Another page's preflight passes, so that it reads the refusal of its request, but is not granted the
  // private network.
  const HttpResponse refused = httpRequest(port_, bhttp::verb::options, "/api/device/request", {}, fromElsewhere);
  EXPECT_EQ(refused.result_int(), 204u);
  // The 204 alone does not let the page through to the private network; the missing header is what
  // withholds it.
  EXPECT_EQ(refused.count("Access-Control-Allow-Private-Network"), 0u);
}

// ---- A refused page reads why ----

struct RefusalCase {
  const char* name;
  std::string host;
  std::string origin;
  std::string error;
  std::optional<std::string> allowOrigin;  // the origin the refusal names; none for text that is not one
};

// A browser hides every answer that does not name the page's origin: its preflight must pass, and the
// refusal of its request must name it, for the page to tell "refused" from "not running".
void expectReadableRefusals(unsigned short port, const std::vector<RefusalCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The requests are written out by hand so that the Host and Origin texts reach the bridge
    // exactly as the case gives them, including an Origin that is not a valid one.
    const std::string head = "Host: " + c.host + "\r\nOrigin: " + c.origin + "\r\n";
    const HttpResponse preflight = rawExchange(
        port, "OPTIONS /api/device/request HTTP/1.1\r\n" + head +
                  "Access-Control-Request-Method: POST\r\nAccess-Control-Request-Headers: content-type\r\n\r\n");
    // An origin that can be named gets a passing preflight, whatever the request itself will meet.
    // Text that is no origin cannot be echoed, so its preflight is refused outright.
    if (c.allowOrigin) {
      EXPECT_EQ(preflight.result_int(), 204u);
      EXPECT_EQ(preflight[bhttp::field::access_control_allow_origin], *c.allowOrigin);
      EXPECT_EQ(preflight[bhttp::field::access_control_allow_methods], "*");
      EXPECT_EQ(preflight[bhttp::field::access_control_allow_headers], "*");
    } else {
      EXPECT_EQ(preflight.result_int(), 403u);
      EXPECT_EQ(preflight.count(bhttp::field::access_control_allow_origin), 0u);
    }
    const std::string body = R"({"export":"FP3_Ping","signature":"noargs"})";
    const HttpResponse res =
        rawExchange(port, "POST /api/device/request HTTP/1.1\r\n" + head +
                              "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                              "\r\n\r\n" + body);
    // The request is refused in every case, including those whose preflight has just passed.
    EXPECT_EQ(res.result_int(), 403u);
    EXPECT_EQ(res[bhttp::field::content_type], "application/json");
    EXPECT_EQ(res.body(), "{\"error\":\"" + c.error + "\",\"success\":false}\n");
    EXPECT_EQ(res[bhttp::field::vary], "Origin");
    if (c.allowOrigin) {
      EXPECT_EQ(res[bhttp::field::access_control_allow_origin], *c.allowOrigin);
    } else {
      EXPECT_EQ(res.count(bhttp::field::access_control_allow_origin), 0u);
    }
    // Nothing else is granted.
    for (const char* name :
         {"Access-Control-Allow-Methods", "Access-Control-Allow-Headers", "Access-Control-Allow-Credentials",
          "Access-Control-Expose-Headers", "Access-Control-Allow-Private-Network"}) {
      // The preflight allows every method and header, but the refusal of the request must carry
      // none of these. The page may read the error and gets nothing more.
      EXPECT_EQ(res.count(name), 0u) << name;
    }
  }
}

TEST_F(OriginLimit, ARefusedPageReadsWhyItWasRefused) {
  simControl(port_, R"({"op":"clearJournal"})");
  const std::string own = "127.0.0.1:" + std::to_string(port_);
  const std::string borrowed = "attacker.example:" + std::to_string(port_);
  // The last two cases fix the order of the checks. A listed origin does not help under a borrowed
  // name, and when host and origin are both wrong, the error names the host.
  expectReadableRefusals(
      port_, {
                 {"an unlisted page", own, "http://evil.example", "origin not allowed", "http://evil.example"},
                 {"a sandboxed page", own, "null", "origin not allowed", "null"},
                 {"an Origin that is no origin", own, "http://evil.example/x?y", "origin not allowed", std::nullopt},
                 {"the till under a name the bridge does not answer to", borrowed, kTill, "host not allowed", kTill},
                 {"another page under such a name", borrowed, "http://evil.example", "host not allowed",
                  "http://evil.example"},
             });
  // Five POST requests were sent, one per case, and none of them got as far as the device.
  EXPECT_EQ(parseJson(simControl(port_, R"({"op":"journal"})"))["calls"].size(), 0u);
}

TEST_F(OperatorView, WithoutLimitsAPageUnderABorrowedNameReadsWhyTheDashboardRefusesIt) {
  const std::string borrowed = "attacker.example:" + std::to_string(port_);
  const HttpResponse res =
      rawExchange(port_, "GET / HTTP/1.1\r\nHost: " + borrowed + "\r\nOrigin: http://" + borrowed + "\r\n\r\n");
  EXPECT_EQ(res.result_int(), 403u);
  EXPECT_EQ(res.body(), kHostRefused);
  // The refusal names this one origin instead of the "*" that served answers carry without limits,
  // which is why Vary is expected as well.
  EXPECT_EQ(res[bhttp::field::access_control_allow_origin], "http://" + borrowed);
  EXPECT_EQ(res[bhttp::field::vary], "Origin");
  EXPECT_EQ(res.count(bhttp::field::access_control_allow_methods), 0u);
}

// ---- Server.BindAddress ----

class LoopbackOnly : public SharedBridge<LoopbackOnly> {
 public:
  static unsigned short startBridge(BridgeProcess& bridge) {
    return startWithServer(bridge, {{"BindAddress", "127.0.0.1"}});
  }
  // The one test of this suite makes no device call, so there is no simulator state to reset.
  static constexpr bool kResetSimulator = false;
};

TEST_F(LoopbackOnly, ServesThisMachineOnlyAndSaysWhereItListens) {
  const std::string port = std::to_string(port_);
  EXPECT_TRUE(bridge_->waitForLog("Listening on port " + port + " at 127.0.0.1:" + port + " only", 10s))
      << bridge_->sessionLog();
  // Shows that the narrower bind still serves loopback, so the refusal expected below is not that
  // of a bridge that is down.
  EXPECT_EQ(httpGet(port_, "/api/status").result_int(), 200u);
  // Wine hands the bind to the Linux socket as it is; the address test needs the machine's own view.
  if (underWine()) return;
  const auto other = otherLocalAddress();
  if (!other) {
    // Without a second address the refusal cannot be tried. The test then passes on the log line
    // and the loopback request, and says so in its output.
    std::cout << "[   INFO   ] no address of this machine besides loopback; the log line shows the bind\n";
    return;
  }
  // ECONNREFUSED means that the address answered and nothing listens on the port there. A timeout
  // or an unreachable network would give another error and would not prove the bind.
  EXPECT_EQ(connectError(*other, port_), ECONNREFUSED) << *other;
}

}  // namespace
}  // namespace tsb::e2e
