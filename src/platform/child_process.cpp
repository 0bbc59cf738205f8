/*
 * Starts the running executable a second time as a helper process and connects the two by pipes,
 * once for Windows and once for Linux. startSelf makes two one-way pipes per channel and one more
 * that collects the helper's standard output and error, then puts the helper's pipe ends on its
 * command line as numbers. The helper turns each pair of numbers back into a channel with
 * childChannel. kill only asks for the end; waitExit confirms it, sets ended_ and records the exit
 * description, after which both leave the process alone.
 */
#include "platform/child_process.hpp"

#include <charconv>
#include <thread>

#include "platform/paths.hpp"
#include "util/strformat.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <climits>
#include <csignal>

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace tsb::platform {

// Closes the handle held so far before taking the other one, and empties the source so that one
// object owns the handle. Without the self-test, a self-move would close the handle and lose it.
PipeEnd& PipeEnd::operator=(PipeEnd&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = other.handle_;
    other.handle_ = kNone;
  }
  return *this;
}

// Repeats readSome until the buffer is full, since a pipe may hand over a message in pieces. False
// means the stream ended or failed first; the buffer may then hold a partial message. A size of
// zero succeeds without reading.
bool PipeEnd::readExactly(void* data, std::size_t size) const {
  auto* p = static_cast<char*>(data);
  while (size > 0) {
    const std::size_t n = readSome(p, size);
    if (n == 0) return false;
    p += n;
    size -= n;
  }
  return true;
}

#ifdef _WIN32

namespace {

HANDLE asHandle(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }
std::intptr_t fromHandle(HANDLE h) { return reinterpret_cast<std::intptr_t>(h); }

// One argument as the C runtime splits a command line back into arguments.
void appendQuoted(std::wstring& line, const std::wstring& arg) {
  line += L'"';
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are special only before a quote: there each is doubled and one more escapes the
    // quote itself. One backslash and a quote become three backslashes and a quote; a backslash
    // before a letter stays single.
    if (c == L'"') backslashes = backslashes * 2 + 1;
    line.append(backslashes, L'\\');
    backslashes = 0;
    line += c;
  }
  // Trailing backslashes are doubled, or the last would escape the closing quote and merge this
  // argument with the next.
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

// Every helper process joins this job, which ends them when the bridge's last handle to it closes: when
// the bridge ends, however it ends.
HANDLE helperJob() {
  // Created on first use and shared by later starts. The handle stays open, since closing it would
  // end the running helpers.
  static HANDLE job = [] {
    HANDLE j = CreateJobObjectW(nullptr, nullptr);
    if (j != nullptr) {
      JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
      limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
      SetInformationJobObject(j, JobObjectExtendedLimitInformation, &limits, sizeof limits);
    }
    return j;
  }();
  return job;
}

}  // namespace

// Returns 0 both at the end of the stream and on an error, so callers cannot tell them apart. A
// call takes at most 1 MiB, which keeps the size within a DWORD; a larger buffer needs further
// calls, as readExactly makes them.
std::size_t PipeEnd::readSome(void* data, std::size_t size) const {
  if (handle_ == kNone || size == 0) return 0;
  DWORD got = 0;
  const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 20));
  if (!ReadFile(asHandle(handle_), data, want, &got, nullptr)) return 0;
  return got;
}

bool PipeEnd::writeAll(std::string_view bytes) const {
  if (handle_ == kNone) return false;
  while (!bytes.empty()) {
    DWORD put = 0;
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 20));
    if (!WriteFile(asHandle(handle_), bytes.data(), want, &put, nullptr) || put == 0) return false;
    bytes.remove_prefix(put);
  }
  return true;
}

void PipeEnd::close() {
  if (handle_ == kNone) return;
  CloseHandle(asHandle(handle_));
  handle_ = kNone;
}

