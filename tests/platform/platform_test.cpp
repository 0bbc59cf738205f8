#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/exe_dir.hpp"
#include "platform/files.hpp"
#include "platform/native_library.hpp"
#include "platform/paths.hpp"
#include "platform/processor.hpp"
#include "platform/stop_signals.hpp"

#ifndef _WIN32
#include <csignal>

#include <sched.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;
using tsb::platform::PathStyle;

namespace {

struct ResolveCase {
  const char* base;
  const char* configured;
  const char* expected;
};

void PrintTo(const ResolveCase& c, std::ostream* os) { *os << c.base << " + " << c.configured; }

class WindowsRules : public testing::TestWithParam<ResolveCase> {};
class PosixRules : public testing::TestWithParam<ResolveCase> {};

TEST_P(WindowsRules, Resolve) {
  const ResolveCase& c = GetParam();
  EXPECT_EQ(tsb::platform::resolvePath(c.base, c.configured, PathStyle::Windows), c.expected);
}

TEST_P(PosixRules, Resolve) {
  const ResolveCase& c = GetParam();
  EXPECT_EQ(tsb::platform::resolvePath(c.base, c.configured, PathStyle::Posix), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, WindowsRules,
    testing::Values(
        // The default path, joined with backslashes.
        ResolveCase{R"(C:\app)", "dlls/Windows/x64/GMPSmartDLL.dll", R"(C:\app\dlls\Windows\x64\GMPSmartDLL.dll)"},
        // Absolute paths stay exactly as written, forward slashes included.
        ResolveCase{R"(C:\app)", "D:/x/y.dll", "D:/x/y.dll"},
        ResolveCase{R"(C:\app)", R"(d:\x\..\y.dll)", R"(d:\x\..\y.dll)"},
        ResolveCase{R"(C:\app)", R"(\\server\share\x.dll)", R"(\\server\share\x.dll)"},
        ResolveCase{R"(C:\app)", "//server/share/x.dll", "//server/share/x.dll"},
        ResolveCase{R"(C:\app)", R"(\/mixed\x.dll)", R"(\/mixed\x.dll)"},
        // Not absolute: a drive without a separator, a single leading separator, a digit "drive".
        ResolveCase{R"(C:\app)", "C:foo.dll", R"(C:\app\C:foo.dll)"},
        ResolveCase{R"(C:\app)", R"(\lib\x.dll)", R"(C:\app\lib\x.dll)"},
        ResolveCase{R"(C:\app)", "/lib/x.dll", R"(C:\app\lib\x.dll)"},
        ResolveCase{R"(C:\app)", "1:/x.dll", R"(C:\app\1:\x.dll)"},
        // Normalisation: repeated separators, ".", "..", and ".." stopping at the root.
        ResolveCase{R"(C:\app)", R"(a//b\\\c.dll)", R"(C:\app\a\b\c.dll)"},
        ResolveCase{R"(C:\app)", "./a/./b.dll", R"(C:\app\a\b.dll)"},
        ResolveCase{R"(C:\app)", "a/../b.dll", R"(C:\app\b.dll)"},
        ResolveCase{R"(C:\app\bin)", "../x.dll", R"(C:\app\x.dll)"},
        ResolveCase{R"(C:\app)", "../../../x.dll", R"(C:\x.dll)"}, ResolveCase{R"(C:\app)", "", R"(C:\app)"},
        ResolveCase{R"(C:\app)", "dlls/", R"(C:\app\dlls)"}, ResolveCase{R"(C:\)", "x.dll", R"(C:\x.dll)"},
        ResolveCase{"C:/app/", "x.dll", R"(C:\app\x.dll)"},
        // A share as the base: ".." never climbs out of it.
        ResolveCase{R"(\\srv\share\app)", "../../x.dll", R"(\\srv\share\x.dll)"},
        // An unknown executable folder.
        ResolveCase{".", "dlls/x.dll", R"(dlls\x.dll)"}, ResolveCase{".", "../x.dll", R"(..\x.dll)"},
        ResolveCase{".", "a/../../../x.dll", R"(..\..\x.dll)"}));

INSTANTIATE_TEST_SUITE_P(
    Table, PosixRules,
    testing::Values(ResolveCase{"/opt/app", "dlls/sim/libdevicesim.so", "/opt/app/dlls/sim/libdevicesim.so"},
                    // A backslash reads as a separator, so a Windows-style relative path works unchanged.
                    ResolveCase{"/opt/app", R"(dlls\sim\libdevicesim.so)", "/opt/app/dlls/sim/libdevicesim.so"},
                    ResolveCase{"/opt/app", "/usr/lib/x.so", "/usr/lib/x.so"},
                    ResolveCase{"/opt/app", "/usr/../lib//x.so", "/usr/../lib//x.so"},
                    ResolveCase{"/opt/app", R"(\usr\lib\x.so)", "/usr/lib/x.so"},
                    ResolveCase{"/opt/app", "a//b/./c/../x.so", "/opt/app/a/b/x.so"},
                    ResolveCase{"/opt/app", "../../../x.so", "/x.so"}, ResolveCase{"/opt/app", "", "/opt/app"},
                    ResolveCase{"/opt/app", R"(C:\x\y.dll)", "/opt/app/C:/x/y.dll"}, ResolveCase{"/", "x.so", "/x.so"},
                    ResolveCase{".", "../x.so", "../x.so"}));

TEST(Paths, AbsoluteTable) {
  struct Case {
    const char* path;
    bool windows;
    bool posix;
  };
  const Case cases[] = {
      {R"(C:\x)", true, false}, {"c:/x", true, false}, {"C:x", false, false},  {"C:", false, false},
      {R"(\\s\x)", true, true}, {"//s/x", true, true}, {R"(\x)", false, true}, {"/x", false, true},
      {"x", false, false},      {"", false, false},    {R"(/\x)", true, true}, {"1:/x", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tsb::platform::isAbsolutePath(c.path, PathStyle::Windows), c.windows) << c.path;
    EXPECT_EQ(tsb::platform::isAbsolutePath(c.path, PathStyle::Posix), c.posix) << c.path;
  }
}

TEST(ExeDir, IsTheFolderOfThisTestProgram) {
  const std::string dir = tsb::platform::exeDir();
  ASSERT_NE(dir, ".");
  const fs::path folder = tsb::platform::toPath(dir);
  EXPECT_TRUE(fs::exists(folder / "test_platform") || fs::exists(folder / "test_platform.exe")) << dir;
  EXPECT_EQ(tsb::platform::toPath(tsb::platform::exePath()).parent_path(), folder);
}

TEST(NativeLibrary, FindsTheLibrarysOwnExportsOnly) {
#ifndef TSB_SIM_PATH
  GTEST_SKIP() << "no simulator library in this build";
#else
  auto lib = tsb::platform::NativeLibrary::load(TSB_SIM_PATH);
  ASSERT_TRUE(lib) << lib.error().message();
  for (const char* name : {"FP3_Ping", "Json_FP3_GetRecord", "Sim_Control"}) {
    EXPECT_NE(lib->symbol(name), nullptr) << name;
  }
  // Functions of the C runtime and the loader that the library uses itself but does not define.
  for (const char* name : {"abort", "exit", "_exit", "sleep", "getpid", "malloc", "printf", "dlsym", "dlopen",
                           "GetProcAddress", "ExitProcess", "", "FP3_NoSuchExport"}) {
    EXPECT_EQ(lib->symbol(name), nullptr) << name;
  }
  lib->free();
#endif
}

class Files : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("tsb-platform-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(Files, AppendCreatesThenAppendsAndReadsBack) {
  // A non-ASCII folder name checks the UTF-8 to wide path conversion on Windows.
  const fs::path folder = dir_ / tsb::platform::toPath("günlük/alt");
  ASSERT_TRUE(tsb::platform::createFolders(folder));
  const fs::path file = folder / "a.txt";
  ASSERT_TRUE(tsb::platform::appendFile(file, "one\n"));
  ASSERT_TRUE(tsb::platform::appendFile(file, "two\n"));
  auto text = tsb::platform::readFile(file);
  ASSERT_TRUE(text.has_value()) << text.error().message();
  EXPECT_EQ(*text, "one\ntwo\n");
  EXPECT_EQ(tsb::platform::toUtf8(folder.parent_path().filename()), "günlük");
}

TEST_F(Files, Failures) {
  auto missing = tsb::platform::readFile(dir_ / "missing.json");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().message().starts_with("open ")) << missing.error().message();
  EXPECT_NE(missing.error().message().find("missing.json"), std::string::npos);

  // A folder in place of the file fails one way or the other, never reads as empty text.
  EXPECT_FALSE(tsb::platform::readFile(dir_).has_value());

  // Appending below a file, or creating a folder there, fails.
  ASSERT_TRUE(tsb::platform::appendFile(dir_ / "plain", "x"));
  EXPECT_FALSE(tsb::platform::appendFile(dir_ / "plain" / "below.txt", "x"));
  EXPECT_FALSE(tsb::platform::createFolders(dir_ / "plain" / "sub"));
}

#ifndef _WIN32
TEST_F(Files, PrivateFoldersAndAppendedFilesAreForTheirUserOnly) {
  const auto permsOf = [](const fs::path& p) { return fs::symlink_status(p).permissions() & fs::perms::all; };
  const fs::perms owner = fs::perms::owner_all;
  // Missing parents are made as createFolders makes them; only the folder itself is private.
  ASSERT_TRUE(tsb::platform::createFolders(dir_ / "plain"));
  ASSERT_TRUE(tsb::platform::createPrivateFolder(dir_ / "above" / "own"));
  EXPECT_EQ(permsOf(dir_ / "above"), permsOf(dir_ / "plain"));
  EXPECT_EQ(permsOf(dir_ / "above" / "own"), owner);
  // An existing folder loses what others had, and keeps what its owner had.
  fs::permissions(dir_ / "plain",
                  fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_all | fs::perms::others_read);
  ASSERT_TRUE(tsb::platform::createPrivateFolder(dir_ / "plain"));
  EXPECT_EQ(permsOf(dir_ / "plain"), fs::perms::owner_read | fs::perms::owner_exec);
  fs::permissions(dir_ / "plain", owner);
  // A file in its place is not a folder.
  ASSERT_TRUE(tsb::platform::appendFile(dir_ / "file", "x"));
  EXPECT_FALSE(tsb::platform::createPrivateFolder(dir_ / "file"));

  // Appended files are created for their user only.
  EXPECT_EQ(permsOf(dir_ / "file"), fs::perms::owner_read | fs::perms::owner_write);

  // makePrivate leaves a link, and what it points at, alone; a missing path is no failure.
  fs::permissions(dir_ / "file", fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  fs::create_symlink(dir_ / "file", dir_ / "link");
  tsb::platform::makePrivate(dir_ / "link");
  tsb::platform::makePrivate(dir_ / "missing");
  EXPECT_EQ(permsOf(dir_ / "file"), fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  tsb::platform::makePrivate(dir_ / "file");
  EXPECT_EQ(permsOf(dir_ / "file"), fs::perms::owner_read | fs::perms::owner_write);
}
#endif

TEST(StopEvent, WakesEveryWaiter) {
  tsb::platform::StopEvent ev;
  EXPECT_FALSE(ev.isSet());
  std::atomic<int> woke{0};
  std::thread a([&] {
    ev.wait();
    ++woke;
  });
  std::thread b([&] {
    ev.wait();
    ++woke;
  });
  ev.set();
  a.join();
  b.join();
  EXPECT_EQ(woke.load(), 2);
  EXPECT_TRUE(ev.isSet());
  ev.wait();  // already set: returns at once
}

TEST(StopSignalListener, EndsQuietlyWithoutNotification) {
  std::atomic<int> calls{0};
  {
    tsb::platform::StopSignalListener listener([&] { ++calls; });
  }
  EXPECT_EQ(calls.load(), 0);
}

#ifndef _WIN32
// Under Wine the interrupt path is covered by the black-box suite (a SIGINT to Wine arrives as Ctrl+C).
TEST(StopSignalListener, FirstSignalRunsOnceLaterOnesAreAbsorbed) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    std::atomic<int> calls{0};
    tsb::platform::StopEvent done;
    {
      tsb::platform::StopSignalListener listener([&] {
        ++calls;
        done.set();
      });
      ASSERT_EQ(::kill(::getpid(), sig), 0);
      done.wait();
      // The second notification must neither run the callback again nor end the process.
      ASSERT_EQ(::kill(::getpid(), sig), 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(calls.load(), 1) << sig;
  }
  // With no listener at all, a notification is still absorbed, and a new listener does not see it.
  ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::atomic<int> calls{0};
  {
    tsb::platform::StopSignalListener listener([&] { ++calls; });
  }
  EXPECT_EQ(calls.load(), 0);
}
#endif

#ifndef _WIN32
// A thread kept on the turn-taking processor stays there, the threads it starts inherit that (as a device
// host it starts does), and letting go gives it every processor back.
TEST(TurnTakingProcessor, KeepsAThreadThereUntilLetGo) {
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  const std::optional<int> processor = tsb::platform::turnTakingProcessor();
  if (CPU_COUNT(&all) < 2) {
    EXPECT_FALSE(processor);
    GTEST_SKIP() << "one processor";
  }
  ASSERT_TRUE(processor);
  EXPECT_TRUE(CPU_ISSET(*processor, &all));
  std::thread([&] {
    ASSERT_TRUE(tsb::platform::keepThreadOn(*processor));
    cpu_set_t inherited;
    std::thread([&] { sched_getaffinity(0, sizeof inherited, &inherited); }).join();
    EXPECT_EQ(CPU_COUNT(&inherited), 1);
    EXPECT_TRUE(CPU_ISSET(*processor, &inherited));
    tsb::platform::letThreadRunAnywhere();
    cpu_set_t after;
    ASSERT_EQ(sched_getaffinity(0, sizeof after, &after), 0);
    EXPECT_TRUE(CPU_EQUAL(&after, &all));
  }).join();
  EXPECT_FALSE(tsb::platform::keepThreadOn(-1));
}
#endif

}  // namespace
