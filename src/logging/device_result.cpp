#include "logging/device_result.hpp"

#include <chrono>

#include "devcfg/gmp_xml.hpp"
#include "devcfg/probe.hpp"
#include "util/strformat.hpp"

namespace tsb::logging {
namespace {

constexpr std::chrono::milliseconds kResultProbeTimeout{500};

}  // namespace

bool isConnectionClass(std::uint32_t code) {
  return code == 0xF000 || code == 0xF003 || code == 0xF007 || code == 0xF01B;
}

void logDeviceResult(Logger& logger, std::string_view dllPath, const std::string& label, const std::string& codeText,
                     std::uint32_t code, std::int64_t elapsedMs) {
  if (!isConnectionClass(code)) {
    logger.Info("<< %s = %s (%dms)", label, codeText, elapsedMs);
    return;
  }
  // Probing the register's own port tells a network fault from a device fault; it runs on the caller's
  // thread and so holds the answer back by up to the probe's time-out.
  const auto [host, port] = devcfg::probeTargetFromGmp(devcfg::ReadGmpXmlConfig(std::string(dllPath)));
  const devcfg::TcpProbe probe = devcfg::probeTCP(host, port, kResultProbeTimeout);
  const std::string probeText = !probe.Reachable && !probe.Error.empty() ? format("tcp=false (%s)", probe.Error)
                                                                         : format("tcp=%t", probe.Reachable);
  logger.Warn("<< %s = %s (%dms) \u2014 connection-class error; target=%s:%d %s", label, codeText, elapsedMs, host,
              port, probeText);
}

}  // namespace tsb::logging
