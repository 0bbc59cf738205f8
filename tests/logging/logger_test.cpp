#include "logging/logger.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/files.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using tsb::logging::LiveClient;
using tsb::logging::LogEntry;
using tsb::logging::Logger;

namespace {

class LoggerTemp : public testing::Test {
 protected:
  std::string readAll(const fs::path& p) {
    auto text = tsb::platform::readFile(p);
    return text ? *text : std::string("<unreadable: ") + text.error().message() + ">";
  }
  // Logs with standard output captured, so bulk tests keep the test output readable.
  template <class F>
  std::string quietly(F&& f) {
    testing::internal::CaptureStdout();
    f();
    return testing::internal::GetCapturedStdout();
  }
  tsb::testsupport::TempDir folder_{"tsb-logger"};
  const fs::path& dir_ = folder_.path();
};

// Records what it is sent and notices overlapping sends.
class RecordingClient : public LiveClient {
 public:
  void send(const std::string& message) override {
    if (inFlight_.fetch_add(1) != 0) overlapped_ = true;
    {
      std::lock_guard lock(mu_);
      messages_.push_back(message);
    }
    inFlight_.fetch_sub(1);
  }
  std::vector<std::string> messages() const {
    std::lock_guard lock(mu_);
    return messages_;
  }
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const auto& m : messages()) out.push_back(nlohmann::json::parse(m).at("message").get<std::string>());
    return out;
  }
  bool overlapped() const { return overlapped_; }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> messages_;
  std::atomic<int> inFlight_{0};
  std::atomic<bool> overlapped_{false};
};

class ThrowingClient : public LiveClient {
 public:
  void send(const std::string&) override { throw std::runtime_error("connection gone"); }
};

const std::regex kLongStamp(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3})");

TEST_F(LoggerTemp, SessionFileNameAndLineFormats) {
  auto logger = Logger::NewLogger(dir_);
  EXPECT_EQ(logger->sessionFile().parent_path(), dir_ / "logs");
  EXPECT_TRUE(fs::is_directory(dir_ / "logs"));
  const std::string name = logger->sessionFile().filename().string();
  EXPECT_TRUE(std::regex_match(name, std::regex(R"(TembrixSarvelion-\d{4}-\d{2}-\d{2}_\d{6}_000\.txt)"))) << name;
  // Nothing logged yet: no file.
  EXPECT_FALSE(fs::exists(logger->sessionFile()));

  struct Case {
    tsb::logging::LogLevel level;
    const char* label;
  };
  const Case levels[] = {{0, "DBG"}, {1, "INF"}, {2, "WRN"}, {3, "ERR"}, {4, "CRT"}, {7, "???"}, {-1, "???"}};
  const std::string out = quietly([&] {
    for (const Case& c : levels) logger->log(c.level, "level %d: %s", c.level, c.label);
    logger->Info("two\nlines");
    logger->Info("50%% done");  // formatted even without arguments
    logger->Warn("port %d, ok %t, code %s", std::int64_t{5150}, true, std::string("0x%08X"));
  });

  std::string wantStdout;
  std::string fileLines;
  for (const Case& c : levels) {
    const std::string msg = "level " + std::to_string(c.level) + ": " + c.label;
    wantStdout += "[" + std::string(c.label) + "] " + msg + "\n";
  }
  wantStdout += "[INF] two\nlines\n[INF] 50% done\n[WRN] port 5150, ok true, code 0x%08X\n";
  EXPECT_EQ(out, wantStdout);

  // The file holds the same lines with the long local time stamp in front.
  const std::string file = readAll(logger->sessionFile());
  const std::string stripped =
      std::regex_replace(file, std::regex(R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\] )"), "");
  EXPECT_EQ(stripped, wantStdout);
  EXPECT_EQ(file.find('\r'), std::string::npos);
  EXPECT_TRUE(std::regex_search(file.substr(1, 23), kLongStamp)) << file.substr(0, 30);

  const auto recent = logger->recentEntries();
  ASSERT_EQ(recent.size(), 10u);
  EXPECT_EQ(recent[5].Level, "???");
  EXPECT_EQ(recent[5].Message, "level 7: ???");
  EXPECT_TRUE(std::regex_match(recent[5].Time, std::regex(R"(\d{2}:\d{2}:\d{2})"))) << recent[5].Time;
  EXPECT_EQ(recent[7].Message, "two\nlines");
}

