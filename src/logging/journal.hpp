#pragma once
// The journal of recent device requests (the newest 20) and the last failed one.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "json/json.hpp"

namespace tsb::logging {

struct RequestEntry {
  std::string At;  // RFC 3339 UTC, up to nine fraction digits, Z
  std::string RequestID;
  std::string Export;
  std::string Signature;
  std::string ReturnCode;  // "0x%08X"; empty when the call path failed
  std::int64_t ElapsedMs = 0;
  bool Success = false;
  std::string HTrxBefore;
  std::string HTrxAfter;
  std::string ErrorBrief;

  json::Fragment toJson() const;
};

struct LastError {
  std::string At, Export, Signature, ReturnCode;
  json::Fragment toJson() const;
};

class RequestJournal {
 public:
  static constexpr std::size_t kKeep = 20;
  // Keeps the entry with its export, signature and error text cut to 256 characters and "…".
  void recordRequest(RequestEntry e);
  std::vector<RequestEntry> snapshotRecent() const;
  std::shared_ptr<const LastError> snapshotLastError() const;

 private:
  mutable std::mutex recentMu_;
  std::vector<RequestEntry> recent_;
  std::shared_ptr<const LastError> lastError_;
};

// 16 lower-case hex digits from the system's cryptographic random source (nanoseconds since 1970 as a
// fallback when the source fails).
std::string newRequestID();

// RFC 3339 in UTC with up to nine fraction digits, trailing zeros dropped, and Z.
std::string rfc3339Utc(std::chrono::system_clock::time_point t);

}  // namespace tsb::logging
