#pragma once
// Idempotency keys of device requests and the durable record behind them. A till that sends the same
// request again under the same key gets the first answer back instead of a second native call, also after
// a restart; a call that was under way when the bridge stopped is reported as of unknown outcome, never
// run again blindly.
//
// The record is an append-only file of one line per event: "<crc32 in 8 hex digits> <JSON object>\n",
// where the object is a "started" record (key, request id, export, signature, fingerprint, time), a
// "finished" record (key, status code, answer body, time), an "abandoned" record (key, why its outcome is
// unknown, time) or a "released" record (key, time: nothing was called, the key is free again). Every line
// reaches the disk before the bridge goes on. A reader that knows only "started" and "finished" skips the
// other two as stray lines and keeps such a key as of unknown outcome, which never runs a call twice. At start-up the
// file is read back line by line, damaged lines are skipped and reported, expired keys are dropped, and the file is
// rewritten compactly. One process at a time owns the record: a lock file beside it is taken before it is read and held
// until the store goes.
//
// A store that could not take or read its record is unavailable: every keyed request is refused, never run
// without its key. The store is bounded in keys and bytes; a new key that does not fit is refused, and a
// key whose answer is too large to keep is reported of unknown outcome rather than forgotten.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/durable_file.hpp"
#include "platform/file_lock.hpp"
#include "util/error.hpp"

namespace tsb::idempotency {

// An answer as it went to the caller, kept to be sent again byte for byte.
struct Answer {
  int status = 0;
  std::string body;
};

enum class KeyState {
  Running,   // the call is under way in this run
  Finished,  // the answer is kept
  Unknown,   // a call started but its end was never recorded: the bridge stopped during it
};

// Why the outcome of a key is unknown.
enum class UnknownCause {
  BridgeStopped,         // its end was never recorded (or the call ended without an answer to keep)
  DeviceLibraryStopped,  // the device library's process ended during the call, or was ended for outliving it
};

struct KeyEntry {
  std::string requestId;
  std::string exportName;
  std::string signature;
  std::string fingerprint;
  std::int64_t startedMs = 0;  // milliseconds since 1970-01-01 UTC
  KeyState state = KeyState::Running;
  Answer answer;                                     // when Finished
  UnknownCause cause = UnknownCause::BridgeStopped;  // when Unknown
};

// What a request under a key is to do.
struct Claim {
  enum class Kind {
    Run,       // a new key: the "started" record is on disk, call the device, then finish(), abandon() or release()
    Replay,    // the same request finished before (or finished while this one waited): send `answer` again
    Mismatch,  // the key was used for a different request body
    Unknown,   // the call under this key was cut short by a stop; its outcome is not known
    Failed,    // the record is unavailable or could not be written: nothing may be called
    TooLarge,  // the request is larger than an answer the store keeps: nothing may be called
    Full,      // the store holds as many keys or bytes as it may: nothing may be called
  };
  Kind kind = Kind::Run;
  Answer answer;          // Replay
  std::string requestId;  // the request id of the first request under the key (Replay, Unknown)
  std::string failure;    // Failed
  UnknownCause cause = UnknownCause::BridgeStopped;  // Unknown
};

inline constexpr std::size_t kDefaultMaxKeys = 100'000;
inline constexpr std::size_t kDefaultMaxStoredBytes = 64u << 20;
// The largest answer kept (less where the store's byte bound is small).
inline constexpr std::size_t kMaxAnswerBytes = 1u << 20;

struct StoreLimits {
  std::chrono::milliseconds lifetime{24 * 3600 * 1000};  // how long a key is kept after its request started
  std::size_t maxKeys = kDefaultMaxKeys;
  // Keys, names and answers held in memory, counted with a fixed overhead per key; a call under way counts
  // as the largest answer it may leave.
  std::size_t maxStoredBytes = kDefaultMaxStoredBytes;
};

// What start-up found in the record file.
struct LoadReport {
  static constexpr std::size_t kKeptProblems = 10;
  std::size_t keys = 0;               // kept, of every state
  std::size_t expired = 0;            // dropped for age
  std::vector<std::string> problems;  // the first damaged or stray lines that were skipped, one text each
  std::size_t moreProblems = 0;       // how many more there were
};

class KeyStore {
 public:
  using Clock = std::function<std::int64_t()>;  // milliseconds since 1970-01-01 UTC

