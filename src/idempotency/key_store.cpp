#include "idempotency/key_store.hpp"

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

std::int64_t KeyStore::systemClock() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

KeyStore::KeyStore(std::filesystem::path file, std::chrono::milliseconds lifetime, Clock clock)
    : file_(std::move(file)),
      lifetime_(lifetime),
      clock_(std::move(clock)) {}

bool KeyStore::expired(const KeyEntry& entry, std::int64_t now) const {
  return entry.state != KeyState::Running && now - entry.startedMs >= lifetime_.count();
}

Result<LoadReport> KeyStore::open() {
  LoadReport report;
  std::map<std::string, KeyEntry, std::less<>> entries;
  std::error_code ec;
  const bool present = std::filesystem::exists(file_, ec);
  if (present) {
    auto text = platform::readFile(file_);
    if (!text) return std::unexpected(text.error());
    std::string_view rest = *text;
    std::size_t lineNo = 0;
    while (!rest.empty()) {
      ++lineNo;
      const std::size_t end = rest.find('\n');
      if (end == std::string_view::npos) {
        report.problems.push_back(format("line %d: torn record of %d bytes skipped", lineNo, rest.size()));
        break;
      }
      const std::string_view line = rest.substr(0, end);
      rest.remove_prefix(end + 1);
      const std::optional<json::Document> record = readLine(line);
      if (!record) {
        report.problems.push_back(format("line %d: damaged record skipped", lineNo));
        continue;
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
        entries[key] = std::move(entry);
      } else if (kind == "finished" && entries.contains(key)) {
        KeyEntry& entry = entries[key];
        entry.answer.status = static_cast<int>(numberAt(*record, "status"));
        if (record->contains("bodyHex")) {
          const std::optional<std::string> body = fromHex(stringAt(*record, "bodyHex"));
          if (!body) {
            report.problems.push_back(format("line %d: damaged record skipped", lineNo));
            continue;
          }
          entry.answer.body = *body;
        } else {
          entry.answer.body = stringAt(*record, "body");
        }
        entry.state = KeyState::Finished;
      } else {
        report.problems.push_back(format("line %d: stray record skipped", lineNo));
      }
    }
  }

  const std::int64_t now = clock_();
  std::string compact;
  for (auto it = entries.begin(); it != entries.end();) {
    if (expired(it->second, now)) {
      ++report.expired;
      it = entries.erase(it);
      continue;
    }
    compact += startedLine(it->first, it->second);
    if (it->second.state == KeyState::Finished) compact += finishedLine(it->first, it->second.answer, now);
    ++it;
  }
  report.keys = entries.size();

  std::optional<platform::DurableAppendFile> record;
  if (present) {
    if (auto replaced = platform::replaceFileDurably(file_, compact); !replaced) {
      return std::unexpected(replaced.error());
    }
    auto opened = platform::DurableAppendFile::open(file_);
    if (!opened) return std::unexpected(opened.error());
    record.emplace(std::move(*opened));
  }

  std::lock_guard lock(mutex_);
  entries_ = std::move(entries);
  record_ = std::move(record);
  lastSweepMs_ = now;
  return report;
}

Result<void> KeyStore::appendLine(const std::string& line) {
  // The file and its folder are made with the first keyed request, so a bridge that never sees a key
  // leaves no trace.
  if (!record_) {
    if (!platform::createFolders(file_.parent_path())) {
      return fail("create folder " + platform::toUtf8(file_.parent_path()));
    }
    auto opened = platform::DurableAppendFile::open(file_);
    if (!opened) return std::unexpected(opened.error());
    record_.emplace(std::move(*opened));
  }
  return record_->append(line);
}

void KeyStore::forgetExpired(std::int64_t now) {
  if (now - lastSweepMs_ < kSweepEveryMs) return;
  lastSweepMs_ = now;
  std::erase_if(entries_, [&](const auto& item) { return expired(item.second, now); });
}

Claim KeyStore::claim(const std::string& key, const std::string& fingerprint, const std::string& requestId,
                      const std::string& exportName, const std::string& signature) {
  std::unique_lock lock(mutex_);
  const std::int64_t now = clock_();
  forgetExpired(now);
  auto it = entries_.find(key);
  if (it != entries_.end() && expired(it->second, now)) {
    entries_.erase(it);
    it = entries_.end();
  }

  if (it == entries_.end()) {
    KeyEntry entry{requestId, exportName, signature, fingerprint, now, KeyState::Running, {}};
    if (auto written = appendLine(startedLine(key, entry)); !written) {
      return Claim{Claim::Kind::Failed, {}, {}, written.error().message()};
    }
    entries_.emplace(key, std::move(entry));
    return Claim{Claim::Kind::Run, {}, {}, {}};
  }

  if (it->second.fingerprint != fingerprint) return Claim{Claim::Kind::Mismatch, {}, it->second.requestId, {}};
  // A duplicate of a call under way waits for its answer rather than queueing a second native call.
  ended_.wait(lock, [&] {
    const auto found = entries_.find(key);
    return found == entries_.end() || found->second.state != KeyState::Running;
  });
  it = entries_.find(key);
  if (it == entries_.end() || it->second.state == KeyState::Unknown) {
    return Claim{Claim::Kind::Unknown, {}, it == entries_.end() ? std::string() : it->second.requestId, {}};
  }
  return Claim{Claim::Kind::Replay, it->second.answer, it->second.requestId, {}};
}

Result<void> KeyStore::finish(const std::string& key, const Answer& answer) {
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(key);
  if (it == entries_.end()) return fail("no call under key " + key);
  it->second.state = KeyState::Finished;
  it->second.answer = answer;
  ended_.notify_all();
  return appendLine(finishedLine(key, answer, clock_()));
}

void KeyStore::abandon(const std::string& key) {
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(key);
  if (it == entries_.end() || it->second.state != KeyState::Running) return;
  it->second.state = KeyState::Unknown;
  ended_.notify_all();
}

std::optional<KeyEntry> KeyStore::find(const std::string& key) const {
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(key);
  if (it == entries_.end() || expired(it->second, clock_())) return std::nullopt;
  return it->second;
}

}  // namespace tsb::idempotency
