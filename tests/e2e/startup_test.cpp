#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "bridge_process.hpp"

using namespace tsb::e2e;

namespace {

class Startup : public testing::Test {
 protected:
  // A skip in SetUp keeps googletest from running the test body, so no process is started without
  // a staged bridge.
  void SetUp() override {
    if (stagedDist().empty()) GTEST_SKIP() << "TSB_E2E_DIST names no staged bridge";
  }
};

// Returns the message part of a session log line ("[time] [LVL] message").
std::string messageOf(const std::string& line) {
  // The text sought is the join between time and level. As "] [INF] " is 8 characters long,
  // "[time] [INF] Goodbye." gives "Goodbye."; a line without the join, or too short to hold a
  // level, comes back whole.
  const std::size_t at = line.find("] [");
  return at == std::string::npos || at + 8 > line.size() ? line : line.substr(at + 8);
}

struct BadSettings {
  const char* name;
  std::optional<std::string> file;  // nullopt: no appsettings.json at all
  const char* prefix;
};

// googletest finds this by argument-dependent lookup when it prints a parameter; without it, a
// failure would show the struct's raw bytes.
void PrintTo(const BadSettings& c, std::ostream* os) { *os << c.name; }

class UnreadableSettings : public Startup, public testing::WithParamInterface<BadSettings> {};

TEST_P(UnreadableSettings, EndStartupWithExitCodeOne) {
  const BadSettings& c = GetParam();
  BridgeProcess bridge;
  if (c.file) {
    bridge.writeSettings(*c.file);
  } else {
    bridge.removeFile("appsettings.json");
  }
  bridge.start();
  ASSERT_EQ(bridge.waitExit(kStartTimeout), std::optional<int>(1)) << bridge.stdoutText();

  // Standard error holds exactly the one line, and the session log the same text as its ERR line.
  const std::string err = bridge.stderrText();
  ASSERT_TRUE(err.starts_with(std::string("Config error: ") + c.prefix)) << err;
  ASSERT_TRUE(err.ends_with("\n")) << err;
  // As the text is known to end in a newline, a count of one proves that there is no second line.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;

  const auto lines = bridge.sessionLogLines();
  ASSERT_EQ(lines.size(), 2u) << bridge.sessionLog();
  EXPECT_EQ(messageOf(lines[0]), "Tembrix x Sarvelion Bridge (2026.05.09) starting...");
  EXPECT_NE(lines[1].find("] [ERR] "), std::string::npos) << lines[1];
  // Comparing the whole text also covers what follows the prefix, which the cases do not spell
  // out.
  EXPECT_EQ(messageOf(lines[1]) + "\n", err);
  // Nothing else started: no crash-log entry either.
  EXPECT_FALSE(fs::exists(bridge.dir() / "crash-log.txt"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnreadableSettings,
    testing::Values(BadSettings{"missing", std::nullopt, "read config: "},
                    BadSettings{"byte_order_mark", "\xEF\xBB\xBF{}", "parse config: "},
                    BadSettings{"port_as_string", R"({"Server":{"Port":"5150"}})", "parse config: "},
                    BadSettings{"bind_to_a_host_name", R"({"Server":{"BindAddress":"localhost"}})",
                                "parse config: Server.BindAddress: "},
                    BadSettings{"origin_with_a_path", R"({"Server":{"AllowedOrigins":["https://pos.example/"]}})",
                                "parse config: Server.AllowedOrigins: "},
                    BadSettings{"buffer_above_64_mib", R"({"Dll":{"BufferSize":67108865}})",
                                "parse config: Dll.BufferSize: 67108865 is above 67108864"},
                    BadSettings{"null_alone", "null", "parse config: expected a JSON object, got null"}));

TEST_F(Startup, InterruptShutsDownInOrderAndGoodbyeIsTheLastLine) {
  BridgeProcess bridge;
  const unsigned short port = freePort();
  bridge.writeSettingsWithPort(port);
  bridge.start();
  const std::string openLine = "Open http://localhost:" + std::to_string(port) + " in a browser";
  ASSERT_TRUE(bridge.waitForLog(openLine, kStartTimeout)) << bridge.sessionLog() << bridge.stderrText();
  EXPECT_TRUE(bridge.running());

  bridge.interrupt();
  ASSERT_EQ(bridge.waitExit(kExitTimeout), std::optional<int>(0)) << bridge.sessionLog();

  const auto lines = bridge.sessionLogLines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(messageOf(lines.front()), "Tembrix x Sarvelion Bridge (2026.05.09) starting...");
  EXPECT_EQ(messageOf(lines.back()), "Goodbye.");
  EXPECT_NE(lines.back().find("] [INF] Goodbye."), std::string::npos);
  const auto signalLine = std::find_if(
      lines.begin(), lines.end(), [](const std::string& l) { return messageOf(l) == "Shutting down (signal)..."; });
  ASSERT_NE(signalLine, lines.end()) << bridge.sessionLog();
  // Strictly before the last element, which was just checked to be the goodbye line.
  EXPECT_LT(signalLine, lines.end() - 1);
  // Without a window the dashboard address is logged, after the ERR line that explains why (other
  // threads may log in between).
  const auto headless = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("] [ERR] WebView2 runtime unavailable, falling back to headless mode") != std::string::npos;
  });
  ASSERT_NE(headless, lines.end()) << bridge.sessionLog();
  // The search starts at the ERR line, not at the beginning, so finding the address here also
  // proves that it came later.
  EXPECT_NE(std::find_if(headless, lines.end(),
                         [&](const std::string& l) {
                           return l.find("] [INF] " + openLine + " to access the dashboard") != std::string::npos;
                         }),
            lines.end())
      << bridge.sessionLog();
  // Standard output carries the same lines without the time stamp; nothing went to standard error.
  const std::string out = bridge.stdoutText();
  EXPECT_NE(out.find("[INF] Shutting down (signal)...\n"), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with("[INF] Goodbye.\n")) << out;
  EXPECT_EQ(bridge.stderrText(), "");
}

}  // namespace
