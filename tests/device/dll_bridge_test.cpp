// The worker that owns the device library: loading, the working directory, queue order, and closing
// with callers still waiting or a call still running. Every test loads the real simulator library.
#include "device/dll_bridge.hpp"

#include <fstream>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "dispatch/call_path.hpp"
#include "platform/native_library.hpp"
#include "platform/paths.hpp"
#include "support/sim_bridge.hpp"
#include "util/strformat.hpp"

namespace tsb::device {
namespace {

using namespace std::chrono_literals;
using ::testing::StartsWith;
using tsb::testing::SimBridge;
using tsb::testing::simControl;
using tsb::testing::simJournal;
using tsb::testing::simPath;
using tsb::testing::TempDir;

// Copying by iterators yields plain chars whether u8string() gives std::string or the char8_t
// string of C++20, so a path can be passed to the bridge and compared with its messages as UTF-8.
std::string utf8(const std::filesystem::path& p) {
  const auto u = p.u8string();
  return std::string(u.begin(), u.end());
}

// Neither path exists: the dlls folder is never created in the temporary directory, and the
// relative one starts with a folder that is not there. The refusal must come with the full path
// even when a relative one was given.
TEST(NewDllBridge, MissingLibraryIsNamedByItsAbsolutePath) {
  TempDir logDir;
  auto logger = logging::Logger::NewLogger(logDir.path());
  const auto before = std::filesystem::current_path();
  const std::filesystem::path absolute = logDir.path() / "dlls" / "GMPSmartDLL.dll";
  const std::filesystem::path relative = std::filesystem::path("no-such-folder") / "GMPSmartDLL.dll";
  // given is what the caller passes and named is what the message must show. The relative case is
  // resolved against the current directory of the test process, so it also depends on the bridge
  // not having moved that directory.
  const struct {
    std::string given;
    std::string named;
  } cases[] = {
      {utf8(absolute), utf8(absolute.lexically_normal())},
      {utf8(relative), utf8(std::filesystem::absolute(relative).lexically_normal())},
  };
  for (const auto& c : cases) {
    auto made = DllBridge::NewDllBridge(c.given, 50000, logger, 1000);
    ASSERT_FALSE(made) << c.given;
    EXPECT_EQ(made.error().message(), "DLL not found: " + c.named);
    // Checked inside the loop because the working directory belongs to the whole process: a change
    // left behind by one case would alter what a relative path means in the next.
    EXPECT_EQ(std::filesystem::current_path(), before);
  }
}

// The file exists, so the check behind "DLL not found" passes and the failure comes one step
// later, from the loader. By then the directories may have been switched, which is why both are
// compared with their earlier values.
TEST(NewDllBridge, FileThatIsNoLibraryFailsInTheLoaderAndLeavesTheWorkingDirectory) {
  TempDir dir;
  auto logger = logging::Logger::NewLogger(dir.path());
  const auto fake = dir.path() / "GMPSmartDLL.dll";
  // The stream is a temporary, destroyed at the end of this statement, so the text is written and
  // the file closed before the loader opens it.
  std::ofstream(fake) << "this is a text file, not a library\n";
  const auto before = std::filesystem::current_path();

  // The search directory is a second process-wide setting beside the working directory, and a
  // failed load has to leave both as they were.
  const std::string dllDirBefore = platform::dllDirectory();

  auto made = DllBridge::NewDllBridge(utf8(fake), 50000, logger, 1000);
  ASSERT_FALSE(made);
  const std::string text = made.error().message();
  EXPECT_THAT(text, StartsWith("LoadLibrary: "));
  // A bare prefix would pass the check above, so the length shows that some reason follows it.
  EXPECT_GT(text.size(), std::string("LoadLibrary: ").size()) << "the loader's own reason";
#ifdef _WIN32
  // The system's message names the file where its text has a placeholder for it ("%1 is not a valid
  // Win32 application."), and carries no line break.
  EXPECT_THAT(text, ::testing::HasSubstr(utf8(fake)));
  EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("%1")));
  EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << text;
#endif
  EXPECT_EQ(std::filesystem::current_path(), before);
  EXPECT_EQ(platform::dllDirectory(), dllDirBefore);
}

