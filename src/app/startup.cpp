#include "app/startup.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include <boost/asio/ip/address.hpp>

#include "api/metrics.hpp"
#include "api/routes.hpp"
#include "app/app_state.hpp"
#include "app/config.hpp"
#include "app/stop_watchdog.hpp"
#include "devcfg/gmp_xml.hpp"
#include "device/dll_bridge.hpp"
#include "http/middleware.hpp"
#include "http/origins.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "logging/logger.hpp"
#include "platform/console.hpp"
#include "platform/exe_dir.hpp"
#include "platform/fatal_faults.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "platform/stop_signals.hpp"
#include "window/window.hpp"

#ifndef TSB_VERSION
#define TSB_VERSION "dev"
#endif

namespace tsb::app {
namespace {

constexpr const char* kVersion = TSB_VERSION;
constexpr const char* kConsoleTitle = "Tembrix x Sarvelion Bridge";

// Where the dashboard is opened: localhost while the bridge listens on every interface, else the one
// address it listens on (localhost may not lead there).
std::string dashboardUrl(const std::string& bindAddress, std::int64_t port) {
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(bindAddress, ec);
  if (bindAddress.empty() || ec || address.is_unspecified()) return format("http://localhost:%d", port);
  return "http://" + http::endpointText(bindAddress, port);
}

// The process's life in order: start-up on the main thread, serving (window or headless), shutdown.
// Each step is one member function; run() reads as the sequence.
class Startup {
 public:
  explicit Startup(const RunOptions& options) : options_(options) {}
  int run();

 private:
  // Steps 1-15; false when start-up ended the process's work (the exit code is then in exitCode_).
  bool start();
  int startupFailed(const std::string& what);
  bool loadSettings();
  void resolveDllPath();
  void startDevice();
  void openCallRecord();
  void buildServer();
  bool bindServer();
  void startServing();
  void startStopListener();
  bool runWindow();
  void waitHeadless();
  void onStopSignal();
  void stopServer();
  void closeBridge();
  void watchStop();

  RunOptions options_;
  std::string baseDir_;
  std::shared_ptr<logging::Logger> logger_;
  std::unique_ptr<AppState> state_;
  int exitCode_ = 0;
  // Destroyed before the state whose bridge it watches.
  std::unique_ptr<StopWatchdog> watchdog_;
  // The server goes below this line: destroyed before the state its handlers use.
  http::Router router_;
  std::unique_ptr<http::Server> server_;
  // Serves on the bound socket; joined when the start-up object goes, after the server was shut down.
  std::jthread serverThread_;

  // Set by the stop listener or by the window's end; the headless main thread waits for it.
  platform::StopEvent stop_;
  // Shuts the HTTP server down gracefully: stops accepting and waits for the requests in progress.
  // Filled when the server is built; run at most once, by whoever stops first (see stopServer).
  std::function<void()> shutdownServer_;
  std::once_flag serverStopped_;

