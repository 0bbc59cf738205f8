#include "shapes/shape.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "device/payload.hpp"
#include "platform/native_library.hpp"
#include "util/strformat.hpp"

namespace tsb::shapes {
namespace {

using device::Bytes;

// Reads an out variable at the width the export writes it, so a narrower write never leaves stray bytes
// in the value; the storage is a whole zeroed u64, so a wider write cannot run past it.
std::uint64_t readOutVar(SlotKind k, const std::uint64_t& storage) {
  switch (k) {
    case SlotKind::OutU32: {
      std::uint32_t v = 0;
      std::memcpy(&v, &storage, sizeof v);
      return v;
    }
    case SlotKind::OutI32: {
      std::int32_t v = 0;
      std::memcpy(&v, &storage, sizeof v);
      return static_cast<std::uint64_t>(static_cast<std::int64_t>(v));
    }
    case SlotKind::OutU16: {
      std::uint16_t v = 0;
      std::memcpy(&v, &storage, sizeof v);
      return v;
    }
    default: return storage;
  }
}

bool isSigned(SlotKind k) {
  return k == SlotKind::Int || k == SlotKind::Int64 || k == SlotKind::Int16 || k == SlotKind::OutI32 ||
         k == SlotKind::Constant || k == SlotKind::Timeout;
}

json::Value number(SlotKind k, std::uint64_t v) {
  if (isSigned(k)) return json::Value(static_cast<std::int64_t>(v));
  return json::Value(v);
}

// A member as read, as the slot holds it.
template <class T>
Result<std::uint64_t> asSlot(Result<T> read) {
  if (!read) return std::unexpected(std::move(read.error()));
  return static_cast<std::uint64_t>(*read);
}

// The value of a slot read from one member (or, for the transaction handle, two), as the slot holds it.
Result<std::uint64_t> memberSlot(DllBridge& bridge, const Slot& s, const device::Payload& members) {
  switch (s.kind) {
    case SlotKind::TrxHandle: return device::trxHandleFromPayload(members, bridge.trackedTrx().load());
    case SlotKind::Int: return asSlot(device::pInt(members, s.member, s.value));
    case SlotKind::Int64: return asSlot(device::pInt64(members, s.member, s.value));
    case SlotKind::Byte: return asSlot(device::pIntWithin(members, s.member, s.value, 0, 0xFF));
    // A 16-bit count goes to the library as its bit pattern, sign-extended: the values that have one are
    // taken, so 65535 and -1 both pass every bit set.
    case SlotKind::Int16: {
      Result<std::int64_t> count =
          device::pIntWithin(members, s.member, s.value, std::numeric_limits<std::int16_t>::min(),
                             std::numeric_limits<std::uint16_t>::max());
      if (!count) return std::unexpected(std::move(count.error()));
      return static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int16_t>(*count)));
    }
    case SlotKind::Uint16: return asSlot(device::pUint16(members, s.member, static_cast<std::uint16_t>(s.value)));
    case SlotKind::Uint32: return asSlot(device::pUint32(members, s.member, static_cast<std::uint32_t>(s.value)));
    case SlotKind::Uint64: return device::pUint64(members, s.member, static_cast<std::uint64_t>(s.value));
    default: return std::uint64_t{0};
  }
}

}  // namespace

const device::Payload& ShapeCall::members() const {
  static const device::Payload none;
  return payload != nullptr ? *payload : none;
}

std::string NativeOutcome::text(int i) const {
  if (i < 0 || static_cast<std::size_t>(i) >= buffers.size()) return {};
  return device::fromBytes(buffers[static_cast<std::size_t>(i)]);
}

std::uint64_t NativeOutcome::outVar(int i) const {
  if (i < 0 || static_cast<std::size_t>(i) >= outVars.size()) return 0;
  return outVars[static_cast<std::size_t>(i)];
}

json::Value jsonOrText(const std::string& text) {
  if (std::optional<json::Value> v = json::parseValue(text)) return *v;
  return json::Value(text);
}