Result<std::unique_ptr<ChildProcess>> ChildProcess::startSelf(std::string_view switchName,
                                                              const std::vector<std::string>& args) {
  std::wstring exe(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, exe.data(), static_cast<DWORD>(exe.size()));
    if (n == 0) return fail(format("GetModuleFileName failed: error %d", GetLastError()));
    // A path that does not fit is cut and reported with the full buffer size, so only a smaller
    // count proves it complete. Otherwise the buffer doubles and the call is repeated.
    if (n < exe.size()) {
      exe.resize(n);
      break;
    }
    exe.resize(exe.size() * 2);
  }

  // Each pipe: the bridge's end (not inherited) and the child's end.
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  const auto makePipe = [&](bool childReads, PipeEnd& own, PipeEnd& childs) {
    HANDLE read = nullptr, write = nullptr;
    if (!CreatePipe(&read, &write, &inheritable, 0)) return false;
    own = PipeEnd(fromHandle(childReads ? write : read));
    childs = PipeEnd(fromHandle(childReads ? read : write));
    // CreatePipe made both ends inheritable. If the helper inherited the bridge's write end too,
    // it would hold its own input open and never see it end.
    SetHandleInformation(childReads ? write : read, HANDLE_FLAG_INHERIT, 0);
    return true;
  };
  std::unique_ptr<ChildProcess> child(new ChildProcess());
  // Slot 2c is the end the helper reads for channel c, slot 2c+1 the end it writes. The command
  // line keeps this order.
  PipeEnd childEnds[2 * kChannels];
  PipeEnd outputWrite;
  for (int c = 0; c < kChannels; ++c) {
    if (!makePipe(true, child->toChild_[c], childEnds[2 * c]) ||
        !makePipe(false, child->fromChild_[c], childEnds[2 * c + 1])) {
      return fail(format("CreatePipe failed: error %d", GetLastError()));
    }
  }
  if (!makePipe(false, child->output_, outputWrite)) return fail(format("CreatePipe failed: error %d", GetLastError()));
  const HANDLE outWrite = asHandle(outputWrite.raw());

  std::wstring line;
  appendQuoted(line, exe);
  line += L' ';
  // Added without quotes, so the switch name must not contain spaces.
  line += toPath(switchName).native();
  for (const PipeEnd& end : childEnds) line += L' ' + std::to_wstring(static_cast<std::uintptr_t>(end.raw()));
  for (const std::string& arg : args) {
    line += L' ';
    appendQuoted(line, toPath(arg).native());
  }

  // Only the child's pipe ends are inherited: the bridge's sockets and files stay its own.
  HANDLE inherited[2 * kChannels + 1];
  for (int i = 0; i < 2 * kChannels; ++i) inherited[i] = asHandle(childEnds[i].raw());
  inherited[2 * kChannels] = outWrite;
  SIZE_T attributeSize = 0;
  // This first call is expected to fail; it only reports how much storage the list needs.
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attributeSize);
  std::vector<char> attributeStorage(attributeSize);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributeStorage.data());
  bool listed = attributeSize > 0 && InitializeProcThreadAttributeList(attributes, 1, 0, &attributeSize) &&
                UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, sizeof inherited,
                                          nullptr, nullptr);

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = listed ? sizeof si : sizeof si.StartupInfo;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = nullptr;
  si.StartupInfo.hStdOutput = outWrite;
  si.StartupInfo.hStdError = outWrite;
  si.lpAttributeList = listed ? attributes : nullptr;
  PROCESS_INFORMATION pi{};
  // No console window of its own; suspended until it is in the job, so it can never run outside it.
  const DWORD flags = CREATE_NO_WINDOW | CREATE_SUSPENDED | (listed ? EXTENDED_STARTUPINFO_PRESENT : 0);
  // CreateProcessW may write into the command line, so it gets the string's own mutable buffer.
  const BOOL created =
      CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, TRUE, flags, nullptr, nullptr, &si.StartupInfo, &pi);
  // Read at once, before the clean-up below can overwrite it.
  const DWORD error = GetLastError();
  if (listed) DeleteProcThreadAttributeList(attributes);
  if (!created) return fail(format("CreateProcess failed: error %d", error));
  if (HANDLE job = helperJob(); job != nullptr) AssignProcessToJobObject(job, pi.hProcess);
  ResumeThread(pi.hThread);
  CloseHandle(pi.hThread);

  child->process_ = fromHandle(pi.hProcess);
  child->id_ = pi.dwProcessId;
  return child;
}

ChildProcess::~ChildProcess() {
  kill();
  // TerminateProcess returns before the process is gone, so the handle is kept open for this wait
  // of up to two seconds.
  waitExit(std::chrono::milliseconds(2000));
  if (process_ != PipeEnd::kNone) CloseHandle(asHandle(process_));
}

