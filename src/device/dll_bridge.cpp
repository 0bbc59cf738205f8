#include "device/dll_bridge.hpp"

#include <algorithm>
#include <cassert>
#include <chrono>
#include <exception>
#include <filesystem>
#include <system_error>
#include <utility>

#include "device/device_host.hpp"
#include "device/request_error.hpp"
#include "logging/log_text.hpp"
#include "platform/fatal_faults.hpp"
#include "platform/paths.hpp"
#include "platform/processor.hpp"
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

struct DllBridge::WorkItem {
  std::function<void()> work;
  std::promise<std::optional<Error>> reply;
  std::multiset<std::chrono::steady_clock::time_point>::iterator waitingEntry;  // in waitingSince_
};

struct DllBridge::Worker {
  using Item = WorkItem;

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

std::string callLabel(const DllBridge::RunningCall& call) {
  std::string label;
  if (!call.requestId.empty()) label += "[req=" + logging::escapeControls(call.requestId) + "] ";
  label += logging::escapeControls(call.exportName);
  if (!call.signature.empty()) label += " [" + logging::escapeControls(call.signature) + "]";
  return label;
}

std::string handleInfoText(std::uint32_t hInt) { return hInt == 0 ? "not acquired" : hex8(hInt); }

DllBridge::DllBridge(std::int64_t bufferSize, std::shared_ptr<logging::Logger> logger, std::int64_t defaultTimeout,
                     std::optional<HostOptions> host)
    // Every output buffer is passed by a pointer to its first byte, so none may be empty.
    : bufferSize_(std::max<std::int64_t>(bufferSize, 1)),
      defaultTimeout_(defaultTimeout),
      logger_(std::move(logger)),
      worker_(std::make_unique<Worker>()),
      hostOptions_(std::move(host)) {}

Result<std::unique_ptr<DllBridge>> DllBridge::NewDllBridge(const std::string& path, std::int64_t bufferSize,
                                                           std::shared_ptr<logging::Logger> logger,
                                                           std::int64_t defaultTimeout,
                                                           std::optional<HostOptions> host) {
  // The system's own rule, not the library's: the C++ library reads a "\\?\" path as relative.
  Result<std::string> resolved = platform::absolutePath(path);
  if (!resolved) return std::unexpected(Error::wrap("resolve DLL path", resolved.error()));
  const std::string absoluteText = std::move(*resolved);
  const fs::path absolute = platform::toPath(absoluteText);

  std::error_code ec;
  const fs::file_status st = fs::status(absolute, ec);
  if (st.type() == fs::file_type::not_found) return fail(format("DLL not found: %s", absoluteText));

  const std::string folder = platform::toUtf8(absolute.parent_path());
  std::unique_ptr<DllBridge> bridge(new DllBridge(bufferSize, std::move(logger), defaultTimeout, std::move(host)));
  std::promise<std::optional<Error>> ready;
  std::future<std::optional<Error>> readyResult = ready.get_future();
  DllBridge* self = bridge.get();
  // The promise lives with the worker thread, so setting it never races with this frame's end.
  try {
    bridge->worker_->thread = std::thread([self, absoluteText, folder, ready = std::move(ready)]() mutable {
      self->runWorker(absoluteText, folder, ready);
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

void DllBridge::runWorker(const std::string& absolutePath, const std::string& folder,
                          std::promise<std::optional<Error>>& ready) {
  workerId_.store(std::this_thread::get_id());
  Worker& w = *worker_;
  if (hostOptions_) {
    // This thread and the host's library thread take turns at every call: on one processor, each turn
    // is handed over without waking another processor.
    turnProcessor_ = platform::turnTakingProcessor();
    if (turnProcessor_) platform::keepThreadOn(*turnProcessor_);
    // The host loads the library by the rules below in its own process; this one keeps its folder.
    Result<std::shared_ptr<DeviceHost>> host = startHost(absolutePath);
    if (!host) {
      {
        std::lock_guard lock(w.mu);
        w.finished = true;
      }
      w.ended.notify_all();
      ready.set_value(host.error());
      return;
    }
    {
      std::lock_guard lock(hostMu_);
      host_ = std::move(*host);
    }
    ready.set_value(std::nullopt);
    serveQueue(absolutePath);
    // Ending the host frees the library.
    std::shared_ptr<DeviceHost> last;
    {
      std::lock_guard lock(hostMu_);
      last = std::move(host_);
      host_.reset();
    }
    last.reset();
    {
      std::lock_guard lock(w.mu);
      w.finished = true;
    }
    w.ended.notify_all();
    return;
  }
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
  serveQueue(absolutePath);
  leave();
}

void DllBridge::serveQueue(const std::string& absolutePath) {
  Worker& w = *worker_;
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
    runItem(*item);
    if (hostOptions_ && IsDown()) restartHost(absolutePath);
  }
}

void DllBridge::runItem(WorkItem& item) {
  {
    std::lock_guard view(queueViewMu_);
    waitingSince_.erase(item.waitingEntry);
    busy_ = true;
  }
  lostInItem_.reset();
  std::optional<Error> outcome = runGuarded(item.work);
  lostInItem_.reset();
  {
    std::lock_guard view(queueViewMu_);
    busy_ = false;
  }
  item.reply.set_value(std::move(outcome));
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
bool DllBridge::IsLoaded() const {
  if (hostOptions_) return currentHost() != nullptr;
  return libraryHandle_.load() != nullptr;
}
std::string DllBridge::HandleInfo() const { return handleInfoText(hInt_.load()); }
std::uint64_t DllBridge::TrackedHTrx() const { return hTrx_.load(); }
bool DllBridge::HasExport(std::string_view name) const { return findExport(name); }

void DllBridge::assertOnWorker() const { assert(std::this_thread::get_id() == workerId_.load()); }

bool DllBridge::findExport(std::string_view name) const {
  if (!hostOptions_) return getProc(name).has_value();
  {
    std::lock_guard lock(hostMu_);
    if (hostExports_.contains(name)) return true;
  }
  std::shared_ptr<DeviceHost> host = currentHost();
  if (!host || host->lookup(name) != std::optional<bool>(true)) return false;
  // Only exports found are kept, as in getProc.
  std::lock_guard lock(hostMu_);
  hostExports_.emplace(name);
  return true;
}

// ---- One native call, here or in the device host ----

namespace {

// What a group of calls is called in the log and the crash log: its export when it is one call, else
// "one of N calls to A, B" with each export named once.
std::string groupName(std::span<const NativeRequest> requests) {
  if (requests.size() == 1) return requests.front().exportName;
  std::vector<std::string_view> names;
  for (const NativeRequest& r : requests) {
    if (std::find(names.begin(), names.end(), r.exportName) == names.end()) names.push_back(r.exportName);
  }
  std::string out = format("one of %d calls to ", requests.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += names[i];
  }
  return out;
}

}  // namespace

NativeReply DllBridge::callHere(platform::NativeProc proc, const NativeRequest& request, std::int64_t timeoutMs) {
  RecordedRunningCall running(*this, request.exportName, timeoutMs);
  return runNativeRequest(proc, request);
}

std::optional<NativeReply> DllBridge::callInThisProcess(const NativeRequest& request) {
  assertOnWorker();
  Result<platform::NativeProc> proc = getProc(request.exportName);
  if (!proc) return std::nullopt;
  return runNativeRequest(*proc, request);
}

Result<NativeReply> DllBridge::callNative(const NativeRequest& request, std::int64_t timeoutMs) {
  Result<std::vector<Result<NativeReply>>> replies = callNatives(std::span(&request, 1), timeoutMs);
  if (!replies) return std::unexpected(std::move(replies.error()));
  return std::move(replies->front());
}

Result<std::vector<Result<NativeReply>>> DllBridge::callNatives(std::span<const NativeRequest> requests,
                                                                std::int64_t timeoutMs) {
  assertOnWorker();
  for (const NativeRequest& request : requests) {
    if (request.args.size() > platform::kMaxSlots) {
      return fail(format("too many arguments for %s", request.exportName));
    }
  }
  std::vector<Result<NativeReply>> replies;
  replies.reserve(requests.size());
  if (requests.empty()) return replies;
  if (!hostOptions_) {
    for (const NativeRequest& request : requests) {
      Result<platform::NativeProc> proc = getProc(request.exportName);
      if (proc) {
        replies.emplace_back(callHere(*proc, request, timeoutMs));
      } else {
        replies.emplace_back(std::unexpected(std::move(proc.error())));
      }
    }
    return replies;
  }
  // The group is given the time of all its calls; a negative time-out gives a call no time of its own, and
  // the sums stay far from overflow either way.
  const auto count = static_cast<std::int64_t>(requests.size());
  const std::int64_t groupTimeoutMs =
      count == 1 ? timeoutMs : std::clamp<std::int64_t>(timeoutMs, 0, std::int64_t{1} << 40) * count;
  const std::string name = groupName(requests);
  RecordedRunningCall running(*this, name, groupTimeoutMs);
  std::shared_ptr<DeviceHost> host = currentHost();
  if (!host) {
    if (lostInItem_) return std::unexpected(*lostInItem_);
    return std::unexpected(deviceUnavailable(DownReason()));
  }
  const std::int64_t allowedMs = std::clamp<std::int64_t>(groupTimeoutMs, 0, std::int64_t{1} << 50) +
                                 std::clamp<std::int64_t>(hostOptions_->hangGraceMs, 0, std::int64_t{1} << 40);
  auto answers = host->call(requests, std::chrono::steady_clock::now() + std::chrono::milliseconds(allowedMs));
  if (!answers) {
    return std::unexpected(hostLost(name, answers.error().overdue, answers.error().description, groupTimeoutMs));
  }
  for (std::size_t i = 0; i < requests.size(); ++i) {
    if ((*answers)[i]) {
      replies.emplace_back(std::move(*(*answers)[i]));
    } else {
      replies.emplace_back(fail(format("export not found: %s", requests[i].exportName)));
    }
  }
  return replies;
}

void DllBridge::restartHost(const std::string& absolutePath) {
  Worker& w = *worker_;
  constexpr auto kFirstPause = std::chrono::seconds(1);
  constexpr auto kLongestPause = std::chrono::seconds(30);
  auto pause = std::chrono::duration_cast<std::chrono::seconds>(kFirstPause);
  for (;;) {
    if (logger_) logger_->Warn("Device host: starting it again in %ds (%s)", pause.count(), DownReason());
    {
      std::unique_lock lock(w.mu);
      if (w.notEmpty.wait_for(lock, pause, [&] { return w.closed || disposed_.load(); })) return;
    }
    {
      std::lock_guard lock(hostMu_);
      ++restarts_.count;
    }
    Result<std::shared_ptr<DeviceHost>> host = startHost(absolutePath);
    if (host) {
      std::optional<std::pair<std::string, std::string>> iface;
      {
        std::lock_guard lock(hostMu_);
        host_ = std::move(*host);
        downReason_.clear();
        iface = lastInterface_;
      }
      // The interface is acquired again as at start-up; that may end the host once more.
      if (iface) acquireInterface(iface->first, iface->second);
      lostInItem_.reset();
      if (!IsDown()) {
        if (logger_) logger_->Info("Device host: started again, interface %s", HandleInfo());
        return;
      }
    } else {
      markDown("could not be started: " + host.error().message());
      if (logger_) logger_->Error("Device host: could not start it again: %s", host.error().message());
    }
    // The calls that waited for this attempt are answered now: their native calls fail at once.
    for (;;) {
      std::unique_ptr<Worker::Item> item;
      {
        std::lock_guard lock(w.mu);
        if (w.queue.empty()) break;
        item = std::move(w.queue.front());
        w.queue.pop_front();
      }
      w.notFull.notify_all();
      runItem(*item);
    }
    pause = std::min<std::chrono::seconds>(pause * 2, kLongestPause);
  }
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

DllBridge::RequestLabelScope::RequestLabelScope(DllBridge& b, std::string_view signature, std::string_view requestId)
    : b_(b) {
  b_.scopeSignature_ = signature;
  b_.scopeRequestId_ = requestId;
}

DllBridge::RequestLabelScope::~RequestLabelScope() {
  b_.scopeSignature_.clear();
  b_.scopeRequestId_.clear();
}

DllBridge::RecordedRunningCall::RecordedRunningCall(DllBridge& b, std::string_view exportName, std::int64_t timeoutMs)
    : b_(b) {
  RunningCall call{std::string(exportName),
                   b_.scopeSignature_,
                   b_.scopeRequestId_,
                   timeoutMs,
                   std::chrono::steady_clock::now(),
                   std::chrono::system_clock::now()};
  // Named for the crash log, should the bridge itself fault during the call.
  platform::setCallInFlight(callLabel(call));
  std::lock_guard lock(b_.runningMu_);
  b_.running_ = std::move(call);
}

DllBridge::RecordedRunningCall::~RecordedRunningCall() {
  platform::setCallInFlight({});
  std::lock_guard lock(b_.runningMu_);
  b_.running_.reset();
}

}  // namespace tsb::device
