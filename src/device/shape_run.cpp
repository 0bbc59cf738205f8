// The engine that runs a call shape: its members read into slots, its one native call made on the worker,
// and its effect on the tracked transaction handle.
#include <algorithm>
#include <cassert>
#include <limits>

#include "device/dll_bridge.hpp"
#include "device/payload.hpp"
#include "platform/native_library.hpp"
#include "util/strformat.hpp"

namespace tsb::device {
namespace {

// A member as read, as the slot holds it.
template <class T>
Result<std::uint64_t> asSlot(Result<T> read) {
  if (!read) return std::unexpected(std::move(read.error()));
  return static_cast<std::uint64_t>(*read);
}

// The value of a slot read from one member (or, for the transaction handle, two), as the slot holds it.
Result<std::uint64_t> memberSlot(const Slot& s, const Payload& members, std::uint64_t tracked) {
  switch (s.kind) {
    case SlotKind::TrxHandle: return trxHandleFromPayload(members, tracked);
    case SlotKind::Int: return asSlot(pInt(members, s.member, s.value));
    case SlotKind::Int64: return asSlot(pInt64(members, s.member, s.value));
    case SlotKind::Byte: return asSlot(pIntWithin(members, s.member, s.value, 0, 0xFF));
    // A 16-bit count goes to the library as its bit pattern, sign-extended: the values that have one are
    // taken, so 65535 and -1 both pass every bit set.
    case SlotKind::Int16: {
      Result<std::int64_t> count = pIntWithin(members, s.member, s.value, std::numeric_limits<std::int16_t>::min(),
                                              std::numeric_limits<std::uint16_t>::max());
      if (!count) return std::unexpected(std::move(count.error()));
      return static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int16_t>(*count)));
    }
    case SlotKind::Uint16: return asSlot(pUint16(members, s.member, static_cast<std::uint16_t>(s.value)));
    case SlotKind::Uint32: return asSlot(pUint32(members, s.member, static_cast<std::uint32_t>(s.value)));
    case SlotKind::Uint64: return pUint64(members, s.member, static_cast<std::uint64_t>(s.value));
    default: return std::uint64_t{0};
  }
}

}  // namespace

