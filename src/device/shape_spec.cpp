/*
 * Turns the raw reply of one native call into the result handed back to the dispatcher.
 * shapeOutcome joins the prepared request with the reply, sorting returned areas into output
 * buffers or the batch's scratch area and widening the out variables. composeResult then reads
 * that outcome through the shape's output declaration and builds no output, plain text or a JSON
 * object. In between, the shape's effect must have set trackedAfter, because a Tracked member
 * copies it as it stands.
 */
#include "device/shape_spec.hpp"

#include <algorithm>
#include <cstring>

#include "util/strformat.hpp"

namespace tsb::device {
namespace {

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
      // Going through the signed type extends the sign: the four bytes FF FF FF FF become 64 one
      // bits, which number() later shows as -1 and not 4294967295.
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

// Slots and out variables travel as raw 64-bit patterns, so the kind alone decides whether the top
// bit is a sign. A new signed kind must be added to isSigned, or its negative values come out as
// huge positive numbers.
json::Value number(SlotKind k, std::uint64_t v) {
  if (isSigned(k)) return json::Value(static_cast<std::int64_t>(v));
  return json::Value(v);
}

}  // namespace

const Payload& ShapeCall::members() const {
  // Static, so the reference returned for a call without a payload stays valid after the return.
  static const Payload none;
  return payload != nullptr ? *payload : none;
}

std::string NativeOutcome::text(int i) const {
  // The sign is tested before the cast, which would turn -1 into a huge index.
  if (i < 0 || static_cast<std::size_t>(i) >= buffers.size()) return {};
  return fromBytes(buffers[static_cast<std::size_t>(i)]);
}

std::uint64_t NativeOutcome::outVar(int i) const {
  if (i < 0 || static_cast<std::size_t>(i) >= outVars.size()) return 0;
  return outVars[static_cast<std::size_t>(i)];
}

json::Value jsonOrText(const std::string& text) {
  if (std::optional<json::Value> v = json::parseValue(text)) return *v;
  return json::Value(text);
}

NativeOutcome shapeOutcome(ShapeRequest&& made, NativeReply&& reply, const ShapeCall& call) {
  NativeOutcome out = std::move(made.outcome);
  out.returnValue = reply.returnValue;
  for (std::size_t i = 0; i < reply.areas.size() && i < made.areaIsScratch.size(); ++i) {
    // Scratch areas are left out of the buffers, so they take no number: with areas scratch,
    // output, the output is buffer 0.
    if (!made.areaIsScratch[i]) {
      out.buffers.push_back(std::move(reply.areas[i]));
    } else if (!call.scratch.empty()) {
      // The area came back without its trailing zeros; the scratch area gets them back, so that nothing an
      // earlier command wrote there is read as part of this one.
      const std::size_t n = std::min(call.scratch.size(), reply.areas[i].size());
      // With a scratch area of 4096 bytes and 100 returned, 100 are copied and the other 3996
      // zeroed.
      std::memcpy(call.scratch.data(), reply.areas[i].data(), n);
      std::memset(call.scratch.data() + n, 0, call.scratch.size() - n);
    }
  }
  out.outVars.reserve(reply.variables.size());
  // Kinds and variables pair up by position; a variable without a declared kind is dropped, and
  // outVar gives 0 for a kind without a variable.
  for (std::size_t i = 0; i < reply.variables.size() && i < out.outVarKinds.size(); ++i)
    out.outVars.push_back(readOutVar(out.outVarKinds[i], reply.variables[i]));
  return out;
}

FunctionResult composeResult(const ShapeSpec& spec, const NativeOutcome& outcome) {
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
      // The key is left out altogether, so a reader sees a missing member and not an empty string.
      if (m.presence == Presence::WhenNotEmpty && text.empty()) continue;
      obj[key] = m.rule == Rule::JsonOrText ? jsonOrText(text) : json::Value(text);
      continue;
    }
    SlotKind kind = SlotKind::Uint64;
    std::uint64_t v = 0;
    if (m.from.source == Source::Tracked) {
      v = outcome.trackedAfter;
    } else if (m.from.source == Source::OutVar) {
      const auto i = static_cast<std::size_t>(m.from.index);
      if (i < outcome.outVarKinds.size()) kind = outcome.outVarKinds[i];
      v = outcome.outVar(m.from.index);
    } else {
      const auto n = static_cast<std::size_t>(m.from.index);
      // Slots count from 1, so slotValue(1) reads slots[0]; 0 or a number past the end leaves an
      // unsigned 0. The kind comes from the spec, which must be the one the outcome's slots were
      // built from.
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

}  // namespace tsb::device
