// Acquiring the interface handle, by its two routes, each a call shape of its own.
#include <array>

#include "device/dll_bridge.hpp"

namespace tsb::device {
namespace {

// First route: an interface the library already knows by its id (the call's first text).
const ShapeSpec kInterfaceById{
    .slots = {outU32(), callText(0)},
    .fixedExport = "FP3_GetInterfaceHandleByID",
};

// Second route: an interface created from the connection settings (the call's second text).
const ShapeSpec kCreateInterface{
    .slots = {outU32(), callText(0), constant(1), callText(1)},
    .fixedExport = "Json_FP3_CreateInterface",
};

}  // namespace

std::uint32_t DllBridge::InitializeInterface(std::string_view interfaceId, std::string_view payload) {
  {
    std::lock_guard lock(hostMu_);
    lastInterface_.emplace(std::string(interfaceId), std::string(payload));
  }
  Result<std::uint32_t> rc = invoke([&]() -> Result<std::uint32_t> { return acquireInterface(interfaceId, payload); });
  if (!rc) {
    logger_->Error("CreateInterface invoke error: %v", rc.error());
    return 0xFFFFFFFFu;
  }
  return *rc;
}

std::uint32_t DllBridge::acquireInterface(std::string_view interfaceId, std::string_view payload) {
  CountedNativeWork counted(*this);
  const std::array<std::string_view, 2> texts{interfaceId, payload};
  const ShapeCall call{.texts = texts};

  // A library without the first route, or a first route that fails, leaves the second.
  if (Result<NativeOutcome> found = run(kInterfaceById, call)) {
    const std::uint32_t rc = found->returnCode();
    const auto handle = static_cast<std::uint32_t>(found->outVar(0));
    logger_->Info("FP3_GetInterfaceHandleByID: rc=0x%08X, hInt=0x%08X", rc, handle);
    if (rc == 0 && handle != 0) {
      hInt_.store(handle);
      return 0;
    }
  }

  if (!findExport(kCreateInterface.fixedExport)) {
    logger_->Error("Json_FP3_CreateInterface export not found");
    return 0xFFFFFFFFu;
  }
  Result<NativeOutcome> created = run(kCreateInterface, call);
  if (!created) {
    logger_->Error("CreateInterface invoke error: %v", created.error());
    return 0xFFFFFFFFu;
  }
  const std::uint32_t rc = created->returnCode();
  const auto handle = static_cast<std::uint32_t>(created->outVar(0));
  logger_->Info("Json_FP3_CreateInterface: rc=0x%08X, hInt=0x%08X", rc, handle);
  // A failed acquisition never takes away a handle that still works.
  if (rc == 0 && handle != 0) hInt_.store(handle);
  return rc;
}

}  // namespace tsb::device
