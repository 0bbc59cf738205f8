#include "device/device_host.hpp"

#include <charconv>
#include <cstdio>

#include "device/dll_bridge.hpp"
#include "platform/processor.hpp"
#include "util/strformat.hpp"

#ifdef _WIN32
#include <windows.h>
#endif

namespace tsb::device {
namespace {

// The load frame carries the path one way and the ready answer the other.
enum FrameType : std::uint8_t { kLoad = 0, kLookup = 2, kCall = 3 };

// A frame's length is bounded: a damaged length must not make either side allocate without bound.
constexpr std::uint32_t kMaxFrame = 1u << 30;
constexpr int kCallChannel = 0;
constexpr int kLookupChannel = 1;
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

}  // namespace

// Reads the frames that arrive on one pipe in as few reads as it takes: a small frame that has arrived whole
// is one read, not one for its length and another for the rest.
class FrameReader {
 public:
  explicit FrameReader(const platform::PipeEnd& pipe) : pipe_(pipe) {}

  std::optional<Frame> next() {
    while (pending_.size() < 4) {
      if (!fill()) return std::nullopt;
    }
    std::uint32_t length = 0;
    for (int i = 0; i < 4; ++i)
      length |= static_cast<std::uint32_t>(static_cast<unsigned char>(pending_[i])) << (8 * i);
    if (length < 9 || length > kMaxFrame) return std::nullopt;
    const std::size_t whole = 4 + std::size_t{length};
    if (pending_.size() < whole) {
      const std::size_t have = pending_.size();
      pending_.resize(whole);
      if (!pipe_.readExactly(pending_.data() + have, whole - have)) return std::nullopt;
    }
    Frame f;
    f.type = static_cast<std::uint8_t>(pending_[4]);
    for (int i = 0; i < 8; ++i) {
      f.id |= static_cast<std::uint64_t>(static_cast<unsigned char>(pending_[5 + i])) << (8 * i);
    }
    f.body.assign(pending_, 13, length - 9);
    pending_.erase(0, whole);
    return f;
  }

 private:
  bool fill() {
    char buffer[16384];
    const std::size_t n = pipe_.readSome(buffer, sizeof buffer);
    pending_.append(buffer, n);
    return n > 0;
  }