// The local time of `t` as the log writes it, to the second.
std::string localSecond(std::time_t t) {
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &t);
#else
  localtime_r(&t, &tm);
#endif
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// The stamps are the local time of the line, also for a thread that logs again in a later second.
TEST_F(LoggerTemp, StampsAreTheLocalTimeOfEachLine) {
  auto logger = Logger::NewLogger(dir_);
  std::vector<std::string> expected;  // the seconds a line's stamp may show
  quietly([&] {
    for (int i = 0; i < 3; ++i) {
      const std::time_t before = std::time(nullptr);
      logger->Info("line %d", i);
      const std::time_t after = std::time(nullptr);
      expected.push_back(localSecond(before) + "|" + localSecond(after));
      std::this_thread::sleep_for(std::chrono::milliseconds(600));
    }
  });
  const std::string file = readAll(logger->sessionFile());
  const auto recent = logger->recentEntries();
  ASSERT_EQ(recent.size(), 3u);
  std::istringstream lines(file);
  std::string line;
  std::vector<std::string> seconds;
  for (std::size_t i = 0; std::getline(lines, line); ++i) {
    ASSERT_LT(i, expected.size());
    ASSERT_GE(line.size(), 26u);
    const std::string stamp = line.substr(1, 23);
    EXPECT_TRUE(std::regex_match(stamp, kLongStamp)) << stamp;
    const std::string second = stamp.substr(0, 19);
    const std::string& allowed = expected[i];
    EXPECT_TRUE(second == allowed.substr(0, 19) || second == allowed.substr(20)) << second << " not in " << allowed;
    EXPECT_EQ(recent[i].Time, second.substr(11)) << "the live log's stamp is the same second";
    seconds.push_back(second);
  }
  ASSERT_EQ(seconds.size(), 3u);
  EXPECT_NE(seconds.front(), seconds.back()) << "1.2 s apart, the stamps must differ";
}

TEST_F(LoggerTemp, MessagesLongerThan8KiBAreCutOnACharacterBoundaryEverywhere) {
  auto logger = Logger::NewLogger(dir_);
  auto client = std::make_shared<RecordingClient>();
  logger->AddWSClient(client);
  // "x" and then three-byte signs: byte 8192 falls inside a sign, so the cut keeps 8191 bytes.
  std::string huge = "x";
  while (huge.size() < 100000) huge += "\xE2\x82\xAC";
  const std::string exact(8192, 'y');
  const std::string out = quietly([&] {
    logger->Info("%s", huge);
    logger->Warn("%s", exact);
  });
  const std::string cut = huge.substr(0, 8191) + "\xE2\x80\xA6";

  EXPECT_EQ(out, "[INF] " + cut + "\n[WRN] " + exact + "\n");
  const std::string file = readAll(logger->sessionFile());
  EXPECT_EQ(std::regex_replace(file, std::regex(R"(\[[-\d]{10} [:.\d]{12}\] )"), ""), out);
  const auto recent = logger->recentEntries();
  ASSERT_EQ(recent.size(), 2u);
  EXPECT_EQ(recent[0].Message, cut);
  EXPECT_EQ(recent[1].Message, exact);
  EXPECT_EQ(client->texts(), (std::vector<std::string>{cut, exact}));
}

TEST(LiveMessage, EscapesMarkupAndEndsWithALineFeed) {
  const LogEntry e{"14:22:33", "INF", "a<b>&c \"q\"\\\n\x01 \xE2\x80\xA8 ü"};
  const std::string msg = tsb::logging::liveMessage(e);
  EXPECT_EQ(msg, "{\"time\":\"14:22:33\",\"level\":\"INF\",\"message\":"
                 "\"a\\u003cb\\u003e\\u0026c \\\"q\\\"\\\\\\n\\u0001 \\u2028 \xC3\xBC\"}\n");
  // A JSON reader gets the message text back unchanged.
  EXPECT_EQ(nlohmann::json::parse(msg).at("message").get<std::string>(), e.Message);
}