Result<ShapeRequest> shapeRequest(DllBridge& bridge, const ShapeSpec& spec, const ShapeCall& call) {
  const std::string_view exportName = spec.fixedExport.empty() ? call.exportName : spec.fixedExport;
  if (!bridge.HasExport(exportName)) return fail(format("export not found: %s", exportName));
  if (spec.slots.size() > platform::kMaxSlots) return fail(format("too many arguments for %s", exportName));

  const device::Payload& members = call.members();
  const std::size_t configured = static_cast<std::size_t>(bridge.bufferSize());

  ShapeRequest made;
  NativeOutcome& out = made.outcome;
  out.exportName = std::string(exportName);
  out.slots.reserve(spec.slots.size());
  device::NativeRequest& request = made.request;
  request.exportName = out.exportName;
  request.args.reserve(spec.slots.size());

  std::uint64_t lastTextLength = 0;
  std::uint64_t lastBufferSize = configured;
  for (const Slot& s : spec.slots) {
    std::uint64_t v = 0;
    std::optional<device::NativeArg> arg;
    switch (s.kind) {
      case SlotKind::InterfaceHandle: v = bridge.hInt(); break;
      case SlotKind::TrxHandle:
      case SlotKind::Int:
      case SlotKind::Int64:
      case SlotKind::Byte:
      case SlotKind::Int16:
      case SlotKind::Uint16:
      case SlotKind::Uint32:
      case SlotKind::Uint64: {
        Result<std::uint64_t> read = memberSlot(bridge, s, members);
        if (!read) return std::unexpected(std::move(read.error()));
        v = *read;
        break;
      }
      case SlotKind::Text: {
        Result<Bytes> bytes = device::pStringBytes(members, s.member);
        if (!bytes) return std::unexpected(std::move(bytes.error()));
        lastTextLength = bytes->size();
        arg = device::NativeArg::input(std::move(*bytes));
        break;
      }
      case SlotKind::Json: {
        Bytes bytes = device::pJSONBytes(members, s.member);
        lastTextLength = bytes.size();
        arg = device::NativeArg::input(std::move(bytes));
        break;
      }
      case SlotKind::TextLength: v = lastTextLength; break;
      case SlotKind::Buffer:
      case SlotKind::WorkBuffer: {
        const std::size_t size = s.value > 0 ? static_cast<std::size_t>(s.value) : configured;
        lastBufferSize = size;
        if (s.kind == SlotKind::WorkBuffer) {
          arg = device::NativeArg::workspace(size);
        } else {
          arg = device::NativeArg::area(size);
          made.areaIsScratch.push_back(false);
        }
        break;
      }
      case SlotKind::BufferSize: v = lastBufferSize; break;
      case SlotKind::OutU64:
      case SlotKind::OutU32:
      case SlotKind::OutI32:
      case SlotKind::OutU16:
      case SlotKind::TrxHandleVar: {
        out.outVarKinds.push_back(s.kind);
        std::uint64_t initial = static_cast<std::uint64_t>(s.value);
        if (s.kind == SlotKind::TrxHandleVar) {
          Result<std::uint64_t> handle = memberSlot(bridge, Slot{SlotKind::TrxHandle}, members);
          if (!handle) return std::unexpected(std::move(handle.error()));
          initial = *handle;
        }
        // The variable is little-endian, so a narrower one finds its starting value in its own bytes.
        arg = device::NativeArg::variable(initial);
        break;
      }
      case SlotKind::Constant: v = static_cast<std::uint64_t>(s.value); break;
      case SlotKind::ZeroByte: arg = device::NativeArg::input(Bytes{0}); break;
      case SlotKind::Timeout: v = static_cast<std::uint64_t>(call.timeout); break;
      case SlotKind::Scratch:
        arg = device::NativeArg::area(call.scratch.size());
        made.areaIsScratch.push_back(true);
        break;
      case SlotKind::ScratchSize: v = call.scratch.size(); break;
      case SlotKind::Commands: arg = device::NativeArg::input(Bytes(call.commands.begin(), call.commands.end())); break;
      case SlotKind::CommandsLength: v = call.commands.size(); break;
    }
    // Pointer slots are made by whoever runs the call; only numbers are kept as passed.
    request.args.push_back(arg ? std::move(*arg) : device::NativeArg::of(v));
    out.slots.push_back(arg ? 0 : v);
  }

  // An export without a time-out slot is given the default time-out as its own.
  const bool timed =
      std::any_of(spec.slots.begin(), spec.slots.end(), [](const Slot& s) { return s.kind == SlotKind::Timeout; });
  made.timeoutMs = timed ? call.timeout : bridge.defaultTimeout();
  return made;
}

