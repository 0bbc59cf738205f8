#include "simulator.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <thread>

#include "text.hpp"

namespace sim {
namespace {

// Bytes of one input text the journal keeps; longer texts are cut (without their zero).
constexpr std::size_t kJournalText = 64u << 10;

std::string failure(std::string_view message) { return dumpJson(Json{{"ok", false}, {"error", message}}); }

// An absent member gives the fallback, while a present one that u64Value rejects gives nullopt, so
// the caller can tell a missing limit from a bad one.
std::optional<std::size_t> sizeMember(const Json& request, std::string_view key, std::size_t fallback) {
  const auto it = request.find(key);
  if (it == request.end()) return fallback;
  const auto v = u64Value(*it);
  if (!v) return std::nullopt;
  // The clamp matters where size_t has 32 bits: a plain cast would turn 4294967296 into 0.
  return static_cast<std::size_t>(std::min<std::uint64_t>(*v, std::numeric_limits<std::size_t>::max()));
}

// Ends the process the way a faulty vendor library does: a write through a null pointer. Both the pointer
// and the int it points at are volatile: the compiler can neither see that the pointer is null nor drop the
// store as dead before the abort that follows, which is only there for a write that did not fault.
[[noreturn]] void crashProcess() {
  volatile int* volatile nowhere = nullptr;
  *nowhere = 0;
  std::abort();
}

}  // namespace

Simulator& Simulator::instance() {
  // Built on the first export call, not while the library loads, and destroyed when it unloads.
  static Simulator simulator;
  return simulator;
}

// listener_ is declared before device_, so it is already built when the device's interfaces
// receive it. Without a library folder, config_ keeps its defaults.
Simulator::Simulator() : device_(listener_) {
  const auto folder = libraryFolder();
  if (!folder.empty()) config_ = loadConfig(folder / "devicesim.json");
  device_.supervisorPassword = config_.supervisorPassword;
  for (const auto& rule : config_.faults) faults_.add(rule);
}

JournalEntry Simulator::journalEntry(const ExportDef& def, const Slots& slots) const {
  JournalEntry entry{std::string(def.name), {slots.all().begin(), slots.all().end()}, {}};
  for (const auto& t : def.texts) {
    // Slot numbers start at 1, so 0 marks an unused entry of def.texts; testing it first also
    // keeps slots[0] from reading before the span. A null text pointer adds no text, but its slot
    // value is still in the entry.
    if (t.slot == 0 || slots[t.slot] == 0) continue;
    std::size_t limit = kJournalText;
    // The length slot can only lower the limit: 100 keeps 100 bytes, 100000 keeps 65536.
    if (t.lengthSlot != 0 && slots[t.lengthSlot] < limit) limit = static_cast<std::size_t>(slots[t.lengthSlot]);
    const auto* p = reinterpret_cast<const char*>(static_cast<std::uintptr_t>(slots[t.slot]));
    entry.texts.emplace_back(t.slot, t.exact ? std::string(p, limit) : peekInputText(slots[t.slot], limit));
  }
  return entry;
}

std::uint64_t Simulator::call(const ExportDef& def, std::initializer_list<std::uint64_t> values) {
  try {
    return run(def, Slots({values.begin(), values.size()}));
  } catch (...) {
    // Nothing may unwind into the caller's C frames.
    return kRcInternal;
  }
}

// Journals first, so calls that a rule replaces or that are refused offline are recorded too. The
// rule is held in a local and acted on after the first lock is released; the second lock covers
// the handler.
std::uint64_t Simulator::run(const ExportDef& def, const Slots& slots) {
  JournalEntry entry = journalEntry(def, slots);
  std::optional<FaultRule> rule;
  {
    std::lock_guard lock(mutex_);
    journal_.record(std::move(entry));
    rule = faults_.take(def.name);
  }
  // The mutex is not held while a slow call sleeps: Sim_Control and other calls go on meanwhile.
  if (rule && rule->delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(rule->delayMs));
  if (rule && rule->crash) crashProcess();
  // A replaced call returns before the offline check, so the rule's code wins even while the
  // device is offline.
  if (rule && rule->replacesCall()) {
    if (rule->output && def.outSlot != 0) {
      writeText(slots[def.outSlot], slots[def.outSizeSlot], toLatin5(*rule->output));
    }
    return rule->rc.value_or(kRcOk);
  }

  std::lock_guard lock(mutex_);
  // Read after any delay, so a switch to offline made while the call slept already counts.
  if (def.deviceCall && !device_.online) return kRcOffline;
  return def.run(device_, slots);
}

std::uint64_t Simulator::control(const Slots& slots) {
  // hInt, request JSON, output buffer, its size, time-out
  if (slots[3] == 0) return kRcBadParameter;
  bool ok = false;
  std::string answer;
  try {
    const auto request = readInputText(slots[2]);
    answer = request ? controlAnswer(fromDeviceText(*request), static_cast<std::size_t>(slots[4]), ok)
                     : failure("request text is missing");
  } catch (...) {
    // controlAnswer may have set ok before throwing, for instance while dumping its answer.
    ok = false;
    answer = failure("internal error");
  }
  writeText(slots[3], slots[4], toLatin5(answer));
  return ok ? kRcOk : kRcBadParameter;
}

// The caller must hold mutex_, which is not recursive. Rules loaded from the configuration are
// cleared as well and not added again; the supervisor password stays.
void Simulator::resetLocked() {
  device_.reg.reset();
  faults_.clear();
  journal_.clear();
  device_.online = true;
  device_.interfaces.setOnline(true);
}

std::string Simulator::controlAnswer(std::string_view text, std::size_t capacity, bool& ok) {
  ok = false;
  const auto request = parseJson(text);
  if (!request || !request->is_object()) return failure("request is not a JSON object");
  const auto opIt = request->find("op");
  if (opIt == request->end() || !opIt->is_string()) return failure("op is missing");
  const std::string op = opIt->get<std::string>();
  const Json done{{"ok", true}};

  std::lock_guard lock(mutex_);
  if (op == "reset") {
    resetLocked();
  } else if (op == "fault") {
    auto rule = parseFaultRule(*request);
    if (!rule) return failure(rule.error());
    if (!faults_.add(std::move(*rule))) return failure("too many fault rules");
  } else if (op == "clearFaults") {
    faults_.clear();
  } else if (op == "offline" || op == "online") {
    device_.online = op == "online";
    device_.interfaces.setOnline(device_.online);
  } else if (op == "rotateTransaction") {
    const std::uint64_t h = device_.reg.rotate();
    ok = true;
    return dumpJson(Json{{"ok", true}, {"hTrxHex", slotHex(h)}});
  } else if (op == "journal") {
    const auto offset = sizeMember(*request, "offset", 0);
    const auto limit = sizeMember(*request, "limit", std::numeric_limits<std::size_t>::max());
    if (!offset || !limit) return failure("offset and limit must be non-negative integers");
    ok = true;
    return journal_.answer(*offset, *limit, capacity);
  } else if (op == "clearJournal") {
    journal_.clear();
  } else if (op == "status") {
    const auto path = config_.path.u8string();
    // u8string() yields char8_t units in C++20, so they are copied into a plain string for the
    // JSON.
    Json config{{"path", std::string(path.begin(), path.end())},
                {"found", config_.found},
                {"supervisorPassword", device_.supervisorPassword ? "set" : "not set"},
                {"errors", config_.errors}};
    ok = true;
    return dumpJson(Json{{"ok", true},
                         {"online", device_.online},
                         {"hTrxHex", slotHex(device_.reg.openHandle())},
                         {"uniqueId", device_.reg.openUniqueId()},
                         {"faults", faults_.size()},
                         {"journal", journal_.size()},
                         {"interfaces", device_.interfaces.describe()},
                         {"config", config}});
  } else {
    return failure("unknown op: " + op);
  }
  ok = true;
  return dumpJson(done);
}

}  // namespace sim
