/*
 * Keeps a short in-memory history of device requests and turns it into JSON. recordRequest
 * shortens an entry's texts, appends it and replaces the last failure when the request failed. The
 * snapshot methods copy out under the same mutex, so callers can run toJson on the results without
 * holding it. The two free functions make request ids and UTC time texts and touch none of that
 * state.
 */
#include "logging/journal.hpp"

#include <array>
#include <cerrno>
#include <cstddef>

#include "logging/log_text.hpp"
#include "util/strformat.hpp"
#include "util/text.hpp"

#ifdef _WIN32
#include <windows.h>
// windows.h first: bcrypt.h relies on its types.
#include <bcrypt.h>
#else
#include <sys/random.h>
#endif

namespace tsb::logging {
namespace {

bool fillRandom(std::array<unsigned char, 8>& buf) {
#ifdef _WIN32
  const NTSTATUS status =
      BCryptGenRandom(nullptr, buf.data(), static_cast<ULONG>(buf.size()), BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  // Negative NTSTATUS values are errors and warnings; zero and positive values count as success.
  return status >= 0;
#else
  std::size_t filled = 0;
  while (filled < buf.size()) {
    // getrandom may deliver fewer bytes than asked, so each round continues at the offset reached:
    // after 5 bytes it asks for the other 3.
    const ssize_t n = getrandom(buf.data() + filled, buf.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    filled += static_cast<std::size_t>(n);
  }
  return true;
#endif
}

}  // namespace

json::Fragment RequestEntry::toJson() const {
  json::RecordWriter w;
  w.add("at", At)
      .addIfNotEmpty("requestId", RequestID)
      .add("export", Export)
      .add("signature", Signature)
      .add("returnCode", ReturnCode)
      .add("elapsedMs", ElapsedMs)
      .add("success", Success)
      .addIfNotEmpty("hTrxBefore", HTrxBefore)
      .addIfNotEmpty("hTrxAfter", HTrxAfter)
      .addIfNotEmpty("errorBrief", ErrorBrief);
  return w.fragment();
}

json::Fragment LastError::toJson() const {
  json::RecordWriter w;
  w.add("at", At).add("export", Export).add("signature", Signature).add("returnCode", ReturnCode);
  return w.fragment();
}

void RequestJournal::recordRequest(RequestEntry e) {
  // The texts come from the request: kept whole, twenty huge names would make every status answer huge.
  e.Export = cutToChars(e.Export, kNameLimitChars);
  e.Signature = cutToChars(e.Signature, kNameLimitChars);
  e.ErrorBrief = cutToChars(e.ErrorBrief, kNameLimitChars);
  std::shared_ptr<const LastError> failure;
  // Copied after the cuts, so its texts are bounded too, and before the entry is moved into the
  // list below.
  if (!e.Success) failure = std::make_shared<const LastError>(LastError{e.At, e.Export, e.Signature, e.ReturnCode});
  std::lock_guard lock(recentMu_);
  recent_.push_back(std::move(e));
  if (recent_.size() > kKeep) recent_.erase(recent_.begin(), recent_.end() - static_cast<std::ptrdiff_t>(kKeep));
  // A success never clears the last failure: it stays visible until the next one replaces it.
  if (failure) lastError_ = std::move(failure);
}

std::vector<RequestEntry> RequestJournal::snapshotRecent() const {
  std::lock_guard lock(recentMu_);
  return recent_;
}

// Null until a request has failed. A later failure swaps the pointer and leaves the old object
// alone, so a snapshot stays valid.
std::shared_ptr<const LastError> RequestJournal::snapshotLastError() const {
  std::lock_guard lock(recentMu_);
  return lastError_;
}

std::string newRequestID() {
  std::array<unsigned char, 8> buf{};
  if (!fillRandom(buf)) {
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
    return format("%d", static_cast<std::int64_t>(ns.count()));
  }
  return text::lowerHex(std::string_view(reinterpret_cast<const char*>(buf.data()), buf.size()));
}

std::string rfc3339Utc(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto ns = duration_cast<nanoseconds>(t.time_since_epoch());
  // floor, not truncation, keeps times before 1970 right: -1 ns falls on 1969-12-31 at
  // 23:59:59.999999999.
  const auto day = floor<days>(ns);
  const year_month_day ymd{sys_days(day)};
  const hh_mm_ss clock{ns - day};
  std::string out =
      format("%04d-%02d-%02dT%02d:%02d:%02d", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
             static_cast<unsigned>(ymd.day()), clock.hours().count(), clock.minutes().count(), clock.seconds().count());
  std::int64_t fraction = clock.subseconds().count();
  if (fraction != 0) {
    // 5,000,000 ns becomes "005000000" and then ".005". The zero test above guarantees a digit to
    // stop at.
    std::string digits = format("%09d", fraction);
    digits.erase(digits.find_last_not_of('0') + 1);
    out += '.';
    out += digits;
  }
  out += 'Z';
  return out;
}

}  // namespace tsb::logging
