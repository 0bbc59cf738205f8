/*
 * Checks fault rules, picks the one that applies to an export call, and keeps a bounded history of
 * calls that is read back as JSON. FaultRules uses up a rule's count as it hands the rule out;
 * Journal adds at the back and drops from the front, with a running byte total kept in step.
 * Nothing here locks, so callers sharing a list or journal must serialise access.
 */
#include "control.hpp"

#include "text.hpp"
#include "util/text.hpp"

namespace sim {
namespace {

constexpr std::uint64_t kMaxDelayMs = 3'600'000;

std::size_t textBytes(const JournalEntry& e) {
  std::size_t n = 0;
  for (const auto& t : e.texts) n += t.second.size();
  return n;
}

}  // namespace

std::expected<FaultRule, std::string> parseFaultRule(const Json& json) {
  FaultRule rule;
  const auto name = json.find("export");
  if (name == json.end() || !name->is_string() || name->get_ref<const std::string&>().empty()) {
    return std::unexpected("fault needs an export name or \"*\"");
  }
  rule.exportName = name->get<std::string>();
  if (const auto it = json.find("rc"); it != json.end()) {
    rule.rc = u64Value(*it);
    if (!rule.rc) return std::unexpected("rc must be an unsigned 64-bit integer");
  }
  if (const auto it = json.find("output"); it != json.end()) {
    if (!it->is_string()) return std::unexpected("output must be a string");
    rule.output = it->get<std::string>();
  }
  if (const auto it = json.find("delayMs"); it != json.end()) {
    const auto delay = u64Value(*it);
    if (!delay || *delay > kMaxDelayMs) return std::unexpected("delayMs must be an integer from 0 to 3600000");
    rule.delayMs = *delay;
  }
  if (const auto it = json.find("times"); it != json.end()) {
    // Without "times" the rule lasts until cleared. Zero is refused because take decrements before
    // it tests, and 0 would wrap to the largest value.
    rule.times = u64Value(*it);
    if (!rule.times || *rule.times == 0) return std::unexpected("times must be a positive integer");
  }
  if (const auto it = json.find("crash"); it != json.end()) {
    if (!it->is_boolean()) return std::unexpected("crash must be true or false");
    rule.crash = it->get<bool>();
  }
  // Such a rule would change nothing, yet hide older rules for the same export.
  if (!rule.replacesCall() && rule.delayMs == 0) return std::unexpected("fault needs rc, output or delayMs");
  return rule;
}

bool FaultRules::add(FaultRule rule) {
  if (rules_.size() >= kMaxRules) return false;
  rules_.push_back(std::move(rule));
  return true;
}

std::optional<FaultRule> FaultRules::take(std::string_view exportName) {
  // Searching from the back lets the newest match win, even a "*" rule over an older one naming
  // the export.
  for (auto it = rules_.rbegin(); it != rules_.rend(); ++it) {
    if (it->exportName != "*" && it->exportName != exportName) continue;
    // Copied first, as the erase may destroy the original; the copy's times still counts this use.
    FaultRule rule = *it;
    // base() points one element past the reverse iterator, hence std::next.
    if (it->times && --*it->times == 0) rules_.erase(std::next(it).base());
    return rule;
  }
  return std::nullopt;
}

void Journal::record(JournalEntry entry) {
  // Must precede the move, which empties the entry.
  textBytes_ += textBytes(entry);
  calls_.push_back(std::move(entry));
  // The newest call stays even when its texts alone exceed the byte limit.
  while (calls_.size() > kMaxCalls || (textBytes_ > kMaxTextBytes && calls_.size() > 1)) {
    textBytes_ -= textBytes(calls_.front());
    calls_.pop_front();
  }
}

void Journal::clear() {
  calls_.clear();
  textBytes_ = 0;
}

std::string Journal::answer(std::size_t offset, std::size_t limit, std::size_t capacity) const {
  static constexpr std::string_view kHead = R"({"ok":true,"calls":[)";
  static constexpr std::string_view kTail = "]}";
  static constexpr std::string_view kTruncated = R"(],"truncated":true})";
  std::string body;
  bool truncated = false;
  std::size_t taken = 0;
  for (std::size_t i = offset; i < calls_.size() && taken < limit; ++i, ++taken) {
    const JournalEntry& e = calls_[i];
    Json slots = Json::array();
    for (const auto s : e.slots) slots.push_back(slotHex(s));
    Json texts = Json::object();
    for (const auto& [slot, bytes] : e.texts) texts[std::to_string(slot)] = tsb::text::lowerHex(bytes);
    const std::string one = dumpJson(Json{{"export", e.exportName}, {"slots", slots}, {"texts", texts}});
    // Room for this call and for the longer of the two endings, so the answer is always whole JSON.
    const std::size_t need = kHead.size() + body.size() + (body.empty() ? 0 : 1) + one.size() + kTruncated.size() + 1;
    // The fixed parts take 20 + 19 + 1 bytes, so a first call of 100 bytes needs 140. Stopping at
    // the first misfit keeps the returned calls consecutive.
    if (need > capacity) {
      truncated = true;
      break;
    }
    if (!body.empty()) body += ',';
    body += one;
  }
  return std::string(kHead) + body + std::string(truncated ? kTruncated : kTail);
}

}  // namespace sim