TEST_F(LoggerTemp, RecentListTrimsInBlocksOfAThousand) {
  auto logger = Logger::NewLogger(dir_);
  auto late = std::make_shared<RecordingClient>();
  quietly([&] {
    for (int i = 1; i <= 5000; ++i) logger->Info("m%d", i);
    EXPECT_EQ(logger->recentEntries().size(), 5000u);
    logger->Info("m%d", 5001);
    auto recent = logger->recentEntries();
    ASSERT_EQ(recent.size(), 4001u);
    EXPECT_EQ(recent.front().Message, "m1001");
    EXPECT_EQ(recent.back().Message, "m5001");
    for (int i = 5002; i <= 6000; ++i) logger->Info("m%d", i);
    EXPECT_EQ(logger->recentEntries().size(), 5000u);
    logger->Info("m%d", 6001);
    EXPECT_EQ(logger->recentEntries().size(), 4001u);
    // A client joining now gets the 4001 entries left, oldest first.
    logger->AddWSClient(late);
  });
  const auto texts = late->texts();
  ASSERT_EQ(texts.size(), 4001u);
  EXPECT_EQ(texts.front(), "m2001");
  EXPECT_EQ(texts.back(), "m6001");
}

TEST_F(LoggerTemp, LiveClientsGetReplayThenLiveMessagesUntilRemoved) {
  auto logger = Logger::NewLogger(dir_);
  auto early = std::make_shared<RecordingClient>();
  auto broken = std::make_shared<ThrowingClient>();
  logger->AddWSClient(early);  // nothing logged yet: no replay
  EXPECT_TRUE(early->messages().empty());
  logger->AddWSClient(broken);  // a failing client costs only its own messages

  auto late = std::make_shared<RecordingClient>();
  quietly([&] {
    logger->Info("first");
    logger->Error("second <b>");
    logger->AddWSClient(late);
    logger->Warn("third");
    logger->RemoveWSClient(early);
    logger->RemoveWSClient(early);  // unknown by now: no effect
    logger->Info("fourth");
  });

  EXPECT_EQ(early->texts(), (std::vector<std::string>{"first", "second <b>", "third"}));
  EXPECT_EQ(late->texts(), (std::vector<std::string>{"first", "second <b>", "third", "fourth"}));
  const auto lateMessages = late->messages();
  EXPECT_NE(lateMessages[1].find("\"level\":\"ERR\",\"message\":\"second \\u003cb\\u003e\"}\n"), std::string::npos)
      << lateMessages[1];
  EXPECT_EQ(logger->clientCount(), 2u);
}