  KeyStore(std::filesystem::path file, StoreLimits limits, Clock clock = systemClock);

  // Takes the record's lock (creating its folder), reads the record back line by line, drops expired keys,
  // rewrites the file compactly and opens it for appending. Damage to single lines is never fatal (see
  // LoadReport); a lock held by another process, a record that is not a readable file, and failing to
  // rewrite or open it are: the store then stays unavailable. A missing file stays missing until the first
  // keyed request.
  Result<LoadReport> open();

  // Why keyed requests are refused; nothing while the record is open and owned.
  std::optional<std::string> unavailable() const;

  // The largest request and answer a key keeps, in bytes.
  std::size_t answerCap() const { return answerCap_; }

  // Looks up `key` for a request of `requestBytes` whose body has `fingerprint`. A new key (or an expired
  // one) is recorded as started and answered Run, unless the request is larger than answerCap() (TooLarge)
  // or the store is full of live keys (Full). A key whose call is still running in this run makes the caller
  // wait until it ends, then answers like a finished one.
  Claim claim(const std::string& key, const std::string& fingerprint, const std::string& requestId,
              const std::string& exportName, const std::string& signature, std::size_t requestBytes);

  // The call under `key` ended with `answer`: recorded, and every request waiting for it gets it. A failure
  // to write the record is returned; the answer is kept in memory all the same. An answer larger than
  // answerCap() is not kept: the key's outcome becomes unknown, and that is returned as a failure too.
  Result<void> finish(const std::string& key, const Answer& answer);

  // The call under `key` ended without an answer to keep: the key becomes Unknown. A cause other than
  // BridgeStopped is recorded, so that it is still told after a restart; a failure to write it is returned
  // (the key is Unknown all the same, and reads as BridgeStopped after a restart).
  Result<void> abandon(const std::string& key, UnknownCause cause = UnknownCause::BridgeStopped);

  // Nothing was called under `key` (the device library was down): its record is removed, on disk too, so a
  // later request under the key runs as a new one. A request waiting for it claims the key afresh. A
  // failure to write the removal is returned; the key is gone from memory all the same, and after a
  // restart it reads as of unknown outcome.
  Result<void> release(const std::string& key);

  // The state of `key`; nothing when it was never seen or has expired.
  std::optional<KeyEntry> find(const std::string& key) const;

  static std::int64_t systemClock();

 private:
  using Entries = std::map<std::string, KeyEntry, std::less<>>;

  bool expired(const KeyEntry& entry, std::int64_t now) const;
  std::size_t bytesOf(const std::string& key, const KeyEntry& entry) const;
  void forgetExpired(std::int64_t now, bool always);  // with mutex_ held
  bool fits(std::size_t bytes) const;                 // with mutex_ held
  Result<void> appendLine(const std::string& line);
  Result<void> readRecord(Entries& entries, LoadReport& report, std::int64_t now) const;

  std::filesystem::path file_;
  StoreLimits limits_;
  std::size_t answerCap_;
  Clock clock_;
  mutable std::mutex mutex_;
  std::condition_variable ended_;
  Entries entries_;
  std::size_t storedBytes_ = 0;  // bytesOf every entry
  std::optional<platform::FileLock> lock_;
  std::optional<platform::DurableAppendFile> record_;
  std::string unavailable_ = "the record was not read";
  std::int64_t lastSweepMs_ = 0;
};

// The fingerprint of a request body: the SHA-256 of its exact bytes.
std::string fingerprintOf(std::string_view body);

// A key is 1 to 255 visible ASCII characters.
bool isValidKey(std::string_view key);

// The record lines of the events; exposed for the tests of damaged files.
std::string startedLine(const std::string& key, const KeyEntry& entry);
std::string finishedLine(const std::string& key, const Answer& answer, std::int64_t timeMs);
std::string abandonedLine(const std::string& key, UnknownCause cause, std::int64_t timeMs);
std::string releasedLine(const std::string& key, std::int64_t timeMs);

}  // namespace tsb::idempotency
