/*
 * Gives each object a private copy of the staged build, runs it as a child process and watches it
 * from outside through a TCP port, signals and the files it writes. Settings, replaced files and a
 * wrapper command go in first, then start() spawns the child and stores pid_. waitExit() alone
 * reaps the child and records exitCode_; running(), the signal senders, start() and the destructor
 * decide from those two fields whether a child is still there. The output and log readers open
 * their files afresh on each call, so they work during a run and after it, until the destructor
 * removes the folder.
 */
#include "bridge_process.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tsb::e2e {

// A file that cannot be opened puts nothing into the stream, so the result is an empty string
// rather than an exception; the log readers below rely on this.
std::string readText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

namespace {

bool isWindowsDist(const fs::path& dist) { return fs::exists(dist / "TembrixSarvelion.exe"); }

// Whether a listening socket could be bound to the port on all interfaces right now.
bool bindable(unsigned short port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket: " + std::string(std::strerror(errno)));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(port);
  // SO_REUSEADDR is not set, so a port still held by an old connection in TIME_WAIT counts as
  // taken. The socket never listens, and closing it frees the port for the bridge.
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

// Ports are handed out in turn from a block below the kernel's ephemeral range, so that neither an
// outgoing connection nor a suite running beside this one (a gtest shard has its own block) can be
// given the same port between this check and the bridge's bind. TSB_E2E_PORT_BASE moves the blocks, for two
// suites run side by side on one machine (keep them below 32768).
unsigned short freePort() {
  // Evaluated once, on the first call; changing the variable later in the process has no effect.
  static const unsigned kFirst = [] {
    const char* base = std::getenv("TSB_E2E_PORT_BASE");
    return base != nullptr ? static_cast<unsigned>(std::strtoul(base, nullptr, 10)) : 20000u;
  }();
  constexpr unsigned kBlock = 3000;
  static std::atomic<unsigned> next{0};
  const char* shardText = std::getenv("GTEST_SHARD_INDEX");
  // Four blocks at most: from the default base they run from 20000 to 31999, which stays below
  // 32768.
  const unsigned shard = shardText ? static_cast<unsigned>(std::strtoul(shardText, nullptr, 10)) % 4 : 0;
  for (unsigned tries = 0; tries < kBlock; ++tries) {
    // The atomic counter gives concurrent callers different numbers and moves on even when a port
    // turns out to be taken. With shard 2 and a counter of 3001 the port is 20000 + 6000 + 1 =
    // 26001.
    const auto port = static_cast<unsigned short>(kFirst + shard * kBlock + next++ % kBlock);
    if (bindable(port)) return port;
  }
  throw std::runtime_error("no free port in the test block");
}

bool waitForPort(unsigned short port, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The body runs before the deadline is checked, so even a zero time-out makes one attempt. Each
  // attempt needs a new socket, because one whose connect failed cannot be relied on for another
  // try.
  do {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd >= 0) {
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr.sin_port = htons(port);
      const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
      ::close(fd);
      if (ok) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

fs::path stagedDist() {
  const char* dist = std::getenv("TSB_E2E_DIST");
  return dist != nullptr ? fs::path(dist) : fs::path();
}

bool underWine() {
  const char* wine = std::getenv("TSB_E2E_WINE");
  return wine != nullptr && std::string(wine) == "1";
}

// Expects an absolute path: under Wine "/tmp/a" becomes "Z:\tmp\a".
std::string bridgeSidePath(const fs::path& p) {
  std::string text = p.string();
  if (!underWine()) return text;
  std::replace(text.begin(), text.end(), '/', '\\');
  return "Z:" + text;
}

BridgeProcess::BridgeProcess(const std::string& folderSuffix) {
  const fs::path dist = stagedDist();
  if (dist.empty()) throw std::runtime_error("TSB_E2E_DIST is not set (dist/linux or dist/windows)");
  if (!fs::is_directory(dist)) throw std::runtime_error("TSB_E2E_DIST is not a folder: " + dist.string());
  static std::atomic<int> seq{0};
  dir_ = fs::temp_directory_path() /
         ("tsb-e2e-" + std::to_string(::getpid()) + "-" + std::to_string(seq++) + folderSuffix);
  // Process ids are reused, so a folder of this name may remain from an earlier run; its files
  // must not mix with the new copy.
  fs::remove_all(dir_);
  fs::create_directories(dir_);
  // Only what the bridge ships: the executable, its settings and the library folder; never old logs.
  for (const char* name : {"TembrixSarvelion", "TembrixSarvelion.exe", "appsettings.json"}) {
    // A name that is absent is skipped, since a build has just one of the two executable names;
    // the check on exe() below catches a folder with neither.
    if (fs::exists(dist / name)) fs::copy_file(dist / name, dir_ / name);
  }
  if (fs::exists(dist / "dlls")) fs::copy(dist / "dlls", dir_ / "dlls", fs::copy_options::recursive);
  if (!fs::exists(exe())) throw std::runtime_error("no bridge executable in " + dist.string());
}

BridgeProcess::~BridgeProcess() {
  if (pid_ > 0 && !exitCode_) {
    kill();
    waitExit(std::chrono::seconds(10));
  }
  std::error_code ec;
  // The error_code form is used because an exception leaving a destructor would end the test
  // runner.
  fs::remove_all(dir_, ec);
}

fs::path BridgeProcess::exe() const {
  // The name follows the staged folder, not the copy, so TSB_E2E_DIST must keep naming the same
  // kind of build while the object lives.
  return dir_ / (isWindowsDist(stagedDist()) ? "TembrixSarvelion.exe" : "TembrixSarvelion");
}

std::string BridgeProcess::stagedDllPath() const {
  // With exceptions off, a missing or malformed file parses to a discarded value; is_object() is
  // then false and the default path below is used.
  const auto staged = nlohmann::json::parse(readText(stagedDist() / "appsettings.json"), nullptr, false);
  if (staged.is_object() && staged.contains("Dll") && staged["Dll"].contains("Path")) {
    return staged["Dll"]["Path"].get<std::string>();
  }
  return isWindowsDist(stagedDist()) ? "dlls/sim/devicesim.dll" : "dlls/sim/libdevicesim.so";
}

void BridgeProcess::writeFile(const fs::path& rel, const std::string& content) {
  // `rel` must be relative: joining an absolute path would drop dir_ and write outside the copy.
  const fs::path p = dir_ / rel;
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) throw std::runtime_error("cannot write " + p.string());
}

void BridgeProcess::removeFile(const fs::path& rel) { fs::remove(dir_ / rel); }

void BridgeProcess::writeSettingsWithPort(unsigned short port, std::optional<std::string> dllPath) {
  // The file is built anew with just these three values; other staged settings are not carried
  // over.
  nlohmann::json settings = {{"Server", {{"Port", port}}},
                             {"Dll", {{"Path", dllPath.value_or(stagedDllPath())}, {"BufferSize", 50000}}}};
  writeSettings(settings.dump(2));
}

void BridgeProcess::start() {
  // An ended child counts as running until waitExit() or running() has reaped it, so call one of
  // them before a restart.
  if (pid_ > 0 && !exitCode_) throw std::runtime_error("the bridge is running already");
  // A bridge that has ended may start again in the same folder, as after a crash.
  pid_ = -1;
  exitCode_.reset();
  const std::string exePath = exe().string();
  // The order matters: a wrapper {"prlimit", "--nofile=257"} under Wine gives prlimit --nofile=257
  // wine <executable>. pid_ is then the process started from the first word.
  std::vector<std::string> args = wrapper_;
  if (underWine()) args.push_back("wine");
  args.push_back(exePath);

  // Without a display the bridge runs headless, so the suites see the same bridge on a desktop as on a
  // build machine (the window has a test of its own).
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    if (entry.starts_with("WINEDEBUG=") || entry.starts_with("DISPLAY=") || entry.starts_with("WAYLAND_DISPLAY=")) {
      continue;
    }
    env.emplace_back(entry);
  }
  env.emplace_back("WINEDEBUG=-all");

  std::vector<char*> argv;
  // These pointers refer into `args`, which must not change until the spawn is done; the same
  // holds for `env` and envp.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string outPath = (dir_ / "stdout.txt").string();
  const std::string errPath = (dir_ / "stderr.txt").string();
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // O_TRUNC means a restart discards the previous run's output, so read it before calling start()
  // again.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addchdir_np(&actions, dir_.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A group of its own, so a Ctrl+C in the terminal running the tests reaches only the test runner.
  // Signals the runner blocks or ignores are reset.
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  // An attribute set above takes effect only if its flag is given here.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // The "p" variant searches PATH, which lets "wine" or "prlimit" be given without a folder.
  // Failure comes back as the return value, not through errno.
  const int rc = posix_spawnp(&pid_, argv[0], &actions, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    pid_ = -1;
    throw std::runtime_error("posix_spawn " + args[0] + ": " + std::strerror(rc));
  }
}

bool BridgeProcess::running() {
  if (pid_ <= 0 || exitCode_) return false;
  // A zero time-out polls once, and if the child has ended this also reaps it and stores its exit
  // code.
  return !waitExit(std::chrono::milliseconds(0)).has_value();
}

void BridgeProcess::interrupt() {
  if (pid_ > 0 && !exitCode_) ::kill(pid_, SIGINT);
}

void BridgeProcess::kill() { sendSignal(SIGKILL); }

void BridgeProcess::sendSignal(int signal) {
  // Once the child is reaped its id may belong to another process, hence the exitCode_ check. The
  // signal goes to pid_ alone, not to its process group.
  if (pid_ > 0 && !exitCode_) ::kill(pid_, signal);
}

std::optional<int> BridgeProcess::waitExit(std::chrono::milliseconds timeout) {
  // A child can be reaped only once, so later calls answer from the stored code.
  if (exitCode_) return exitCode_;
  if (pid_ <= 0) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // A child ended by SIGKILL (9) gives 137.
      exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return exitCode_;
    }
    // Zero means still running and EINTR is retried; any other error ends the wait at once,
    // without using up the time-out.
    if (r < 0 && errno != EINTR) return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string BridgeProcess::stdoutText() const { return readText(dir_ / "stdout.txt"); }
std::string BridgeProcess::stderrText() const { return readText(dir_ / "stderr.txt"); }

std::string BridgeProcess::sessionLog() const {
  std::error_code ec;
  fs::path newest;
  fs::file_time_type newestTime;
  // A missing logs folder sets `ec`, so the loop is skipped and the result is empty text.
  for (fs::directory_iterator it(dir_ / "logs", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with("TembrixSarvelion-") || !name.ends_with(".txt")) continue;
    const auto t = it->last_write_time(ec);
    // The first match is taken unconditionally, because a default file time need not be earlier
    // than a real one. Equal times are settled by the greater path, which keeps the choice
    // independent of directory order.
    if (newest.empty() || t > newestTime || (t == newestTime && it->path() > newest)) {
      newest = it->path();
      newestTime = t;
    }
  }
  return newest.empty() ? std::string() : readText(newest);
}

std::vector<std::string> BridgeProcess::sessionLogLines() const {
  std::vector<std::string> lines;
  std::istringstream in(sessionLog());
  // A last line without a newline is still returned, so while the bridge is writing it may be
  // incomplete.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool BridgeProcess::waitForLog(const std::string& text, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The whole newest log is searched each time, so text written before the call counts too.
    if (sessionLog().find(text) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

std::string BridgeProcess::crashLog() const { return readText(dir_ / "crash-log.txt"); }

}  // namespace tsb::e2e
