// The stop watchdog: once armed, a native call past its own time-out by the grace ends the process with
// exit code 2 after an ERR line and a crash-log entry; a call within its time, or none, never does. The
// process end is replaced by a recorder here, and the grace is shortened.
#include "app/stop_watchdog.hpp"

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace tsb::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using RunningCall = device::DllBridge::RunningCall;
using Clock = std::chrono::steady_clock;

class StopWatchdogTest : public ::testing::Test {
 protected:
  void SetUp() override { logger_ = logging::Logger::NewLogger(dir_); }

  // The call the fake bridge reports as running.
  void setRunning(std::optional<RunningCall> call) {
    std::lock_guard lock(mu_);
    running_ = std::move(call);
  }

  std::unique_ptr<StopWatchdog> make(std::chrono::milliseconds grace) {
    return std::make_unique<StopWatchdog>(
        [this] {
          std::lock_guard lock(mu_);
          return running_;
        },
        logger_, dir_, [this](int code) { exitCode_.store(code); }, grace);
  }

  bool ended(std::chrono::milliseconds within) {
    const auto until = Clock::now() + within;
    while (Clock::now() < until && exitCode_.load() < 0) std::this_thread::sleep_for(10ms);
    return exitCode_.load() >= 0;
  }

  std::vector<std::string> errors() const {
    std::vector<std::string> out;
    for (const auto& e : logger_->recentEntries()) {
      if (e.Level == "ERR") out.push_back(e.Message);
    }
    return out;
  }

  std::string crashLog() const {
    std::ifstream in(dir_ / "crash-log.txt");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  tsb::testsupport::TempDir folder_{"tsb-watchdog"};
  const fs::path& dir_ = folder_.path();
  std::shared_ptr<logging::Logger> logger_;
  std::mutex mu_;
  std::optional<RunningCall> running_;
  std::atomic<int> exitCode_{-1};
};

TEST_F(StopWatchdogTest, ACallPastItsTimeOutAndTheGraceEndsTheProcessWithExitCodeTwo) {
  setRunning(RunningCall{"FP3_Echo", "simple", "00aa11bb22cc33dd", 1000, Clock::now() - 1100ms});
  auto watchdog = make(100ms);
  watchdog->arm();
  ASSERT_TRUE(ended(10s));
  EXPECT_EQ(exitCode_.load(), 2);

  const auto lines = errors();
  ASSERT_EQ(lines.size(), 1u);
  // std::regex rather than the matcher: GoogleTest's own regular expressions on Windows know no brackets.
  const std::regex expected(R"(\[req=00aa11bb22cc33dd\] FP3_Echo \[simple\] still running [0-9]+ms after its )"
                            R"(time-out of 1000ms: ending the process without freeing the library)");
  EXPECT_TRUE(std::regex_match(lines[0], expected)) << lines[0];
  EXPECT_THAT(crashLog(), HasSubstr("] Shutdown\n  " + lines[0] + "\n---\n"));
}

TEST_F(StopWatchdogTest, NamesACallWithoutARequestByItsExportAndKeepsControlCharactersOutOfTheLine) {
  setRunning(RunningCall{"Json_FP3_CreateInterface", "", "", 0, Clock::now() - 1s});
  auto watchdog = make(100ms);
  watchdog->arm();
  ASSERT_TRUE(ended(10s));
  ASSERT_EQ(errors().size(), 1u);
  EXPECT_THAT(errors()[0], ::testing::StartsWith("Json_FP3_CreateInterface still running "));

  exitCode_.store(-1);
  setRunning(RunningCall{"FP3_Echo", "gettaxrates\n", "id\x1b", -5, Clock::now() - 1s});
  auto second = make(100ms);
  second->arm();
  ASSERT_TRUE(ended(10s));
  EXPECT_THAT(errors().back(), ::testing::StartsWith("[req=id\\x1b] FP3_Echo [gettaxrates\\x0a] still running "));
  // A negative time-out gives the call no time of its own.
  EXPECT_THAT(errors().back(), HasSubstr("after its time-out of 0ms"));
}

TEST_F(StopWatchdogTest, ACallWithinItsTimeOrNoCallNeverEndsTheProcess) {
  auto watchdog = make(200ms);
  watchdog->arm();
  // Nothing running; then a call that started just now with a long time-out, which then returns.
  std::this_thread::sleep_for(300ms);
  setRunning(RunningCall{"FP3_Echo", "simple", "", 60000, Clock::now()});
  std::this_thread::sleep_for(300ms);
  setRunning(std::nullopt);
  watchdog->waitForNativeCalls();
  EXPECT_FALSE(ended(300ms));
  EXPECT_TRUE(errors().empty());
}

TEST_F(StopWatchdogTest, ACallComesDueOnlyOnceItsTimeOutAndTheGraceHavePassed) {
  setRunning(RunningCall{"FP3_Echo", "simple", "", 300, Clock::now()});
  auto watchdog = make(300ms);
  watchdog->arm();
  EXPECT_FALSE(ended(400ms));
  EXPECT_TRUE(ended(10s));
}

TEST_F(StopWatchdogTest, UnarmedItWatchesNothing) {
  setRunning(RunningCall{"FP3_Echo", "simple", "", 0, Clock::now() - 1h});
  auto watchdog = make(100ms);
  EXPECT_FALSE(ended(300ms));
}

TEST_F(StopWatchdogTest, WaitingForNativeCallsReturnsWhenTheRunningCallDoes) {
  setRunning(RunningCall{"FP3_Echo", "simple", "", 60000, Clock::now()});
  auto watchdog = make(100ms);
  watchdog->arm();
  std::thread returns([this] {
    std::this_thread::sleep_for(200ms);
    setRunning(std::nullopt);
  });
  watchdog->waitForNativeCalls();
  {
    std::lock_guard lock(mu_);
    EXPECT_FALSE(running_);
  }
  EXPECT_FALSE(ended(0ms));
  returns.join();
}

}  // namespace
}  // namespace tsb::app