void ChildProcess::kill() {
  if (!ended_ && process_ != PipeEnd::kNone) TerminateProcess(asHandle(process_), 1);
}

// False covers both a time-out and a failed wait; the process may still be running. Once the end
// has been seen, later calls return true at once and keep the first description.
bool ChildProcess::waitExit(std::chrono::milliseconds wait) {
  if (ended_) return true;
  if (process_ == PipeEnd::kNone) return false;
  if (WaitForSingleObject(asHandle(process_), static_cast<DWORD>(wait.count())) != WAIT_OBJECT_0) return false;
  DWORD code = 0;
  GetExitCodeProcess(asHandle(process_), &code);
  ended_ = true;
  // Codes from 0xC0000000 up are NTSTATUS errors, such as 0xC0000005 for an access violation, and
  // read better in hex.
  exitDescription_ = code >= 0xC0000000u ? format("exception 0x%08X", code) : format("exit code %d", code);
  return true;
}

Result<ChildChannel> childChannel(std::string_view inText, std::string_view outText) {
  std::uintptr_t in = 0, out = 0;
  const auto parse = [](std::string_view text, std::uintptr_t& v) {
    // The whole text must be a number: "12x", an empty text and "0" are refused.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    return ec == std::errc() && end == text.data() + text.size() && v != 0;
  };
  if (!parse(inText, in) || !parse(outText, out)) return fail("bad pipe handles");
  return ChildChannel{PipeEnd(static_cast<std::intptr_t>(in)), PipeEnd(static_cast<std::intptr_t>(out))};
}

#else

namespace {

// The child's descriptors for the message pipes start here, in the order of the arguments.
constexpr int kFirstChildFd = 3;

}  // namespace