  const platform::PipeEnd& pipe_;
  std::string pending_;  // read and not yet taken: the start of the next frame
};

namespace {

// A call message holds parts, each an 8-byte little-endian length and its bytes: one request per part.
// The answer holds one part per request: a status byte (0 answered, 1 no such export), then the reply.
constexpr char kAnswered = 0;
constexpr char kNoExport = 1;

void putPart(std::string& out, std::string_view part) {
  const std::uint64_t n = part.size();
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
  out.append(part);
}

std::optional<std::vector<std::string_view>> splitParts(std::string_view in) {
  std::vector<std::string_view> parts;
  while (!in.empty()) {
    if (in.size() < 8) return std::nullopt;
    std::uint64_t n = 0;
    for (int i = 0; i < 8; ++i) n |= static_cast<std::uint64_t>(static_cast<unsigned char>(in[i])) << (8 * i);
    in.remove_prefix(8);
    if (n > in.size()) return std::nullopt;
    parts.push_back(in.substr(0, static_cast<std::size_t>(n)));
    in.remove_prefix(static_cast<std::size_t>(n));
  }
  return parts;
}

}  // namespace

DeviceHost::DeviceHost(std::unique_ptr<platform::ChildProcess> child, OutputFn output)
    : child_(std::move(child)),
      callReader_(std::make_unique<FrameReader>(child_->fromChild(kCallChannel))),
      lookupReader_(std::make_unique<FrameReader>(child_->fromChild(kLookupChannel))),
      output_(std::move(output)) {}

Result<std::unique_ptr<DeviceHost>> DeviceHost::start(const std::string& absolutePath, OutputFn output,
                                                      std::optional<int> processor) {
  std::vector<std::string> args;
  if (processor) args.push_back(std::to_string(*processor));
  auto child = platform::ChildProcess::startSelf(kDeviceHostSwitch, args);
  if (!child) return std::unexpected(Error::wrap("device host", child.error()));
  std::unique_ptr<DeviceHost> host(new DeviceHost(std::move(*child), std::move(output)));
  host->outputReader_ = std::thread([h = host.get()] { h->readOutput(); });
  host->watcher_ = std::thread([h = host.get()] { h->watchDeadline(); });
  // The path travels on the pipe, not the command line, which would not carry every character on Windows.
  std::optional<std::string> ready = host->exchange(kLoad, absolutePath, std::chrono::steady_clock::now() + kReadyWait);
  if (ready && !ready->empty() && (*ready)[0] == 1) return host;
  if (ready) return fail(ready->empty() ? std::string("device host: no answer") : ready->substr(1));
  return fail("device host: ended while loading the library (" + host->exitDescription() + ")");
}

DeviceHost::~DeviceHost() {
  // The host ends when its input closes; one that does not is ended.
  for (int c = 0; c < platform::ChildProcess::kChannels; ++c) child_->toChild(c).close();
  if (!child_->waitExit(kEndWait)) child_->kill();
  child_->waitExit(kEndWait);
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  stop_.notify_all();
  if (watcher_.joinable()) watcher_.join();
  if (outputReader_.joinable()) outputReader_.join();
}

void DeviceHost::watchDeadline() {
  // Looked at a few times a second rather than woken for every call: a call costs no extra wake-up, and a
  // hang is ended within a fraction of a second of its due time.
  constexpr auto kLookEvery = std::chrono::milliseconds(100);
  std::unique_lock lock(mu_);
  while (!stopping_) {
    if (deadline_ && std::chrono::steady_clock::now() >= *deadline_ && !overdue_) {
      overdue_ = true;
      child_->kill();
    }
    stop_.wait_for(lock, kLookEvery, [&] { return stopping_; });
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
  {
    std::lock_guard lock(mu_);
    if (overdue_) return std::nullopt;
    deadline_ = deadline;
  }
  std::optional<Frame> answer;
  if (child_->toChild(kCallChannel).writeAll(frame(type, 0, body))) answer = callReader_->next();
  std::lock_guard lock(mu_);
  deadline_.reset();
  if (!answer || answer->type != type) return std::nullopt;
  return std::move(answer->body);
}

std::expected<DeviceHost::Replies, DeviceHost::CallFailure>
DeviceHost::call(std::span<const NativeRequest> requests, std::chrono::steady_clock::time_point deadline) {
  std::string body;
  std::string encoded;
  for (const NativeRequest& request : requests) {
    encoded.clear();
    encodeRequest(request, encoded);
    putPart(body, encoded);
  }
  std::optional<std::string> answer = exchange(kCall, body, deadline);
  std::optional<std::vector<std::string_view>> parts = answer ? splitParts(*answer) : std::nullopt;
  if (parts && parts->size() == requests.size()) {
    Replies replies;
    replies.reserve(requests.size());
    for (std::size_t i = 0; i < parts->size(); ++i) {
      const std::string_view part = (*parts)[i];
      if (part.size() == 1 && part[0] == kNoExport) {
        replies.emplace_back();
      } else if (!part.empty() && part[0] == kAnswered) {
        std::optional<NativeReply> reply = decodeReply(part.substr(1), requests[i]);
        if (!reply) break;
        replies.push_back(std::move(reply));
      } else {
        break;
      }
    }
    if (replies.size() == requests.size()) return replies;
  }
  // No answer (or one that makes no sense): the host is ended either way, so it cannot answer late.
  const std::string description = end();
  std::lock_guard lock(mu_);
  return std::unexpected(CallFailure{.overdue = overdue_, .description = description});
}

std::optional<bool> DeviceHost::lookup(std::string_view name) {
  std::lock_guard lock(lookupMu_);
  if (!child_->toChild(kLookupChannel).writeAll(frame(kLookup, 0, name))) return std::nullopt;
  std::optional<Frame> answer = lookupReader_->next();
  if (!answer || answer->type != kLookup || answer->body.size() != 1) return std::nullopt;
  return answer->body[0] == 1;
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

// ---- The host's side ----

namespace {

// Answers look-ups on their own channel while the calls run on the device worker.
void serveLookups(const platform::ChildChannel& channel, const DllBridge& bridge) {
  FrameReader reader(channel.in);
  for (;;) {
    std::optional<Frame> f = reader.next();
    if (!f) return;
    const bool found = f->type == kLookup && bridge.HasExport(f->body);
    channel.out.writeAll(frame(kLookup, f->id, std::string(1, found ? '\1' : '\0')));
  }
}

// Runs the calls, one after the other, on the thread that loaded the library, until the bridge closes the
// channel. A message that cannot be read is answered with nothing, which ends the host.
void serveCalls(const platform::ChildChannel& channel, FrameReader& reader, DllBridge& bridge) {
  std::string answer;
  std::string reply;
  for (;;) {
    std::optional<Frame> f = reader.next();
    if (!f) return;
    answer.clear();
    std::optional<std::vector<std::string_view>> parts = f->type == kCall ? splitParts(f->body) : std::nullopt;
    for (std::string_view part : parts.value_or(std::vector<std::string_view>{})) {
      std::optional<NativeRequest> request = decodeRequest(part);
      if (!request) {
        answer.clear();
        break;
      }
      reply.clear();
      if (std::optional<NativeReply> made = bridge.callInThisProcess(*request)) {
        reply.push_back(kAnswered);
        encodeReply(*made, reply);
      } else {
        reply.push_back(kNoExport);
      }
      putPart(answer, reply);
    }
    channel.out.writeAll(frame(kCall, f->id, answer));
  }
}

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
  if (argc < 6) return 2;
#ifdef _WIN32
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
  SetUnhandledExceptionFilter(endOnFault);
#endif
  // The processor the bridge's device worker is kept on, which the thread making the calls shares.
  std::optional<int> processor;
  if (argc > 6) {
    int n = -1;
    const std::string_view text(argv[6]);
    if (std::from_chars(text.data(), text.data() + text.size(), n).ec == std::errc{}) processor = n;
  }
  // The bridge's worker started this process from that processor; the library and its own threads may
  // use any, and only the thread making the calls stays there.
  if (processor) platform::letThreadRunAnywhere();
  Result<platform::ChildChannel> calls = platform::childChannel(argv[2], argv[3]);
  Result<platform::ChildChannel> lookups = platform::childChannel(argv[4], argv[5]);
  if (!calls || !lookups) return 2;
  FrameReader callReader(calls->in);
  std::optional<Frame> load = callReader.next();
  if (!load || load->type != kLoad) return 2;
  // The bridge's own settings say what it passes: the buffer sizes travel with each call, the time-out too.
  Result<std::unique_ptr<DllBridge>> bridge = DllBridge::NewDllBridge(load->body, 1, nullptr, 0);
  std::string ready(1, bridge ? '\1' : '\0');
  if (!bridge) ready += bridge.error().message();
  calls->out.writeAll(frame(kLoad, 0, ready));
  if (!bridge) return 3;
  std::fflush(stdout);

  DllBridge& b = **bridge;
  std::thread lookupThread([&] { serveLookups(*lookups, b); });
  // One work item for the host's whole life: every call runs on the worker that loaded the library.
  (void)b.invoke([&]() -> Result<int> {
    if (processor) platform::keepThreadOn(*processor);
    serveCalls(*calls, callReader, b);
    return 0;
  });
  // The bridge closes both channels together.
  lookupThread.join();
  return 0;
}

}  // namespace tsb::device