// Looks the same export up twice, then near misses of its name, then the name once more after
// Close. An address handed out earlier points into the library, so a name that was found before
// must stop being found when the library is gone.
TEST(DllBridgeExports, AnExportFoundOnceIsFoundAgainOnlyWhileTheLibraryIsLoaded) {
  TempDir logDir;
  auto bridge = DllBridge::NewDllBridge(simPath(), 50000, logging::Logger::NewLogger(logDir.path()), 1000);
  ASSERT_TRUE(bridge) << bridge.error().message();
  auto first = getProc(**bridge, "FP3_Ping");
  ASSERT_TRUE(first);
  EXPECT_EQ(getProc(**bridge, "FP3_Ping").value(), *first);
  // One character short and one space too many: a name that was already found must not answer for
  // others that merely resemble it.
  EXPECT_FALSE((*bridge)->HasExport("FP3_Pin"));
  EXPECT_FALSE((*bridge)->HasExport("FP3_Ping "));
  (*bridge)->Close();
  EXPECT_FALSE((*bridge)->HasExport("FP3_Ping"));
  EXPECT_EQ(getProc(**bridge, "FP3_Ping").error().message(), "export not found: FP3_Ping");
}

// Zero stands for no handle and gets words instead of digits. Other values are padded to eight
// digits in upper case: 42 is 2A in hexadecimal and is shown as 0x0000002A.
TEST(HandleInfo, ShowsNotAcquiredOrTheHandleInEightHexDigits) {
  EXPECT_EQ(handleInfoText(0), "not acquired");
  EXPECT_EQ(handleInfoText(42), "0x0000002A");
  EXPECT_EQ(handleInfoText(0xDEADBEEF), "0xDEADBEEF");
}

// Follows one bridge through its whole life: load, refusal without a handle, acquisition, Close, a
// second Close, and calls after it. The former directories are recorded before the bridge is made,
// since making it changes them.
TEST(DllBridgeLifecycle, RunsInTheLibraryFolderAndClosesBackToTheFormerOne) {
  TempDir logDir;
  auto logger = logging::Logger::NewLogger(logDir.path());
  const auto before = std::filesystem::current_path();
  // A search directory set by someone else beforehand is what the bridge puts back.
  platform::setDllDirectory(utf8(logDir.path()));
  const std::string dllDirBefore = platform::dllDirectory();

  const auto started = std::chrono::steady_clock::now();
  auto made = DllBridge::NewDllBridge(simPath(), 50000, logger, 1000);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(made) << made.error().message();
  DllBridge& bridge = **made;

  // Making the bridge takes at least a second and a half even when all goes well. The fixtures
  // below share one bridge among their tests, so they pay this once per suite.
  EXPECT_GE(took, 1500ms);
  EXPECT_TRUE(bridge.IsLoaded());
  EXPECT_TRUE(
      std::filesystem::equivalent(std::filesystem::current_path(), std::filesystem::path(simPath()).parent_path()));
#ifdef _WIN32
  // Libraries the device library loads by name later on are looked for in its folder too.
  EXPECT_TRUE(std::filesystem::equivalent(platform::toPath(platform::dllDirectory()),
                                          std::filesystem::path(simPath()).parent_path()))
      << platform::dllDirectory();
#endif
  EXPECT_FALSE(bridge.HasHandle());
  EXPECT_EQ(bridge.HandleInfo(), "not acquired");
  EXPECT_TRUE(bridge.HasExport("FP3_Ping"));
  EXPECT_FALSE(bridge.HasExport("FP3_NoSuchExport"));
  // The view is ten characters long: the eight of FP3_Ping, a zero byte and an x. A lookup that
  // treated it as a C string would stop at the zero and find FP3_Ping, so the whole length has to
  // count.
  EXPECT_FALSE(bridge.HasExport(std::string_view("FP3_Ping\0x", 10)));
  EXPECT_EQ(getProc(bridge, "FP3_NoSuchExport").error().message(), "export not found: FP3_NoSuchExport");

  // Without an interface handle nothing is looked up or queued.
  simControl(bridge, R"({"op":"reset"})");
  // The reset above comes before this call, so that the empty journal below can be put down to the
  // refusal. The call is well formed; the lack of an interface handle is the reason it fails.
  auto refused = dispatch::CallAsync(bridge, "FP3_Ping", "noargs", device::readPayload("{}"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "no interface handle. Call /api/init first");
  EXPECT_TRUE(simJournal(bridge).empty());

  ASSERT_EQ(bridge.InitializeInterface("COM1", R"({"IP":"","Port":0})"), 0u);
  EXPECT_EQ(bridge.HandleInfo(), hex8(bridge.hInt()));

  // Close has to undo both process-wide changes, the working directory and the library search
  // directory, besides unloading the library.
  bridge.Close();
  EXPECT_FALSE(bridge.IsLoaded());
  EXPECT_EQ(std::filesystem::current_path(), before);
  EXPECT_EQ(platform::dllDirectory(), dllDirBefore);
  bridge.Close();  // a second Close does nothing
  EXPECT_EQ(std::filesystem::current_path(), before);
  // Close has just put the log folder back as search directory. It is replaced here because the
  // setting outlives the bridge and would keep pointing at this test's temporary folder.
  platform::setDllDirectory("");

  // The handle acquired above is still held, so this refusal comes from the closed bridge and not
  // from the missing-handle check seen earlier. Plain work passed to invoke gets the same answer.
  auto call = dispatch::CallAsync(bridge, "FP3_Ping", "noargs", device::readPayload("{}"));
  ASSERT_FALSE(call);
  EXPECT_EQ(call.error().message(), "bridge is disposed");
  auto work = bridge.invoke([]() -> Result<std::any> { return std::any(1); });
  ASSERT_FALSE(work);
  EXPECT_EQ(work.error().message(), "bridge is disposed");
  EXPECT_TRUE(bridge.HasHandle()) << "closing does not forget the handle";
}

// Shares one simulator bridge among the tests of the suite and resets the simulator before each. A
// test here must leave the bridge open and the worker free, or the tests after it fail; the tests
// that close a bridge therefore make their own.
class WorkQueue : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { sim_ = std::make_unique<SimBridge>(); }
  static void TearDownTestSuite() { sim_.reset(); }
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so bridge() is not dereferenced
    // when loading failed.
    ASSERT_TRUE(sim_->bridge);
    sim_->reset();
  }
  static DllBridge& bridge() { return *sim_->bridge; }
  static std::unique_ptr<SimBridge> sim_;
};
std::unique_ptr<SimBridge> WorkQueue::sim_;

