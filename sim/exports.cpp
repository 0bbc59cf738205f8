// The simulator's exports. Each one takes exactly the slots of its call shape, hands them to the
// simulator (journal, fault rules, offline) and, when the call is to run, to its handler below.
#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>

#include "batch.hpp"
#include "sim_export.hpp"
#include "simulator.hpp"
#include "text.hpp"
#include "ticket.hpp"

namespace sim {
namespace {

constexpr std::uint64_t kMaxBatchBytes = 16u << 20;
constexpr std::size_t kMaxCommandText = 60000;  // a text field of a batch command has a 2-byte length
constexpr const char* kSerialNumber = "SIM00000001";

// ---- reading and writing the caller's memory ----

std::optional<std::string> text(u64 pointer) {
  auto raw = readInputText(pointer);
  if (!raw) return std::nullopt;
  return fromDeviceText(*raw);
}

// A text whose length (counting its zero) is passed beside it: read no further than that length.
std::string lengthText(u64 pointer, u64 length) {
  std::string bytes = peekInputText(pointer, static_cast<std::size_t>(std::min<u64>(length, kMaxInputText)));
  if (!bytes.empty() && bytes.back() == '\0') bytes.pop_back();
  return bytes;
}

std::optional<Json> jsonText(u64 pointer) {
  const auto t = text(pointer);
  if (!t) return std::nullopt;
  return parseJson(*t);
}

bool present(std::initializer_list<u64> pointers) {
  for (const u64 p : pointers) {
    if (p == 0) return false;
  }
  return true;
}

void put(u64 pointer, u64 size, std::string_view utf8) { writeText(pointer, size, toLatin5(utf8)); }

template <class T>
T readValue(u64 pointer) {
  T value{};
  std::memcpy(&value, reinterpret_cast<const void*>(static_cast<std::uintptr_t>(pointer)), sizeof value);
  return value;
}

// An operation that prints: its lines go into the output buffer, whatever the return code.
u64 printed(const Outcome& out, u64 buffer, u64 size) {
  put(buffer, size, joinLines(out.lines));
  return out.rc;
}

bool samePassword(std::string_view given, std::string_view expected) {
  // Compares every byte, so the time taken does not tell how much of a guess was right.
  unsigned diff = given.size() == expected.size() ? 0u : 1u;
  for (std::size_t i = 0; i < given.size(); ++i) {
    diff |= static_cast<unsigned char>(given[i]) ^ static_cast<unsigned char>(i < expected.size() ? expected[i] : 0);
  }
  return diff == 0;
}

// ---- interfaces and transactions ----

u64 getInterfaceHandleById(Device& d, const Slots& a) {
  // handle out (u32), interface id
  const auto id = text(a[2]);
  if (a[1] == 0 || !id) return kRcBadParameter;
  const auto handle = d.interfaces.find(*id);
  if (!handle) return kRcUnknownInterface;
  writeValue<std::uint32_t>(a[1], *handle);
  return kRcOk;
}

u64 createInterface(Device& d, const Slots& a) {
  // handle out (u32), interface id, 1, payload JSON
  const auto id = text(a[2]);
  const auto payload = jsonText(a[4]);
  // Any JSON is taken (the bridge may pass a JSON string as it stands); only an object can name a
  // loopback endpoint to listen on.
  if (a[1] == 0 || !id || id->empty() || !payload) return kRcBadParameter;
  const auto handle = d.interfaces.create(*id, *payload, d.online);
  if (!handle) return kRcInvalidSequence;
  writeValue<std::uint32_t>(a[1], *handle);
  return kRcOk;
}

u64 getCurrentHandle(Device& d, const Slots& a) {
  // hInt, handle out (u64), unique id buffer, size, time-out
  if (!present({a[2], a[3]})) return kRcBadParameter;
  writeValue<std::uint64_t>(a[2], d.reg.openHandle());
  put(a[3], a[4], d.reg.openUniqueId());
  return kRcOk;
}

u64 startEx(Device& d, const Slots& a) {
  // hInt, handle out (u64), isBackground, unique id, its length with the zero, two more inputs with
  // their lengths, a 16-byte area, time-out
  if (!present({a[2], a[4]})) return kRcBadParameter;
  const Outcome out = d.reg.start(fromDeviceText(lengthText(a[4], a[5])), (a[3] & 0xFF) != 0);
  if (out.rc == kRcOk || out.rc == kRcTransactionOpen) writeValue<std::uint64_t>(a[2], out.value);
  return out.rc;
}

// ---- plain and query calls ----

u64 ping(Device&, const Slots&) { return kRcOk; }

u64 libraryInfo(Device&, const Slots& a) {
  // hInt, buffer, size
  if (a[2] == 0) return kRcBadParameter;
  put(a[2], a[3],
      dumpJson(
          Json{{"name", "devicesim"}, {"version", "1.0.0"}, {"description", "Tembrix x Sarvelion device simulator"}}));
  return kRcOk;
}

u64 deviceInfo(Device&, const Slots& a) {
  // hInt, buffer, size, time-out
  if (a[2] == 0) return kRcBadParameter;
  put(a[2], a[3], dumpJson(Json{{"model", "SIM-FP3"}, {"serialNumber", kSerialNumber}, {"firmware", "1.0.0"}}));
  return kRcOk;
}

const Json& deviceParameters() {
  static const Json kParameters{{"headerLine1", "TEMBRİX MARKET"},
                                {"headerLine2", "ATATÜRK CAD. NO:1"},
                                {"city", "İSTANBUL"},
                                {"taxOffice", "KADIKÖY"},
                                {"taxNumber", "1234567890"},
                                {"currency", "TRY"},
                                {"decimals", 2},
                                {"ticketWidth", kTicketWidth}};
  return kParameters;
}

u64 getParameters(Device&, const Slots& a) {
  // hInt, JSON {"names": [...]}, buffer, size, time-out
  const auto request = jsonText(a[2]);
  if (a[3] == 0 || !request || !request->is_object()) return kRcBadParameter;
  const Json& all = deviceParameters();
  const auto names = request->find("names");
  if (names == request->end()) {
    put(a[3], a[4], dumpJson(all));
    return kRcOk;
  }
  if (!names->is_array()) return kRcBadParameter;
  Json picked = Json::object();
  for (const auto& n : *names) {
    if (!n.is_string() || !all.contains(n.get_ref<const std::string&>())) return kRcBadParameter;
    picked[n.get<std::string>()] = all.at(n.get<std::string>());
  }
  put(a[3], a[4], dumpJson(picked));
  return kRcOk;
}

u64 getRecord(Device& d, const Slots& a) {
  // hInt, record number (0: the newest), JSON filter, buffer, size, time-out
  const auto filter = text(a[3]);
  if (a[4] == 0 || !filter) return kRcBadParameter;
  const Outcome out = d.reg.record(static_cast<std::int64_t>(a[2]), *filter);
  if (out.rc == kRcOk) put(a[4], a[5], out.json);
  return out.rc;
}

u64 pairing(Device&, const Slots& a) {
  // hInt, JSON describing the POS, buffer, size
  const auto pos = jsonText(a[2]);
  if (a[3] == 0 || !pos || !pos->is_object()) return kRcBadParameter;
  put(a[3], a[4], dumpJson(Json{{"paired", true}, {"ecrSerialNumber", kSerialNumber}, {"pos", *pos}}));
  return kRcOk;
}

u64 optionFlags(Device& d, const Slots& a) {
  // hInt, hTrx, active flags out (u64), flags to set, flags to clear, time-out
  if (a[3] == 0) return kRcBadParameter;
  const Outcome out = d.reg.optionFlags(a[2], a[4], a[5]);
  if (out.rc == kRcOk) writeValue<std::uint64_t>(a[3], out.value);
  return out.rc;
}

// ---- transaction calls: hInt and hTrx first ----

u64 voidAll(Device& d, const Slots& a) { return d.reg.voidAll(a[2]).rc; }

u64 ticketHeader(Device& d, const Slots& a) { return d.reg.ticketHeader(a[2], static_cast<std::int64_t>(a[3])).rc; }

u64 closeTicket(Device& d, const Slots& a) {
  // ..., buffer, size, time-out
  if (a[3] == 0) return kRcBadParameter;
  return printed(d.reg.close(a[2]), a[3], a[4]);
}

u64 printSubtotal(Device& d, const Slots& a) {
  if (a[3] == 0) return kRcBadParameter;
  return printed(d.reg.subtotal(a[2]), a[3], a[4]);
}

u64 minus(Device& d, const Slots& a) {
  // ..., amount, buffer, size, time-out
  if (a[4] == 0) return kRcBadParameter;
  return printed(d.reg.adjustAmount(a[2], false, static_cast<std::uint32_t>(a[3]), {}, kWholeTicket), a[4], a[5]);
}

u64 voidPayment(Device& d, const Slots& a) {
  // ..., payment index, buffer, size, time-out
  if (a[4] == 0) return kRcBadParameter;
  return printed(d.reg.voidPayment(a[2], static_cast<std::uint16_t>(a[3])), a[4], a[5]);
}

u64 itemSale(Device& d, const Slots& a) {
  // ..., item JSON, buffer, size, time-out
  const auto item = text(a[3]);
  if (a[4] == 0 || !item) return kRcBadParameter;
  return printed(d.reg.itemSale(a[2], *item), a[4], a[5]);
}

u64 voidItem(Device& d, const Slots& a) {
  // ..., item index, count, count precision, buffer, size, time-out
  if (a[6] == 0) return kRcBadParameter;
  const Outcome out = d.reg.voidItem(a[2], static_cast<std::uint16_t>(a[3]), static_cast<std::int64_t>(a[4]),
                                     static_cast<std::uint8_t>(a[5]));
  return printed(out, a[6], a[7]);
}

u64 plusEx(Device& d, const Slots& a) {
  // ..., amount, text, buffer, size, indexOfItem, time-out
  auto label = text(a[4]);
  if (a[5] == 0 || !label) return kRcBadParameter;
  const Outcome out = d.reg.adjustAmount(a[2], true, static_cast<std::uint32_t>(a[3]), std::move(*label),
                                         static_cast<std::uint16_t>(a[7]));
  return printed(out, a[5], a[6]);
}

u64 payment(Device& d, const Slots& a) {
  // ..., payment JSON, answer buffer, size, ticket buffer, size, time-out
  const auto request = text(a[3]);
  if (!present({a[4], a[6]}) || !request) return kRcBadParameter;
  const Outcome out = d.reg.payment(a[2], *request);
  put(a[4], a[5], out.json);
  return printed(out, a[6], a[7]);
}

u64 inc(Device& d, const Slots& a) {
  // ..., rate, text, buffer, size, indexOfItem, added amount out (u32), time-out
  auto label = text(a[4]);
  if (!present({a[5], a[8]}) || !label) return kRcBadParameter;
  const Outcome out = d.reg.adjustRate(a[2], true, static_cast<std::uint8_t>(a[3]), std::move(*label),
                                       static_cast<std::uint16_t>(a[7]));
  if (out.rc == kRcOk) writeValue<std::uint32_t>(a[8], static_cast<std::uint32_t>(out.value));
  return printed(out, a[5], a[6]);
}

u64 reversePayment(Device& d, const Slots& a) {
  // ..., JSON, answer buffer, size, number of payment requests (i16), ticket buffer, size, time-out
  const auto request = text(a[3]);
  if (!present({a[4], a[7]}) || !request) return kRcBadParameter;
  const Outcome out = d.reg.reversePayment(a[2], *request, static_cast<std::int16_t>(a[6] & 0xFFFF));
  put(a[4], a[5], out.json);
  return printed(out, a[7], a[8]);
}

// ---- tables ----

u64 tablePage(const Device& d, bool departments, u64 offset, u64 pTotal, u64 pReceived, u64 pJson, u64 buffer, u64 size,
              u64 count) {
  const auto filter = jsonText(pJson);
  if (!present({pTotal, pReceived, buffer}) || !filter || !filter->is_object()) return kRcBadParameter;
  const auto n = static_cast<std::int64_t>(count);
  const auto capacity = static_cast<std::size_t>(std::min<u64>(size, std::numeric_limits<std::size_t>::max()));
  const Tables& tables = d.reg.tables();
  const TablePage page = departments ? tables.departmentPage(static_cast<std::int64_t>(offset), n, capacity)
                                     : tables.taxRatePage(static_cast<std::int64_t>(offset), n, capacity);
  writeValue<std::int32_t>(pTotal, page.total);
  writeValue<std::int32_t>(pReceived, page.received);
  put(buffer, size, page.json);
  return kRcOk;
}

u64 getDepartments(Device& d, const Slots& a) {
  // hInt, total out (i32), received out (i32), JSON, buffer, size, count
  return tablePage(d, true, 0, a[2], a[3], a[4], a[5], a[6], a[7]);
}
u64 getTaxRates(Device& d, const Slots& a) { return tablePage(d, false, 0, a[2], a[3], a[4], a[5], a[6], a[7]); }
u64 getDepartmentsEx(Device& d, const Slots& a) {
  // hInt, offset (byte), total out, received out, JSON, buffer, size, count
  return tablePage(d, true, a[2] & 0xFF, a[3], a[4], a[5], a[6], a[7], a[8]);
}
u64 getTaxRatesEx(Device& d, const Slots& a) {
  return tablePage(d, false, a[2] & 0xFF, a[3], a[4], a[5], a[6], a[7], a[8]);
}

u64 setDepartments(Device& d, const Slots& a) {
  // hInt, JSON, buffer, size, number of departments (byte), supervisor password
  if (a[3] == 0) return kRcBadParameter;
  if (!d.supervisorPassword) return kRcPasswordNotSet;
  const auto password = text(a[6]);
  if (!password || !samePassword(*password, *d.supervisorPassword)) return kRcWrongPassword;
  const auto records = jsonText(a[2]);
  if (!records) return kRcBadParameter;
  int applied = 0;
  const std::uint32_t rc = d.reg.tables().setDepartments(*records, static_cast<std::int64_t>(a[5] & 0xFF), applied);
  if (rc == kRcOk) put(a[3], a[4], dumpJson(Json{{"updated", applied}}));
  return rc;
}

// ---- batches ----

u64 multipleCommand(Device& d, const Slots& a) {
  // hInt, hTrx in/out (u64), return codes buffer, size, count in/out (u16), commands, their length,
  // ticket buffer, size, time-out
  if (!present({a[2], a[3], a[5], a[8]}) || (a[7] > 0 && a[6] == 0) || a[7] > kMaxBatchBytes) {
    return kRcBadParameter;
  }
  const std::string_view bytes(reinterpret_cast<const char*>(static_cast<std::uintptr_t>(a[6])),
                               static_cast<std::size_t>(a[7]));
  const auto commands = a[7] == 0 ? std::optional<std::vector<Command>>(std::in_place) : decodeCommands(bytes);
  const auto capacity = readValue<std::uint16_t>(a[5]);
  if (!commands || commands->size() > capacity) {
    writeValue<std::uint16_t>(a[5], 0);
    return kRcBadParameter;
  }

  std::uint64_t hTrx = readValue<std::uint64_t>(a[2]);
  Json codes = Json::array();
  std::vector<std::string> lines;
  std::uint32_t result = kRcOk;
  for (const Command& c : *commands) {
    // A failed command stops the batch: a sale must not be closed after one of its payments failed.
    if (result != kRcOk) {
      codes.push_back(kRcNotExecuted);
      continue;
    }
    const Outcome out = executeCommand(d.reg, c, hTrx);
    codes.push_back(out.rc);
    lines.insert(lines.end(), out.lines.begin(), out.lines.end());
    if (out.rc != kRcOk && out.rc != kRcTransactionOpen) result = out.rc;
  }
  writeValue<std::uint64_t>(a[2], hTrx);
  writeValue<std::uint16_t>(a[5], static_cast<std::uint16_t>(commands->size()));
  put(a[3], a[4], dumpJson(codes));
  put(a[8], a[9], joinLines(lines));
  return result;
}

// ---- prepare exports: scratch area and its size first ----

// The byte count written, or minus the count needed when the area is too small; 0 for a null pointer.
u64 prepared(u64 scratch, u64 size, const Command& c) {
  if (scratch == 0) return 0;
  const std::string bytes = encodeCommand(c);
  if (c.text.size() > kMaxCommandText || bytes.size() > size) {
    return static_cast<u64>(-static_cast<std::int64_t>(bytes.size()));
  }
  std::memcpy(reinterpret_cast<void*>(static_cast<std::uintptr_t>(scratch)), bytes.data(), bytes.size());
  return bytes.size();
}

template <Op op>
u64 prepareSimple(Device&, const Slots& a) {
  return prepared(a[1], a[2], Command{op});
}

u64 prepareStart(Device&, const Slots& a) {
  // scratch, size, unique id, its length with the zero, two one-byte inputs with their lengths
  if (a[3] == 0) return 0;
  Command c{Op::Start};
  c.text = lengthText(a[3], a[4]);
  return prepared(a[1], a[2], c);
}

template <Op op>
u64 prepareJson(Device&, const Slots& a) {
  // scratch, size, JSON (, answer buffer, size (, numberOfPaymentRequests))
  auto json = readInputText(a[3]);
  if (!json) return 0;
  Command c{op};
  c.text = std::move(*json);
  if constexpr (op == Op::ReversePayment) c.requests = static_cast<std::uint16_t>(a[6]);
  return prepared(a[1], a[2], c);
}

u64 prepareTicketHeader(Device&, const Slots& a) {
  Command c{Op::TicketHeader};
  c.number = static_cast<std::int64_t>(a[3]);
  return prepared(a[1], a[2], c);
}

template <Op op>
u64 prepareAmountIndex(Device&, const Slots& a) {
  // scratch, size, amount, indexOfItem
  Command c{op};
  c.amount = static_cast<std::uint32_t>(a[3]);
  c.index = static_cast<std::uint16_t>(a[4]);
  return prepared(a[1], a[2], c);
}

template <Op op>
u64 prepareAmountTextIndex(Device&, const Slots& a) {
  // scratch, size, amount, text, indexOfItem
  auto label = readInputText(a[4]);
  if (!label) return 0;
  Command c{op};
  c.amount = static_cast<std::uint32_t>(a[3]);
  c.text = std::move(*label);
  c.index = static_cast<std::uint16_t>(a[5]);
  return prepared(a[1], a[2], c);
}

template <Op op>
u64 prepareRateIndex(Device&, const Slots& a) {
  // scratch, size, rate, indexOfItem
  Command c{op};
  c.byte = static_cast<std::uint8_t>(a[3]);
  c.index = static_cast<std::uint16_t>(a[4]);
  return prepared(a[1], a[2], c);
}

u64 prepareVoidPayment(Device&, const Slots& a) {
  Command c{Op::VoidPayment};
  c.index = static_cast<std::uint16_t>(a[3]);
  return prepared(a[1], a[2], c);
}

u64 prepareVoidItem(Device&, const Slots& a) {
  // scratch, size, item index, count, count precision
  Command c{Op::VoidItem};
  c.index = static_cast<std::uint16_t>(a[3]);
  c.number = static_cast<std::int64_t>(a[4]);
  c.byte = static_cast<std::uint8_t>(a[5]);
  return prepared(a[1], a[2], c);
}

u64 recordOnly(Device&, const Slots&) { return kRcOk; }

// ---- export descriptions ----

constexpr std::array<TextSlot, 2> texts(std::uint8_t first = 0, std::uint8_t second = 0) {
  return {TextSlot{first, 0, false}, TextSlot{second, 0, false}};
}

// name, slots, handler, input-text slots, first output buffer (its size follows it), device call
constexpr ExportDef def(std::string_view name, std::uint8_t slots, Handler run, std::array<TextSlot, 2> textSlots = {},
                        std::uint8_t out = 0, bool device = true) {
  return ExportDef{name, slots, textSlots, out, static_cast<std::uint8_t>(out == 0 ? 0 : out + 1), device, run};
}

}  // namespace
}  // namespace sim