Result<ShapeRequest> DllBridge::describe(const ShapeSpec& spec, const ShapeCall& call) const {
  assertOnWorker();
  const std::string_view exportName = spec.exportFor(call);
  if (spec.slots.size() > platform::kMaxSlots) return fail(format("too many arguments for %s", exportName));

  const Payload& members = call.members();
  const std::size_t configured = static_cast<std::size_t>(bufferSize_);
  const std::uint64_t tracked = hTrx_.load();

  ShapeRequest made;
  NativeOutcome& out = made.outcome;
  out.exportName = std::string(exportName);
  out.slots.reserve(spec.slots.size());
  NativeRequest& request = made.request;
  request.exportName = out.exportName;
  request.args.reserve(spec.slots.size());

  std::uint64_t lastTextLength = 0;
  std::uint64_t lastBufferSize = configured;
  for (const Slot& s : spec.slots) {
    std::uint64_t v = 0;
    std::optional<NativeArg> arg;
    switch (s.kind) {
      case SlotKind::InterfaceHandle: v = hInt_.load(); break;
      case SlotKind::TrxHandle:
      case SlotKind::Int:
      case SlotKind::Int64:
      case SlotKind::Byte:
      case SlotKind::Int16:
      case SlotKind::Uint16:
      case SlotKind::Uint32:
      case SlotKind::Uint64: {
        Result<std::uint64_t> read = memberSlot(s, members, tracked);
        if (!read) return std::unexpected(std::move(read.error()));
        v = *read;
        break;
      }
      case SlotKind::Text: {
        Result<Bytes> bytes = pStringBytes(members, s.member);
        if (!bytes) return std::unexpected(std::move(bytes.error()));
        lastTextLength = bytes->size();
        arg = NativeArg::input(std::move(*bytes));
        break;
      }
      case SlotKind::Json: {
        Result<Bytes> bytes = pJSONBytes(members, s.member);
        if (!bytes) return std::unexpected(std::move(bytes.error()));
        lastTextLength = bytes->size();
        arg = NativeArg::input(std::move(*bytes));
        break;
      }
      case SlotKind::CallText: {
        const auto i = static_cast<std::size_t>(s.value);
        Bytes bytes = toBytes(i < call.texts.size() ? call.texts[i] : std::string_view());
        lastTextLength = bytes.size();
        arg = NativeArg::input(std::move(bytes));
        break;
      }
      case SlotKind::TextLength: v = lastTextLength; break;
      case SlotKind::Buffer:
      case SlotKind::WorkBuffer: {
        const std::size_t size = s.value > 0 ? static_cast<std::size_t>(s.value) : configured;
        lastBufferSize = size;
        if (s.kind == SlotKind::WorkBuffer) {
          arg = NativeArg::workspace(size);
        } else {
          arg = NativeArg::area(size);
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
          Result<std::uint64_t> handle = memberSlot(Slot{SlotKind::TrxHandle}, members, tracked);
          if (!handle) return std::unexpected(std::move(handle.error()));
          initial = *handle;
        }
        // The variable is little-endian, so a narrower one finds its starting value in its own bytes.
        arg = NativeArg::variable(initial);
        break;
      }
      case SlotKind::Constant: v = static_cast<std::uint64_t>(s.value); break;
      case SlotKind::ZeroByte: arg = NativeArg::input(Bytes{0}); break;
      case SlotKind::Timeout: v = static_cast<std::uint64_t>(call.timeout); break;
      case SlotKind::Scratch:
        arg = NativeArg::area(call.scratch.size());
        made.areaIsScratch.push_back(true);
        break;
      case SlotKind::ScratchSize: v = call.scratch.size(); break;
      case SlotKind::Commands: arg = NativeArg::input(Bytes(call.commands.begin(), call.commands.end())); break;
      case SlotKind::CommandsLength: v = call.commands.size(); break;
    }
    // Pointer slots are made by whoever runs the call; only numbers are kept as passed.
    request.args.push_back(arg ? std::move(*arg) : NativeArg::of(v));
    out.slots.push_back(arg ? 0 : v);
  }

  // An export without a time-out slot is given the default time-out as its own.
  const bool timed =
      std::any_of(spec.slots.begin(), spec.slots.end(), [](const Slot& s) { return s.kind == SlotKind::Timeout; });
  made.timeoutMs = timed ? call.timeout : defaultTimeout_;
  return made;
}

Result<NativeOutcome> DllBridge::run(const ShapeSpec& spec, const ShapeCall& call) {
  assertOnWorker();
  CountedNativeWork counted(*this);
  const std::string_view exportName = spec.exportFor(call);
  // Looked up once: the address found here is the one called.
  std::optional<platform::NativeProc> proc;
  if (!hostOptions_) {
    Result<platform::NativeProc> found = getProc(exportName);
    if (!found) return std::unexpected(std::move(found.error()));
    proc = *found;
  } else if (!findExport(exportName)) {
    return fail(format("export not found: %s", exportName));
  }
  Result<ShapeRequest> made = describe(spec, call);
  if (!made) return std::unexpected(std::move(made.error()));
  Result<NativeReply> reply =
      proc ? callHere(*proc, made->request, made->timeoutMs) : callNative(made->request, made->timeoutMs);
  if (!reply) return std::unexpected(std::move(reply.error()));
  NativeOutcome outcome = shapeOutcome(std::move(*made), std::move(*reply), call);
  if (spec.effect != nullptr) {
    if (std::optional<std::uint64_t> next = spec.effect(outcome)) hTrx_.store(*next);
  }
  outcome.trackedAfter = hTrx_.load();
  return outcome;
}

Result<FunctionResult> runShape(DllBridge& bridge, const ShapeSpec& spec, const ShapeCall& call) {
  Result<NativeOutcome> outcome = bridge.run(spec, call);
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  return composeResult(spec, *outcome);
}

}  // namespace tsb::device
