// The rules that tie the bridge to its own folder and to the host's path and file conventions, seen from
// outside: a folder with Turkish letters and spaces holding the executable, its settings, its library,
// its session log and its crash log; the configured library path resolved by the Windows rules (under
// Wine); and lines that end with a line feed alone.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "suite_support.hpp"

namespace tsb::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Turkish letters that differ between the ANSI code pages and UTF-8, and spaces.
const std::string kFolderSuffix = " Köprü Şube İĞÇÖ 1";

// A socket listening on every interface of a free port, so the bridge cannot bind it.
class TakenPort {
 public:
  TakenPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 1) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("cannot hold a listening socket");
    }
    port_ = ntohs(addr.sin_port);
  }
  ~TakenPort() { ::close(fd_); }
  unsigned short port() const { return port_; }

 private:
  int fd_ = -1;
  unsigned short port_ = 0;
};

TEST(OwnFolder, NonAsciiFolderWithSpacesHoldsSettingsLibraryAndSessionLog) {
  TSB_E2E_REQUIRE_DIST();
  BridgeProcess bridge(kFolderSuffix);
  const unsigned short port = startOnFreePort(bridge);
  const auto status = parseJson(httpGet(port, "/api/status").body());
  EXPECT_EQ(status["dllLoaded"], true) << status.dump();
  EXPECT_EQ(status["healthy"], true) << status.dump();
  // Started with another working folder: the settings, the library and the log folder were found beside
  // the executable through its own path.
  const std::string library = bridgeSidePath(bridge.dir() / bridge.stagedDllPath());
  EXPECT_THAT(bridge.sessionLog(), HasSubstr("[INF] DLL loaded: " + library + " (defaultTimeout=")) << library;

  bridge.interrupt();
  ASSERT_EQ(bridge.waitExit(kExitTimeout), std::optional<int>(0)) << bridge.sessionLog();
  const std::string log = bridge.sessionLog();
  EXPECT_THAT(log, StartsWith("["));
  EXPECT_TRUE(log.ends_with("[INF] Goodbye.\n")) << log;
  // Lines end with a line feed alone, in the file and on standard output.
  EXPECT_THAT(log, Not(HasSubstr("\r")));
  EXPECT_THAT(bridge.stdoutText(), Not(HasSubstr("\r")));
  EXPECT_FALSE(fs::exists(bridge.dir() / "crash-log.txt"));
}

TEST(OwnFolder, CrashLogLiesBesideTheExecutableInANonAsciiFolder) {
  TSB_E2E_REQUIRE_DIST();
  TakenPort taken;
  BridgeProcess bridge(kFolderSuffix);
  bridge.writeSettingsWithPort(taken.port());
  bridge.start();
  ASSERT_EQ(bridge.waitExit(kStartTimeout), std::optional<int>(1)) << bridge.sessionLog();
  EXPECT_THAT(bridge.sessionLog(), HasSubstr("[ERR] Listen error: "));
  // One entry: "[time] Listen", the failure indented by two spaces, "---"; line feeds only.
  const std::string crash = bridge.crashLog();
  const std::regex entry(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] Listen\n  [^\r\n]+\n---\n)");
  EXPECT_TRUE(std::regex_match(crash, entry)) << crash;
}

// The library path as the settings give it, resolved by the Windows rules against the executable's folder.
struct PathCase {
  const char* name;
  // The configured path; "<dir>" stands for the bridge's folder as Windows sees it, "<fwd>" for the same
  // with forward slashes.
  std::string configured;
  // The path the bridge loads, with the same markers.
  std::string loaded;
};

void PrintTo(const PathCase& c, std::ostream* os) { *os << c.name; }

class WindowsPaths : public testing::TestWithParam<PathCase> {
 protected:
  void SetUp() override {
    TSB_E2E_REQUIRE_DIST();
    if (!underWine()) GTEST_SKIP() << "the Windows path rules need the Windows build";
  }
};

std::string fill(std::string text, const fs::path& dir) {
  const std::string back = bridgeSidePath(dir);
  std::string fwd = back;
  std::replace(fwd.begin(), fwd.end(), '\\', '/');
  for (const auto& [marker, value] : {std::pair{std::string("<dir>"), back}, std::pair{std::string("<fwd>"), fwd}}) {
    for (std::size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + value.size())) {
      text.replace(at, marker.size(), value);
    }
  }
  return text;
}

TEST_P(WindowsPaths, LoadsTheLibraryTheRulesName) {
  const PathCase& c = GetParam();
  BridgeProcess bridge(kFolderSuffix);
  const unsigned short port = startOnFreePort(bridge, fill(c.configured, bridge.dir()));
  const auto status = parseJson(httpGet(port, "/api/status").body());
  EXPECT_EQ(status["dllLoaded"], true) << status.dump() << "\n" << bridge.sessionLog();
  const std::string loaded = fill(c.loaded, bridge.dir());
  EXPECT_THAT(bridge.sessionLog(), HasSubstr("[INF] DLL loaded: " + loaded + " (defaultTimeout="));
}

INSTANTIATE_TEST_SUITE_P(
    Table, WindowsPaths,
    testing::Values(
        // Relative: forward slashes become backslashes, joined to the executable's folder.
        PathCase{"relative", "dlls/sim/devicesim.dll", R"(<dir>\dlls\sim\devicesim.dll)"},
        // "." and ".." elements and doubled separators are normalised away.
        PathCase{"normalised", R"(./dlls//x\..\sim/./devicesim.dll)", R"(<dir>\dlls\sim\devicesim.dll)"},
        // A single leading separator is not absolute: still the executable's folder, not the drive's root.
        PathCase{"leading_separator", R"(\dlls\sim\devicesim.dll)", R"(<dir>\dlls\sim\devicesim.dll)"},
        // Absolute with a drive letter: used exactly as written, forward slashes and ".." included.
        PathCase{"drive_forward", "<fwd>/dlls/sim/devicesim.dll", "<fwd>/dlls/sim/devicesim.dll"},
        PathCase{"drive_back", R"(<dir>\dlls\..\dlls\sim\devicesim.dll)", R"(<dir>\dlls\..\dlls\sim\devicesim.dll)"},
        // Two leading separators (here the long-path device form) are absolute too.
        PathCase{"device_path", R"(\\?\<dir>\dlls\sim\devicesim.dll)", R"(\\?\<dir>\dlls\sim\devicesim.dll)"}));

TEST_F(WindowsPaths, DriveWithoutSeparatorIsRelative) {
  // "Z:dlls\..." names no folder of the drive: it is joined to the executable's folder like any relative
  // path, where no such file exists.
  BridgeProcess bridge;
  const unsigned short port = startOnFreePort(bridge, R"(Z:dlls\sim\devicesim.dll)");
  const auto status = parseJson(httpGet(port, "/api/status").body());
  EXPECT_EQ(status["dllLoaded"], false) << status.dump();
  const std::string expected = fill(R"(<dir>\Z:dlls\sim\devicesim.dll)", bridge.dir());
  EXPECT_THAT(status["dllError"].get<std::string>(), HasSubstr(expected)) << status.dump();
  EXPECT_THAT(bridge.sessionLog(), HasSubstr("[WRN] DLL load failed: "));
}

}  // namespace
}  // namespace tsb::e2e
