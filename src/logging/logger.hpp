#pragma once
// The process's one logger: each message goes to the session log file, standard output and the live log
// (recent entries in memory, pushed to every connected live client).
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "util/strformat.hpp"

namespace tsb::logging {

using LogLevel = int;
inline constexpr LogLevel kDebug = 0;
inline constexpr LogLevel kInfo = 1;
inline constexpr LogLevel kWarn = 2;
inline constexpr LogLevel kError = 3;
inline constexpr LogLevel kCritical = 4;

// "DBG", "INF", "WRN", "ERR", "CRT"; "???" for any other value.
std::string levelString(LogLevel level);

struct LogEntry {
  std::string Time;     // local hh:mm:ss
  std::string Level;    // three-letter label
  std::string Message;  // the formatted message
};

// {"time":…,"level":…,"message":…} followed by a line feed: one live log message.
std::string liveMessage(const LogEntry& e);

// A live log client: takes one whole text message at a time. The logger never calls send() on the same
// client from two threads at once, so an implementation only has to deliver messages in call order.
// send() must not block for long (queue the message instead) and must not call back into the logger.
class LiveClient {
 public:
  virtual ~LiveClient() = default;
  virtual void send(const std::string& message) = 0;
};

class Logger {
 public:
  static constexpr std::size_t kRecentMax = 5000;
  static constexpr std::size_t kRecentTrim = 1000;

  // Creates the log folder under baseDir, names this run's session file and applies retention.
  static std::shared_ptr<Logger> NewLogger(const std::filesystem::path& baseDir);

  template <class... A>
  void Debug(std::string_view fmt, A&&... a) {
    log(kDebug, fmt, std::forward<A>(a)...);
  }
  template <class... A>
  void Info(std::string_view fmt, A&&... a) {
    log(kInfo, fmt, std::forward<A>(a)...);
  }
  template <class... A>
  void Warn(std::string_view fmt, A&&... a) {
    log(kWarn, fmt, std::forward<A>(a)...);
  }
  template <class... A>
  void Error(std::string_view fmt, A&&... a) {
    log(kError, fmt, std::forward<A>(a)...);
  }
  template <class... A>
  void Critical(std::string_view fmt, A&&... a) {
    log(kCritical, fmt, std::forward<A>(a)...);
  }

  template <class... A>
  void log(LogLevel level, std::string_view fmt, A&&... a) {
    write(level, formatv(fmt, std::vector<FmtArg>{FmtArg(std::forward<A>(a))...}));
  }
  // Writes one already formatted message to the three places, cut to 8 KiB and "…" when longer. Never
  // fails, never throws.
  void write(LogLevel level, const std::string& text);

  // Registers a live client and replays the recent entries to it, oldest first.
  void AddWSClient(const std::shared_ptr<LiveClient>& client);
  // Removes a live client; unknown clients are ignored. Neither call closes the connection.
  void RemoveWSClient(const std::shared_ptr<LiveClient>& client);

  const std::filesystem::path& sessionFile() const { return sessionFile_; }
  const std::filesystem::path& baseDir() const { return baseDir_; }
  std::vector<LogEntry> recentEntries() const;  // a copy, oldest first
  std::size_t clientCount() const;

 private:
  Logger(std::filesystem::path sessionFile, std::filesystem::path baseDir);

  std::mutex mu_;  // held while one line is appended to the session file
  const std::filesystem::path sessionFile_;
  const std::filesystem::path baseDir_;
  // Guards wsClients_ and recentEntries_. Appending an entry and sending it happen under one exclusive
  // hold, so sends never overlap and every client sees the entries in list order: a new client gets the
  // replay and then exactly the entries that follow it, none twice and none missed.
  mutable std::shared_mutex wsMu_;
  std::set<std::shared_ptr<LiveClient>> wsClients_;
  std::deque<LogEntry> recentEntries_;
};

// The crash log keeps its newest entries within this size; older ones are dropped.
inline constexpr std::uintmax_t kCrashLogLimitBytes = std::uintmax_t{1} << 20;

// Appends "[time] context\n  value\n---\n" to crash-log.txt in `folder`. Never fails. When the entry would
// take the file past `limitBytes`, the file is replaced whole (a new file renamed over it, so a crash on the
// way leaves the old one) by one line saying that older entries were dropped and the newest whole entries,
// this one among them, that fit beside it.
void WriteCrashLog(const std::filesystem::path& folder, std::string_view context, std::string_view value,
                   std::uintmax_t limitBytes = kCrashLogLimitBytes);

// Start-up's pass over crash-log.txt in `folder`: brings it back within `limitBytes` as WriteCrashLog does
// (the fault handlers only append) and makes it readable by the bridge's user only. Never fails.
void tidyCrashLog(const std::filesystem::path& folder, std::uintmax_t limitBytes = kCrashLogLimitBytes);

// Keeps the `keep` newest ".txt" files of `folder` (by modification time) and deletes the others.
void cleanOldLogs(const std::filesystem::path& folder, std::size_t keep);

}  // namespace tsb::logging
