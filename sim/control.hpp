#pragma once
// The two things Sim_Control drives besides the register: fault rules that replace or delay export
// calls, and the journal of every call made.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json.hpp"

namespace sim {

struct FaultRule {
  std::string exportName;              // "*" matches every export
  std::optional<std::uint64_t> rc;     // answer this instead of running the export
  std::optional<std::string> output;   // UTF-8, written into the export's first output buffer
  std::uint64_t delayMs = 0;           // sleep before answering or running
  std::optional<std::uint64_t> times;  // calls left; empty: until cleared
  bool crash = false;                  // end the process abnormally (after the delay), as a faulty library would

  // A rule with an answer of its own ("rc" or "output") replaces the call; one with only "delayMs" slows
  // the call down and then lets it run.
  bool replacesCall() const { return rc.has_value() || output.has_value() || crash; }
};

// A rule from its JSON ({"export", "rc", "output", "delayMs", "times", "crash"}), or the reason it is refused.
std::expected<FaultRule, std::string> parseFaultRule(const Json& json);

class FaultRules {
 public:
  static constexpr std::size_t kMaxRules = 1000;
  // False when the rule list is full.
  bool add(FaultRule rule);
  void clear() { rules_.clear(); }
  std::size_t size() const { return rules_.size(); }
  // The newest rule matching the export, counted as used once (and dropped when used up).
  std::optional<FaultRule> take(std::string_view exportName);

 private:
  std::vector<FaultRule> rules_;
};

struct JournalEntry {
  std::string exportName;
  std::vector<std::uint64_t> slots;
  std::vector<std::pair<int, std::string>> texts;  // slot number from 1 → raw bytes
};

// The newest calls, bounded both in number and in the bytes of their texts, so a long run keeps a
// fixed amount of memory.
class Journal {
 public:
  static constexpr std::size_t kMaxCalls = 10000;
  static constexpr std::size_t kMaxTextBytes = 16u << 20;

  void record(JournalEntry entry);
  void clear();
  std::size_t size() const { return calls_.size(); }

  // {"ok":true,"calls":[...]} with the calls from `offset` on (at most `limit`), as many as fit in
  // `capacity` bytes with a closing zero; "truncated":true when some were left out for want of room.
  std::string answer(std::size_t offset, std::size_t limit, std::size_t capacity) const;

 private:
  std::deque<JournalEntry> calls_;
  std::size_t textBytes_ = 0;
};

}  // namespace sim
