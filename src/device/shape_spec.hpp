#pragma once
// A call shape is a declaration: what goes into each 64-bit argument slot of one native call, and how
// the areas and variables the call wrote become the result. One engine runs every shape.
//
//   const ShapeSpec sigQueryJson{
//       .slots = {iface(), inputJson("json"), outBuffer(), bufferSize(), timeout()},
//       .output = textOf(0),
//   };
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "device/device_text.hpp"
#include "device/function_result.hpp"
#include "device/native_request.hpp"
#include "device/payload.hpp"
#include "json/json.hpp"
#include "util/error.hpp"

namespace tsb::device {

// What the caller hands a shape.
struct ShapeCall {
  std::string_view exportName;  // the export the request names
  // The request body's members (the command object's for prepare shapes), read once by the caller;
  // none: no members.
  const Payload* payload = nullptr;
  // The elements' members of the body's array members, read with the body; none: read from the text.
  const json::RawArrays* arrays = nullptr;
  std::int64_t timeout = 0;                   // the request's "timeout", else the bridge's default
  std::span<std::uint8_t> scratch{};          // the batch's scratch area, for prepare shapes
  std::span<const std::uint8_t> commands{};   // the batch's prepared commands, back to back
  std::span<const std::string_view> texts{};  // texts the caller has at hand rather than in a body

  const Payload& members() const;
};

enum class SlotKind : std::uint8_t {
  InterfaceHandle,  // hInt, zero-extended
  TrxHandle,        // "hTrxHex", else "hTrx", else the tracked handle
  Int,              // pInt
  Int64,            // pInt64
  Byte,             // an integer from 0 to 255, zero-extended
  Int16,            // an integer from -32768 to 65535: its 16 bits, sign-extended (65535 passes -1)
  Uint16,           // pUint16
  Uint32,           // pUint32
  Uint64,           // pUint64
  Text,             // pStringBytes: pointer to device text bytes
  TextLength,       // byte length of the nearest Text slot before it, closing zero included
  Json,             // pJSONBytes: pointer to the member's raw JSON as device text bytes
  Buffer,           // pointer to a zero-filled area: the configured buffer size, or a fixed size
  WorkBuffer,       // the same, for the export alone to write into: nothing is read back from it
  BufferSize,       // the size of the nearest Buffer or WorkBuffer slot before it
  OutU64,           // pointer to a variable that is 0 (or the slot's value) before the call and read after it
  OutU32,
  OutI32,
  OutU16,
  TrxHandleVar,  // an OutU64 that holds the transaction handle (as TrxHandle reads it) before the call
  Constant,      // a fixed number
  ZeroByte,      // pointer to a single zero byte (an empty input)
  Timeout,       // the call's time-out in milliseconds
  Scratch,       // pointer to the batch's scratch area
  ScratchSize,
  Commands,        // pointer to the batch's prepared commands
  CommandsLength,  // their length in bytes
  CallText,        // pointer to the device text bytes of one of the call's texts
};

struct Slot {
  SlotKind kind;
  std::string_view member{};  // the body member the value is read from
  std::int64_t value = 0;     // the reader's default, the constant, or a Buffer's fixed size (0: configured)
};

constexpr Slot iface() { return {SlotKind::InterfaceHandle}; }
constexpr Slot trx() { return {SlotKind::TrxHandle}; }
constexpr Slot integer(std::string_view m, std::int64_t def = 0) { return {SlotKind::Int, m, def}; }
constexpr Slot int64(std::string_view m, std::int64_t def = 0) { return {SlotKind::Int64, m, def}; }
constexpr Slot byte8(std::string_view m, std::int64_t def = 0) { return {SlotKind::Byte, m, def}; }
constexpr Slot int16(std::string_view m, std::int64_t def = 0) { return {SlotKind::Int16, m, def}; }
constexpr Slot uint16(std::string_view m, std::uint16_t def = 0) { return {SlotKind::Uint16, m, def}; }
constexpr Slot uint32(std::string_view m, std::uint32_t def = 0) { return {SlotKind::Uint32, m, def}; }
constexpr Slot uint64(std::string_view m, std::uint64_t def = 0) {
  return {SlotKind::Uint64, m, static_cast<std::int64_t>(def)};
}
constexpr Slot inputText(std::string_view m) { return {SlotKind::Text, m}; }
constexpr Slot textLength() { return {SlotKind::TextLength}; }
constexpr Slot inputJson(std::string_view m) { return {SlotKind::Json, m}; }
constexpr Slot outBuffer(std::int64_t fixedSize = 0) { return {SlotKind::Buffer, {}, fixedSize}; }
constexpr Slot workBuffer() { return {SlotKind::WorkBuffer}; }
constexpr Slot bufferSize() { return {SlotKind::BufferSize}; }
constexpr Slot outU64() { return {SlotKind::OutU64}; }
constexpr Slot outU32() { return {SlotKind::OutU32}; }
constexpr Slot outI32() { return {SlotKind::OutI32}; }
constexpr Slot outU16(std::uint16_t initial = 0) { return {SlotKind::OutU16, {}, initial}; }
constexpr Slot trxVar() { return {SlotKind::TrxHandleVar}; }
constexpr Slot constant(std::int64_t v) { return {SlotKind::Constant, {}, v}; }
constexpr Slot zeroByte() { return {SlotKind::ZeroByte}; }
constexpr Slot timeout() { return {SlotKind::Timeout}; }
constexpr Slot scratch() { return {SlotKind::Scratch}; }
constexpr Slot scratchSize() { return {SlotKind::ScratchSize}; }
constexpr Slot commands() { return {SlotKind::Commands}; }
constexpr Slot commandsLength() { return {SlotKind::CommandsLength}; }
constexpr Slot callText(std::int64_t index) { return {SlotKind::CallText, {}, index}; }

// Where a member of a JSON output takes its value from. Buffers and out variables are counted from 0 in
// slot order; slots from 1, as the slot tables number them. Tracked is the tracked transaction handle as
// the shape's effect left it.
enum class Source : std::uint8_t { Buffer, OutVar, SlotValue, Tracked };
struct Ref {
  Source source;
  int index;
};
constexpr Ref buffer(int i) { return {Source::Buffer, i}; }
constexpr Ref outVar(int i) { return {Source::OutVar, i}; }
constexpr Ref slotValue(int n) { return {Source::SlotValue, n}; }
constexpr Ref tracked() { return {Source::Tracked, 0}; }

enum class Rule : std::uint8_t {
  Number,      // the variable or slot as a decimal number of its own width and sign
  Hex16,       // "0x%016X"
  Text,        // a buffer's text as a JSON string
  JsonOrText,  // a buffer's text as the JSON value it parses to, else as a JSON string
};
enum class Presence : std::uint8_t { Always, WhenNotEmpty };

struct Member {
  std::string_view key;
  Ref from;
  Rule rule = Rule::Number;
  Presence presence = Presence::Always;  // WhenNotEmpty: left out when the buffer's text is empty
};

enum class OutputForm : std::uint8_t { None, Text, Object };
struct OutputSpec {
  OutputForm form = OutputForm::None;
  int buffer = 0;               // Text: which buffer
  std::vector<Member> members;  // Object: written with members in ascending byte order of their keys
};
inline OutputSpec noOutput() { return {}; }
inline OutputSpec textOf(int buffer) { return {OutputForm::Text, buffer, {}}; }
inline OutputSpec object(std::initializer_list<Member> members) { return {OutputForm::Object, 0, members}; }

// What one native call of a shape gave back.
struct NativeOutcome {
  std::string exportName;  // the export that was called
  std::uint64_t returnValue = 0;
  std::vector<std::uint64_t> slots;  // as passed
  std::vector<Bytes> buffers;
  std::vector<std::uint64_t> outVars;  // each read at its declared width and sign, widened
  std::vector<SlotKind> outVarKinds;
  std::uint64_t trackedAfter = 0;  // the tracked transaction handle once the shape's effect is done

