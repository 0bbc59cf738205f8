#include "app/app_state.hpp"

#include <chrono>

#include "devcfg/gmp_xml.hpp"
#include "devcfg/probe.hpp"

namespace tsb::app {
namespace {

// Codes with which the device library reports that it could not talk to the register at all.
bool isConnectionClass(std::uint32_t code) {
  return code == 0xF000 || code == 0xF003 || code == 0xF007 || code == 0xF01B;
}

constexpr std::chrono::milliseconds kResultProbeTimeout{500};

}  // namespace

void AppState::logDeviceResult(const std::string& label, const std::string& codeText, std::uint32_t code,
                               std::int64_t elapsedMs) {
  if (!Logger) return;
  if (!isConnectionClass(code)) {
    Logger->Info("<< %s = %s (%dms)", label, codeText, elapsedMs);
    return;
  }
  // Probing the register's own port tells a network fault from a device fault; it runs on the caller's
  // thread and so holds the answer back by up to the probe's time-out.
  const auto [host, port] = devcfg::probeTargetFromGmp(devcfg::ReadGmpXmlConfig(DllPath));
  const devcfg::TcpProbe probe = devcfg::probeTCP(host, port, kResultProbeTimeout);
  const std::string probeText = !probe.Reachable && !probe.Error.empty()
                                    ? format("tcp=false (%s)", probe.Error)
                                    : format("tcp=%t", probe.Reachable);
  Logger->Warn("<< %s = %s (%dms) \u2014 connection-class error; target=%s:%d %s", label, codeText, elapsedMs,
               host, port, probeText);
}

}  // namespace tsb::app
