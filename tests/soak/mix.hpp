#pragma once
// What a soak run sends: the kinds of request, their bodies, what each answer must hold, and the seeded plan
// that says in which proportions they come.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tsb::soak {

// One kind of request. The device kinds come first; each names one export under one signature, so a line
// of the session log maps back to the kind that caused it.
enum class Kind : std::uint8_t {
  Noargs,
  Simple,
  Query,
  SimpleQuery,
  QueryJson,
  IntQueryJson,
  Pairing,
  Start,
  OptionFlags,
  Batch,
  Status,
  Diagnose,
  Init,
};
inline constexpr std::size_t kKindCount = static_cast<std::size_t>(Kind::Init) + 1;

struct KindInfo {
  std::string_view name;    // as the report shows it
  std::string_view method;  // "GET" or "POST"
  std::string_view target;
  std::string_view body;        // empty for the GET routes and init
  std::string_view exportName;  // device kinds only
  std::string_view signature;   // device kinds only
};

const KindInfo& info(Kind kind);
bool isDevice(Kind kind);
// "EXPORT [signature]", as the bridge labels the call in its log; empty for the other kinds.
std::string callLabel(Kind kind);
// The device kind whose export and signature these are, if any.
std::optional<Kind> kindOfCall(std::string_view exportName, std::string_view signature);

// Checks one answer: empty when it is what the request must get, else why not. A device answer must be
// 200 with "success" true and the output the simulator gives for that call.
std::string checkAnswer(Kind kind, unsigned status, const nlohmann::json& body);

// One step of the plan: a single request, or a sale (start, option flags, a batch that sells, pays and
// closes), which holds the till for its three requests so that no two sales overlap. `fresh` sends a
// single request on a connection of its own that closes after the answer.
struct Step {
  enum class What : std::uint8_t { Single, Sale } what = What::Single;
  Kind kind = Kind::Noargs;
  bool fresh = false;
};
inline constexpr std::array<Kind, 3> kSaleKinds = {Kind::Start, Kind::OptionFlags, Kind::Batch};

// The steps of a run of `requests` requests (a sale counts three), drawn from `seed`. The plan opens with
// one step of every kind, in order, so that the first sale's fiscal record exists before any record is
// read; `warmUpSteps` of them.
std::vector<Step> makePlan(std::uint64_t requests, std::uint64_t seed);
inline constexpr std::size_t kWarmUpSteps = 11;
std::size_t requestsOf(const Step& step);

// Deterministic, platform-independent numbers (splitmix64).
class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next();
  // In [0, bound).
  std::uint64_t below(std::uint64_t bound) { return next() % bound; }

 private:
  std::uint64_t state_;
};

}  // namespace tsb::soak