std::size_t PipeEnd::readSome(void* data, std::size_t size) const {
  if (handle_ == kNone || size == 0) return 0;
  for (;;) {
    const ssize_t n = ::read(static_cast<int>(handle_), data, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return 0;
  }
}

bool PipeEnd::writeAll(std::string_view bytes) const {
  if (handle_ == kNone) return false;
  while (!bytes.empty()) {
    const ssize_t n = ::write(static_cast<int>(handle_), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void PipeEnd::close() {
  if (handle_ == kNone) return;
  ::close(static_cast<int>(handle_));
  handle_ = kNone;
}

Result<std::unique_ptr<ChildProcess>> ChildProcess::startSelf(std::string_view switchName,
                                                              const std::vector<std::string>& args) {
  // A write to a pipe whose reader has gone must fail with an error, not end the bridge.
  static const bool ignorePipeSignal = [] {
    std::signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)ignorePipeSignal;

  char exe[PATH_MAX];
  // readlink writes no terminator, so one byte is held back for it.
  const ssize_t exeLength = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (exeLength <= 0) return fail(format("cannot find the executable: %s", ::strerror(errno)));
  exe[exeLength] = '\0';

  // Each pipe: the bridge's end and the child's end, both closed on exec until the child moves its own.
  std::unique_ptr<ChildProcess> child(new ChildProcess());
  PipeEnd childEnds[2 * kChannels];
  PipeEnd outWrite;
  const auto makePipe = [&](bool childReads, PipeEnd& own, PipeEnd& childs) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    own = PipeEnd(childReads ? fds[1] : fds[0]);
    childs = PipeEnd(childReads ? fds[0] : fds[1]);
    return true;
  };
  for (int c = 0; c < kChannels; ++c) {
    if (!makePipe(true, child->toChild_[c], childEnds[2 * c]) ||
        !makePipe(false, child->fromChild_[c], childEnds[2 * c + 1])) {
      return fail(format("pipe: %s", ::strerror(errno)));
    }
  }
  if (!makePipe(false, child->output_, outWrite)) return fail(format("pipe: %s", ::strerror(errno)));
  int sources[2 * kChannels];
  for (int i = 0; i < 2 * kChannels; ++i) sources[i] = static_cast<int>(childEnds[i].raw());
  const int log = static_cast<int>(outWrite.raw());
  const int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);

  // Everything the child needs is made before fork: after it, only calls that are safe there.
  std::vector<std::string> argvText = {exe, std::string(switchName)};
  for (int i = 0; i < 2 * kChannels; ++i) argvText.push_back(std::to_string(kFirstChildFd + i));
  argvText.insert(argvText.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers lead into argvText, which must not change from here until execv.
  for (std::string& a : argvText) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t parent = ::getpid();

  const pid_t pid = ::fork();
  if (pid < 0) {
    if (devNull >= 0) ::close(devNull);
    return fail(format("fork: %s", ::strerror(errno)));
  }
  if (pid == 0) {
    // Moved above every target number first, so that no dup2 below closes another's source.
    int moved[2 * kChannels];
    for (int i = 0; i < 2 * kChannels; ++i) {
      // A failure in the child cannot be returned by startSelf, which has already succeeded in the
      // bridge; it shows later as exit code 127 from waitExit. _exit skips the exit handlers and
      // buffered output copied from the bridge.
      moved[i] = ::fcntl(sources[i], F_DUPFD, 20);
      if (moved[i] < 0) ::_exit(127);
    }
    const int movedLog = ::fcntl(log, F_DUPFD, 20);
    const int nothing = devNull >= 0 ? ::fcntl(devNull, F_DUPFD, 20) : -1;
    if (movedLog < 0) ::_exit(127);
    if (nothing >= 0) ::dup2(nothing, 0);
    ::dup2(movedLog, 1);
    ::dup2(movedLog, 2);
    // Channel c lands on descriptors 3+2c and 4+2c, so channel 0 gets 3 and 4, matching the
    // numbers in argvText. Copies made by dup2 are not closed on exec and so survive execv.
    for (int i = 0; i < 2 * kChannels; ++i) ::dup2(moved[i], kFirstChildFd + i);
    // The bridge's sockets and files stay its own.
    const int firstFree = kFirstChildFd + 2 * kChannels;
    if (::close_range(static_cast<unsigned>(firstFree), ~0U, 0) != 0) {
      for (int fd = firstFree; fd < 4096; ++fd) ::close(fd);
    }
    // Ends with the thread that started it, which lives as long as the bridge's device worker.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the bridge ended before prctl took effect, no death signal would come. The changed parent
    // id reveals that case.
    if (::getppid() != parent) ::_exit(127);
    ::execv(exe, argv.data());
    ::_exit(127);
  }
  if (devNull >= 0) ::close(devNull);

  child->id_ = pid;
  return child;
}

ChildProcess::~ChildProcess() {
  kill();
  waitExit(std::chrono::milliseconds(2000));
}

void ChildProcess::kill() {
  // Once waitpid has collected the child, its id may go to another process, so ended_ must stop
  // any later signal.
  if (!ended_ && id_ > 0) ::kill(static_cast<pid_t>(id_), SIGKILL);
}

bool ChildProcess::waitExit(std::chrono::milliseconds wait) {
  if (ended_) return true;
  if (id_ <= 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    int status = 0;
    // waitpid has no time-out, so it is polled every 5 ms. The check comes before the deadline
    // test: a wait of zero still looks once. Collecting the status also keeps the dead child from
    // staying a zombie.
    const pid_t r = ::waitpid(static_cast<pid_t>(id_), &status, WNOHANG);
    if (r == static_cast<pid_t>(id_)) {
      ended_ = true;
      if (WIFEXITED(status)) {
        exitDescription_ = format("exit code %d", WEXITSTATUS(status));
      } else if (WIFSIGNALED(status)) {
        const int sig = WTERMSIG(status);
        const char* name = ::strsignal(sig);
        exitDescription_ = format("signal %d (%s)", sig, name != nullptr ? name : "unknown");
      } else {
        exitDescription_ = "ended";
      }
      return true;
    }
    // With no such child left to wait for, its status cannot be learned, and polling on would
    // never succeed.
    if (r < 0 && errno != EINTR) {
      ended_ = true;
      exitDescription_ = "ended";
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

Result<ChildChannel> childChannel(std::string_view inText, std::string_view outText) {
  int in = 0, out = 0;
  const auto parse = [](std::string_view text, int& v) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // Descriptors 0 to 2 are the standard streams and are refused; 3 is the lowest accepted.
    return ec == std::errc() && end == text.data() + text.size() && v > 2;
  };
  if (!parse(inText, in) || !parse(outText, out)) return fail("bad pipe descriptors");
  ::fcntl(in, F_SETFD, FD_CLOEXEC);
  ::fcntl(out, F_SETFD, FD_CLOEXEC);
  return ChildChannel{PipeEnd(in), PipeEnd(out)};
}

#endif

}  // namespace tsb::platform
