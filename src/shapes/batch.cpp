#include "shapes/batch.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <span>

#include "device/request_error.hpp"
#include "shapes/prepare.hpp"
#include "util/strformat.hpp"
#include "util/text.hpp"

namespace tsb::shapes {

// The slot and output vocabulary the shapes are written in.
using namespace device;

namespace {

constexpr std::uint16_t kReturnCodeCapacity = 512;

// A member of a command object as text; empty when the member is missing or no string.
std::string commandText(const device::Payload& command, std::string_view name) {
  const auto it = command.find(name);
  if (it == command.end()) return {};
  return json::decodeString(it->second).value_or(std::string());
}

// One element of "commands", read once: an element that is no object has no members.
struct Command {
  device::Payload members;
  std::string exportName;
  json::RepeatedNames repeated;  // the names the command object gives more than once
};

// More commands than can ever fit are refused before anything is prepared: each prepared command takes at
// least one byte of the command buffer, and the library reports the codes of at most
// kReturnCodeCapacity commands.
std::optional<Error> refuseCommandCount(std::size_t count, std::size_t capacity) {
  if (count > kReturnCodeCapacity) {
    return device::refused(
        device::RequestFailure::InvalidParameter,
        format("batch of %d commands, more than the %d a batch can carry", count, kReturnCodeCapacity));
  }
  if (count > capacity) {
    return device::refused(
        device::RequestFailure::InvalidParameter,
        format("batch commands need at least %d bytes, more than the %d-byte command buffer", count, capacity));
  }
  return std::nullopt;
}

Result<std::vector<Command>> readCommands(const ShapeCall& call, std::size_t capacity) {
  // A body that is no JSON object has no "commands" either.
  const device::Payload& body = call.members();
  const auto it = body.find("commands");
  if (it == body.end()) {
    return std::unexpected(
        device::refused(device::RequestFailure::InvalidParameter, "batch signature requires a 'commands' array"));
  }
  json::RawElements elements;
  const json::RawElements* readWithBody = nullptr;
  if (call.arrays != nullptr) {
    if (const auto found = call.arrays->find("commands"); found != call.arrays->end()) readWithBody = &found->second;
  }
  if (readWithBody != nullptr) {
    // An array: its elements' members came with the body.
    if (std::optional<Error> refused = refuseCommandCount(readWithBody->size(), capacity)) {
      return std::unexpected(std::move(*refused));
    }
    elements = *readWithBody;
  } else {
    // Not read with the body: null (no commands), anything else that is no array (refused), or a caller
    // that read only the body's members.
    Result<std::vector<std::string_view>> raw = json::parseArrayRaw(it->second);
    if (!raw) {
      return std::unexpected(device::refused(device::RequestFailure::InvalidParameter,
                                             format("invalid commands array: %s", raw.error().message())));
    }
    if (std::optional<Error> refused = refuseCommandCount(raw->size(), capacity)) {
      return std::unexpected(std::move(*refused));
    }
    elements.reserve(raw->size());
    for (std::string_view element : *raw) {
      device::Body members = device::readPayload(element);
      if (!members.repeated.empty()) elements.repeated[elements.size()] = std::move(members.repeated);
      elements.push_back(std::move(members));
    }
  }
  std::vector<Command> commands;
  commands.reserve(elements.size());
  for (std::size_t i = 0; i < elements.size(); ++i) {
    Command c{std::move(elements[i]), {}, {}};
    c.exportName = commandText(c.members, "export");
    if (const auto found = elements.repeated.find(i); found != elements.repeated.end()) {
      c.repeated = std::move(found->second);
    }
    commands.push_back(std::move(c));
  }
  return commands;
}

bool includesPrepareClose(const std::vector<Command>& commands) {
  return std::any_of(commands.begin(), commands.end(),
                     [](const Command& c) { return text::lowerContains(c.exportName, "prepare_close"); });
}

// Any batch, failed ones too, follows the handle the library left in the handle variable (the one it was
// run with, unless the library changed it)...
std::optional<std::uint64_t> followHandleVar(const NativeOutcome& outcome) { return outcome.outVar(0); }
// ...except a closing batch that succeeded, which leaves no transaction to follow.
std::optional<std::uint64_t> followUnlessClosed(const NativeOutcome& outcome) {
  return outcome.returnValue == 0 ? 0 : outcome.outVar(0);
}

const ShapeSpec kMultipleCommand{
    .slots = {iface(), trxVar(), outBuffer(), bufferSize(), outU16(kReturnCodeCapacity), commands(), commandsLength(),
              outBuffer(), bufferSize(), timeout()},
    .output = object({{"hTrx", tracked()},
                      {"hTrxHex", tracked(), Rule::Hex16},
                      {"numberOfReturnCodes", outVar(1)},
                      {"returnCodes", buffer(0), Rule::JsonOrText, Presence::WhenNotEmpty},
                      {"ticket", buffer(1), Rule::JsonOrText, Presence::WhenNotEmpty}}),
    .effect = followHandleVar,
    .fixedExport = "Json_FP3_MultipleCommand",
};

// The same call for a batch whose commands close the transaction.
const ShapeSpec kClosingMultipleCommand = [] {
  ShapeSpec spec = kMultipleCommand;
  spec.effect = followUnlessClosed;
  return spec;
}();

// The prepared commands, at most the configured buffer size.
struct CommandBuffer {
  device::Bytes bytes;
};

// How a refusal names its command: its position in "commands", counted from 0, and its export.
std::string commandLabel(std::size_t i, std::string_view exportName) {
  return exportName.empty() ? format("batch command %d", i) : format("batch command %d (%s)", i, exportName);
}

Error refusedCommand(device::RequestFailure kind, std::size_t i, std::string_view exportName, std::string_view reason) {
  return device::refused(kind, format("%s: %s", commandLabel(i, exportName), reason));
}

// The prepare shape a command names ("sig", else the one its export infers) with its members read: the
// call to make. Refused when the command names no prepare export the library has, no known prepare
// signature, or a member its slot cannot take.
Result<ShapeRequest> commandRequest(DllBridge& bridge, const Command& command, std::size_t i,
                                    std::span<std::uint8_t> scratchArea) {
  const std::string& exportName = command.exportName;
  if (std::optional<Error> repeated = device::repeatedMember(command.repeated)) {
    return std::unexpected(repeated->prefixed(commandLabel(i, exportName)));
  }
  for (const char* name : {"export", "sig"}) {
    const auto it = command.members.find(name);
    if (it != command.members.end() && !json::isRawNull(it->second) && !json::decodeString(it->second)) {
      return std::unexpected(device::invalidParameter(name, "a string").prefixed(commandLabel(i, exportName)));
    }
  }
  if (exportName.empty()) {
    return std::unexpected(
        device::invalidParameter("export", "the name of a prepare export").prefixed(commandLabel(i, exportName)));
  }
  if (!bridge.HasExport(exportName)) {
    return std::unexpected(
        refusedCommand(device::RequestFailure::InvalidParameter, i, exportName, device::kExportNotFound));
  }
  std::string sig = commandText(command.members, "sig");
  if (sig.empty()) sig = inferPrepSig(exportName);
  const ShapeSpec* spec = prepareShape(sig);
  if (spec == nullptr) {
    return std::unexpected(
        refusedCommand(device::RequestFailure::InvalidParameter, i, exportName, "unknown prepare signature: " + sig));
  }
  Result<ShapeRequest> request =
      bridge.describe(*spec, ShapeCall{.exportName = exportName, .payload = &command.members, .scratch = scratchArea});
  if (!request) return std::unexpected(request.error().prefixed(commandLabel(i, exportName)));
  return request;
}

// Prepares every command into one command buffer. The prepare calls do not depend on each other (each only
// encodes its own command into the scratch area), so the device gets them in one go. A batch is sent whole
// or not at all: a command that cannot be prepared as sent, that the library refuses to prepare, or that
// does not fit refuses the whole batch, since leaving out a sale line or a payment would have the device
// print a receipt that differs from the sale. Every command is checked before the first prepare call.
Result<CommandBuffer> prepareCommands(DllBridge& bridge, const std::vector<Command>& commands) {
  std::array<std::uint8_t, kScratchSize> scratchArea{};
  std::vector<ShapeRequest> made;
  std::vector<device::NativeRequest> requests;
  made.reserve(commands.size());
  requests.reserve(commands.size());
  for (std::size_t i = 0; i < commands.size(); ++i) {
    Result<ShapeRequest> request = commandRequest(bridge, commands[i], i, scratchArea);
    if (!request) return std::unexpected(std::move(request.error()));
    requests.push_back(std::move(request->request));
    made.push_back(std::move(*request));
  }
  Result<std::vector<Result<device::NativeReply>>> replies = bridge.callNatives(requests, bridge.defaultTimeout());
  if (!replies) return std::unexpected(std::move(replies.error()));

  CommandBuffer out;
  device::Bytes& buffer = out.bytes;
  const auto capacity = static_cast<std::size_t>(bridge.bufferSize());
  for (std::size_t i = 0; i < made.size(); ++i) {
    Result<device::NativeReply>& reply = (*replies)[i];
    if (!reply) return std::unexpected(reply.error().prefixed(commandLabel(i, commands[i].exportName)));
    const NativeOutcome outcome =
        shapeOutcome(std::move(made[i]), std::move(*reply), ShapeCall{.scratch = scratchArea});
    const auto count = static_cast<std::int64_t>(outcome.returnValue);
    if (count <= 0) {
      return std::unexpected(refusedCommand(
          device::RequestFailure::CommandRefused, i, commands[i].exportName,
          format("the library refused to prepare it (count %d); nothing was sent to the register", count)));
    }
    const auto size = static_cast<std::uint64_t>(count);
    if (size > kScratchSize) {
      return fail(format("batch command %d (%s) prepared %d bytes, more than the %d-byte scratch area", i,
                         commands[i].exportName, size, kScratchSize));
    }
    // Too many commands for one batch: the caller's to split.
    if (size > capacity - buffer.size()) {
      return std::unexpected(
          device::refused(device::RequestFailure::InvalidParameter,
                          format("batch commands need %d bytes, more than the %d-byte command buffer",
                                 buffer.size() + size, capacity)));
    }
    buffer.insert(buffer.end(), scratchArea.begin(), scratchArea.begin() + static_cast<std::ptrdiff_t>(size));
  }
  return out;
}

// The per-command codes the library wrote, when they are a JSON array of integers; none otherwise (the
// library wrote nothing, or something else), which tells nothing about the single commands.
std::optional<std::vector<std::uint32_t>> commandCodes(const std::string& text) {
  if (text.empty()) return std::nullopt;
  Result<std::vector<std::string_view>> raw = json::parseArrayRaw(text);
  if (!raw) return std::nullopt;
  std::vector<std::uint32_t> codes;
  codes.reserve(raw->size());
  for (std::string_view element : *raw) {
    const std::optional<std::int64_t> code = json::rawInt64(element);
    if (!code || *code < std::numeric_limits<std::int32_t>::min() ||
        *code > std::numeric_limits<std::uint32_t>::max()) {
      return std::nullopt;
    }
    codes.push_back(static_cast<std::uint32_t>(*code));
  }
  return codes;
}

// What the per-command codes and the ticket say about the batch as a whole: the first command that failed,
// and whether the register can have done anything before a stale-handle answer. Only a batch whose first
// command was refused for its handle, with no ticket printed, is safe to send again; one the library
// reports no command of (no codes, no ticket) too.
void judgeCommands(FunctionResult& result, const NativeOutcome& outcome, const std::vector<Command>& commands) {
  const std::string codesText = outcome.text(0);
  const std::optional<std::vector<std::uint32_t>> codes = commandCodes(codesText);
  if (codes) {
    for (std::size_t i = 0; i < codes->size(); ++i) {
      if ((*codes)[i] == 0) continue;
      const std::string_view exportName = i < commands.size() ? std::string_view(commands[i].exportName) : "";
      result.FailedCommand = format("%s answered 0x%08X", commandLabel(i, exportName), (*codes)[i]);
      break;
    }
  }
  const bool nothingRan = codesText.empty() || (codes && !codes->empty() && codes->front() == kStaleHandle);
  result.RetrySafe = outcome.returnCode() == kStaleHandle && outcome.text(1).empty() && nothingRan;
}

}  // namespace

bool batchOpensTransaction(DllBridge& bridge, const device::Body& body) {
  const ShapeCall call{.payload = &body, .arrays = &body.arrays};
  Result<std::vector<Command>> commands = readCommands(call, static_cast<std::size_t>(bridge.bufferSize()));
  if (!commands || commands->empty()) return false;
  // A batch refused as sent never reaches the register: its refusal is the answer.
  if (!device::trxHandleFromPayload(call.members(), 0)) return false;
  std::array<std::uint8_t, kScratchSize> scratchArea{};
  for (std::size_t i = 0; i < commands->size(); ++i) {
    if (!commandRequest(bridge, (*commands)[i], i, scratchArea)) return false;
  }
  const Command& first = commands->front();
  std::string sig = commandText(first.members, "sig");
  if (sig.empty()) sig = inferPrepSig(first.exportName);
  return text::lowerForMatch(sig) == "prepstart";
}

Result<FunctionResult> sigBatch(DllBridge& bridge, const ShapeCall& call) {
  Result<std::vector<Command>> commands = readCommands(call, static_cast<std::size_t>(bridge.bufferSize()));
  if (!commands) return std::unexpected(commands.error());
  // The batch's own handle members are checked before any command is prepared.
  if (Result<std::uint64_t> handle = device::trxHandleFromPayload(call.members(), 0); !handle) {
    return std::unexpected(std::move(handle.error()));
  }
  Result<CommandBuffer> prepared = prepareCommands(bridge, *commands);
  if (!prepared) return std::unexpected(prepared.error());
  const std::span<const std::uint8_t> bytes(prepared->bytes);
  const ShapeSpec& spec = includesPrepareClose(*commands) ? kClosingMultipleCommand : kMultipleCommand;
  Result<NativeOutcome> outcome =
      bridge.run(spec, ShapeCall{.payload = call.payload, .timeout = call.timeout, .commands = bytes});
  if (!outcome) return std::unexpected(outcome.error());
  FunctionResult result = composeResult(spec, *outcome);
  judgeCommands(result, *outcome, *commands);
  return result;
}

}  // namespace tsb::shapes
