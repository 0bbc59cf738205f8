#pragma once
// The one simulator of the process (per load of the library): the register, its interfaces, the fault
// rules and the call journal, all behind one mutex. Every export goes through `call`, which journals
// the call, applies a fault rule if one matches and otherwise runs the export's handler.
#include <array>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "config.hpp"
#include "control.hpp"
#include "interfaces.hpp"
#include "listener.hpp"
#include "register.hpp"

namespace sim {

// The slots of one call, numbered from 1 as in the export's documentation.
class Slots {
 public:
  explicit Slots(std::span<const std::uint64_t> values) : values_(values) {}
  std::uint64_t operator[](std::size_t oneBased) const { return values_[oneBased - 1]; }
  std::span<const std::uint64_t> all() const { return values_; }

 private:
  std::span<const std::uint64_t> values_;
};

// Everything a handler may touch; guarded by the simulator's mutex while a handler runs.
struct Device {
  explicit Device(Listener& listener) : interfaces(listener) {}
  Register reg;
  Interfaces interfaces;
  std::optional<std::string> supervisorPassword;
  bool online = true;
};

using Handler = std::uint64_t (*)(Device& device, const Slots& slots);

// An input-text slot as the journal records it: the bytes up to and including the first zero, or, with
// `exact`, just the number of bytes that `lengthSlot` gives (a binary command buffer).
struct TextSlot {
  std::uint8_t slot = 0;
  std::uint8_t lengthSlot = 0;
  bool exact = false;
};

struct ExportDef {
  std::string_view name;
  std::uint8_t slotCount = 0;
  std::array<TextSlot, 2> texts{};
  std::uint8_t outSlot = 0;  // the first output buffer, where a fault's "output" goes
  std::uint8_t outSizeSlot = 0;
  bool deviceCall = true;  // talks to the register, so it answers 0xF003 while offline
  Handler run = nullptr;
};

class Simulator {
 public:
  static Simulator& instance();

  std::uint64_t call(const ExportDef& def, std::initializer_list<std::uint64_t> slots);
  // Sim_Control: never journaled, never faulted, works offline.
  std::uint64_t control(const Slots& slots);

 private:
  Simulator();
  std::uint64_t run(const ExportDef& def, const Slots& slots);
  std::string controlAnswer(std::string_view request, std::size_t capacity, bool& ok);
  void resetLocked();
  JournalEntry journalEntry(const ExportDef& def, const Slots& slots) const;

  SimConfig config_;
  Listener listener_;  // outlives the device, whose interfaces use it
  std::mutex mutex_;
  Device device_;
  FaultRules faults_;
  Journal journal_;
};

}  // namespace sim
