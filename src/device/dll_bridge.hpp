#pragma once
// The one object through which the bridge touches the device library. A dedicated worker thread loads the
// library and runs every native call, one at a time, in queue order.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "device/function_result.hpp"
#include "device/native_request.hpp"
#include "device/shape_spec.hpp"
#include "logging/logger.hpp"
#include "platform/native_library.hpp"
#include "util/error.hpp"

namespace tsb::device {

class DeviceHost;

// The library in a device host process of its own (see device_host.hpp) instead of this one.
struct HostOptions {
  // A call still running this long after its own time-out is abandoned and the host ended.
  std::int64_t hangGraceMs = 60000;
  // Where the crash log lies; a host that ends during a call gets an entry there.
  std::string crashLogDir;
};

// The device host's restarts, as diagnose shows them.
struct HostRestarts {
  std::uint64_t count = 0;
  std::string lastReason;                                       // why the host last ended
  std::optional<std::chrono::system_clock::time_point> lastAt;  // when it last ended
};

class DllBridge {
 public:
  // Returns once the worker has loaded the library (at least 1.5 s on success), or with the failure:
  // "resolve DLL path: %w", "DLL not found: %s", "LoadLibrary: %w". Throws std::system_error when no thread
  // can be made for the worker. With `host`, the worker starts a device host that loads the library, and
  // every native call goes there; a host that ends is started again.
  static Result<std::unique_ptr<DllBridge>> NewDllBridge(const std::string& path, std::int64_t bufferSize,
                                                         std::shared_ptr<logging::Logger> logger,
                                                         std::int64_t defaultTimeout,
                                                         std::optional<HostOptions> host = std::nullopt);
  ~DllBridge();
  DllBridge(const DllBridge&) = delete;
  DllBridge& operator=(const DllBridge&) = delete;

  // Refuses further work, waits up to 5 s for a running native call, stops the worker, frees the library.
  void Close();

  bool HasHandle() const;
  bool IsLoaded() const;
  bool IsDisposed() const { return disposed_.load(); }
  std::string HandleInfo() const;  // "not acquired" or "0x%08X"
  std::uint64_t TrackedHTrx() const;
  bool HasExport(std::string_view name) const;
  // The device host is down and being started again; why (empty while it is up, and always without a host).
  bool IsDown() const;
  std::string DownReason() const;
  HostRestarts Restarts() const;

  // Acquires the interface handle (two routes); returns the 32-bit return code.
  std::uint32_t InitializeInterface(std::string_view interfaceId, std::string_view payload);

  // Runs fn, which returns a Result<T>, on the worker thread and gives its result ("bridge is disposed" once
  // Close began; "work failed: %s" when it throws). The caller waits until fn has run or never will, so fn
  // may refer to the caller's locals.
  template <class Fn>
  std::invoke_result_t<Fn&> invoke(Fn&& fn) {
    using R = std::invoke_result_t<Fn&>;
    std::optional<R> result;
    std::optional<Error> refused = runOnWorker([&] { result.emplace(fn()); });
    if (refused) return std::unexpected(std::move(*refused));
    return std::move(*result);
  }

  // invoke for the work of one device request: its native calls carry the request's signature and id,
  // and Close waits for the whole of it as for one native call.
  template <class Fn>
  std::invoke_result_t<Fn&> invokeRequest(std::string_view signature, std::string_view requestId, Fn&& fn) {
    return invoke([&] {
      CountedNativeWork counted(*this);
      RequestLabelScope labelled(*this, signature, requestId);
      return fn();
    });
  }

  // ---- On the worker thread ----

  // Runs one call shape: the export looked up once (the shape's fixed one, else the call's), the members
  // read into the slots, the call made, and the shape's effect on the tracked transaction handle taken.
  // Fails with "export not found: %s", a member its slot cannot take as sent (InvalidParameter, before
  // anything is called), or as callNatives fails.
  Result<NativeOutcome> run(const ShapeSpec& spec, const ShapeCall& call);
  // The call a shape makes, its members read, not made yet and its export not looked up; for calls made
  // together by callNatives. Fails as run does before the call.
  Result<ShapeRequest> describe(const ShapeSpec& spec, const ShapeCall& call) const;
  // Calls that do not depend on each other's results, each with `timeoutMs`: the device host gets them in
  // one message and runs them one after the other. The whole fails as one call would (DeviceLost or
  // DeviceHung when the host ends or does not answer within the time-outs and the grace; DeviceUnavailable
  // while it is down); a call alone fails only when the library lacks its export.
  Result<std::vector<Result<NativeReply>>> callNatives(std::span<const NativeRequest> requests, std::int64_t timeoutMs);
  // One call to the library this process loaded, as the device host serves it for the bridge: none when
  // the library lacks the export.
  std::optional<NativeReply> callInThisProcess(const NativeRequest& request);