  // Declared last so it is destroyed first: its thread touches the logger, the stop event and the server.
  std::unique_ptr<platform::StopSignalListener> listener_;
};

int Startup::run() {
  // A fault anywhere in start-up (out of memory, no thread for the device worker) ends it in order.
  try {
    if (!start()) return exitCode_;
  } catch (const std::exception& e) {
    return startupFailed(e.what());
  } catch (...) {
    return startupFailed("unknown exception");
  }
  // Step 16, then shutdown.
  if (runWindow()) {
    logger_->Info("Window closed, shutting down...");
    stop_.set();
  } else {
    waitHeadless();
  }
  watchStop();
  stopServer();
  closeBridge();
  // A native call that outlived the bridge's wait still holds the worker; the watchdog ends the process
  // if it never returns.
  if (watchdog_) watchdog_->waitForNativeCalls();
  logger_->Info("Goodbye.");
  return 0;
}

bool Startup::start() {
  // Steps 1-3: everything here runs on the main thread, which the window needs later on.
  // A console opened for the bridge shows the product's name rather than the executable's path.
  platform::setConsoleTitle(kConsoleTitle);
  baseDir_ = platform::exeDir();
  platform::installFatalFaultHandlers(platform::toPath(baseDir_) / "crash-log.txt");
  // Entries the fault handlers appended last time may have taken the crash log past its bound.
  logging::tidyCrashLog(platform::toPath(baseDir_));
  logger_ = logging::Logger::NewLogger(platform::toPath(baseDir_));
  // Step 4
  logger_->Info("Tembrix x Sarvelion Bridge (%s) starting...", kVersion);
  // Steps 5-6
  if (!loadSettings()) {
    exitCode_ = 1;
    return false;
  }
  // Step 7
  resolveDllPath();
  // Steps 8-11
  startDevice();
  // Steps 12-15: the server exists before the listener, which may shut it down at any moment.
  buildServer();
  startStopListener();
  if (!bindServer()) {
    closeBridge();
    exitCode_ = 1;
    return false;
  }
  // A stop request came before the socket was bound: nothing listens, and the shutdown follows.
  if (server_->port() == 0) return true;
  // Only a bridge that holds the port reads the record: a second one started by mistake, which cannot
  // bind, ends without having touched it.
  openCallRecord();
  startServing();
  return true;
}

// ERR line, crash-log entry, and exit code 1; what was started is stopped first.
int Startup::startupFailed(const std::string& what) {
  if (logger_) logger_->Error("Start-up failed: %s", what);
  logging::WriteCrashLog(platform::toPath(baseDir_.empty() ? std::string(".") : baseDir_), "Startup", what);
  try {
    stopServer();
    closeBridge();
  } catch (...) {
    // Nothing more can be done in order; the exit code still tells.
  }
  return 1;
}

bool Startup::loadSettings() {
  auto config = LoadConfig(platform::toPath(baseDir_));
  if (!config) {
    logger_->Error("Config error: %v", config.error());
    platform::writeStderr(format("Config error: %v\n", config.error()));
    return false;
  }
  state_ = std::make_unique<AppState>();
  state_->Logger = logger_;
  state_->Config = std::move(*config);
  state_->BaseDir = baseDir_;
  state_->StartTime = std::chrono::system_clock::now();
  state_->Version = kVersion;
  const std::int64_t configured = state_->Config.Dll.BufferSize;
  if (applyBufferSizeFloor(state_->Config)) {
    logger_->Warn("Dll.BufferSize %d is below 1 byte; using %d", configured, state_->Config.Dll.BufferSize);
  }
  const std::int64_t maxConnections = state_->Config.Server.MaxConnections;
  if (applyMaxConnectionsFloor(state_->Config)) {
    logger_->Warn("Server.MaxConnections %d is below 1; using %d", maxConnections,
                  state_->Config.Server.MaxConnections);
  }
  const std::int64_t keyHours = state_->Config.Idempotency.KeyLifetimeHours;
  if (applyKeyLifetimeFloor(state_->Config)) {
    logger_->Warn("Idempotency.KeyLifetimeHours %d is below 1; using %d", keyHours,
                  state_->Config.Idempotency.KeyLifetimeHours);
  }
  return true;
}

void Startup::resolveDllPath() {
  state_->DllPath = platform::resolvePath(baseDir_, state_->Config.Dll.Path, platform::kHostPathStyle);
}

// Steps 8-11: the call time-out from GMP.XML, the device bridge (state_->Bridge, or state_->DllError with
// a WRN line), and the interface handle (state_->setInitError on failure). A failure here never ends the
// process: the API serves and reports it.
void Startup::startDevice() {
  const std::string& dllPath = state_->DllPath;
  const std::int64_t timeout = devcfg::CommTimeOutMsFromGmpDllPath(dllPath);
  // The library lives in a device host process, so that a crash or a hang inside it never ends the bridge.
  device::HostOptions host{.hangGraceMs = state_->Config.Device.HangGraceMs, .crashLogDir = baseDir_};
  auto bridge = device::DllBridge::NewDllBridge(dllPath, state_->Config.Dll.BufferSize, logger_, timeout, host);
  if (!bridge) {
    state_->DllError = bridge.error().message();
    logger_->Warn("DLL load failed: %s", state_->DllError);
    return;
  }
  state_->Bridge = std::move(*bridge);
  logger_->Info("DLL loaded: %s (defaultTimeout=%dms from GMP.XML)", dllPath, timeout);

  device::DllBridge& b = *state_->Bridge;
  const std::uint32_t rc = b.InitializeInterface("COM1", devcfg::CreateInterfaceJSONFromGmpDllPath(dllPath));
  if (rc != 0 || !b.HasHandle()) {
    state_->setInitError(format("CreateInterface returned 0x%08X", rc));
    logger_->Warn("Interface init: %s", state_->initError());
    return;
  }
  logger_->Info("Device ready: %s", hex8(b.hInt()));
  const std::string connection = devcfg::GetGmpConnectionInfo(dllPath);
  if (!connection.empty()) logger_->Info("GMP: %s", connection);
}

// The record of keyed device requests, read back after the socket is bound and before the first request
// is served. Damaged lines are reported and skipped; a record that cannot be taken or read at all (another
// bridge owns it, it is not a readable file) leaves keyed requests refused, not the bridge.
void Startup::openCallRecord() {
  const IdempotencyConfig& settings = state_->Config.Idempotency;
  // Up to a hundred years; a longer lifetime would overflow the milliseconds.
  const std::int64_t hours = std::min<std::int64_t>(settings.KeyLifetimeHours, 24 * 365 * 100);
  const std::filesystem::path file = platform::toPath(baseDir_) / "data" / "calls.log";
  idempotency::StoreLimits limits{.lifetime = std::chrono::hours(hours),
                                  .maxKeys = static_cast<std::size_t>(settings.MaxKeys),
                                  .maxStoredBytes = static_cast<std::size_t>(settings.MaxStoredBytes)};
  state_->Keys = std::make_unique<idempotency::KeyStore>(file, limits);
  auto report = state_->Keys->open();
  if (!report) {
    logger_->Error("Call record unavailable: %v; requests with an Idempotency-Key are refused", report.error());
    return;
  }
  for (const std::string& problem : report->problems) logger_->Warn("Call record: %s", problem);
  if (report->moreProblems > 0) {
    logger_->Warn("Call record: %d more damaged lines skipped", report->moreProblems);
  }
  if (report->keys > 0 || report->expired > 0) {
    logger_->Info("Call record: %d keys kept, %d expired", report->keys, report->expired);
  }
}

// Step 12: the API routes, the API's description and client, then the dashboard's, behind the cross-origin and recovery
// layers.
void Startup::buildServer() {
  api::SetupRoutes(router_, *state_);
  http::ServerOptions options;
  const ServerConfig& server = state_->Config.Server;
  options.maxConnections = static_cast<std::size_t>(server.MaxConnections);
  options.maxConnectionsPerAddress = static_cast<std::size_t>(server.MaxConnectionsPerAddress);
  options.deadlines = http::Deadlines{.head = std::chrono::milliseconds(server.HeadTimeoutMs),
                                      .body = std::chrono::milliseconds(server.BodyTimeoutMs),
                                      .write = std::chrono::milliseconds(server.WriteTimeoutMs),
                                      .idle = std::chrono::milliseconds(server.IdleTimeoutMs)};
  options.log = [logger = logger_](logging::LogLevel level, const std::string& message) {
    logger->write(level, message);
  };
  http::Handler chain = http::recoveryMiddleware(state_->BaseDir, std::ref(router_));
  // The settings were checked when read, so the policy is always made here.
  auto origins = http::makeOriginPolicy(state_->Config.Server.AllowedOrigins);
  const bool restricted = origins && !origins->any;
  if (restricted) {
    chain = http::restrictOrigins(std::move(*origins), *logger_, std::move(chain));
  } else {
    chain = http::corsMiddleware(std::move(chain));
  }
  // Where the shop has named its origins, every route answers only under this machine's names; otherwise
  // the dashboard and the live log do, and the API stays open to every caller.
  auto hosts = http::makeHostPolicy(state_->Config.Server.AllowedHosts);
  if (hosts) {
    chain =
        http::checkHost(std::move(*hosts), restricted ? http::HostScope::EveryRoute : http::HostScope::DashboardOnly,
                        *logger_, std::move(chain));
  }
  server_ = std::make_unique<http::Server>(api::countRequests(state_->Metrics, std::move(chain)), std::move(options));
  shutdownServer_ = [this] { server_->shutdown(); };
}

// Step 14: bind on the main thread; false after ERR "Listen error: %v" and its crash-log entry.
bool Startup::bindServer() {
  auto bound = server_->bind(state_->Config.Server.Port, state_->Config.Server.BindAddress);
  if (!bound) {
    logger_->Error("Listen error: %v", bound.error());
    logging::WriteCrashLog(platform::toPath(baseDir_), "Listen", bound.error().message());
    return false;
  }
  return true;
}

// Step 15: serve the bound socket on a thread of its own.
void Startup::startServing() {
  const std::string& address = state_->Config.Server.BindAddress;
  serverThread_ = std::jthread([this, address] {
    // The bound port: the configured one, or the one the system picked for port 0.
    const std::uint16_t port = server_->port();
    if (address.empty()) {
      logger_->Info("Listening on port %d", port);
    } else {
      logger_->Info("Listening on port %d at %s only", port, http::endpointText(address, port));
    }
    logger_->Info("Dashboard: %s", dashboardUrl(address, port));
    auto served = server_->serve();
    if (!served) {
      logger_->Error("Server error: %v", served.error());
      logging::WriteCrashLog(platform::toPath(baseDir_), "Server", served.error().message());
    }
  });
}

// Step 13: started before the socket is bound, so an early Ctrl+C still shuts down in order.
void Startup::startStopListener() {
  listener_ = std::make_unique<platform::StopSignalListener>([this] { onStopSignal(); });
}

// The dashboard window, created and pumped on this thread; true once the operator has closed it, false
// when it could not be created (the caller then serves headless). The socket is bound already, so the
// first page load cannot miss the server.
bool Startup::runWindow() {
  window::WindowSettings settings;
  settings.minimized = options_.minimized;
  auto window = window::createWindow(settings);
  if (!window) {
    // The headless lines name the Windows runtime; this one says what was really missing.
    logger_->Debug("Window unavailable: %v", window.error());
    return false;
  }
  // The window shows the bridge now; a console opened only for it would be an unexplained black window
  // (under a terminal the console is the terminal's, and stays).
  if (platform::aloneOnConsole()) platform::hideConsole();
  window::setWindowIcon((*window)->nativeHandle());
  (*window)->navigate(dashboardUrl(state_->Config.Server.BindAddress, server_->port()));
  (*window)->run();
  return true;
}

void Startup::waitHeadless() {
  logger_->Error("WebView2 runtime unavailable, falling back to headless mode");
  const std::string url = dashboardUrl(state_->Config.Server.BindAddress, state_->Config.Server.Port);
  logger_->Info("Open %s in a browser to access the dashboard", url);
  // Started from Explorer or the Start menu, the console window is all the operator sees of the bridge:
  // say what it is for.
  if (platform::aloneOnConsole()) {
    logger_->Info("This window is the bridge: close it or press Ctrl+C to stop it. Dashboard: %s", url);
  }
  stop_.wait();
}

// On the listener's thread, for the first notification only.
void Startup::onStopSignal() {
  logger_->Info("Shutting down (signal)...");
  stop_.set();
  stopServer();
}

// Whoever comes second (main thread or listener) waits here until the first has finished, so the bridge
// is never closed while a request still runs.
void Startup::stopServer() {
  std::call_once(serverStopped_, [this] {
    if (shutdownServer_) shutdownServer_();
  });
}

void Startup::closeBridge() {
  if (state_ && state_->Bridge) state_->Bridge->Close();
}

// From the stop request on, a native call that never returns cannot hold the process: once it has outlived
// its time-out by 30 seconds, the process ends with exit code 2.
void Startup::watchStop() {
  if (!state_ || !state_->Bridge) return;
  const device::DllBridge* bridge = state_->Bridge.get();
  // The device host is tied to this process and ends with it, so nothing is left behind.
  watchdog_ =
      std::make_unique<StopWatchdog>([bridge] { return bridge->runningCall(); }, logger_, platform::toPath(baseDir_),
                                     [](int exitCode) { platform::endProcessNow(exitCode); });
  watchdog_->arm();
}

}  // namespace

RunOptions parseRunOptions(int argc, char** argv) {
  RunOptions options;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--minimized") options.minimized = true;
  }
  return options;
}

int run(const RunOptions& options) {
  Startup startup(options);
  return startup.run();
}

}  // namespace tsb::app