// Many threads log while clients come and go: every client sees exactly the list's order, replay included,
// with no entry twice or missing, and never two sends at once.
TEST_F(LoggerTemp, ConcurrentLoggingAndJoiningClients) {
  auto logger = Logger::NewLogger(dir_);
  std::vector<std::shared_ptr<RecordingClient>> clients;
  for (int i = 0; i < 6; ++i) clients.push_back(std::make_shared<RecordingClient>());

  quietly([&] {
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
      writers.emplace_back([&, t] {
        for (int i = 0; i < 300; ++i) logger->Info("t%d-%d", t, i);
      });
    }
    std::thread joiner([&] {
      for (auto& c : clients) {
        logger->AddWSClient(c);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
    for (auto& w : writers) w.join();
    joiner.join();
  });

  std::vector<std::string> all;
  for (const auto& e : logger->recentEntries()) all.push_back(e.Message);
  ASSERT_EQ(all.size(), 1200u);
  for (const auto& c : clients) {
    EXPECT_FALSE(c->overlapped());
    EXPECT_EQ(c->texts(), all);
  }
  // The session file got every line whole.
  const std::string file = readAll(logger->sessionFile());
  std::size_t lines = 0;
  for (std::size_t at = 0; (at = file.find("] [INF] t", at)) != std::string::npos; ++at) ++lines;
  EXPECT_EQ(lines, 1200u);
}

TEST_F(LoggerTemp, WithoutALogFolderTheOtherPlacesStillGetEveryMessage) {
  // A file where the log folder should be: the folder cannot be created.
  ASSERT_TRUE(tsb::platform::appendFile(dir_ / "logs", "not a folder"));
  auto logger = Logger::NewLogger(dir_);
  auto client = std::make_shared<RecordingClient>();
  logger->AddWSClient(client);
  const std::string out = quietly([&] {
    logger->Info("still here");
    logger->Error("and here");
  });
  EXPECT_EQ(out, "[INF] still here\n[ERR] and here\n");
  EXPECT_EQ(logger->recentEntries().size(), 2u);
  EXPECT_EQ(client->texts(), (std::vector<std::string>{"still here", "and here"}));
  EXPECT_EQ(readAll(dir_ / "logs"), "not a folder");
}

TEST_F(LoggerTemp, RetentionKeepsTheTenNewestTextFiles) {
  const fs::path logs = dir_ / "logs";
  fs::create_directories(logs);
  const auto base = fs::file_time_type::clock::now() - std::chrono::hours(100);
  auto touch = [&](const std::string& name, int hoursAfterBase) {
    ASSERT_TRUE(tsb::platform::appendFile(logs / name, "x"));
    fs::last_write_time(logs / name, base + std::chrono::hours(hoursAfterBase));
  };
  // Twelve candidates, any name with the exact ".txt" extension; f0 and f1 are the oldest.
  for (int i = 0; i < 11; ++i) touch("f" + std::to_string(i) + ".txt", 10 + i);
  touch(".txt", 30);
  // Never candidates, even though older than all of them. (Windows may refuse a folder's time; a folder
  // left at the newest time would take a kept place and cost f2 if it counted.)
  fs::create_directories(logs / "old.txt");
  std::error_code ec;
  fs::last_write_time(logs / "old.txt", base, ec);
  touch("notes.TXT", 0);
  touch("trace.log", 0);
  touch("a.txt.bak", 0);

  auto logger = Logger::NewLogger(dir_);

  EXPECT_FALSE(fs::exists(logs / "f0.txt"));
  EXPECT_FALSE(fs::exists(logs / "f1.txt"));
  for (int i = 2; i < 11; ++i) EXPECT_TRUE(fs::exists(logs / ("f" + std::to_string(i) + ".txt"))) << i;
  for (const char* kept : {".txt", "old.txt", "notes.TXT", "trace.log", "a.txt.bak"}) {
    EXPECT_TRUE(fs::exists(logs / kept)) << kept;
  }
  EXPECT_TRUE(fs::is_directory(logs / "old.txt"));

  // A missing folder, and a folder with fewer files than kept, are left alone.
  tsb::logging::cleanOldLogs(dir_ / "nowhere", 10);
  tsb::logging::cleanOldLogs(logs, 100);
  EXPECT_TRUE(fs::exists(logs / "f2.txt"));
}

TEST_F(LoggerTemp, CrashLogAppendsWholeEntries) {
  tsb::logging::WriteCrashLog(dir_, "Listen", "listen tcp 0.0.0.0:5150: address already in use");
  tsb::logging::WriteCrashLog(dir_, "HTTP panic", "two\nlines");
  const std::string text = readAll(dir_ / "crash-log.txt");
  const std::regex want(
      R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\] Listen\n  listen tcp 0\.0\.0\.0:5150: address already in use\n---\n)"
      R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\] HTTP panic\n  two\nlines\n---\n)");
  EXPECT_TRUE(std::regex_match(text, want)) << text;
  // An unwritable place is skipped silently.
  tsb::logging::WriteCrashLog(dir_ / "crash-log.txt" / "below", "Server", "x");
}

