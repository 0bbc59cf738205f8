#pragma once
// Return codes of the simulated register. The first four carry a meaning to the bridge; the rest are
// the simulator's own and are listed in the README.
#include <cstdint>

namespace sim {

inline constexpr std::uint32_t kRcOk = 0;
inline constexpr std::uint32_t kRcTransactionOpen = 0x0820;     // 2080: start while a transaction is open
inline constexpr std::uint32_t kRcInvalidTransaction = 0x090D;  // 2317: not the open transaction's handle
inline constexpr std::uint32_t kRcOffline = 0xF003;             // the register is off the network

inline constexpr std::uint32_t kRcBadParameter = 0x0A01;       // null pointer, invalid JSON, value out of range
inline constexpr std::uint32_t kRcUnknownInterface = 0x0A02;   // no interface was created for that id
inline constexpr std::uint32_t kRcInvalidSequence = 0x0A03;    // not allowed in the transaction's state
inline constexpr std::uint32_t kRcPaymentIncomplete = 0x0A04;  // closing with an unpaid balance
inline constexpr std::uint32_t kRcWrongPassword = 0x0A05;
inline constexpr std::uint32_t kRcNotFound = 0x0A06;        // no item, payment or record with that index
inline constexpr std::uint32_t kRcNotExecuted = 0x0A07;     // batch command skipped after an earlier failure
inline constexpr std::uint32_t kRcPasswordNotSet = 0x0A08;  // devicesim.json names no supervisor password
inline constexpr std::uint32_t kRcInternal = 0x0AFF;        // the simulator itself failed (out of memory)

}  // namespace sim