// Holds the worker inside one work item until released.
struct Gate {
  // Set from inside the work item. Waiting on its future tells the test that the worker is
  // occupied, not merely that the item was handed over.
  std::promise<void> entered;
  std::promise<void> release;
  // Must stay below release: members are initialized in the order of declaration, and this one
  // takes its future from that promise.
  std::shared_future<void> released = release.get_future().share();
};

// Occupies the worker, lines up twelve callers behind it, then lets go and compares the order in
// the simulator's journal with the order in which the callers were started.
TEST_F(WorkQueue, CallsQueuedBehindABusyWorkerRunInQueueOrder) {
  Gate gate;
  std::thread holder([&] {
    (void)bridge().invoke([&]() -> Result<std::any> {
      gate.entered.set_value();
      gate.released.wait();
      return std::any();
    });
  });
  // Without this wait the first callers could reach the worker before the holder does and run at
  // once, leaving nothing to queue.
  gate.entered.get_future().wait();

  constexpr int kCallers = 12;
  std::vector<std::thread> callers;
  // Two marks tell the outcomes apart: 0xFFFFFFFF means that the caller never stored a result,
  // 0xFFFFFFFE that the bridge refused the call. Each thread writes its own element, so no lock is
  // needed.
  std::vector<std::uint32_t> codes(kCallers, 0xFFFFFFFF);
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] {
      // The caller's number travels as param and turns up as slot 1 of the journal entry, so
      // caller 3 can be recognized by the value 3.
      auto r = dispatch::CallAsync(bridge(), "Json_FP3_GetRecord", "intqueryjson",
                                   device::readPayload(format(R"({"param":%d})", i)));
      codes[static_cast<std::size_t>(i)] = r ? r->ReturnCode : 0xFFFFFFFE;
    });
    // Gives each caller time to reach the queue before the next one starts.
    std::this_thread::sleep_for(40ms);
  }
  gate.release.set_value();
  holder.join();
  for (auto& t : callers) t.join();

  std::vector<std::uint64_t> params;
  for (const auto& c : simJournal(bridge())) {
    if (c.exportName == "Json_FP3_GetRecord") params.push_back(c.slots.at(1));
  }
  std::vector<std::uint64_t> expected;
  for (int i = 0; i < kCallers; ++i) expected.push_back(static_cast<std::uint64_t>(i));
  EXPECT_EQ(params, expected);
  // Checks that the bridge carried out each call. The device's own return code is left open, since
  // the order is what matters here.
  for (auto code : codes) EXPECT_NE(code, 0xFFFFFFFEu);
}