// The crash log's entries as written: each "[stamp] context\n  value\n---\n".
std::string crashEntry(const std::string& context, const std::string& value) {
  return "[2026-01-01 00:00:00.000] " + context + "\n  " + value + "\n---\n";
}

const std::regex
    kDroppedLine(R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\] older entries dropped to keep this file under )"
                 R"((\d+ bytes|\d+ MB)\n)");

// The top line and the entries after it; fails the test when the file does not start with that line.
std::vector<std::string> afterDroppedLine(const std::string& text, std::string& bound) {
  std::smatch top;
  EXPECT_TRUE(std::regex_search(text, top, kDroppedLine, std::regex_constants::match_continuous)) << text;
  if (top.empty()) return {};
  bound = top[1];
  std::vector<std::string> contexts;
  const std::regex entry(R"(\[[^\]]+\] (\w+)\n  [^\n]*\n---\n)");
  const std::string rest = text.substr(static_cast<std::size_t>(top.length(0)));
  std::size_t covered = 0;
  for (std::sregex_iterator it(rest.begin(), rest.end(), entry), end; it != end; ++it) {
    EXPECT_EQ(static_cast<std::size_t>(it->position(0)), covered) << "not whole entries: " << rest;
    covered += static_cast<std::size_t>(it->length(0));
    contexts.push_back((*it)[1]);
  }
  EXPECT_EQ(covered, rest.size()) << rest;
  return contexts;
}

TEST_F(LoggerTemp, CrashLogPastItsBoundKeepsItsNewestWholeEntriesUnderOneLine) {
  const fs::path file = dir_ / "crash-log.txt";
  constexpr std::uintmax_t kLimit = 400;
  const std::string value(60, 'v');  // an entry of 96 bytes
  // Four entries fit in 400 bytes; the fifth takes the file past them.
  for (const char* context : {"One", "Two", "Three", "Four"}) tsb::logging::WriteCrashLog(dir_, context, value, kLimit);
  ASSERT_EQ(readAll(file).find("older entries"), std::string::npos);
  ASSERT_LE(fs::file_size(file), kLimit);

  tsb::logging::WriteCrashLog(dir_, "Five", value, kLimit);
  std::string text = readAll(file);
  std::string bound;
  EXPECT_EQ(afterDroppedLine(text, bound), (std::vector<std::string>{"Three", "Four", "Five"}));
  EXPECT_EQ(bound, "400 bytes");
  EXPECT_LE(text.size(), kLimit);

  // Once more past it: the old top line goes with the oldest entries, one new line stands at the top.
  tsb::logging::WriteCrashLog(dir_, "Six", value, kLimit);
  tsb::logging::WriteCrashLog(dir_, "Seven", value, kLimit);
  text = readAll(file);
  EXPECT_EQ(afterDroppedLine(text, bound), (std::vector<std::string>{"Five", "Six", "Seven"}));
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1 + 3 * 3) << text;
  EXPECT_LE(text.size(), kLimit);
  EXPECT_FALSE(fs::exists(dir_ / "crash-log.txt.tmp"));

  // A value larger than the whole bound keeps its start, so the newest entry is still there.
  tsb::logging::WriteCrashLog(dir_, "Huge", std::string(1000, 'h'), kLimit);
  text = readAll(file);
  EXPECT_LE(text.size(), kLimit);
  EXPECT_NE(text.find("] Huge\n  hhhh"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("h…\n---\n")) << text;
}

TEST_F(LoggerTemp, CrashLogBoundIsOneMegabyteByDefault) {
  const fs::path file = dir_ / "crash-log.txt";
  std::string full;
  while (full.size() + 203 <= tsb::logging::kCrashLogLimitBytes) full += crashEntry("Old", std::string(166, 'o'));
  ASSERT_TRUE(tsb::platform::appendFile(file, full));
  tsb::logging::WriteCrashLog(dir_, "New", std::string(300, 'n'));
  const std::string text = readAll(file);
  EXPECT_LE(text.size(), tsb::logging::kCrashLogLimitBytes);
  std::string bound;
  const auto contexts = afterDroppedLine(text, bound);
  EXPECT_EQ(bound, "1 MB");
  ASSERT_FALSE(contexts.empty());
  EXPECT_EQ(contexts.back(), "New");
  EXPECT_GT(contexts.size(), 5000u);
}

