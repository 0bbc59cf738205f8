#pragma once
// The settings file "appsettings.json" beside the executable, read once at start-up.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace tsb::app {

struct ServerConfig {
  std::int64_t Port = 5150;
};

struct DllConfig {
  std::string Path = "dlls/Windows/x64/GMPSmartDLL.dll";
  std::int64_t BufferSize = 50000;
};

struct Config {
  ServerConfig Server;
  DllConfig Dll;
};

// Reads appsettings.json in `folder`: "read config: %w" when unreadable, "parse config: %w" when it is not
// strict JSON of the right shape.
Result<Config> LoadConfig(const std::filesystem::path& folder);
// Decodes settings text over the defaults (the rules of LoadConfig without the file).
Result<Config> parseConfig(std::string_view text);

}  // namespace tsb::app