  std::uint32_t returnCode() const { return static_cast<std::uint32_t>(returnValue); }
  std::string text(int buffer) const;  // fromBytes of that buffer; empty when there is none
  std::uint64_t outVar(int i) const;   // 0 when there is none
};

// The shape's effect on the tracked transaction handle: the handle to follow after the call, whatever its
// return code; none leaves the tracked handle as it is. Taken before the output is composed.
using Effect = std::optional<std::uint64_t> (*)(const NativeOutcome&);

struct ShapeSpec {
  std::vector<Slot> slots;
  OutputSpec output{};
  Effect effect = nullptr;
  std::string_view fixedExport{};  // the export always called; empty: the one the request names

  // The export this shape calls for `call`.
  std::string_view exportFor(const ShapeCall& call) const {
    return fixedExport.empty() ? call.exportName : fixedExport;
  }
};

// One shape's native call, described and not made yet, with what its reply needs to become an outcome.
struct ShapeRequest {
  NativeRequest request;
  std::int64_t timeoutMs = 0;       // what the call is given
  NativeOutcome outcome;            // all but what the reply brings
  std::vector<bool> areaIsScratch;  // of the call's areas, which is the batch's scratch area
};

// The outcome of a call made from `made`; the scratch area comes back into `call`'s.
NativeOutcome shapeOutcome(ShapeRequest&& made, NativeReply&& reply, const ShapeCall& call);
// The call's result with its output in the shape's form (an object kept as its value).
FunctionResult composeResult(const ShapeSpec& spec, const NativeOutcome& outcome);
// A result whose output is the object `answer`.
FunctionResult objectResult(std::uint32_t returnCode, json::Value answer);

// The JSON-or-text rule: a text that parses as one JSON value gives that value, any other the string.
json::Value jsonOrText(const std::string& text);

}  // namespace tsb::device
