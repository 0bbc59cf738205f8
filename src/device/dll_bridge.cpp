#include "device/dll_bridge.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <filesystem>
#include <system_error>
#include <utility>

#include "device/device_text.hpp"
#include "platform/paths.hpp"
#include "util/strformat.hpp"

namespace tsb::device {
namespace fs = std::filesystem;
using platform::addressOf;
using namespace std::chrono_literals;

namespace {

using RouteResult = std::pair<std::uint32_t, std::uint32_t>;  // (return code, handle)

constexpr std::size_t kQueueCapacity = 64;
// The vendor library starts background work when it loads; calls made right away can find it unready.
constexpr auto kLoadSettle = 1500ms;
constexpr auto kCloseWait = 5s;
constexpr auto kClosePoll = 50ms;

Error disposedError() { return Error::plain("bridge is disposed"); }

// Runs one work function; whatever escapes it becomes that caller's failure instead of ending the worker.
std::optional<Error> runGuarded(const std::function<void()>& work) {
  try {
    work();
    return std::nullopt;
  } catch (const std::exception& e) {
    return Error::plain(format("work failed: %s", e.what()));
  } catch (...) {
    return Error::plain("work failed");
  }
}

}  // namespace

struct DllBridge::Worker {
  struct Item {
    std::function<void()> work;
    std::promise<std::optional<Error>> reply;
    std::multiset<std::chrono::steady_clock::time_point>::iterator waitingEntry;  // in waitingSince_
  };