#define SIM_PARAMS_1 sim::u64 a1
#define SIM_PARAMS_2 SIM_PARAMS_1, sim::u64 a2
#define SIM_PARAMS_3 SIM_PARAMS_2, sim::u64 a3
#define SIM_PARAMS_4 SIM_PARAMS_3, sim::u64 a4
#define SIM_PARAMS_5 SIM_PARAMS_4, sim::u64 a5
#define SIM_PARAMS_6 SIM_PARAMS_5, sim::u64 a6
#define SIM_PARAMS_7 SIM_PARAMS_6, sim::u64 a7
#define SIM_PARAMS_8 SIM_PARAMS_7, sim::u64 a8
#define SIM_PARAMS_9 SIM_PARAMS_8, sim::u64 a9
#define SIM_PARAMS_10 SIM_PARAMS_9, sim::u64 a10
#define SIM_PARAMS_11 SIM_PARAMS_10, sim::u64 a11
#define SIM_VALUES_1 a1
#define SIM_VALUES_2 SIM_VALUES_1, a2
#define SIM_VALUES_3 SIM_VALUES_2, a3
#define SIM_VALUES_4 SIM_VALUES_3, a4
#define SIM_VALUES_5 SIM_VALUES_4, a5
#define SIM_VALUES_6 SIM_VALUES_5, a6
#define SIM_VALUES_7 SIM_VALUES_6, a7
#define SIM_VALUES_8 SIM_VALUES_7, a8
#define SIM_VALUES_9 SIM_VALUES_8, a9
#define SIM_VALUES_10 SIM_VALUES_9, a10
#define SIM_VALUES_11 SIM_VALUES_10, a11