TEST_F(LoggerTemp, StartUpBringsACrashLogTheFaultHandlersGrewBackWithinItsBound) {
  const fs::path file = dir_ / "crash-log.txt";
  // Within the bound: left as it is.
  const std::string two =
      crashEntry("Server", std::string(200, 'x')) + crashEntry("Fatal", "signal 11 (segmentation fault) during y");
  ASSERT_TRUE(tsb::platform::appendFile(file, two));
  tsb::logging::tidyCrashLog(dir_, two.size());
  EXPECT_EQ(readAll(file), two);
  // Past it: the newest entry stays, under the top line.
  tsb::logging::tidyCrashLog(dir_, two.size() - 1);
  std::string bound;
  EXPECT_EQ(afterDroppedLine(readAll(file), bound), (std::vector<std::string>{"Fatal"}));
  // No crash log: none is made.
  tsb::logging::tidyCrashLog(dir_ / "nowhere");
  EXPECT_FALSE(fs::exists(dir_ / "nowhere"));
}

#ifndef _WIN32
fs::perms permsOf(const fs::path& p) { return fs::symlink_status(p).permissions() & fs::perms::all; }

TEST_F(LoggerTemp, LogsAreForTheBridgesUserOnly) {
  constexpr fs::perms kFolder = fs::perms::owner_all;
  constexpr fs::perms kFile = fs::perms::owner_read | fs::perms::owner_write;
  constexpr fs::perms kOpen = kFile | fs::perms::group_read | fs::perms::others_read;
  // New: the folder, the session file and the crash log.
  auto logger = Logger::NewLogger(dir_ / "new");
  quietly([&] { logger->Info("first"); });
  tsb::logging::WriteCrashLog(dir_ / "new", "Server", "x");
  EXPECT_EQ(permsOf(dir_ / "new" / "logs"), kFolder);
  EXPECT_EQ(permsOf(logger->sessionFile()), kFile);
  EXPECT_EQ(permsOf(dir_ / "new" / "crash-log.txt"), kFile);

  // Left open by an older version: tightened at start, the owner's own bits kept.
  const fs::path old = dir_ / "old";
  fs::create_directories(old / "logs");
  fs::permissions(old / "logs", kFolder | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                                    fs::perms::others_exec);
  for (const fs::path& p : {old / "logs" / "TembrixSarvelion-2026-01-01_000000_000.txt", old / "crash-log.txt"}) {
    ASSERT_TRUE(tsb::platform::appendFile(p, crashEntry("Old", "x")));
    fs::permissions(p, kOpen);
  }
  ASSERT_TRUE(tsb::platform::appendFile(old / "logs" / "readonly.txt", "x"));
  fs::permissions(old / "logs" / "readonly.txt", fs::perms::owner_read | fs::perms::group_read);
  // A link is not followed: what it points at is not the bridge's to change.
  ASSERT_TRUE(tsb::platform::appendFile(dir_ / "elsewhere", "x"));
  fs::permissions(dir_ / "elsewhere", kOpen);
  fs::create_symlink(dir_ / "elsewhere", old / "logs" / "link.txt");

  auto again = Logger::NewLogger(old);
  tsb::logging::tidyCrashLog(old);
  EXPECT_EQ(permsOf(old / "logs"), kFolder);
  EXPECT_EQ(permsOf(old / "logs" / "TembrixSarvelion-2026-01-01_000000_000.txt"), kFile);
  EXPECT_EQ(permsOf(old / "logs" / "readonly.txt"), fs::perms::owner_read);
  EXPECT_EQ(permsOf(old / "crash-log.txt"), kFile);
  EXPECT_EQ(permsOf(dir_ / "elsewhere"), kOpen);
}
#endif

}  // namespace
