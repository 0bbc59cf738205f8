#include "logging/logger.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <system_error>

#include "json/json.hpp"
#include "logging/log_text.hpp"
#include "platform/durable_file.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"

namespace tsb::logging {
namespace {

using Clock = std::chrono::system_clock;

struct LocalTime {
  std::tm tm{};
  int millis = 0;
};

LocalTime localTime(Clock::time_point now) {
  const auto secs = std::chrono::floor<std::chrono::seconds>(now);
  const std::time_t t = Clock::to_time_t(secs);
  // Lines come many to a second: each thread converts a second once.
  thread_local std::time_t lastSecond = -1;
  thread_local std::tm lastTm{};
  if (t != lastSecond) {
#ifdef _WIN32
    localtime_s(&lastTm, &t);
#else
    localtime_r(&t, &lastTm);
#endif
    lastSecond = t;
  }
  LocalTime out;
  out.tm = lastTm;
  out.millis = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(now - secs).count());
  return out;
}

// Appends `value` as printf's "%0*d" writes it: at least `width` characters, zeros after any sign.
void appendDigits(std::string& out, int value, int width) {
  char buf[16];
  const auto written = std::to_chars(buf, buf + sizeof buf, value);
  std::string_view digits(buf, static_cast<std::size_t>(written.ptr - buf));
  if (value < 0) {
    out += '-';
    digits.remove_prefix(1);
    --width;
  }
  for (auto n = static_cast<int>(digits.size()); n < width; ++n) out += '0';
  out += digits;
}

// 14:22:33
void appendClock(std::string& out, const std::tm& tm) {
  appendDigits(out, tm.tm_hour, 2);
  out += ':';
  appendDigits(out, tm.tm_min, 2);
  out += ':';
  appendDigits(out, tm.tm_sec, 2);
}

// 2026-05-09 14:22:33.123 (milliseconds truncated)
std::string longStamp(const LocalTime& lt) {
  std::string out;
  out.reserve(23);
  appendDigits(out, lt.tm.tm_year + 1900, 4);
  out += '-';
  appendDigits(out, lt.tm.tm_mon + 1, 2);
  out += '-';
  appendDigits(out, lt.tm.tm_mday, 2);
  out += ' ';
  appendClock(out, lt.tm);
  out += '.';
  appendDigits(out, lt.millis, 3);
  return out;
}

// 14:22:33
std::string shortStamp(const LocalTime& lt) {
  std::string out;
  out.reserve(8);
  appendClock(out, lt.tm);
  return out;
}

// TembrixSarvelion-2026-03-03_090507_000.txt: the trailing zeros are fixed, not milliseconds.
std::string sessionFileName(const LocalTime& lt) {
  char buf[80];
  std::snprintf(buf, sizeof buf, "TembrixSarvelion-%04d-%02d-%02d_%02d%02d%02d_000.txt", lt.tm.tm_year + 1900,
                lt.tm.tm_mon + 1, lt.tm.tm_mday, lt.tm.tm_hour, lt.tm.tm_min, lt.tm.tm_sec);
  return buf;
}

// The extension is everything from the last "." of the name, so ".txt" itself counts and "a.TXT" does not.
bool hasTxtExtension(const std::string& name) {
  const std::size_t dot = name.rfind('.');
  return dot != std::string::npos && name.compare(dot, std::string::npos, ".txt") == 0;
}

// Every ".txt" file of the log folder, the ones retention counts, loses any group and other permissions.
void makeLogFilesPrivate(const std::filesystem::path& folder) {
  try {
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec);
    if (ec) return;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      if (hasTxtExtension(platform::toUtf8(it->path().filename()))) platform::makePrivate(it->path());
    }
  } catch (...) {
  }
}

// Each crash-log entry ends with this line.
constexpr std::string_view kEntryEnd = "\n---\n";

// The bridge's own crash-log writers take turns, so that an entry appended while the file is replaced is
// never lost. The fault handlers take no turn: they only append, and the process ends with them.
std::mutex crashLogMu;