  std::uint32_t hInt() const { return hInt_.load(); }
  std::int64_t bufferSize() const { return bufferSize_; }
  std::int64_t defaultTimeout() const { return defaultTimeout_; }
  logging::Logger& logger() { return *logger_; }

  // ---- The native call in progress, for a stop that must not wait for it forever ----
  struct RunningCall {
    std::string exportName;
    std::string signature;       // of the device request that made it; empty for the interface calls
    std::string requestId;       // empty when no device request made it
    std::int64_t timeoutMs = 0;  // as passed to the export; the default time-out where it takes none
    std::chrono::steady_clock::time_point started;
    std::chrono::system_clock::time_point startedAt;  // the same moment on the wall clock, for display
  };
  // Safe from any thread.
  std::optional<RunningCall> runningCall() const;

  // ---- The queue as an operator sees it: taken under a lock of its own, never waiting for the worker ----
  struct QueueSnapshot {
    bool busy = false;                   // the worker is running a work item
    std::optional<RunningCall> running;  // the native call in progress, if the item is inside one
    std::size_t waiting = 0;             // work items queued (or waiting for room in the queue), not yet taken
    std::optional<std::chrono::steady_clock::time_point> oldestWaitingSince;
  };
  // Safe from any thread.
  QueueSnapshot queueSnapshot() const;

 private:
  friend struct DllBridgeTestAccess;  // tests reach the library and the tracked handle directly

  DllBridge(std::int64_t bufferSize, std::shared_ptr<logging::Logger> logger, std::int64_t defaultTimeout,
            std::optional<HostOptions> host);

  // Counts a work function that makes native calls; Close waits for the count to fall to 0.
  class CountedNativeWork {
   public:
    explicit CountedNativeWork(DllBridge& b) : b_(b) { b_.nativeDepth_.fetch_add(1); }
    ~CountedNativeWork() { b_.nativeDepth_.fetch_sub(1); }
    CountedNativeWork(const CountedNativeWork&) = delete;
    CountedNativeWork& operator=(const CountedNativeWork&) = delete;

   private:
    DllBridge& b_;
  };

  // For the life of one device request's work: its native calls carry its signature and request id.
  class RequestLabelScope {
   public:
    RequestLabelScope(DllBridge& b, std::string_view signature, std::string_view requestId);
    ~RequestLabelScope();
    RequestLabelScope(const RequestLabelScope&) = delete;
    RequestLabelScope& operator=(const RequestLabelScope&) = delete;

   private:
    DllBridge& b_;
  };

  // Around one call into the library: the call is what runningCall shows and what the crash log names.
  class RecordedRunningCall {
   public:
    RecordedRunningCall(DllBridge& b, std::string_view exportName, std::int64_t timeoutMs);
    ~RecordedRunningCall();
    RecordedRunningCall(const RecordedRunningCall&) = delete;
    RecordedRunningCall& operator=(const RecordedRunningCall&) = delete;

   private:
    DllBridge& b_;
  };

