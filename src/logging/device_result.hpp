#pragma once
// The line that closes a device call in the log, and the probe of the register that a connection-class
// return code adds to it.
#include <cstdint>
#include <string>
#include <string_view>

#include "logging/logger.hpp"

namespace tsb::logging {

// Codes with which the device library reports that it could not talk to the register at all.
bool isConnectionClass(std::uint32_t code);

// Logs the result of a device call; connection-class codes add a TCP probe of the register named by the
// connection file beside `dllPath`.
void logDeviceResult(Logger& logger, std::string_view dllPath, const std::string& label, const std::string& codeText,
                     std::uint32_t code, std::int64_t elapsedMs);

}  // namespace tsb::logging