// The crash log's top line once older entries were dropped.
std::string droppedLine(const std::string& stamp, std::uintmax_t limitBytes) {
  constexpr std::uintmax_t mib = std::uintmax_t{1} << 20;
  const std::string bound =
      limitBytes % mib == 0 ? std::to_string(limitBytes / mib) + " MB" : std::to_string(limitBytes) + " bytes";
  return "[" + stamp + "] older entries dropped to keep this file under " + bound + "\n";
}

// `top`, then the newest whole entries of `text` that fit beside it within `limitBytes`. An entry starts
// where the one before it ended, at a "[" after its closing line; an older top line goes with the entry
// after it.
std::string keepNewest(std::string_view text, const std::string& top, std::uintmax_t limitBytes) {
  const std::uintmax_t room = limitBytes > top.size() ? limitBytes - top.size() : 0;
  std::size_t from = text.size();
  for (std::size_t end = text.find(kEntryEnd); end != std::string_view::npos; end = text.find(kEntryEnd, end + 1)) {
    const std::size_t start = end + kEntryEnd.size();
    if (start < text.size() && text[start] != '[') continue;
    if (text.size() - start <= room) {
      from = start;
      break;
    }
  }
  std::string kept = top;
  kept.append(text.substr(from));
  return kept;
}

}  // namespace

std::string levelString(LogLevel level) {
  switch (level) {
    case kDebug: return "DBG";
    case kInfo: return "INF";
    case kWarn: return "WRN";
    case kError: return "ERR";
    case kCritical: return "CRT";
    default: return "???";
  }
}

std::string liveMessage(const LogEntry& e) {
  std::string out;
  out.reserve(e.Message.size() + e.Time.size() + 48);
  out += "{\"time\":";
  json::writeString(out, e.Time);
  out += ",\"level\":";
  json::writeString(out, e.Level);
  out += ",\"message\":";
  json::writeString(out, e.Message);
  out += "}\n";
  return out;
}

Logger::Logger(std::filesystem::path sessionFile, std::filesystem::path baseDir)
    : sessionFile_(std::move(sessionFile)),
      baseDir_(std::move(baseDir)) {}

std::shared_ptr<Logger> Logger::NewLogger(const std::filesystem::path& baseDir) {
  const std::filesystem::path logDir = baseDir / "logs";
  // Without a log folder the lines still reach standard output and the live log. The logs hold what
  // customers sent: the folder and its files are for the bridge's user only, also those an older version
  // left open to others.
  platform::createPrivateFolder(logDir);
  makeLogFilesPrivate(logDir);
  // The session file is created by its first line, so a run that logs nothing leaves none behind; it
  // does not exist yet while retention runs.
  std::filesystem::path session = logDir / sessionFileName(localTime(Clock::now()));
  cleanOldLogs(logDir, 10);
  std::shared_ptr<Logger> logger(new Logger(std::move(session), baseDir));
  return logger;
}

void Logger::write(LogLevel level, const std::string& text) {
  try {
    // A message is bounded before any place sees it: one request with a huge name must not write
    // megabytes per line nor keep them in the recent list for every later client.
    std::string cut;
    if (text.size() > kMessageLimitBytes) cut = cutToBytes(text, kMessageLimitBytes);
    const std::string& message = cut.empty() ? text : cut;
    const LocalTime now = localTime(Clock::now());
    const std::string label = levelString(level);

    std::string line;
    line.reserve(message.size() + 40);
    line += '[';
    line += longStamp(now);
    line += "] [";
    line += label;
    line += "] ";
    line += message;
    line += '\n';
    {
      // Lines reach the file in turn; opening and closing it need no turn.
      platform::AppendFile file(sessionFile_);
      std::lock_guard lock(mu_);
      file.write(line);
    }

    platform::writeStdout("[" + label + "] " + message + "\n");

    LogEntry entry{shortStamp(now), label, message};
    std::unique_lock lock(wsMu_);
    recentEntries_.push_back(std::move(entry));
    if (recentEntries_.size() > kRecentMax) {
      recentEntries_.erase(recentEntries_.begin(), recentEntries_.begin() + kRecentTrim);
    }
    // Most of the time nobody watches the live log: its text is made only for a client that will get it.
    if (wsClients_.empty()) return;
    const std::string live = liveMessage(recentEntries_.back());
    for (const auto& client : wsClients_) {
      try {
        client->send(live);
      } catch (...) {
        // A client that cannot take the message misses it; its endpoint decides when it is gone.
      }
    }
  } catch (...) {
    // Logging must never take its caller down; out of memory costs the message.
  }
}

