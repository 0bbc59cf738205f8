#pragma once
// The batch command format. A prepare export encodes one command; Json_FP3_MultipleCommand decodes a
// run of them and executes them in order. Each command is
//
//   'S' 'C' | opcode (1 byte) | version 1 (1 byte) | payload length (2 bytes LE) | payload
//
// and the payload holds the command's fields in a fixed order per opcode: integers little-endian,
// texts as a 2-byte length and the ISO-8859-9 bytes without their zero.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "register.hpp"

namespace sim {

enum class Op : std::uint8_t {
  Start = 1,
  TicketHeader,
  ItemSale,
  Payment,
  SetInvoice,
  SetOnlineInvoice,
  ReversePayment,
  PlusEx,
  MinusEx,
  Plus,
  Minus,
  Inc,
  Dec,
  VoidPayment,
  VoidItem,
  VoidAll,
  Close,
};

struct Command {
  Op op = Op::Close;
  std::string text;         // unique id, JSON or adjustment text: device bytes
  std::int64_t number = 0;  // ticket type, item count
  std::uint32_t amount = 0;
  std::uint16_t index = 0;     // item or payment index, "indexOfItem"
  std::uint8_t byte = 0;       // rate, item count precision
  std::uint16_t requests = 0;  // "numberOfPaymentRequests"
};

inline constexpr std::size_t kCommandHeader = 6;

std::string encodeCommand(const Command& command);

// Every command of a buffer, or empty when any of it is malformed (then none may run).
std::optional<std::vector<Command>> decodeCommands(std::string_view bytes);

// Runs one decoded command. `hTrx` is the batch's transaction handle: a start sets it, a close clears it.
Outcome executeCommand(Register& reg, const Command& command, std::uint64_t& hTrx);

}  // namespace sim