// Eight threads send 25 rounds each, and each round mixes a plain work item with a device call.
// The items watch for a second one running beside them, and the returned tokens show whether
// answers reach the right caller.
TEST_F(WorkQueue, ManyConcurrentCallersNeverOverlapAndEachGetsItsOwnAnswer) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 25;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::atomic<int> wrongAnswers{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        // Unique across threads because a round number stays below 1000: thread 3 in round 7 uses
        // 3007. An answer delivered to the wrong caller therefore cannot match by chance.
        const int token = t * 1000 + i;
        auto r = bridge().invoke([&, token]() -> Result<std::any> {
          // fetch_add returns the count before the addition, so anything but 0 means that another
          // item is still between this line and the fetch_sub. The short sleep widens that window.
          if (inside.fetch_add(1) != 0) overlapped = true;
          std::this_thread::sleep_for(100us);
          inside.fetch_sub(1);
          return std::any(token);
        });
        if (!r || std::any_cast<int>(*r) != token) ++wrongAnswers;
        // Device calls share the same queue.
        auto call = dispatch::CallAsync(bridge(), "FP3_Echo", "simple", device::readPayload("{}"));
        if (!call || call->ReturnCode != 0) ++wrongAnswers;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(overlapped);
  EXPECT_EQ(wrongAnswers.load(), 0);
  // Plain work items do not reach the simulator, so the journal holds the device calls alone: 8
  // threads times 25 rounds make 200 entries.
  EXPECT_EQ(simJournal(bridge()).size(), static_cast<std::size_t>(kThreads * kRounds));
}

// The exception is caught on the worker and comes back as an error with its text after "work
// failed: ". The device call that follows shows that the worker is still serving the queue.
TEST_F(WorkQueue, AWorkFunctionThatThrowsFailsItsOwnCallerOnly) {
  auto r = bridge().invoke([]() -> Result<std::any> { throw std::runtime_error("boom"); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "work failed: boom");
  auto next = dispatch::CallAsync(bridge(), "FP3_Ping", "noargs", device::readPayload("{}"));
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(next->ReturnCode, 0u);
}

TEST_F(WorkQueue, CallersBeyondTheQueuesRoomRunInArrivalOrder) {
  // A held work item keeps the worker busy while more callers arrive than the queue has room for: the first
  // 64 are queued, the others wait at the door and must not overtake one another when room comes free.
  Gate gate;
  std::thread held([&] {
    (void)bridge().invoke([&]() -> Result<std::any> {
      gate.entered.set_value();
      gate.released.wait();
      return std::any();
    });
  });
  gate.entered.get_future().wait();

  // With room for 64, a hundred callers leave 36 waiting at the door, enough to show whether they
  // overtake one another.
  constexpr int kCallers = 100;
  std::vector<std::thread> callers;
  std::vector<std::uint32_t> codes(kCallers, 0xFFFFFFFF);
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] {
      auto r = dispatch::CallAsync(bridge(), "Json_FP3_GetRecord", "intqueryjson",
                                   device::readPayload(format(R"({"param":%d})", i)));
      codes[static_cast<std::size_t>(i)] = r ? r->ReturnCode : 0xFFFFFFFE;
    });
    // Each caller is waiting (queued or at the door) before the next one starts.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    // The count covers queued callers and those at the door, but not the item the worker is
    // holding, so after caller i has arrived it is i + 1. The deadline keeps a lost caller from
    // hanging the test.
    while (bridge().queueSnapshot().waiting < static_cast<std::size_t>(i + 1) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    if (bridge().queueSnapshot().waiting != static_cast<std::size_t>(i + 1)) {
      ADD_FAILURE() << "caller " << i << " did not reach the queue";
      // Leaves the loop instead of the test: the gate must still be opened and the threads joined,
      // since destroying a joinable std::thread ends the process.
      break;
    }
  }
  gate.release.set_value();
  held.join();
  for (auto& t : callers) t.join();
  // After an early break the callers that never started still have 0xFFFFFFFF, so this line
  // reports refusals only.
  for (auto code : codes) EXPECT_NE(code, 0xFFFFFFFEu);

  std::vector<std::uint64_t> params;
  for (const auto& c : simJournal(bridge())) {
    if (c.exportName == "Json_FP3_GetRecord") params.push_back(c.slots.at(1));
  }
  std::vector<std::uint64_t> arrival;
  for (int i = 0; i < kCallers; ++i) arrival.push_back(static_cast<std::uint64_t>(i));
  EXPECT_THAT(params, ::testing::ElementsAreArray(arrival));
}