// One export: its description, and the C function that passes its N slots to the simulator.
#define SIM_EXPORT(NAME, N, ...)                                                                                       \
  namespace sim::exports {                                                                                             \
  constexpr ExportDef k##NAME = def(#NAME, N, __VA_ARGS__);                                                            \
  static_assert(k##NAME.slotCount == N);                                                                               \
  }                                                                                                                    \
  DEVICESIM_API NAME(SIM_PARAMS_##N) {                                                                                 \
    return sim::Simulator::instance().call(sim::exports::k##NAME, {SIM_VALUES_##N});                                   \
  }

// Interfaces and transactions, as the bridge names them itself.
SIM_EXPORT(FP3_GetInterfaceHandleByID, 2, getInterfaceHandleById, texts(2), 0, false)
SIM_EXPORT(Json_FP3_CreateInterface, 4, createInterface, texts(2, 4), 0, false)
SIM_EXPORT(FP3_GetCurrentHandle, 5, getCurrentHandle, {}, 3)
SIM_EXPORT(FP3_StartEx, 11, startEx, {TextSlot{4, 5, false}})
SIM_EXPORT(Json_FP3_GetTaxRates_Ex, 8, getTaxRatesEx, texts(5), 6)
SIM_EXPORT(Json_FP3_GetDepartments_Ex, 8, getDepartmentsEx, texts(5), 6)
SIM_EXPORT(Json_FP3_MultipleCommand, 10, multipleCommand, {TextSlot{6, 7, true}}, 3)

// Plain and query calls.
SIM_EXPORT(FP3_Ping, 1, ping)
SIM_EXPORT(FP3_Echo, 2, ping)
SIM_EXPORT(FP3_GetLibraryInfo, 3, libraryInfo, {}, 2, false)
SIM_EXPORT(FP3_GetDeviceInfo, 4, deviceInfo, {}, 2)
SIM_EXPORT(Json_FP3_GetParameters, 5, getParameters, texts(2), 3)
SIM_EXPORT(Json_FP3_GetRecord, 6, getRecord, texts(3), 4)
SIM_EXPORT(Json_FP3_Pairing, 4, pairing, texts(2), 3)
SIM_EXPORT(FP3_OptionFlags, 6, optionFlags)

// Transaction calls.
SIM_EXPORT(FP3_VoidAll, 3, voidAll)
SIM_EXPORT(FP3_TicketHeader, 4, ticketHeader)
SIM_EXPORT(FP3_Close, 5, closeTicket, {}, 3)
SIM_EXPORT(FP3_PrintSubtotal, 5, printSubtotal, {}, 3)
SIM_EXPORT(FP3_Minus, 6, minus, {}, 4)
SIM_EXPORT(FP3_VoidPayment, 6, voidPayment, {}, 4)
SIM_EXPORT(Json_FP3_ItemSale, 6, itemSale, texts(3), 4)
SIM_EXPORT(FP3_VoidItem, 8, voidItem, {}, 6)
SIM_EXPORT(FP3_Plus_Ex, 8, plusEx, texts(4), 5)
SIM_EXPORT(Json_FP3_Payment, 8, payment, texts(3), 4)
SIM_EXPORT(FP3_Inc, 9, inc, texts(4), 5)
SIM_EXPORT(Json_FP3_ReversePayment, 9, reversePayment, texts(3), 4)

// Tables. The supervisor password (slot 6 of Json_FP3_SetDepartments) is kept out of the journal.
SIM_EXPORT(Json_FP3_GetDepartments, 7, getDepartments, texts(4), 5)
SIM_EXPORT(Json_FP3_GetTaxRates, 7, getTaxRates, texts(4), 5)
SIM_EXPORT(Json_FP3_SetDepartments, 6, setDepartments, texts(2), 3)

// Prepare exports for batches: they only encode, so they work offline too.
SIM_EXPORT(prepare_Start, 8, prepareStart, {TextSlot{3, 4, false}}, 1, false)
SIM_EXPORT(prepare_ItemSale, 5, prepareJson<Op::ItemSale>, texts(3), 1, false)
SIM_EXPORT(prepare_Payment, 5, prepareJson<Op::Payment>, texts(3), 1, false)
SIM_EXPORT(prepare_SetInvoice, 5, prepareJson<Op::SetInvoice>, texts(3), 1, false)
SIM_EXPORT(prepare_TicketHeader, 3, prepareTicketHeader, {}, 1, false)
SIM_EXPORT(prepare_SetOnlineInvoice, 3, prepareJson<Op::SetOnlineInvoice>, texts(3), 1, false)
SIM_EXPORT(prepare_ReversePayment, 6, prepareJson<Op::ReversePayment>, texts(3), 1, false)
SIM_EXPORT(prepare_Plus_Ex, 5, prepareAmountTextIndex<Op::PlusEx>, texts(4), 1, false)
SIM_EXPORT(prepare_Minus_Ex, 5, prepareAmountTextIndex<Op::MinusEx>, texts(4), 1, false)
SIM_EXPORT(prepare_Plus, 4, prepareAmountIndex<Op::Plus>, {}, 1, false)
SIM_EXPORT(prepare_Minus, 4, prepareAmountIndex<Op::Minus>, {}, 1, false)
SIM_EXPORT(prepare_Inc, 4, prepareRateIndex<Op::Inc>, {}, 1, false)
SIM_EXPORT(prepare_Dec, 4, prepareRateIndex<Op::Dec>, {}, 1, false)
SIM_EXPORT(prepare_VoidPayment, 3, prepareVoidPayment, {}, 1, false)
SIM_EXPORT(prepare_VoidItem, 5, prepareVoidItem, {}, 1, false)
SIM_EXPORT(prepare_VoidAll, 2, prepareSimple<Op::VoidAll>, {}, 1, false)
SIM_EXPORT(prepare_Close, 2, prepareSimple<Op::Close>, {}, 1, false)

// Test exports: each takes its number of slots, which the journal records.
SIM_EXPORT(Sim_Args1, 1, recordOnly, {}, 0, false)
SIM_EXPORT(Sim_Args2, 2, recordOnly, {}, 0, false)
SIM_EXPORT(Sim_Args3, 3, recordOnly, {}, 0, false)
SIM_EXPORT(Sim_Args4, 4, recordOnly, {}, 0, false)
SIM_EXPORT(Sim_Args5, 5, recordOnly, {}, 0, false)
SIM_EXPORT(Sim_Args6, 6, recordOnly, {}, 0, false)
SIM_EXPORT(Sim_Args7, 7, recordOnly, {}, 0, false)
SIM_EXPORT(Sim_Args8, 8, recordOnly, {}, 0, false)
SIM_EXPORT(Sim_Args9, 9, recordOnly, {}, 0, false)
SIM_EXPORT(Sim_Args10, 10, recordOnly, {}, 0, false)
SIM_EXPORT(Sim_Args11, 11, recordOnly, {}, 0, false)

// Control: hInt, request JSON, answer buffer, size, time-out.
DEVICESIM_API Sim_Control(SIM_PARAMS_5) {
  const std::uint64_t slots[] = {SIM_VALUES_5};
  return sim::Simulator::instance().control(sim::Slots(slots));
}
