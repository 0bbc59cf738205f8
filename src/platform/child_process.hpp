#pragma once
// A helper process of the bridge's own: this executable started again with a switch, joined to the bridge
// by two channels (each a pipe either way) for its messages and a pipe that carries its standard output
// and errors. It never outlives
// the bridge: on Linux it is killed when the thread that started it ends, on Windows when the bridge's
// job object closes.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace tsb::platform {

// One end of a pipe; closed with the object.
class PipeEnd {
 public:
  PipeEnd() = default;
  explicit PipeEnd(std::intptr_t handle) : handle_(handle) {}
  ~PipeEnd() { close(); }
  PipeEnd(PipeEnd&& other) noexcept : handle_(other.handle_) { other.handle_ = kNone; }
  PipeEnd& operator=(PipeEnd&& other) noexcept;
  PipeEnd(const PipeEnd&) = delete;
  PipeEnd& operator=(const PipeEnd&) = delete;

  // Reads exactly `size` bytes; false at the end of the stream or on a failure.
  bool readExactly(void* data, std::size_t size) const;
  // Reads what is there, up to `size` bytes, waiting for at least one; 0 at the end of the stream.
  std::size_t readSome(void* data, std::size_t size) const;
  // Writes every byte; false when the other end is gone.
  bool writeAll(std::string_view bytes) const;
  void close();
  std::intptr_t raw() const { return handle_; }

  static constexpr std::intptr_t kNone = -1;

 private:
  std::intptr_t handle_ = kNone;
};

class ChildProcess {
 public:
  // Starts this executable with `switchName`, the four message handles the child takes with
  // childChannels(), and `args`. Its standard output and errors go to output().
  static Result<std::unique_ptr<ChildProcess>> startSelf(std::string_view switchName,
                                                         const std::vector<std::string>& args);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  static constexpr int kChannels = 2;
  PipeEnd& toChild(int channel) { return toChild_[channel]; }
  PipeEnd& fromChild(int channel) { return fromChild_[channel]; }
  PipeEnd& output() { return output_; }

  // Ends the child at once (nothing when it has ended).
  void kill();
  // Waits up to `wait` for the child to end; true once it has.
  bool waitExit(std::chrono::milliseconds wait);
  // How the child ended, once it has: "exit code 3", "signal 11 (Segmentation fault)", "exception
  // 0xC0000005"; "still running" before.
  std::string exitDescription() const { return exitDescription_; }

 private:
  ChildProcess() = default;
  PipeEnd toChild_[kChannels];
  PipeEnd fromChild_[kChannels];
  PipeEnd output_;
  std::int64_t id_ = 0;
  std::intptr_t process_ = PipeEnd::kNone;  // the process handle on Windows
  bool ended_ = false;
  std::string exitDescription_ = "still running";
};

// In the child: one channel's two ends, from the arguments after the switch (read end, write end for each
// channel in turn). The child's own standard input is no pipe of the bridge's.
struct ChildChannel {
  PipeEnd in;
  PipeEnd out;
};
Result<ChildChannel> childChannel(std::string_view inText, std::string_view outText);

}  // namespace tsb::platform
