/*
 * Finds a session log and checks its lines against the device answers of a run. readSessionLog
 * feeds a Reader line by line; the Reader sorts each line by its prefix, maps the call label to a
 * Kind and, where the line has a request id, looks that id up among the answers. Bits per answer
 * record which of the three lines were seen, and finish() turns the gaps into a count once the
 * last line is in. The results gather in one SessionLogTally.
 */
#include "session_log.hpp"

#include <algorithm>
#include <fstream>

namespace tsb::soak {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxSamples = 8;
// One bit per line type, so that a request with all three has 1 | 2 | 4 = 7.
constexpr std::uint8_t kRequestLine = 1, kResultLine = 2, kClosingLine = 4;

std::optional<Kind> kindOfLabel(std::string_view label) {
  for (std::size_t i = 0; i < kKindCount; ++i) {
    const auto kind = static_cast<Kind>(i);
    if (isDevice(kind) && callLabel(kind) == label) return kind;
  }
  return std::nullopt;
}

// The text from `from` up to the first of `ends`, or none when no end is there.
std::optional<std::string_view> upTo(std::string_view text, std::size_t from,
                                     std::initializer_list<std::string_view> ends) {
  // npos is the largest value, so an end that is not found never wins the minimum and the earliest
  // one present does.
  std::size_t end = std::string_view::npos;
  for (std::string_view e : ends) end = std::min(end, text.find(e, from));
  if (from > text.size() || end == std::string_view::npos) return std::nullopt;
  return text.substr(from, end - from);
}

class Reader {
 public:
  Reader(SessionLogTally& tally, const std::vector<AnsweredCall>& answered)
      : tally_(tally),
        answered_(answered),
        seen_(answered.size(), 0) {}

  void line(std::string_view line) {
    ++tally_.lines;
    // Adds back the line feed that getline removed.
    tally_.bytes += line.size() + 1;
    // "[2026-05-09 14:22:33.123] [INF] message"; other lines continue a message that spans several.
    if (line.size() < 32 || line[0] != '[' || line.substr(24, 3) != "] [") return;
    // Fixed columns: 23 characters of time after the bracket, "] [" at 24, the level at 27 to 29,
    // and the message from 32.
    const std::string_view level = line.substr(27, 3);
    const std::string_view msg = line.substr(32);

    if (msg.starts_with("[req=")) {
      const std::size_t close = msg.find(']');
      if (close == std::string_view::npos) return;
      const std::string_view id = msg.substr(5, close - 5);
      const std::string_view rest = msg.substr(close + 1);
      if (rest.starts_with(" >> ")) {
        // Set by the first request line, so warnings and interface lookups from before it are not
        // counted.
        started_ = true;
        if (auto label = upTo(rest, 4, {" ("})) call(line, *label, id, kRequestLine);
      } else if (rest.starts_with(" << ")) {
        // A result line ends its label with " = " or ": ", whichever comes first.
        if (auto label = upTo(rest, 4, {" = ", ": "})) call(line, *label, id, kResultLine);
      }
    } else if (msg.starts_with("<< ")) {
      // These lines are read without an id, so they add to the count of their kind but cannot be
      // matched to an answer.
      if (auto label = upTo(msg, 3, {" = "})) {
        if (auto kind = kindOfLabel(*label)) {
          ++tally_.calls[static_cast<std::size_t>(*kind)].deviceResult;
        } else {
          foreign(line);
        }
      }
    } else if (msg.starts_with("bridge TrackedHTrx = ")) {
      const std::size_t after = msg.find("(after ");
      if (after == std::string_view::npos) return;
      const auto label = upTo(msg, after + 7, {") [req="});
      if (!label) return;
      // Both "(after " and ") [req=" are 7 characters long, hence the two sevens around the label.
      const std::size_t idAt = after + 7 + label->size() + 7;
      const std::size_t idEnd = msg.find(']', idAt);
      if (idEnd == std::string_view::npos) return;
      call(line, *label, msg.substr(idAt, idEnd - idAt), kClosingLine);
    } else if (started_ && msg.starts_with("FP3_GetInterfaceHandleByID: rc=0x00000000,")) {
      ++tally_.interfaceByIdOk;
    }
    // Stands outside the chain above, so a line already counted as a call can count as a warning
    // too.
    if (started_ && (level == "WRN" || level == "ERR" || level == "CRT")) {
      ++tally_.warnings;
      sample(line);
    }
  }

