/*
 * Writes one last entry to the crash log when the process dies of a fault, naming the fault and
 * the device call then under way. Installing the handlers prepares the log's path and the local
 * time offset in static memory, and setCallInFlight keeps the current call's text there while the
 * program runs. A handler hands its description to record, which has entry build the text in a
 * Line on the stack and append write it with plain system calls. The handlers then let the process
 * end.
 */
#include "platform/fatal_faults.hpp"

#include <atomic>
#include <csignal>
#include <cstring>
#include <ctime>
#include <string>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#endif

namespace tsb::platform {
namespace {

// Includes the closing zero, so a call's text keeps at most 511 bytes. A Line is twice this size,
// which leaves room for the time and the fault's name around it.
constexpr std::size_t kTextSize = 512;

// Two buffers: a writer fills the one not shown and then shows it, so the handler never reads a half-written
// text (two writers at once are not expected: only the device worker names calls).
char inFlight[2][kTextSize];
std::atomic<int> shown{0};

#ifdef _WIN32
wchar_t crashLogPathWide[4096];
#else
char crashLogPath[4096];
#endif
long localOffsetSeconds = 0;  // the local zone's offset from UTC when the handlers were installed

// A small text builder over a fixed buffer.
struct Line {
  char text[kTextSize * 2];
  std::size_t length = 0;
  // Stops one byte short of the array and writes no closing zero: a caller that needs a C string
  // can still put one at text[length].
  void add(const char* s) {
    while (*s != '\0' && length + 1 < sizeof text) text[length++] = *s++;
  }
  // Digits come out lowest first, are padded with zeros up to width and then copied backwards: 7
  // with width 3 is stored as 7, 0, 0 and reads "007".
  void number(unsigned long long v, int width = 1) {
    char digits[24];
    int n = 0;
    do {
      digits[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0);
    while (n < width) digits[n++] = '0';
    while (n > 0 && length + 1 < sizeof text) text[length++] = digits[--n];
  }
  void hex(unsigned long v) {
    add("0x");
    for (int shift = 28; shift >= 0; shift -= 4) {
      const char digits[] = "0123456789ABCDEF";
      const char c[2] = {digits[(v >> shift) & 0xF], '\0'};
      add(c);
    }
  }
};

// Days since 1970-01-01 to a civil date, by Howard Hinnant's algorithm: no library call needed.
void civil(long long days, long long& y, unsigned& m, unsigned& d) {
  // Counts from 1 March of year 0, so that a leap day falls at the end of its year. Day 0 becomes
  // 719468: era 4, year 369 of it, day 306, which comes out as 1970-01-01.
  days += 719468;
  const long long era = (days >= 0 ? days : days - 146096) / 146097;
  const auto doe = static_cast<unsigned>(days - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<long long>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // January and February close the March-based year, so they belong to the next calendar year.
  y += m <= 2 ? 1 : 0;
}

void entry(Line& line, const char* what) {
#ifdef _WIN32
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  const unsigned long long ticks = (static_cast<unsigned long long>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  // Ticks of 100 ns since 1601 become milliseconds since 1970.
  long long ms = static_cast<long long>(ticks / 10000) - 11644473600000LL;
#else
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  long long ms = static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
#endif
  // Shifting the UTC time first lets the plain divisions below yield local time.
  ms += static_cast<long long>(localOffsetSeconds) * 1000;
  const long long seconds = ms / 1000;
  long long y = 0;
  unsigned mo = 0, d = 0;
  civil(seconds / 86400, y, mo, d);
  const long long inDay = seconds % 86400;
  line.add("[");
  line.number(static_cast<unsigned long long>(y), 4);
  line.add("-");
  line.number(mo, 2);
  line.add("-");
  line.number(d, 2);
  line.add(" ");
  line.number(static_cast<unsigned long long>(inDay / 3600), 2);
  line.add(":");
  line.number(static_cast<unsigned long long>(inDay / 60 % 60), 2);
  line.add(":");
  line.number(static_cast<unsigned long long>(inDay % 60), 2);
  line.add(".");
  line.number(static_cast<unsigned long long>(ms % 1000), 3);
  line.add("] Fatal\n  ");
  line.add(what);
  line.add(" during ");
  const char* call = inFlight[shown.load()];
  line.add(call[0] != '\0' ? call : "no device call");
  line.add("\n---\n");
}

// The entry goes out in one write at the file's end. A failure is dropped, since the process is
// ending anyway.
void append(const Line& line) {
#ifdef _WIN32
  HANDLE f = CreateFileW(crashLogPathWide, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return;
  DWORD put = 0;
  WriteFile(f, line.text, static_cast<DWORD>(line.length), &put, nullptr);
  CloseHandle(f);
#else
  const int fd = ::open(crashLogPath, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const ssize_t put = ::write(fd, line.text, line.length);
  (void)put;
  ::close(fd);
#endif
}

std::atomic<bool> recorded{false};

void record(const char* what) {
  // One entry, even when the handler faults again or two threads fault at once.
  if (recorded.exchange(true)) return;
  Line line;
  entry(line, what);
  append(line);
}

#ifdef _WIN32

LONG WINAPI onException(EXCEPTION_POINTERS* info) {
  Line what;
  what.add("exception ");
  what.hex(info != nullptr && info->ExceptionRecord != nullptr ? info->ExceptionRecord->ExceptionCode : 0);
  // record reads a C string, and add leaves it unterminated.
  what.text[what.length] = '\0';
  record(what.text);
  return EXCEPTION_CONTINUE_SEARCH;
}

void onAbort(int) {
  record("abort");
  TerminateProcess(GetCurrentProcess(), 3);
}

#else

void onSignal(int sig) {
  const char* name = sig == SIGSEGV   ? "signal 11 (segmentation fault)"
                     : sig == SIGBUS  ? "signal 7 (bus error)"
                     : sig == SIGFPE  ? "signal 8 (arithmetic fault)"
                     : sig == SIGILL  ? "signal 4 (illegal instruction)"
                     : sig == SIGABRT ? "signal 6 (abort)"
                                      : "signal";
  // The signal stays blocked while its handler runs, so the one raised below arrives once the
  // handler returns.
  record(name);
  // The handler was reset on entry: the signal now ends the process as it would have.
  ::raise(sig);
}

#endif

}  // namespace

// An empty text means that no call is under way.
void setCallInFlight(std::string_view text) {
  const int next = 1 - shown.load();
  const std::size_t n = std::min(text.size(), kTextSize - 1);
  if (n > 0) std::memcpy(inFlight[next], text.data(), n);
  inFlight[next][n] = '\0';
  shown.store(next);
}

// The path and offset are set before the first handler is registered, because a fault may follow
// at once.
void installFatalFaultHandlers(const std::filesystem::path& crashLog) {
  const std::time_t now = std::time(nullptr);
#ifdef _WIN32
  const std::wstring wide = crashLog.wstring();
  wcsncpy(crashLogPathWide, wide.c_str(), sizeof crashLogPathWide / sizeof(wchar_t) - 1);
  std::tm local{}, utc{};
  localtime_s(&local, &now);
  gmtime_s(&utc, &now);
  localOffsetSeconds = static_cast<long>(std::difftime(std::mktime(&local), std::mktime(&utc)));
  SetUnhandledExceptionFilter(onException);
  std::signal(SIGABRT, onAbort);
#else
  const std::string path = crashLog.string();
  std::strncpy(crashLogPath, path.c_str(), sizeof crashLogPath - 1);
  std::tm local{};
  localtime_r(&now, &local);
  localOffsetSeconds = local.tm_gmtoff;
  struct sigaction action {};
  action.sa_handler = onSignal;
  action.sa_flags = SA_RESETHAND;
  sigemptyset(&action.sa_mask);
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) sigaction(sig, &action, nullptr);
#endif
}

}  // namespace tsb::platform
