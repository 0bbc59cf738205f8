#pragma once
// The black-box fixture: a private copy of the staged bridge in a temporary folder, started as a child
// process (under Wine when TSB_E2E_WINE=1) with its output captured, stopped with SIGINT, and its session
// log read back.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace tsb::e2e {

namespace fs = std::filesystem;

// A TCP port that was free a moment ago and that no other caller of this process or another shard gets.
unsigned short freePort();
// Polls 127.0.0.1:port until a connection is accepted; false after the time-out.
bool waitForPort(unsigned short port, std::chrono::milliseconds timeout);

// The folder named by TSB_E2E_DIST, or empty when it is not set.
fs::path stagedDist();
// True when TSB_E2E_WINE=1: the staged bridge is the Windows build.
bool underWine();
// A folder as the bridge sees it: under Wine the Unix root is drive Z: and the separator a backslash.
std::string bridgeSidePath(const fs::path& p);
// A file's bytes; empty when it cannot be read.
std::string readText(const fs::path& p);

class BridgeProcess {
 public:
  // Copies the staged bridge (executable, appsettings.json, dlls/ subtree) into a fresh temporary folder
  // whose name ends with `folderSuffix` (UTF-8). Throws when TSB_E2E_DIST is unset or the copy fails.
  explicit BridgeProcess(const std::string& folderSuffix = "");
  // Kills the process if it still runs and removes the folder.
  ~BridgeProcess();
  BridgeProcess(const BridgeProcess&) = delete;
  BridgeProcess& operator=(const BridgeProcess&) = delete;

  const fs::path& dir() const { return dir_; }
  // The executable inside the copy.
  fs::path exe() const;
  // The staged settings' DLL path ("dlls/sim/libdevicesim.so" or "dlls/sim/devicesim.dll").
  std::string stagedDllPath() const;
  // The simulator folder inside the copy, where GMP.XML lives.
  fs::path simDir() const { return dir_ / "dlls" / "sim"; }

  // Replaces or removes a file of the copy (a path relative to the folder); before start().
  void writeFile(const fs::path& rel, const std::string& content);
  void removeFile(const fs::path& rel);
  // appsettings.json with the given text.
  void writeSettings(const std::string& json) { writeFile("appsettings.json", json); }
  // appsettings.json as staged, with the port replaced (and the DLL path when given).
  void writeSettingsWithPort(unsigned short port, std::optional<std::string> dllPath = std::nullopt);

  // Starts the executable through this command (its arguments, then the executable's own command line),
  // for instance {"prlimit", "--nofile=257"}; before start().
  void runUnder(std::vector<std::string> wrapper) { wrapper_ = std::move(wrapper); }

  // Starts the executable with its standard output and error going to files in the folder; once it has
  // ended (waitExit), it may be started again.
  void start();
  bool running();
  void interrupt();  // SIGINT, which Wine hands to the program as Ctrl+C
  void kill();       // SIGKILL
  void sendSignal(int signal);
  // Waits for the exit: the exit code, or 128 + signal number; nullopt after the time-out.
  std::optional<int> waitExit(std::chrono::milliseconds timeout);

  std::string stdoutText() const;
  std::string stderrText() const;
  // The session log file (the newest TembrixSarvelion-*.txt in logs/); empty text when there is none.
  std::string sessionLog() const;
  std::vector<std::string> sessionLogLines() const;
  // Polls the session log until it contains `text`; false after the time-out.
  bool waitForLog(const std::string& text, std::chrono::milliseconds timeout) const;
  // crash-log.txt beside the executable; empty text when there is none.
  std::string crashLog() const;

 private:
  fs::path dir_;
  std::vector<std::string> wrapper_;
  pid_t pid_ = -1;
  std::optional<int> exitCode_;
};

// Time-outs generous enough for a cold Wine prefix.
inline constexpr std::chrono::seconds kStartTimeout{90};
inline constexpr std::chrono::seconds kExitTimeout{60};

}  // namespace tsb::e2e