  // Call once, after the last line; before that, requests still waiting for lines would count as
  // incomplete.
  void finish() {
    for (std::size_t i = 0; i < seen_.size(); ++i) {
      if (seen_[i] == (kRequestLine | kResultLine | kClosingLine)) continue;
      ++tally_.incomplete;
      if (tally_.samples.size() < kMaxSamples) {
        // The id is printed in decimal, while the log has it in hex: 000000000000001f appears here
        // as 31.
        tally_.samples.push_back("request " + std::to_string(answered_[i].id) + " of " +
                                 std::string(info(answered_[i].kind).name) + " lacks a log line");
      }
    }
  }

 private:
  // The count per kind rises before the id is looked up, so it includes lines whose id is unknown.
  void call(std::string_view line, std::string_view label, std::string_view idText, std::uint8_t which) {
    const auto kind = kindOfLabel(label);
    if (!kind) {
      foreign(line);
      return;
    }
    SessionLogTally::Lines& lines = tally_.calls[static_cast<std::size_t>(*kind)];
    (which == kRequestLine ? lines.request : which == kResultLine ? lines.result : lines.closing)++;

    const auto id = parseRequestId(idText);
    // The binary search needs `answered` sorted by id. Text that is not a valid id goes straight
    // to end(), so the test below never reads an empty `id`.
    const auto it = id ? std::lower_bound(answered_.begin(), answered_.end(), AnsweredCall{*id}) : answered_.end();
    if (it == answered_.end() || it->id != *id) {
      ++tally_.unknownIds;
      sample(line);
      return;
    }
    // Does not return: the line still marks its bit for this id, so a wrong label is not reported
    // again as a missing line.
    if (it->kind != *kind) {
      ++tally_.wrongCall;
      sample(line);
    }
    std::uint8_t& seen = seen_[static_cast<std::size_t>(it - answered_.begin())];
    if (seen & which) {
      ++tally_.repeated;
      sample(line);
    }
    seen |= which;
  }

  void foreign(std::string_view line) {
    ++tally_.foreignCalls;
    sample(line);
  }

  void sample(std::string_view line) {
    // The limit is shared by all causes, so early lines can use it up; the counts go on
    // regardless.
    if (tally_.samples.size() < kMaxSamples) tally_.samples.emplace_back(line.substr(0, 300));
  }

  SessionLogTally& tally_;
  const std::vector<AnsweredCall>& answered_;
  // Parallel to `answered_`: the same index means the same request.
  std::vector<std::uint8_t> seen_;
  bool started_ = false;
};

}  // namespace

std::optional<std::uint64_t> parseRequestId(std::string_view text) {
  // Sixteen digits of four bits fill the 64-bit value exactly, so the shifts below lose nothing.
  if (text.size() != 16) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    unsigned digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else {
      return std::nullopt;
    }
    v = (v << 4) | digit;
  }
  return v;
}

std::optional<fs::path> sessionLogPath(const fs::path& bridgeDir) {
  std::optional<fs::path> newest;
  std::error_code ec;
  // With the error code given, a missing logs directory yields an empty loop and thus no path.
  for (const auto& entry : fs::directory_iterator(bridgeDir / "logs", ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with("TembrixSarvelion-") || !name.ends_with(".txt")) continue;
    // The names carry the start time, so the newest sorts last.
    if (!newest || name > newest->filename().string()) newest = entry.path();
  }
  return newest;
}

SessionLogTally readSessionLog(const fs::path& file, const std::vector<AnsweredCall>& answered) {
  SessionLogTally tally;
  Reader reader(tally, answered);
  // A file that cannot be opened gives no lines, and every answered call is then counted as
  // incomplete.
  std::ifstream in(file, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) reader.line(line);
  reader.finish();
  return tally;
}

}  // namespace tsb::soak
