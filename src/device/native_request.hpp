#pragma once
// One native call described by value: the export and, for each 64-bit slot, what it carries. Values are
// passed as they are; the areas behind pointer slots are made by whoever runs the call, in its own address
// space, so the same description runs in this process or in the device host.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "device/device_text.hpp"
#include "platform/native_library.hpp"

namespace tsb::device {

struct NativeArg {
  enum class Kind : std::uint8_t {
    Value,     // the slot is `value`
    Input,     // a pointer to a copy of `bytes`
    Area,      // a pointer to `size` zero bytes the export may write; given back after the call
    Variable,  // a pointer to a 64-bit variable that holds `value` before the call; given back after it
    Workspace  // a pointer to `size` zero bytes the export may write; nothing comes back
  };
  Kind kind = Kind::Value;
  std::uint64_t value = 0;
  std::uint64_t size = 0;
  Bytes bytes;

  static NativeArg of(std::uint64_t v) { return {Kind::Value, v, 0, {}}; }
  static NativeArg input(Bytes b) { return {Kind::Input, 0, 0, std::move(b)}; }
  static NativeArg area(std::uint64_t size) { return {Kind::Area, 0, size, {}}; }
  static NativeArg variable(std::uint64_t initial) { return {Kind::Variable, initial, 0, {}}; }
  static NativeArg workspace(std::uint64_t size) { return {Kind::Workspace, 0, size, {}}; }
};

struct NativeRequest {
  std::string exportName;
  std::vector<NativeArg> args;
};

// What the call gave back: the whole return value, each Area's bytes up to the last one that is not zero
// (the rest of the area is zeros: nobody reads them, and at the buffer sizes a register library is given,
// making them again costs more than the call) and each Variable's 64 bits, in slot order.
struct NativeReply {
  std::uint64_t returnValue = 0;
  std::vector<Bytes> areas;
  std::vector<std::uint64_t> variables;
};

// Makes the areas and variables, calls `proc` once with the slots and collects what it wrote. The
// request holds at most kMaxSlots arguments.
NativeReply runNativeRequest(platform::NativeProc proc, const NativeRequest& request);

// The wire form between the bridge and the device host. Decoding refuses anything malformed (nullopt).
void encodeRequest(const NativeRequest& request, std::string& out);
std::optional<NativeRequest> decodeRequest(std::string_view in);
void encodeReply(const NativeReply& reply, std::string& out);
std::optional<NativeReply> decodeReply(std::string_view in, const NativeRequest& request);

}  // namespace tsb::device
