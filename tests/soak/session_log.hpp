#pragma once
// Reads a bridge's session log back after a soak run and holds it against the device answers the run got:
// every answered request must have left its request, result and closing lines exactly once, under the
// call it made, and the per-call result lines must add up to the calls sent.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mix.hpp"

namespace tsb::soak {

// A device request as its answer named it.
struct AnsweredCall {
  std::uint64_t id = 0;  // the request id's 16 hex digits as a number
  Kind kind = Kind::Noargs;
  bool operator<(const AnsweredCall& o) const { return id < o.id; }
};

// The 16 lower-case hex digits of a request id as a number; none for any other text.
std::optional<std::uint64_t> parseRequestId(std::string_view text);

struct SessionLogTally {
  // Per device kind: "[req=…] >> CALL", "[req=…] << CALL = …", "<< CALL = …" and "bridge TrackedHTrx … (after CALL)".
  struct Lines {
    std::uint64_t request = 0, result = 0, deviceResult = 0, closing = 0;
  };
  std::array<Lines, kKindCount> calls{};
  std::uint64_t foreignCalls = 0;     // request-id lines of a call no soak kind makes
  std::uint64_t unknownIds = 0;       // request-id lines whose id no answer carried
  std::uint64_t wrongCall = 0;        // an id's line names another call than its answer
  std::uint64_t repeated = 0;         // a line of one kind seen twice for one id
  std::uint64_t incomplete = 0;       // answered ids that lack one of their three lines
  std::uint64_t interfaceByIdOk = 0;  // "FP3_GetInterfaceHandleByID: rc=0x00000000", one per init
  std::uint64_t warnings = 0;         // WRN, ERR and CRT lines once the soak's first request was logged
  std::vector<std::string> samples;   // a few of the lines behind the counts above
  std::uint64_t lines = 0;
  std::uint64_t bytes = 0;
};

// The newest "TembrixSarvelion-*.txt" under `bridgeDir`/logs.
std::optional<std::filesystem::path> sessionLogPath(const std::filesystem::path& bridgeDir);

// `answered` sorted by id, ids unique.
SessionLogTally readSessionLog(const std::filesystem::path& file, const std::vector<AnsweredCall>& answered);

}  // namespace tsb::soak
