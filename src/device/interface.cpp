#include <utility>

#include "device/device_text.hpp"
#include "device/dll_bridge.hpp"
#include "util/strformat.hpp"

namespace tsb::device {
namespace {

using RouteResult = std::pair<std::uint32_t, std::uint32_t>;  // (return code, handle)

std::uint64_t addressOf(const void* p) { return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(p)); }

}  // namespace

std::uint32_t DllBridge::InitializeInterface(std::string_view interfaceId, std::string_view payload) {
  const Bytes id = toBytes(interfaceId);

  // First route: an interface the library already knows by its id.
  if (Result<platform::NativeProc> byId = getProc("FP3_GetInterfaceHandleByID")) {
    Result<std::any> reply = invoke([this, proc = *byId, &id]() -> Result<std::any> {
      NativeBracket bracket(*this);
      std::uint32_t handle = 0;
      const std::uint64_t slots[] = {addressOf(&handle), addressOf(id.data())};
      NativeCall running(*this, "FP3_GetInterfaceHandleByID", defaultTimeout_);
      const auto rc = static_cast<std::uint32_t>(platform::callNative(proc, slots));
      return std::any(RouteResult{rc, handle});
    });
    if (reply) {
      const auto [rc, handle] = std::any_cast<RouteResult>(*reply);
      logger_->Info("FP3_GetInterfaceHandleByID: rc=0x%08X, hInt=0x%08X", rc, handle);
      if (rc == 0 && handle != 0) {
        hInt_.store(handle);
        return 0;
      }
    }
  }

  // Second route: create the interface from the connection settings.
  Result<platform::NativeProc> create = getProc("Json_FP3_CreateInterface");
  if (!create) {
    logger_->Error("Json_FP3_CreateInterface export not found");
    return 0xFFFFFFFFu;
  }
  Result<std::any> reply = invoke([this, proc = *create, &id, payload]() -> Result<std::any> {
    NativeBracket bracket(*this);
    const Bytes payloadBytes = toBytes(payload);
    std::uint32_t handle = 0;
    const std::uint64_t slots[] = {addressOf(&handle), addressOf(id.data()), 1, addressOf(payloadBytes.data())};
    NativeCall running(*this, "Json_FP3_CreateInterface", defaultTimeout_);
    const auto rc = static_cast<std::uint32_t>(platform::callNative(proc, slots));
    return std::any(RouteResult{rc, handle});
  });
  if (!reply) {
    logger_->Error("CreateInterface invoke error: %v", reply.error());
    return 0xFFFFFFFFu;
  }
  const auto [rc, handle] = std::any_cast<RouteResult>(*reply);
  logger_->Info("Json_FP3_CreateInterface: rc=0x%08X, hInt=0x%08X", rc, handle);
  // A failed acquisition never takes away a handle that still works.
  if (rc == 0 && handle != 0) hInt_.store(handle);
  return rc;
}

}  // namespace tsb::device
