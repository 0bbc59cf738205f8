#include "device/device_host.hpp"

#include <cstdio>
#include <deque>

#include "device/dll_bridge.hpp"
#include "util/strformat.hpp"

#ifdef _WIN32
#include <windows.h>
#endif

namespace tsb::device {
namespace {

enum FrameType : std::uint8_t { kLoad = 0, kReady = 1, kLookup = 2, kCall = 3 };

// A frame's length is bounded: a damaged length must not make either side allocate without bound.
constexpr std::uint32_t kMaxFrame = 1u << 30;
// A look-up is answered by the host's reader at once, also while a call runs.
constexpr auto kLookupWait = std::chrono::seconds(10);
// Loading takes the library's own settling time; a host that has not said it is ready by then never will.
constexpr auto kReadyWait = std::chrono::seconds(60);
constexpr auto kEndWait = std::chrono::milliseconds(3000);

std::string frame(std::uint8_t type, std::uint64_t id, std::string_view body) {
  std::string out;
  const auto length = static_cast<std::uint32_t>(1 + 8 + body.size());
  out.reserve(4 + length);
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((length >> (8 * i)) & 0xFF));
  out.push_back(static_cast<char>(type));
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((id >> (8 * i)) & 0xFF));
  out.append(body);
  return out;
}

struct Frame {
  std::uint8_t type = 0;
  std::uint64_t id = 0;
  std::string body;
};

std::optional<Frame> readFrame(const platform::PipeEnd& pipe) {
  unsigned char head[4];
  if (!pipe.readExactly(head, sizeof head)) return std::nullopt;
  std::uint32_t length = 0;
  for (int i = 0; i < 4; ++i) length |= static_cast<std::uint32_t>(head[i]) << (8 * i);
  if (length < 9 || length > kMaxFrame) return std::nullopt;
  std::string bytes(length, '\0');
  if (!pipe.readExactly(bytes.data(), bytes.size())) return std::nullopt;
  Frame f;
  f.type = static_cast<std::uint8_t>(bytes[0]);
  for (int i = 0; i < 8; ++i) f.id |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[1 + i])) << (8 * i);
  f.body = bytes.substr(9);
  return f;
}

// A call's answer: a status byte (0 answered, 1 no such export), then the reply.
constexpr char kAnswered = 0;
constexpr char kNoExport = 1;

}  // namespace

DeviceHost::DeviceHost(std::unique_ptr<platform::ChildProcess> child, OutputFn output)
    : child_(std::move(child)),
      output_(std::move(output)) {}

Result<std::unique_ptr<DeviceHost>> DeviceHost::start(const std::string& absolutePath, OutputFn output) {
  auto child = platform::ChildProcess::startSelf(kDeviceHostSwitch, {});
  if (!child) return std::unexpected(Error::wrap("device host", child.error()));
  std::unique_ptr<DeviceHost> host(new DeviceHost(std::move(*child), std::move(output)));
  host->frameReader_ = std::thread([h = host.get()] { h->readFrames(); });
  host->outputReader_ = std::thread([h = host.get()] { h->readOutput(); });
  // The path travels on the pipe, not the command line, which would not carry every character on Windows.
  {
    std::lock_guard lock(host->writeMu_);
    host->child_->toChild().writeAll(frame(kLoad, 0, absolutePath));
  }

  std::unique_lock lock(host->mu_);
  const bool settled = host->answered_.wait_for(lock, kReadyWait, [&] { return host->ready_ || host->ended_; });
  if (host->ready_) {
    const std::string body = *host->ready_;
    lock.unlock();
    if (!body.empty() && body[0] == 1) return host;
    return fail(body.empty() ? std::string("device host: no answer") : body.substr(1));
  }
  lock.unlock();
  if (!settled) host->child_->kill();
  return fail("device host: ended while loading the library (" + host->exitDescription() + ")");
}

DeviceHost::~DeviceHost() {
  // The host ends when its input closes; one that does not is ended.
  child_->toChild().close();
  if (!child_->waitExit(kEndWait)) child_->kill();
  child_->waitExit(kEndWait);
  if (frameReader_.joinable()) frameReader_.join();
  if (outputReader_.joinable()) outputReader_.join();
}

void DeviceHost::readFrames() {
  for (;;) {
    std::optional<Frame> f = readFrame(child_->fromChild());
    std::lock_guard lock(mu_);
    if (!f) {
      ended_ = true;
      answered_.notify_all();
      return;
    }
    if (f->type == kReady) {
      ready_ = std::move(f->body);
    } else if (auto it = answers_.find(f->id); it != answers_.end()) {
      it->second = std::move(f->body);
    }
    answered_.notify_all();
  }
}

void DeviceHost::readOutput() {
  std::string pending;
  char buffer[4096];
  for (;;) {
    const std::size_t n = child_->output().readSome(buffer, sizeof buffer);
    if (n == 0) break;
    pending.append(buffer, n);
    for (std::size_t at = pending.find('\n'); at != std::string::npos; at = pending.find('\n')) {
      std::string line = pending.substr(0, at);
      pending.erase(0, at + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (output_ && !line.empty()) output_(line);
    }
    // A line without an end is passed on in pieces rather than held without bound.
    if (pending.size() > 16384) {
      if (output_) output_(pending);
      pending.clear();
    }
  }
  if (output_ && !pending.empty()) output_(pending);
}

std::optional<std::string> DeviceHost::exchange(std::uint8_t type, std::string_view body,
                                                std::chrono::steady_clock::time_point deadline) {
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mu_);
    if (ended_) return std::nullopt;
    id = nextId_++;
    answers_.emplace(id, std::nullopt);
  }
  bool sent = false;
  {
    std::lock_guard lock(writeMu_);
    sent = child_->toChild().writeAll(frame(type, id, body));
  }
  std::unique_lock lock(mu_);
  if (sent) answered_.wait_until(lock, deadline, [&] { return ended_ || answers_[id].has_value(); });
  std::optional<std::string> answer = std::move(answers_[id]);
  answers_.erase(id);
  return answer;
}