  // Holds in builds with assertions: the library is touched from the worker thread alone.
  void assertOnWorker() const;
  // Looks an export up by name: "export not found: %s" when missing. In this process only.
  Result<platform::NativeProc> getProc(std::string_view name) const;
  // One native call, in this process or in the device host; fails as callNatives does.
  Result<NativeReply> callNative(const NativeRequest& request, std::int64_t timeoutMs);
  // One native call to an export of the library this process loaded, found beforehand.
  NativeReply callHere(platform::NativeProc proc, const NativeRequest& request, std::int64_t timeoutMs);
  struct Worker;
  struct WorkItem;
  // Runs one item and answers its caller.
  void runItem(WorkItem& item);
  // The two routes of acquiring the interface, on the worker thread.
  std::uint32_t acquireInterface(std::string_view interfaceId, std::string_view payload);
  // Whether the export exists, asked on the worker or any other thread.
  bool findExport(std::string_view name) const;
  // ---- The device host (worker thread unless said otherwise) ----
  void serveQueue(const std::string& absolutePath);
  Result<std::shared_ptr<DeviceHost>> startHost(const std::string& absolutePath);
  std::shared_ptr<DeviceHost> currentHost() const;  // any thread
  // The host ended under a call: logged, written to the crash log, and the host marked down.
  Error hostLost(const std::string& exportName, bool overdue, const std::string& description, std::int64_t timeoutMs);
  void markDown(const std::string& reason);
  // Starts the host again with growing pauses until it is up (and the interface acquired) or the bridge
  // closes; the calls waiting meanwhile are answered after each attempt that failed.
  void restartHost(const std::string& absolutePath);
  // Queues one work item and waits for it: nullopt once it ran, else why it did not (or what it threw).
  std::optional<Error> runOnWorker(std::function<void()> work);
  // The worker thread's body: loads the library in its folder, signals `ready`, then serves the queue.
  void runWorker(const std::string& absolutePath, const std::string& folder, std::promise<std::optional<Error>>& ready);

  std::atomic<void*> libraryHandle_{nullptr};
  platform::NativeLibrary library_;  // set by the worker before it signals ready; freed only once it ended
  // Exports found so far in the loaded library, by name; getProc fills it from any thread.
  mutable std::mutex exportsMu_;
  mutable std::map<std::string, platform::NativeProc, std::less<>> exports_;
  const std::int64_t bufferSize_;
  const std::int64_t defaultTimeout_;
  std::shared_ptr<logging::Logger> logger_;
  std::atomic<std::uint32_t> hInt_{0};
  std::atomic<std::uint64_t> hTrx_{0};
  std::atomic<bool> disposed_{false};  // written under the queue lock, so no caller slips in after Close
  std::atomic<std::int32_t> nativeDepth_{0};
  std::unique_ptr<Worker> worker_;
  std::atomic<std::thread::id> workerId_{};  // set by the worker thread as it starts

  const std::optional<HostOptions> hostOptions_;
  mutable std::mutex hostMu_;  // guards what follows
  std::shared_ptr<DeviceHost> host_;
  std::string downReason_;
  HostRestarts restarts_;
  std::optional<std::pair<std::string, std::string>> lastInterface_;  // the last acquisition's id and payload
  // Exports the host said the library has; look-ups of names it lacks are asked again.
  mutable std::set<std::string, std::less<>> hostExports_;
  // Set when the host was lost during the work item now running (worker thread only): its later calls
  // fail the same way, so a batch lost in its prepares is reported as lost, not as unavailable.
  std::optional<Error> lostInItem_;
  // The processor the worker and the host's library thread share (worker thread only); none on a machine
  // with one.
  std::optional<int> turnProcessor_;

  // The request whose work runs now (worker thread only), and the call it is in (guarded by runningMu_).
  std::string scopeSignature_;
  std::string scopeRequestId_;
  mutable std::mutex runningMu_;
  std::optional<RunningCall> running_;

  // When each waiting item was handed in, and whether the worker runs one. Kept apart from the queue's own
  // lock, which a caller holds while it waits for room, so that looking never waits behind the queue.
  mutable std::mutex queueViewMu_;
  std::multiset<std::chrono::steady_clock::time_point> waitingSince_;
  bool busy_ = false;
};

// DllBridge::run, then the output in the shape's form: the whole of one shape. On the worker thread.
Result<FunctionResult> runShape(DllBridge& bridge, const ShapeSpec& spec, const ShapeCall& call);

// A native call as the log names it: "[req=…] export [signature]", each part as it came with the request,
// its control characters escaped so that it cannot bring line breaks into a log.
std::string callLabel(const DllBridge::RunningCall& call);

// The text HandleInfo shows for an interface handle: "not acquired" for 0, else "0x%08X".
std::string handleInfoText(std::uint32_t hInt);

}  // namespace tsb::device
