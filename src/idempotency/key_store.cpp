#include "idempotency/key_store.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <set>
#include <system_error>

#include <boost/crc.hpp>

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "util/sha256.hpp"
#include "util/strformat.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace tsb::idempotency {
namespace {

using Json = json::Value;

// Expired keys are swept from memory at most this often.
constexpr std::int64_t kSweepEveryMs = 60'000;

// The CRC-32 of a record's text in eight lower-case hex digits.
std::string crcOf(std::string_view text) {
  boost::crc_32_type crc;
  crc.process_bytes(text.data(), text.size());
  return format("%08x", crc.checksum());
}

// A system's reason, lower-case like every failure text of the bridge.
std::string reasonOf(std::string text) {
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

std::string lineOf(const Json& record) {
  // Names and texts from a request may hold bytes that are not UTF-8; the writer puts U+FFFD in their place,
  // so the record stays readable.
  const std::string text = json::write(record);
  return crcOf(text) + " " + text + "\n";
}

std::optional<std::string> fromHex(std::string_view hex) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = digit(hex[i]), lo = digit(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

// One line of the record read back: its JSON object, or nothing when the checksum does not hold.
std::optional<json::Document> readLine(std::string_view line) {
  if (line.size() < 10 || line[8] != ' ') return std::nullopt;
  const std::string_view text = line.substr(9);
  if (crcOf(text) != line.substr(0, 8)) return std::nullopt;
  Result<json::Document> record = json::parseDocument(text);
  if (!record || !record->is_object()) return std::nullopt;
  return std::move(*record);
}

std::string stringAt(const json::Document& record, const char* name) {
  const auto it = record.find(name);
  return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::int64_t numberAt(const json::Document& record, const char* name) {
  const auto it = record.find(name);
  return it != record.end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
}

// The cause an "abandoned" record names; BridgeStopped, the cause of a call whose end was never recorded,
// has no record of its own.
constexpr std::string_view kDeviceLibraryStopped = "device library stopped";

}  // namespace

std::string fingerprintOf(std::string_view body) { return sha256Hex(body); }

bool isValidKey(std::string_view key) {
  if (key.empty() || key.size() > 255) return false;
  for (const char c : key) {
    if (c < 0x21 || c > 0x7E) return false;
  }
  return true;
}

std::string startedLine(const std::string& key, const KeyEntry& entry) {
  return lineOf(Json{{"record", "started"},
                     {"key", key},
                     {"requestId", entry.requestId},
                     {"export", entry.exportName},
                     {"signature", entry.signature},
                     {"fingerprint", entry.fingerprint},
                     {"time", entry.startedMs}});
}

std::string finishedLine(const std::string& key, const Answer& answer, std::int64_t timeMs) {
  Json record{{"record", "finished"}, {"key", key}, {"status", answer.status}, {"time", timeMs}};
  // The answer is sent again byte for byte: text that is not UTF-8 is kept as hex rather than mended.
  if (utf8::isValid(answer.body)) {
    record["body"] = answer.body;
  } else {
    record["bodyHex"] = text::lowerHex(answer.body);
  }
  return lineOf(record);
}

std::string abandonedLine(const std::string& key, UnknownCause cause, std::int64_t timeMs) {
  const std::string_view named = cause == UnknownCause::DeviceLibraryStopped ? kDeviceLibraryStopped : "";
  return lineOf(Json{{"record", "abandoned"}, {"key", key}, {"cause", std::string(named)}, {"time", timeMs}});
}

std::string releasedLine(const std::string& key, std::int64_t timeMs) {
  return lineOf(Json{{"record", "released"}, {"key", key}, {"time", timeMs}});
}

std::int64_t KeyStore::systemClock() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

KeyStore::KeyStore(std::filesystem::path file, StoreLimits limits, Clock clock)
    : file_(std::move(file)),
      limits_(limits),
      answerCap_(std::min(kMaxAnswerBytes, limits.maxStoredBytes / 4)),
      clock_(std::move(clock)) {}

bool KeyStore::expired(const KeyEntry& entry, std::int64_t now) const {
  return entry.state != KeyState::Running && now - entry.startedMs >= limits_.lifetime.count();
}

std::size_t KeyStore::bytesOf(const std::string& key, const KeyEntry& entry) const {
  // The map node, the strings' own sizes and the answer; a call under way holds room for its answer.
  constexpr std::size_t kPerKey = 256;
  const std::size_t answer = entry.state == KeyState::Running ? answerCap_ : entry.answer.body.size();
  return kPerKey + key.size() + entry.requestId.size() + entry.exportName.size() + entry.signature.size() +
         entry.fingerprint.size() + answer;
}

Result<void> KeyStore::readRecord(Entries& entries, LoadReport& report, std::int64_t now) const {
  const std::string shown = platform::toUtf8(file_);
  std::error_code ec;
  const auto status = std::filesystem::status(file_, ec);
  if (status.type() == std::filesystem::file_type::not_found) return {};
  if (ec) return fail("read " + shown + ": " + reasonOf(ec.message()));
  if (!std::filesystem::is_regular_file(status)) return fail("read " + shown + ": not a regular file");

  auto problem = [&](std::string text) {
    if (report.problems.size() < LoadReport::kKeptProblems) {
      report.problems.push_back(std::move(text));
    } else {
      ++report.moreProblems;
    }
  };
  // Keys whose last start has expired: their "finished" records are dropped with them, not reported.
  std::set<std::string, std::less<>> expiredKeys;

  // One line at a time: memory follows the live keys, not the file. A line longer than any record the
  // store writes is passed over without being held.
  const std::size_t longestLine = limits_.maxStoredBytes + (1u << 20);
  std::size_t lineNo = 0;
  auto takeLine = [&](std::string_view line) {
    ++lineNo;
    const std::optional<json::Document> record = readLine(line);
    if (!record) {
      problem(format("line %d: damaged record skipped", lineNo));
      return;
    }
    const std::string kind = stringAt(*record, "record");
    const std::string key = stringAt(*record, "key");
    if (kind == "started" && isValidKey(key)) {
      KeyEntry entry;
      entry.requestId = stringAt(*record, "requestId");
      entry.exportName = stringAt(*record, "export");
      entry.signature = stringAt(*record, "signature");
      entry.fingerprint = stringAt(*record, "fingerprint");
      entry.startedMs = numberAt(*record, "time");
      // Until its "finished" record follows, a call's outcome is unknown.
      entry.state = KeyState::Unknown;
      if (expired(entry, now)) {
        entries.erase(key);
        expiredKeys.insert(key);
        return;
      }
      // A record from before the store was bounded may name a call larger than it keeps: the key stays,
      // its names do not.
      if (entry.exportName.size() + entry.signature.size() > answerCap_) {
        entry.exportName.clear();
        entry.signature.clear();
      }
      expiredKeys.erase(key);
      entries[key] = std::move(entry);
    } else if (kind == "finished" && entries.contains(key)) {
      KeyEntry& entry = entries[key];
      std::string body;
      if (record->contains("bodyHex")) {
        const std::optional<std::string> decoded = fromHex(stringAt(*record, "bodyHex"));
        if (!decoded) {
          problem(format("line %d: damaged record skipped", lineNo));
          return;
        }
        body = *decoded;
      } else {
        body = stringAt(*record, "body");
      }
      if (body.size() > answerCap_) {
        problem(format("line %d: answer of %d bytes is larger than the %d kept; its key is left unknown", lineNo,
                       body.size(), answerCap_));
        return;
      }
      entry.answer.status = static_cast<int>(numberAt(*record, "status"));
      entry.answer.body = std::move(body);
      entry.state = KeyState::Finished;
    } else if (kind == "abandoned" && entries.contains(key) && entries[key].state == KeyState::Unknown) {
      if (stringAt(*record, "cause") == kDeviceLibraryStopped) entries[key].cause = UnknownCause::DeviceLibraryStopped;
    } else if (kind == "released" && entries.contains(key) && entries[key].state == KeyState::Unknown) {
      // Nothing was called under the key: it is free again.
      entries.erase(key);
    } else if ((kind == "finished" || kind == "abandoned" || kind == "released") && expiredKeys.contains(key)) {
      // Dropped with its key.
    } else {
      problem(format("line %d: stray record skipped", lineNo));
    }
  };

#ifdef _WIN32
  std::FILE* f = _wfopen(file_.c_str(), L"rb");
#else
  std::FILE* f = std::fopen(file_.c_str(), "rb");
#endif
  if (f == nullptr) return fail("open " + shown + ": " + reasonOf(std::generic_category().message(errno)));
  std::string line;
  bool overlong = false;
  std::size_t overlongBytes = 0;
  std::vector<char> chunk(64 * 1024);
  bool readFailed = false;
  for (;;) {
    const std::size_t n = std::fread(chunk.data(), 1, chunk.size(), f);
    std::string_view rest(chunk.data(), n);
    while (!rest.empty()) {
      const std::size_t end = rest.find('\n');
      const std::string_view piece = rest.substr(0, end);
      if (overlong) {
        overlongBytes += piece.size();
      } else if (line.size() + piece.size() > longestLine) {
        overlong = true;
        overlongBytes = line.size() + piece.size();
        std::string().swap(line);
      } else {
        line += piece;
      }
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
      if (overlong) {
        ++lineNo;
        problem(format("line %d: overlong record of %d bytes skipped", lineNo, overlongBytes));
        overlong = false;
      } else {
        takeLine(line);
        line.clear();
      }
    }
    if (n < chunk.size()) {
      readFailed = std::ferror(f) != 0;
      break;
    }
  }
  const int readErrno = errno;
  std::fclose(f);
  if (readFailed) return fail("read " + shown + ": " + reasonOf(std::generic_category().message(readErrno)));
  if (overlong || !line.empty()) {
    problem(format("line %d: torn record of %d bytes skipped", lineNo + 1, overlong ? overlongBytes : line.size()));
  }
  report.expired = expiredKeys.size();
  return {};
}

Result<LoadReport> KeyStore::open() {
  auto opened = [&]() -> Result<LoadReport> {
    // The folder holds the lock file, so it is made now rather than with the first key. What it records
    // came from customers: the folder is for the bridge's user only.
    if (!platform::createPrivateFolder(file_.parent_path())) {
      return fail("create folder " + platform::toUtf8(file_.parent_path()));
    }
    std::filesystem::path lockFile = file_;
    lockFile.replace_extension(".lock");
    auto lock = platform::FileLock::acquire(lockFile);
    if (!lock) return std::unexpected(lock.error());

    LoadReport report;
    Entries entries;
    const std::int64_t now = clock_();
    if (auto read = readRecord(entries, report, now); !read) return std::unexpected(read.error());

    std::error_code ec;
    const bool present = std::filesystem::exists(file_, ec);
    std::size_t stored = 0;
    std::string compact;
    for (const auto& [key, entry] : entries) {
      stored += bytesOf(key, entry);
      compact += startedLine(key, entry);
      if (entry.state == KeyState::Finished) compact += finishedLine(key, entry.answer, now);
      if (entry.state == KeyState::Unknown && entry.cause != UnknownCause::BridgeStopped) {
        compact += abandonedLine(key, entry.cause, now);
      }
    }
    report.keys = entries.size();

    std::optional<platform::DurableAppendFile> record;
    if (present) {
      if (auto replaced = platform::replaceFileDurably(file_, compact); !replaced) {
        return std::unexpected(replaced.error());
      }
      auto appending = platform::DurableAppendFile::open(file_);
      if (!appending) return std::unexpected(appending.error());
      record.emplace(std::move(*appending));
    }

    std::lock_guard guard(mutex_);
    lock_.emplace(std::move(*lock));
    entries_ = std::move(entries);
    storedBytes_ = stored;
    record_ = std::move(record);
    lastSweepMs_ = now;
    unavailable_.clear();
    return report;
  }();
  if (!opened) {
    std::lock_guard guard(mutex_);
    unavailable_ = opened.error().message();
  }
  return opened;
}

std::optional<std::string> KeyStore::unavailable() const {
  std::lock_guard lock(mutex_);
  if (unavailable_.empty()) return std::nullopt;
  return unavailable_;
}

Result<void> KeyStore::appendLine(const std::string& line) {
  // The file is made with the first keyed request, so a bridge that never sees a key leaves only the
  // lock file.
  if (!record_) {
    auto opened = platform::DurableAppendFile::open(file_);
    if (!opened) return std::unexpected(opened.error());
    record_.emplace(std::move(*opened));
  }
  return record_->append(line);
}

void KeyStore::forgetExpired(std::int64_t now, bool always) {
  if (!always && now - lastSweepMs_ < kSweepEveryMs) return;
  lastSweepMs_ = now;
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (expired(it->second, now)) {
      storedBytes_ -= bytesOf(it->first, it->second);
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

bool KeyStore::fits(std::size_t bytes) const {
  return entries_.size() < limits_.maxKeys && storedBytes_ + bytes <= limits_.maxStoredBytes;
}

Claim KeyStore::claim(const std::string& key, const std::string& fingerprint, const std::string& requestId,
                      const std::string& exportName, const std::string& signature, std::size_t requestBytes) {
  std::unique_lock lock(mutex_);
  if (!unavailable_.empty()) return Claim{Claim::Kind::Failed, {}, {}, unavailable_};
  const std::int64_t now = clock_();
  forgetExpired(now, false);
  auto it = entries_.find(key);
  if (it != entries_.end() && expired(it->second, now)) {
    storedBytes_ -= bytesOf(it->first, it->second);
    entries_.erase(it);
    it = entries_.end();
  }

  if (it == entries_.end()) {
    // The answer may repeat what the request sent (an unknown export's name): a request larger than an
    // answer that is kept is refused before anything runs, rather than run with a promise the store cannot
    // keep.
    if (requestBytes > answerCap_) return Claim{Claim::Kind::TooLarge, {}, {}, {}};
    KeyEntry entry{requestId, exportName, signature, fingerprint, now, KeyState::Running, {}};
    const std::size_t bytes = bytesOf(key, entry);
    // Expired keys make room first; a live key is a promise to a till and is never pushed out.
    if (!fits(bytes)) forgetExpired(now, true);
    if (!fits(bytes)) return Claim{Claim::Kind::Full, {}, {}, {}};
    if (auto written = appendLine(startedLine(key, entry)); !written) {
      return Claim{Claim::Kind::Failed, {}, {}, written.error().message()};
    }
    entries_.emplace(key, std::move(entry));
    storedBytes_ += bytes;
    return Claim{Claim::Kind::Run, {}, {}, {}};
  }

  if (it->second.fingerprint != fingerprint) return Claim{Claim::Kind::Mismatch, {}, it->second.requestId, {}};
  // A duplicate of a call under way waits for its answer rather than queueing a second native call.
  ended_.wait(lock, [&] {
    const auto found = entries_.find(key);
    return found == entries_.end() || found->second.state != KeyState::Running;
  });
  it = entries_.find(key);
  // Released while this request waited (nothing was called): the key is claimed afresh.
  if (it == entries_.end()) {
    lock.unlock();
    return claim(key, fingerprint, requestId, exportName, signature, requestBytes);
  }
  if (it->second.state == KeyState::Unknown) {
    return Claim{Claim::Kind::Unknown, {}, it->second.requestId, {}, it->second.cause};
  }
  return Claim{Claim::Kind::Replay, it->second.answer, it->second.requestId, {}};
}

Result<void> KeyStore::finish(const std::string& key, const Answer& answer) {
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(key);
  if (it == entries_.end()) return fail("no call under key " + key);
  storedBytes_ -= bytesOf(it->first, it->second);
  ended_.notify_all();
  if (answer.body.size() > answerCap_) {
    // Only the "started" record is on disk, which reads as unknown after a restart too.
    it->second.state = KeyState::Unknown;
    storedBytes_ += bytesOf(it->first, it->second);
    return fail(format("answer of %d bytes is larger than the %d kept", answer.body.size(), answerCap_));
  }
  it->second.state = KeyState::Finished;
  it->second.answer = answer;
  storedBytes_ += bytesOf(it->first, it->second);
  return appendLine(finishedLine(key, answer, clock_()));
}

Result<void> KeyStore::abandon(const std::string& key, UnknownCause cause) {
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(key);
  if (it == entries_.end() || it->second.state != KeyState::Running) return {};
  storedBytes_ -= bytesOf(it->first, it->second);
  it->second.state = KeyState::Unknown;
  it->second.cause = cause;
  storedBytes_ += bytesOf(it->first, it->second);
  ended_.notify_all();
  // A "started" record without an end reads as BridgeStopped already.
  if (cause == UnknownCause::BridgeStopped) return {};
  return appendLine(abandonedLine(key, cause, clock_()));
}

Result<void> KeyStore::release(const std::string& key) {
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(key);
  if (it == entries_.end() || it->second.state != KeyState::Running) return {};
  storedBytes_ -= bytesOf(it->first, it->second);
  entries_.erase(it);
  ended_.notify_all();
  return appendLine(releasedLine(key, clock_()));
}

std::optional<KeyEntry> KeyStore::find(const std::string& key) const {
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(key);
  if (it == entries_.end() || expired(it->second, clock_())) return std::nullopt;
  return it->second;
}

}  // namespace tsb::idempotency