NativeOutcome shapeOutcome(ShapeRequest&& made, device::NativeReply&& reply, const ShapeCall& call) {
  NativeOutcome out = std::move(made.outcome);
  out.returnValue = reply.returnValue;
  for (std::size_t i = 0; i < reply.areas.size() && i < made.areaIsScratch.size(); ++i) {
    if (!made.areaIsScratch[i]) {
      out.buffers.push_back(std::move(reply.areas[i]));
    } else if (!call.scratch.empty()) {
      // The area came back without its trailing zeros; the scratch area gets them back, so that nothing an
      // earlier command wrote there is read as part of this one.
      const std::size_t n = std::min(call.scratch.size(), reply.areas[i].size());
      std::memcpy(call.scratch.data(), reply.areas[i].data(), n);
      std::memset(call.scratch.data() + n, 0, call.scratch.size() - n);
    }
  }
  out.outVars.reserve(reply.variables.size());
  for (std::size_t i = 0; i < reply.variables.size() && i < out.outVarKinds.size(); ++i)
    out.outVars.push_back(readOutVar(out.outVarKinds[i], reply.variables[i]));
  return out;
}

Result<NativeOutcome> callShape(DllBridge& bridge, const ShapeSpec& spec, const ShapeCall& call) {
  Result<ShapeRequest> made = shapeRequest(bridge, spec, call);
  if (!made) return std::unexpected(made.error());
  Result<device::NativeReply> reply = bridge.callNative(made->request, made->timeoutMs);
  if (!reply) return std::unexpected(reply.error());
  return shapeOutcome(std::move(*made), std::move(*reply), call);
}

FunctionResult composeResult(const ShapeSpec& spec, const NativeOutcome& outcome, std::uint64_t trackedAfter) {
  const std::uint32_t code = outcome.returnCode();
  const OutputSpec& output = spec.output;
  switch (output.form) {
    case OutputForm::None: return FunctionResult{code, {}};
    case OutputForm::Text: return FunctionResult{code, outcome.text(output.buffer)};
    case OutputForm::Object: break;
  }
  json::Value obj = json::Value::object();
  for (const Member& m : output.members) {
    const std::string key(m.key);
    if (m.from.source == Source::Buffer) {
      const std::string text = outcome.text(m.from.index);
      if (m.presence == Presence::WhenNotEmpty && text.empty()) continue;
      obj[key] = m.rule == Rule::JsonOrText ? jsonOrText(text) : json::Value(text);
      continue;
    }
    SlotKind kind = SlotKind::Uint64;
    std::uint64_t v = 0;
    if (m.from.source == Source::Tracked) {
      v = trackedAfter;
    } else if (m.from.source == Source::OutVar) {
      const auto i = static_cast<std::size_t>(m.from.index);
      if (i < outcome.outVarKinds.size()) kind = outcome.outVarKinds[i];
      v = outcome.outVar(m.from.index);
    } else {
      const auto n = static_cast<std::size_t>(m.from.index);
      if (n >= 1 && n <= outcome.slots.size()) {
        kind = spec.slots[n - 1].kind;
        v = outcome.slots[n - 1];
      }
    }
    obj[key] = m.rule == Rule::Hex16 ? json::Value(hex16(v)) : number(kind, v);
  }
  return objectResult(code, std::move(obj));
}

FunctionResult objectResult(std::uint32_t returnCode, json::Value answer) {
  return FunctionResult{returnCode, {}, std::move(answer)};
}

Result<FunctionResult> runShape(DllBridge& bridge, const ShapeSpec& spec, const ShapeCall& call) {
  Result<NativeOutcome> outcome = callShape(bridge, spec, call);
  if (!outcome) return std::unexpected(outcome.error());
  if (spec.effect != nullptr) spec.effect(bridge, *outcome);
  return composeResult(spec, *outcome, bridge.trackedTrx().load());
}

}  // namespace tsb::shapes
