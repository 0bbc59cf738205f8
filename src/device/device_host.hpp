#pragma once
// The device library in a process of its own. The bridge starts this executable again as the device host,
// which loads the library by the same rules as the bridge would and runs the native calls sent to it, one
// at a time on the thread that loaded it. A crash or a hang inside the library then ends the host, never
// the bridge.
//
// Two channels join them, each a pipe either way. On the call channel the host first says that it is ready
// (or why it could not load the library), then answers each call when it returns; only the bridge's device
// worker uses it, so a call is one write and one read, and so is a group of calls sent together. On the look-up channel
// the host answers at once whether the library has an export, also while a call runs. Messages are frames: a 4-byte
// little-endian length, then a type byte, an 8-byte id and the body.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "device/native_request.hpp"
#include "platform/child_process.hpp"
#include "util/error.hpp"

namespace tsb::device {

inline constexpr std::string_view kDeviceHostSwitch = "--device-host";

class FrameReader;

class DeviceHost {
 public:
  using OutputFn = std::function<void(const std::string& line)>;

  // Starts the host for the library at `absolutePath` and waits until it has loaded it. The failure is the
  // host's own text for a library that did not load ("LoadLibrary: …"), or "device host: %s" when the host
  // could not be started or ended first. `output` gets each line the host writes to its standard output
  // or errors, on a thread of its own. With `processor`, the host's library thread is kept on that
  // processor (see platform/processor.hpp).
  static Result<std::unique_ptr<DeviceHost>> start(const std::string& absolutePath, OutputFn output,
                                                   std::optional<int> processor = std::nullopt);
  ~DeviceHost();
  DeviceHost(const DeviceHost&) = delete;
  DeviceHost& operator=(const DeviceHost&) = delete;

  struct CallFailure {
    bool overdue = false;     // the deadline passed first (the host was ended for it)
    std::string description;  // how the host ended
  };
  // Each call's reply, in order; nothing for a call whose export the library lacks (the host lives on).
  using Replies = std::vector<std::optional<NativeReply>>;
  // Runs the native calls in the host, one after the other in one message, and waits for their answers
  // until `deadline`. One caller at a time.
  std::expected<Replies, CallFailure> call(std::span<const NativeRequest> requests,
                                           std::chrono::steady_clock::time_point deadline);
  // Whether the library has the export; nothing when the host did not answer. Any thread.
  std::optional<bool> lookup(std::string_view name);
  // Ends the host at once; how it ended ("signal 11 (Segmentation fault)", "exception 0xC0000005").
  std::string end();

 private:
  explicit DeviceHost(std::unique_ptr<platform::ChildProcess> child, OutputFn output);
  // One frame out and the answer in on the call channel; nothing when the host ended first. The host is
  // ended when `deadline` passes, which ends the wait too.
  std::optional<std::string> exchange(std::uint8_t type, std::string_view body,
                                      std::chrono::steady_clock::time_point deadline);
  void readOutput();
  // Ends the host once the deadline of the exchange in progress has passed.
  void watchDeadline();
  std::string exitDescription();

  std::unique_ptr<platform::ChildProcess> child_;
  std::unique_ptr<FrameReader> callReader_;
  std::unique_ptr<FrameReader> lookupReader_;
  OutputFn output_;
  std::mutex lookupMu_;  // one look-up at a time on its channel

  std::mutex mu_;  // guards what follows
  std::condition_variable stop_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;  // of the exchange in progress
  bool overdue_ = false;                                           // the host was ended for its deadline
  bool stopping_ = false;

  std::thread watcher_;
  std::thread outputReader_;
};

// The device host's own main: argv holds the switch and the two pipe handles; the library's path comes as
// the first frame. Returns the process's exit code.
int runDeviceHost(int argc, char** argv);

}  // namespace tsb::device