void Logger::AddWSClient(const std::shared_ptr<LiveClient>& client) {
  if (!client) return;
  try {
    std::unique_lock lock(wsMu_);
    wsClients_.insert(client);
    for (const auto& entry : recentEntries_) {
      try {
        client->send(liveMessage(entry));
      } catch (...) {
        // The replay goes on with the next entry.
      }
    }
  } catch (...) {
  }
}

void Logger::RemoveWSClient(const std::shared_ptr<LiveClient>& client) {
  std::unique_lock lock(wsMu_);
  wsClients_.erase(client);
}

std::vector<LogEntry> Logger::recentEntries() const {
  std::shared_lock lock(wsMu_);
  return {recentEntries_.begin(), recentEntries_.end()};
}

std::size_t Logger::clientCount() const {
  std::shared_lock lock(wsMu_);
  return wsClients_.size();
}

void WriteCrashLog(const std::filesystem::path& folder, std::string_view context, std::string_view value,
                   std::uintmax_t limitBytes) {
  try {
    const std::string stamp = longStamp(localTime(Clock::now()));
    const std::string top = droppedLine(stamp, limitBytes);
    // Even alone beside the top line an entry stays within the bound: a larger value keeps its start.
    const std::size_t frame = stamp.size() + context.size() + 6 + kEntryEnd.size();
    std::string cut;
    if (top.size() + frame + value.size() > limitBytes && top.size() + frame + 3 < limitBytes) {
      cut = cutToBytes(value, static_cast<std::size_t>(limitBytes - top.size() - frame - 3));
      value = cut;
    }
    std::string entry;
    entry.reserve(value.size() + context.size() + 48);
    entry += '[';
    entry += stamp;
    entry += "] ";
    entry += context;
    entry += "\n  ";
    entry += value;
    entry += kEntryEnd;

    const std::filesystem::path file = folder / "crash-log.txt";
    std::lock_guard lock(crashLogMu);
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(file, ec);
    if (!ec && size + entry.size() > limitBytes) {
      if (auto text = platform::readFile(file); text) {
        *text += entry;
        if (platform::replaceFileDurably(file, keepNewest(*text, top, limitBytes))) return;
      }
    }
    // A file that could not be replaced still gets the entry: it is worth more than the bound.
    platform::appendFile(file, entry);
  } catch (...) {
  }
}

void tidyCrashLog(const std::filesystem::path& folder, std::uintmax_t limitBytes) {
  try {
    const std::filesystem::path file = folder / "crash-log.txt";
    std::lock_guard lock(crashLogMu);
    platform::makePrivate(file);
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(file, ec);
    if (ec || size <= limitBytes) return;
    if (auto text = platform::readFile(file); text) {
      const std::string top = droppedLine(longStamp(localTime(Clock::now())), limitBytes);
      (void)platform::replaceFileDurably(file, keepNewest(*text, top, limitBytes));
    }
  } catch (...) {
  }
}

void cleanOldLogs(const std::filesystem::path& folder, std::size_t keep) {
  namespace fs = std::filesystem;
  struct LogFile {
    fs::path path;
    fs::file_time_type modTime;
  };
  try {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return;
    std::vector<LogFile> candidates;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const fs::directory_entry& entry = *it;
      std::error_code entryEc;
      // The entry itself, not what a link points at: a link named x.txt is a file of its own.
      if (fs::is_directory(entry.symlink_status(entryEc)) || entryEc) continue;
      if (!hasTxtExtension(platform::toUtf8(entry.path().filename()))) continue;
      const fs::file_time_type modTime = entry.last_write_time(entryEc);
      if (entryEc) continue;
      candidates.push_back({entry.path(), modTime});
    }
    if (candidates.size() <= keep) return;
    std::sort(candidates.begin(), candidates.end(),
              [](const LogFile& a, const LogFile& b) { return a.modTime > b.modTime; });
    for (std::size_t i = keep; i < candidates.size(); ++i) {
      std::error_code removeEc;
      fs::remove(candidates[i].path, removeEc);
    }
  } catch (...) {
  }
}

}  // namespace tsb::logging
