#pragma once
// Idempotency keys of device requests and the durable record behind them. A till that sends the same
// request again under the same key gets the first answer back instead of a second native call, also after
// a restart; a call that was under way when the bridge stopped is reported as of unknown outcome, never
// run again blindly.
//
// The record is an append-only file of one line per event: "<crc32 in 8 hex digits> <JSON object>\n",
// where the object is a "started" record (key, request id, export, signature, fingerprint, time) or a
// "finished" record (key, status code, answer body, time). Every line reaches the disk before the bridge
// goes on. At start-up the file is read back, damaged lines are skipped and reported, expired keys are
// dropped, and the file is rewritten compactly.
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

struct KeyEntry {
  std::string requestId;
  std::string exportName;
  std::string signature;
  std::string fingerprint;
  std::int64_t startedMs = 0;  // milliseconds since 1970-01-01 UTC
  KeyState state = KeyState::Running;
  Answer answer;  // when Finished
};

// What a request under a key is to do.
struct Claim {
  enum class Kind {
    Run,       // a new key: the "started" record is on disk, call the device, then finish() or abandon()
    Replay,    // the same request finished before (or finished while this one waited): send `answer` again
    Mismatch,  // the key was used for a different request body
    Unknown,   // the call under this key was cut short by a stop; its outcome is not known
    Failed,    // the record could not be written: nothing may be called
  };
  Kind kind = Kind::Run;
  Answer answer;          // Replay
  std::string requestId;  // the request id of the first request under the key (Replay, Unknown)
  std::string failure;    // Failed
};

// What start-up found in the record file.
struct LoadReport {
  std::size_t keys = 0;               // kept, of every state
  std::size_t expired = 0;            // dropped for age
  std::vector<std::string> problems;  // damaged or stray lines that were skipped, one text each
};

class KeyStore {
 public:
  using Clock = std::function<std::int64_t()>;  // milliseconds since 1970-01-01 UTC

  // `lifetime`: how long a key is kept after its request started.
  KeyStore(std::filesystem::path file, std::chrono::milliseconds lifetime, Clock clock = systemClock);

  // Reads the record back, drops expired keys, rewrites the file compactly and opens it for appending.
  // Damage to single lines is never fatal (see LoadReport); failing to rewrite or open the file is. A
  // missing file stays missing until the first keyed request.
  Result<LoadReport> open();

  // Looks up `key` for a request whose body has `fingerprint`. A new key (or an expired one) is recorded as
  // started and answered Run. A key whose call is still running in this run makes the caller wait until it
  // ends, then answers like a finished one.
  Claim claim(const std::string& key, const std::string& fingerprint, const std::string& requestId,
              const std::string& exportName, const std::string& signature);

  // The call under `key` ended with `answer`: recorded, and every request waiting for it gets it. A failure
  // to write the record is returned; the answer is kept in memory all the same.
  Result<void> finish(const std::string& key, const Answer& answer);

  // The call under `key` ended without an answer to keep (it threw): the key becomes Unknown.
  void abandon(const std::string& key);

  // The state of `key`; nothing when it was never seen or has expired.
  std::optional<KeyEntry> find(const std::string& key) const;

  static std::int64_t systemClock();

 private:
  bool expired(const KeyEntry& entry, std::int64_t now) const;
  void forgetExpired(std::int64_t now);  // with mutex_ held
  Result<void> appendLine(const std::string& line);

  std::filesystem::path file_;
  std::chrono::milliseconds lifetime_;
  Clock clock_;
  mutable std::mutex mutex_;
  std::condition_variable ended_;
  std::map<std::string, KeyEntry, std::less<>> entries_;
  std::optional<platform::DurableAppendFile> record_;
  std::int64_t lastSweepMs_ = 0;
};

// The fingerprint of a request body: the SHA-256 of its exact bytes.
std::string fingerprintOf(std::string_view body);

// A key is 1 to 255 visible ASCII characters.
bool isValidKey(std::string_view key);

// The record lines for the two events, and the reading of one line; exposed for the tests of damaged files.
std::string startedLine(const std::string& key, const KeyEntry& entry);
std::string finishedLine(const std::string& key, const Answer& answer, std::int64_t timeMs);

}  // namespace tsb::idempotency
