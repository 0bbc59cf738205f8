#pragma once
// devicesim.json beside the library: fault rules that apply from the very first call, and the
// supervisor password. Read once, when the simulator first runs an export.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "control.hpp"

namespace sim {

struct SimConfig {
  std::filesystem::path path;
  bool found = false;
  std::vector<FaultRule> faults;
  std::optional<std::string> supervisorPassword;  // UTF-8; empty optional: none configured
  std::vector<std::string> errors;                // what in the file was not used, and why
};

// The folder the simulator library was loaded from (empty when it cannot be told).
std::filesystem::path libraryFolder();

SimConfig loadConfig(const std::filesystem::path& file);

}  // namespace sim
