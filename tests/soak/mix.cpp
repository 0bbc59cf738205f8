/*
 * Defines the requests of a soak run, plans their order and judges their answers. The table in
 * kinds() is the common source: info() indexes it by Kind, and callLabel and kindOfCall translate
 * between a kind and the call it makes. makePlan turns a seed into steps, opening with a fixed
 * warm-up and then drawing by weight. checkAnswer tests the status and shape first, then hands
 * device kinds to checkDevice; both return an empty string for a good answer and a reason
 * otherwise. The expected totals and flags must agree with the request bodies.
 */
#include "mix.hpp"

#include <algorithm>

namespace tsb::soak {
namespace {

using nlohmann::json;

// Every sale sells the same goods and is paid the same way, so every fiscal record read back has the same
// totals: 12.50 and 2 x 5.00, paid with 50.00 in cash.
constexpr std::string_view kBatchBody =
    R"({"export":"Json_FP3_MultipleCommand","signature":"batch","commands":[)"
    R"({"export":"prepare_ItemSale","json":{"name":"ŞEKER","price":1250}},)"
    R"({"export":"prepare_ItemSale","json":{"department":2,"price":500,"quantity":2}},)"
    R"({"export":"prepare_Payment","json":{"type":"cash","amount":5000}},)"
    R"({"export":"prepare_Close"}]})";
// 1250 + 2 x 500 = 2250, the sum of the two items in kBatchBody. Change the body and these two
// constants together, or the IntQueryJson check fails.
constexpr std::int64_t kSaleTotal = 2250;
constexpr std::int64_t kSalePaid = 5000;
// Equals flagsToBeSet in the optionflags body; the check expects exactly this value back.
constexpr std::uint64_t kFlagsSet = 5;

// Rows must stand in the order of Kind, because info() uses the enum value as the index. A row too
// few would compile and leave the last entry empty. The views point to string literals, so they
// stay valid for the whole run.
const std::array<KindInfo, kKindCount>& kinds() {
  static const std::array<KindInfo, kKindCount> table = {{
      {"noargs", "POST", "/api/device/request", R"({"export":"FP3_Ping","signature":"noargs"})", "FP3_Ping", "noargs"},
      {"simple", "POST", "/api/device/request", R"({"export":"FP3_Echo","signature":"simple","timeout":5000})",
       "FP3_Echo", "simple"},
      {"query", "POST", "/api/device/request", R"({"export":"FP3_GetLibraryInfo","signature":"query"})",
       "FP3_GetLibraryInfo", "query"},
      {"simplequery", "POST", "/api/device/request",
       R"({"export":"FP3_GetDeviceInfo","signature":"simplequery","timeout":5000})", "FP3_GetDeviceInfo",
       "simplequery"},
      {"queryjson", "POST", "/api/device/request",
       R"({"export":"Json_FP3_GetParameters","signature":"queryjson","json":{"names":["city","currency"]}})",
       "Json_FP3_GetParameters", "queryjson"},
      {"intqueryjson", "POST", "/api/device/request",
       R"({"export":"Json_FP3_GetRecord","signature":"intqueryjson","param":0,"json":{"fields":["total","paid"]}})",
       "Json_FP3_GetRecord", "intqueryjson"},
      {"pairing", "POST", "/api/device/request",
       R"({"export":"Json_FP3_Pairing","signature":"pairing","json":{"posId":"KASA-01","vendor":"Tembrix"}})",
       "Json_FP3_Pairing", "pairing"},
      {"start", "POST", "/api/device/request", R"({"export":"FP3_StartEx","signature":"start"})", "FP3_StartEx",
       "start"},
      {"optionflags", "POST", "/api/device/request",
       R"({"export":"FP3_OptionFlags","signature":"optionflags","flagsToBeSet":5})", "FP3_OptionFlags", "optionflags"},
      {"batch", "POST", "/api/device/request", kBatchBody, "Json_FP3_MultipleCommand", "batch"},
      {"status", "GET", "/api/status", "", "", ""},
      {"diagnose", "GET", "/api/diagnose", "", "", ""},
      {"init", "POST", "/api/init", "", "", ""},
  }};
  return table;
}

// Draws per 1000 steps; a sale is one draw and three requests.
struct Weight {
  Step::What what;
  Kind kind;
  unsigned perMille;
};
// The weights add up to 1000, the bound of the draw in makePlan. With a smaller sum some draws
// would match no row and add no step; with a larger one the last rows would lose their share.
// OptionFlags and Batch have no row because they are sent only as part of a sale.
constexpr std::array<Weight, 11> kWeights = {{
    {Step::What::Single, Kind::Noargs, 200},
    {Step::What::Single, Kind::Simple, 100},
    {Step::What::Single, Kind::Query, 100},
    {Step::What::Single, Kind::SimpleQuery, 100},
    {Step::What::Single, Kind::QueryJson, 100},
    {Step::What::Single, Kind::IntQueryJson, 100},
    {Step::What::Single, Kind::Pairing, 80},
    {Step::What::Sale, Kind::Start, 40},
    {Step::What::Single, Kind::Status, 150},
    {Step::What::Single, Kind::Diagnose, 29},
    {Step::What::Single, Kind::Init, 1},
}};
// One single request in fifty goes on a fresh connection.
constexpr unsigned kFreshPerMille = 20;

bool isZeroCode(const json& body) { return body.value("returnCode", "") == "0x00000000"; }

// Upper-case digits are refused, which matches what parseRequestId accepts.
bool isRequestId(const json& v) {
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  return s.size() == 16 &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Expects an object, which checkAnswer has made sure of. The envelope is tested before the result,
// so the reason returned is the first thing that differs. Defaults given to value() are chosen to
// fail the test, so a missing field is reported like a wrong one.
std::string checkDevice(Kind kind, const json& body) {
  const KindInfo& k = info(kind);
  if (body.value("success", false) != true) return "success is not true";
  if (!isZeroCode(body)) return "returnCode is not 0x00000000";
  if (!isRequestId(body.value("requestId", json()))) return "requestId is not 16 hex digits";
  if (body.value("export", "") != k.exportName || body.value("signature", "") != k.signature) {
    return "export or signature not echoed";
  }
  // A missing result becomes null, which the kinds without output accept and the others refuse.
  const json result = body.value("result", json());
  switch (kind) {
    case Kind::Noargs:
    case Kind::Simple:
      if (!result.is_null()) return "result is not null";
      break;
    case Kind::Query:
      if (!result.is_object() || result.value("name", "") != "devicesim") return "no library name";
      break;
    case Kind::SimpleQuery:
      if (!result.is_object() || result.value("model", "") != "SIM-FP3") return "no device model";
      break;
    case Kind::QueryJson:
      // Compares the whole object, so an additional parameter fails as well as a missing one.
      if (result != json{{"city", "İSTANBUL"}, {"currency", "TRY"}}) return "parameters differ";
      break;
    case Kind::IntQueryJson:
      // Holds for whichever sale was last, since all sales have the same totals, but needs one
      // sale to have closed before it. The warm-up in makePlan puts a sale first for that reason.
      if (!result.is_object() || result.value("total", -1) != kSaleTotal || result.value("paid", -1) != kSalePaid) {
        return "the last fiscal record is not the soak's sale";
      }
      break;
    case Kind::Pairing:
      if (!result.is_object() || result.value("paired", false) != true) return "not paired";
      break;
    case Kind::Start:
      // The default is the zero handle, so an absent handle and a zero one fail alike.
      if (!result.is_object() || result.value("hTrxHex", "0x0000000000000000") == "0x0000000000000000") {
        return "no transaction handle";
      }
      break;
    case Kind::OptionFlags:
      if (!result.is_object() || result.value("flagsActive", std::uint64_t{0}) != kFlagsSet) return "flags differ";
      break;
    case Kind::Batch:
      // One zero for each of the four commands in kBatchBody; a command added there needs another
      // entry here. The handle must be back to zero once the batch has closed the sale.
      if (!result.is_object() || result.value("returnCodes", json()) != json::array({0, 0, 0, 0}) ||
          result.value("hTrxHex", "") != "0x0000000000000000") {
        return "the sale did not run and close";
      }
      break;
    default: break;
  }
  return {};
}

}  // namespace

const KindInfo& info(Kind kind) { return kinds()[static_cast<std::size_t>(kind)]; }

// Relies on the enum listing the device kinds before Status; a device kind added after it would be
// treated as a plain route.
bool isDevice(Kind kind) { return kind < Kind::Status; }

// For example, Noargs gives "FP3_Ping [noargs]". The log reader compares whole labels with this
// text.
std::string callLabel(Kind kind) {
  if (!isDevice(kind)) return {};
  const KindInfo& k = info(kind);
  return std::string(k.exportName) + " [" + std::string(k.signature) + "]";
}

std::optional<Kind> kindOfCall(std::string_view exportName, std::string_view signature) {
  for (std::size_t i = 0; i < kKindCount; ++i) {
    const auto kind = static_cast<Kind>(i);
    if (isDevice(kind) && info(kind).exportName == exportName && info(kind).signature == signature) return kind;
  }
  return std::nullopt;
}

std::string checkAnswer(Kind kind, unsigned status, const nlohmann::json& body) {
  if (status != 200) return "status " + std::to_string(status);
  // Must precede the checks below, because value() throws on anything but an object.
  if (!body.is_object()) return "the body is not a JSON object";
  if (isDevice(kind)) return checkDevice(kind, body);
  switch (kind) {
    case Kind::Status:
    case Kind::Diagnose:
      // Diagnose shares these tests with Status and adds its own two further down.
      if (body.value("healthy", false) != true || body.value("dllLoaded", false) != true) return "not healthy";
      if (!body.value("initError", json()).is_null()) return "initError set";
      if (!body.value("lastError", json()).is_null()) return "a device call failed: " + body["lastError"].dump();
      if (kind == Kind::Diagnose) {
        if (!body.value("recentRequests", json()).is_array()) return "no recentRequests array";
        // A missing tcpProbe becomes an empty object, whose reachable falls back to false, so the
        // check fails instead of throwing.
        if (body.value("tcpProbe", json::object()).value("reachable", false) != true) return "device not reachable";
      }
      break;
    case Kind::Init:
      if (body.value("success", false) != true || !isZeroCode(body)) return "the interface was not acquired";
      break;
    default: break;
  }
  return {};
}

std::uint64_t Random::next() {
  // The unsigned additions and multiplications wrap modulo 2^64 by definition, so one seed gives
  // the same sequence on every platform.
  std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

std::size_t requestsOf(const Step& step) { return step.what == Step::What::Sale ? kSaleKinds.size() : 1; }

std::vector<Step> makePlan(std::uint64_t requests, std::uint64_t seed) {
  std::vector<Step> plan;
  std::uint64_t planned = 0;
  // Adds a step and its request count together; the loop below ends on that count.
  auto add = [&](Step s) {
    planned += requestsOf(s);
    plan.push_back(s);
  };
  // The warm-up is this sale and ten singles: 11 steps, as kWarmUpSteps says, and 13 requests. It
  // is planned in full even when `requests` is below 13. OptionFlags and Batch are covered by the
  // sale.
  add({Step::What::Sale, Kind::Start, false});
  for (Kind k : {Kind::Noargs, Kind::Simple, Kind::Query, Kind::SimpleQuery, Kind::QueryJson, Kind::IntQueryJson,
                 Kind::Pairing, Kind::Status, Kind::Diagnose, Kind::Init}) {
    add({Step::What::Single, k, false});
  }

  Random rng(seed);
  while (planned < requests) {
    // Both numbers are drawn for each step, used or not. Adding, removing or swapping a draw
    // changes the plan that a given seed yields.
    std::uint64_t draw = rng.below(1000);
    const bool fresh = rng.below(1000) < kFreshPerMille;
    for (const Weight& w : kWeights) {
      // Walks the weights by subtraction. A draw of 250 passes Noargs (250 - 200 = 50) and stops
      // at Simple, as 50 is below 100.
      if (draw >= w.perMille) {
        draw -= w.perMille;
        continue;
      }
      // The last steps fill up to the exact count with single requests.
      if (w.what == Step::What::Sale && planned + kSaleKinds.size() > requests) {
        // With 100 requests wanted and 98 planned, a sale would reach 101, so a single is added
        // instead; at 97 the sale still fits.
        add({Step::What::Single, Kind::Noargs, fresh});
      } else {
        // A sale is never marked fresh, since that flag applies to single requests only.
        add({w.what, w.kind, w.what == Step::What::Single && fresh});
      }
      break;
    }
  }
  return plan;
}

}  // namespace tsb::soak