// Closes a bridge with one item running and twenty callers behind it. The running item must finish
// and deliver its value, while the others get an error and never run.
TEST(DllBridgeClose, AnswersEveryWaitingCallerWithoutRunningItAndWaitsForTheRunningCall) {
  SimBridge sim;
  ASSERT_TRUE(sim.bridge);
  DllBridge& bridge = *sim.bridge;

  Gate gate;
  std::thread running([&] {
    auto r = bridge.invokeRequest({}, {}, [&]() -> Result<std::any> {
      gate.entered.set_value();
      gate.released.wait();
      return std::any(7);
    });
    // The value has to reach its caller although Close began while the item was running.
    EXPECT_TRUE(r && std::any_cast<int>(*r) == 7);
  });
  gate.entered.get_future().wait();

  constexpr int kWaiting = 10;
  std::atomic<int> ran{0};
  // The first ten places belong to plain work items and the last ten to device calls; caller i of
  // the second kind writes to place 10 + i.
  std::vector<std::string> answers(2 * kWaiting);
  std::vector<std::thread> waiting;
  for (int i = 0; i < kWaiting; ++i) {
    waiting.emplace_back([&, i] {
      auto r = bridge.invoke([&]() -> Result<std::any> {
        ++ran;
        return std::any();
      });
      answers[static_cast<std::size_t>(i)] = r ? "ran" : r.error().message();
    });
    waiting.emplace_back([&, i] {
      auto r = dispatch::CallAsync(bridge, "FP3_Ping", "noargs", device::readPayload("{}"));
      answers[static_cast<std::size_t>(kWaiting + i)] = r ? "ran" : r.error().message();
    });
  }
  std::this_thread::sleep_for(200ms);  // most of them are queued by now; the rest are refused at the door

  // Close blocks the test's own thread until the running item ends, so the gate has to be opened
  // from another thread.
  std::thread releaser([&] {
    std::this_thread::sleep_for(300ms);
    gate.release.set_value();
  });
  const auto closing = std::chrono::steady_clock::now();
  bridge.Close();
  const auto took = std::chrono::steady_clock::now() - closing;
  for (auto& t : waiting) t.join();
  releaser.join();
  running.join();

  // The gate opens about 300 ms after the releaser starts, which is slightly before the clock is
  // read; 250 ms leaves room for that difference.
  EXPECT_GE(took, 250ms) << "Close waits for the running call";
  EXPECT_EQ(ran.load(), 0);
  for (const auto& a : answers) EXPECT_EQ(a, "bridge is disposed");
  EXPECT_FALSE(bridge.IsLoaded());
}

// The counterpart to the test above: here the running call outlasts the time Close is ready to
// wait, and unloading the library would take the code away beneath it.
TEST(DllBridgeClose, LeavesTheLibraryLoadedUnderACallStillRunningAfterFiveSeconds) {
  SimBridge sim;
  ASSERT_TRUE(sim.bridge);
  DllBridge& bridge = *sim.bridge;
  // 6.5 seconds is longer than the five that Close waits, and leaves about a second and a half for
  // the checks made while the call is still running.
  sim.fault(R"({"export":"FP3_Echo","delayMs":6500,"times":1})");
  auto echo = getProc(bridge, "FP3_Echo");
  ASSERT_TRUE(echo);

  std::promise<void> entered;
  std::atomic<bool> returned{false};
  std::thread running([&] {
    auto r = bridge.invokeRequest({}, {}, [&]() -> Result<std::any> {
      entered.set_value();
      const std::uint64_t slots[] = {bridge.hInt(), 1000};
      const auto rc = static_cast<std::uint32_t>(platform::callNative(*echo, slots));
      // The flag is set after the native call comes back, so finding it false after Close shows
      // that the call was still inside the library.
      returned = true;
      return std::any(rc);
    });
    ASSERT_TRUE(r);
    EXPECT_EQ(std::any_cast<std::uint32_t>(*r), 0u);
  });
  entered.get_future().wait();

  const auto closing = std::chrono::steady_clock::now();
  bridge.Close();
  // Slightly under five seconds, to allow for timer rounding and for the moment between reading
  // the clock and the start of the wait.
  EXPECT_GE(std::chrono::steady_clock::now() - closing, 4900ms);
  EXPECT_FALSE(returned.load()) << "the call outlasts the wait";
  EXPECT_TRUE(bridge.IsLoaded()) << "the library stays loaded under the running call";

  // Disposed but still loaded: the acquisition finds its exports and is refused by the queue.
  const std::size_t mark = sim.logger->recentEntries().size();
  EXPECT_EQ(bridge.InitializeInterface("COM1", "{}"), 0xFFFFFFFFu);
  EXPECT_EQ(tsb::testing::logLines(*sim.logger, "ERR", mark),
            std::vector<std::string>{"CreateInterface invoke error: bridge is disposed"});
  EXPECT_TRUE(tsb::testing::logLines(*sim.logger, "INF", mark).empty());

  running.join();  // the call comes back into a library that is still there
  EXPECT_TRUE(returned.load());
  // Must follow the join, because the thread uses the bridge and the library until its call has
  // returned.
  sim.bridge.reset();  // frees the library now that nothing runs in it
}

}  // namespace
}  // namespace tsb::device