std::expected<NativeReply, DeviceHost::CallFailure> DeviceHost::call(const NativeRequest& request,
                                                                     std::chrono::steady_clock::time_point deadline) {
  std::string body;
  encodeRequest(request, body);
  std::optional<std::string> answer = exchange(kCall, body, deadline);
  if (answer && !answer->empty() && (*answer)[0] == kNoExport) {
    return std::unexpected(CallFailure{.notFound = true});
  }
  if (answer && !answer->empty() && (*answer)[0] == kAnswered) {
    if (std::optional<NativeReply> reply = decodeReply(std::string_view(*answer).substr(1), request)) {
      return std::move(*reply);
    }
  }
  // No answer (or one that makes no sense): the host is ended either way, so it cannot answer late.
  bool overdue = false;
  {
    std::lock_guard lock(mu_);
    overdue = !ended_;
  }
  return std::unexpected(CallFailure{.overdue = overdue, .description = end()});
}

std::optional<bool> DeviceHost::lookup(std::string_view name) {
  std::optional<std::string> answer = exchange(kLookup, name, std::chrono::steady_clock::now() + kLookupWait);
  if (!answer || answer->size() != 1) return std::nullopt;
  return (*answer)[0] == 1;
}

std::string DeviceHost::end() {
  child_->kill();
  return exitDescription();
}

std::string DeviceHost::exitDescription() {
  // The process may still be on its way out when its pipe closed.
  if (!child_->waitExit(kEndWait)) {
    child_->kill();
    child_->waitExit(kEndWait);
  }
  return child_->exitDescription();
}

bool DeviceHost::alive() const {
  std::lock_guard lock(const_cast<std::mutex&>(mu_));
  return !ended_;
}

// ---- The host's side ----

namespace {

class HostService {
 public:
  HostService(platform::ChildChannel channel, std::unique_ptr<DllBridge> bridge)
      : channel_(std::move(channel)),
        bridge_(std::move(bridge)) {}

  // Serves until the bridge closes the pipe.
  void serve() {
    std::thread caller([this] { runCalls(); });
    for (;;) {
      std::optional<Frame> f = readFrame(channel_.in);
      if (!f) break;
      if (f->type == kLookup) {
        const bool found = bridge_->HasExport(f->body);
        send(kLookup, f->id, std::string(1, found ? '\1' : '\0'));
      } else if (f->type == kCall) {
        std::lock_guard lock(mu_);
        calls_.push_back(std::move(*f));
        wake_.notify_one();
      }
    }
    {
      std::lock_guard lock(mu_);
      closing_ = true;
    }
    wake_.notify_one();
    // A call that never returns keeps this process: the bridge ends it.
    caller.join();
  }

 private:
  void runCalls() {
    for (;;) {
      Frame f;
      {
        std::unique_lock lock(mu_);
        wake_.wait(lock, [&] { return closing_ || !calls_.empty(); });
        if (calls_.empty()) return;
        f = std::move(calls_.front());
        calls_.pop_front();
      }
      std::string answer;
      std::optional<NativeRequest> request = decodeRequest(f.body);
      if (!request) {
        answer.push_back(kNoExport);
      } else {
        Result<NativeReply> reply = bridge_->invoke([&]() -> Result<NativeReply> {
          Result<platform::NativeProc> proc = bridge_->getProc(request->exportName);
          if (!proc) return std::unexpected(proc.error());
          return runNativeRequest(*proc, *request);
        });
        if (reply) {
          answer.push_back(kAnswered);
          encodeReply(*reply, answer);
        } else {
          answer.push_back(kNoExport);
        }
      }
      send(kCall, f.id, answer);
    }
  }

  void send(std::uint8_t type, std::uint64_t id, std::string_view body) {
    std::lock_guard lock(writeMu_);
    channel_.out.writeAll(frame(type, id, body));
  }

  platform::ChildChannel channel_;
  std::unique_ptr<DllBridge> bridge_;
  std::mutex writeMu_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<Frame> calls_;
  bool closing_ = false;
};

#ifdef _WIN32
// A fault inside the library ends the host with the fault's own code, at once: no dialog, no debugger.
LONG WINAPI endOnFault(EXCEPTION_POINTERS* info) {
  const DWORD code = info != nullptr && info->ExceptionRecord != nullptr ? info->ExceptionRecord->ExceptionCode : 1;
  TerminateProcess(GetCurrentProcess(), code);
  return EXCEPTION_EXECUTE_HANDLER;
}
#endif

}  // namespace

int runDeviceHost(int argc, char** argv) {
  if (argc < 4) return 2;
#ifdef _WIN32
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
  SetUnhandledExceptionFilter(endOnFault);
#endif
  Result<platform::ChildChannel> channel = platform::childChannel(argv[2], argv[3]);
  if (!channel) return 2;
  std::optional<Frame> load = readFrame(channel->in);
  if (!load || load->type != kLoad) return 2;
  // The bridge's own settings say what it passes: the buffer sizes travel with each call, the time-out too.
  Result<std::unique_ptr<DllBridge>> bridge = DllBridge::NewDllBridge(load->body, 1, nullptr, 0);
  std::string ready(1, bridge ? '\1' : '\0');
  if (!bridge) ready += bridge.error().message();
  channel->out.writeAll(frame(kReady, 0, ready));
  if (!bridge) return 3;
  std::fflush(stdout);
  HostService service(std::move(*channel), std::move(*bridge));
  service.serve();
  return 0;
}

}  // namespace tsb::device