  std::mutex mu;
  std::condition_variable notEmpty;
  std::condition_variable notFull;
  std::condition_variable ended;
  std::deque<std::unique_ptr<Item>> queue;
  // Callers queue by ticket, in the order they came: each takes the next ticket and queues its item only
  // once every earlier ticket has, so when the queue is full a newcomer never takes a freed slot from a
  // caller already waiting for one.
  std::uint64_t nextTicket = 0;
  std::uint64_t admitted = 0;  // tickets below this have queued their item
  bool closed = false;         // no item will come any more; the loop ends once it is idle
  bool finished = false;       // the loop has ended and the working directory is restored
  std::thread thread;
};

std::string handleInfoText(std::uint32_t hInt) { return hInt == 0 ? "not acquired" : hex8(hInt); }

DllBridge::DllBridge(std::int64_t bufferSize, std::shared_ptr<logging::Logger> logger, std::int64_t defaultTimeout)
    // Every output buffer is passed by a pointer to its first byte, so none may be empty.
    : bufferSize_(std::max<std::int64_t>(bufferSize, 1)),
      defaultTimeout_(defaultTimeout),
      logger_(std::move(logger)),
      worker_(std::make_unique<Worker>()) {}

Result<std::unique_ptr<DllBridge>> DllBridge::NewDllBridge(const std::string& path, std::int64_t bufferSize,
                                                           std::shared_ptr<logging::Logger> logger,
                                                           std::int64_t defaultTimeout) {
  // The system's own rule, not the library's: the C++ library reads a "\\?\" path as relative.
  Result<std::string> resolved = platform::absolutePath(path);
  if (!resolved) return std::unexpected(Error::wrap("resolve DLL path", resolved.error()));
  const std::string absoluteText = std::move(*resolved);
  const fs::path absolute = platform::toPath(absoluteText);

  std::error_code ec;
  const fs::file_status st = fs::status(absolute, ec);
  if (st.type() == fs::file_type::not_found) return fail(format("DLL not found: %s", absoluteText));

  const std::string folder = platform::toUtf8(absolute.parent_path());
  std::unique_ptr<DllBridge> bridge(new DllBridge(bufferSize, std::move(logger), defaultTimeout));
  std::promise<std::optional<Error>> ready;
  std::future<std::optional<Error>> readyResult = ready.get_future();
  DllBridge* self = bridge.get();
  // The promise lives with the worker thread, so setting it never races with this frame's end.
  try {
    bridge->worker_->thread = std::thread([self, absoluteText, folder, ready = std::move(ready)]() mutable {
      self->staThread(absoluteText, folder, ready);
    });
  } catch (const std::system_error& e) {
    // The process is out of threads: start-up cannot go on. The bridge goes without a worker to wait for.
    bridge->worker_->finished = true;
    throw std::system_error(e.code(), "start the device worker thread");
  }
  std::optional<Error> failure = readyResult.get();
  if (failure) {
    bridge->worker_->thread.join();
    return std::unexpected(std::move(*failure));
  }
  return bridge;
}

void DllBridge::staThread(const std::string& absolutePath, const std::string& folder,
                          std::promise<std::optional<Error>>& ready) {
  Worker& w = *worker_;
  // The vendor library finds its own dependencies and its connection file relative to its folder, also
  // for dependencies it loads later, during a call: both settings hold while the worker lives and are put
  // back as they were when it ends.
  const std::string previousDllDirectory = platform::dllDirectory();
  platform::setDllDirectory(folder);
  std::error_code ec;
  const fs::path previous = fs::current_path(ec);
  const bool restorable = !ec;
  fs::current_path(platform::toPath(folder), ec);
  const auto leave = [&] {
    if (restorable) {
      std::error_code ignored;
      fs::current_path(previous, ignored);
    }
    platform::setDllDirectory(previousDllDirectory);
    {
      std::lock_guard lock(w.mu);
      w.finished = true;
    }
    w.ended.notify_all();
  };

  Result<platform::NativeLibrary> lib = platform::NativeLibrary::load(absolutePath);
  if (!lib) {
    leave();
    ready.set_value(Error::wrap("LoadLibrary", lib.error()));
    return;
  }
  std::this_thread::sleep_for(kLoadSettle);
  library_ = *lib;
  libraryHandle_.store(library_.handle());
  ready.set_value(std::nullopt);

  for (;;) {
    std::unique_ptr<Worker::Item> item;
    {
      std::unique_lock lock(w.mu);
      w.notEmpty.wait(lock, [&] { return w.closed || !w.queue.empty(); });
      if (w.queue.empty()) break;
      item = std::move(w.queue.front());
      w.queue.pop_front();
    }
    // Only the caller holding the next ticket may take the slot, so every waiter has to look.
    w.notFull.notify_all();
    {
      std::lock_guard view(queueViewMu_);
      waitingSince_.erase(item->waitingEntry);
      busy_ = true;
    }
    std::optional<Error> outcome = runGuarded(item->work);
    {
      std::lock_guard view(queueViewMu_);
      busy_ = false;
    }
    item->reply.set_value(std::move(outcome));
  }
  leave();
}

std::optional<Error> DllBridge::runOnWorker(std::function<void()> work) {
  Worker& w = *worker_;
  auto item = std::make_unique<Worker::Item>();
  item->work = std::move(work);
  std::future<std::optional<Error>> reply = item->reply.get_future();
  // A caller waiting for room in a full queue waits as much as one inside it: both count as waiting.
  {
    std::lock_guard view(queueViewMu_);
    item->waitingEntry = waitingSince_.insert(std::chrono::steady_clock::now());
  }
  const auto waitingEntry = item->waitingEntry;
  bool refused = false;
  {
    std::unique_lock lock(w.mu);
    const std::uint64_t ticket = w.nextTicket++;
    w.notFull.wait(lock, [&] {
      return disposed_.load() || w.closed || (ticket == w.admitted && w.queue.size() < kQueueCapacity);
    });
    // Checked under the same lock under which Close drains the queue: an item is either drained and
    // answered by Close, or never queued.
    refused = disposed_.load() || w.closed;
    if (!refused) {
      ++w.admitted;
      w.queue.push_back(std::move(item));
    }
  }
  if (refused) {
    std::lock_guard view(queueViewMu_);
    waitingSince_.erase(waitingEntry);
    return disposedError();
  }
  // The next ticket may go in too while there is room.
  w.notFull.notify_all();
  w.notEmpty.notify_one();
  return reply.get();
}

Result<platform::NativeProc> DllBridge::getProc(std::string_view name) const {
  void* const handle = libraryHandle_.load();
  if (handle == nullptr) return fail(format("export not found: %s", name));
  // Every device request looks its export up more than once, and on Linux each look-up also asks the loader
  // which object defines the symbol. An address stays valid while the library is loaded, and the library is
  // loaded once per bridge. Only exports found are kept: the names come from callers, and a cache of
  // misses would grow with every name a caller makes up.
  {
    std::lock_guard lock(exportsMu_);
    if (auto it = exports_.find(name); it != exports_.end()) return it->second;
  }
  platform::NativeProc proc = platform::findSymbol(handle, name);
  if (proc == nullptr) return fail(format("export not found: %s", name));
  std::lock_guard lock(exportsMu_);
  exports_.emplace(std::string(name), proc);
  return proc;
}

void DllBridge::Close() {
  Worker& w = *worker_;
  std::deque<std::unique_ptr<Worker::Item>> orphans;
  {
    std::lock_guard lock(w.mu);
    if (disposed_.load()) return;
    disposed_.store(true);
    orphans.swap(w.queue);
  }
  w.notFull.notify_all();
  {
    std::lock_guard view(queueViewMu_);
    for (auto& item : orphans) waitingSince_.erase(item->waitingEntry);
  }
  // Queued work never runs once closing began, but every caller still gets its answer.
  for (auto& item : orphans) item->reply.set_value(disposedError());

  const auto deadline = std::chrono::steady_clock::now() + kCloseWait;
  while (nativeDepth_.load() > 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(kClosePoll);

  bool ended = false;
  {
    std::unique_lock lock(w.mu);
    w.closed = true;
    w.notEmpty.notify_all();
    ended = w.ended.wait_until(lock, deadline, [&] { return w.finished; });
  }
  // A call still running after the wait keeps the library loaded under it; the destructor frees it
  // once that call has returned.
  if (!ended) return;
  if (w.thread.joinable()) w.thread.join();
  libraryHandle_.store(nullptr);
  library_.free();
}

DllBridge::~DllBridge() {
  Close();
  // A work function left running by Close still refers to this bridge: wait for it before going away.
  if (worker_->thread.joinable()) worker_->thread.join();
  libraryHandle_.store(nullptr);
  library_.free();
}

bool DllBridge::HasHandle() const { return hInt_.load() != 0; }
bool DllBridge::IsLoaded() const { return libraryHandle_.load() != nullptr; }
std::string DllBridge::HandleInfo() const { return handleInfoText(hInt_.load()); }
std::uint64_t DllBridge::TrackedHTrx() const { return hTrx_.load(); }
bool DllBridge::HasExport(std::string_view name) const { return getProc(name).has_value(); }

// ---- Acquiring the interface handle ----

std::uint32_t DllBridge::InitializeInterface(std::string_view interfaceId, std::string_view payload) {
  const Bytes id = toBytes(interfaceId);

  // First route: an interface the library already knows by its id.
  if (Result<platform::NativeProc> byId = getProc("FP3_GetInterfaceHandleByID")) {
    Result<RouteResult> reply = invoke([this, proc = *byId, &id]() -> Result<RouteResult> {
      NativeBracket bracket(*this);
      std::uint32_t handle = 0;
      const std::uint64_t slots[] = {addressOf(&handle), addressOf(id.data())};
      NativeCall running(*this, "FP3_GetInterfaceHandleByID", defaultTimeout_);
      const auto rc = static_cast<std::uint32_t>(platform::callNative(proc, slots));
      return RouteResult{rc, handle};
    });
    if (reply) {
      const auto [rc, handle] = *reply;
      logger_->Info("FP3_GetInterfaceHandleByID: rc=0x%08X, hInt=0x%08X", rc, handle);
      if (rc == 0 && handle != 0) {
        hInt_.store(handle);
        return 0;
      }
    }
  }

  // Second route: create the interface from the connection settings.
  Result<platform::NativeProc> create = getProc("Json_FP3_CreateInterface");
  if (!create) {
    logger_->Error("Json_FP3_CreateInterface export not found");
    return 0xFFFFFFFFu;
  }
  Result<RouteResult> reply = invoke([this, proc = *create, &id, payload]() -> Result<RouteResult> {
    NativeBracket bracket(*this);
    const Bytes payloadBytes = toBytes(payload);
    std::uint32_t handle = 0;
    const std::uint64_t slots[] = {addressOf(&handle), addressOf(id.data()), 1, addressOf(payloadBytes.data())};
    NativeCall running(*this, "Json_FP3_CreateInterface", defaultTimeout_);
    const auto rc = static_cast<std::uint32_t>(platform::callNative(proc, slots));
    return RouteResult{rc, handle};
  });
  if (!reply) {
    logger_->Error("CreateInterface invoke error: %v", reply.error());
    return 0xFFFFFFFFu;
  }
  const auto [rc, handle] = *reply;
  logger_->Info("Json_FP3_CreateInterface: rc=0x%08X, hInt=0x%08X", rc, handle);
  // A failed acquisition never takes away a handle that still works.
  if (rc == 0 && handle != 0) hInt_.store(handle);
  return rc;
}

// ---- What the worker is running: written around every call into the library, read by a stop that has to
// decide whether that call will ever return ----

std::optional<DllBridge::RunningCall> DllBridge::runningCall() const {
  std::lock_guard lock(runningMu_);
  return running_;
}

DllBridge::QueueSnapshot DllBridge::queueSnapshot() const {
  QueueSnapshot snapshot;
  {
    std::lock_guard view(queueViewMu_);
    snapshot.busy = busy_;
    snapshot.waiting = waitingSince_.size();
    if (!waitingSince_.empty()) snapshot.oldestWaitingSince = *waitingSince_.begin();
  }
  // Taken after the view lock is let go: no lock is held while another is taken.
  if (snapshot.busy) snapshot.running = runningCall();
  return snapshot;
}

DllBridge::RequestScope::RequestScope(DllBridge& b, std::string_view signature, std::string_view requestId) : b_(b) {
  b_.scopeSignature_ = signature;
  b_.scopeRequestId_ = requestId;
}

DllBridge::RequestScope::~RequestScope() {
  b_.scopeSignature_.clear();
  b_.scopeRequestId_.clear();
}

DllBridge::NativeCall::NativeCall(DllBridge& b, std::string_view exportName, std::int64_t timeoutMs) : b_(b) {
  RunningCall call{std::string(exportName),
                   b_.scopeSignature_,
                   b_.scopeRequestId_,
                   timeoutMs,
                   std::chrono::steady_clock::now(),
                   std::chrono::system_clock::now()};
  std::lock_guard lock(b_.runningMu_);
  b_.running_ = std::move(call);
}

DllBridge::NativeCall::~NativeCall() {
  std::lock_guard lock(b_.runningMu_);
  b_.running_.reset();
}

}  // namespace tsb::device
