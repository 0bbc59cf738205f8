// The settings file: any text either gives settings or a "parse config: " failure, never an exception.
#include <cstdint>
#include <string>

#include "app/config.hpp"
#include "fuzz_support.hpp"

using namespace tsb;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Nothing here catches, so an exception from parseConfig would leave this function and end the
  // run as a crash.
  const auto config = app::parseConfig(fuzz::asText(data, size));
  if (!config) {
    const std::string message = config.error().message();
    fuzz::check(message.starts_with("parse config: "), "a settings failure without its prefix", message);
    return 0;
  }
  // The floors change the settings in place, and the parsed result is const, so they work on a
  // copy.
  app::Config c = *config;
  app::applyBufferSizeFloor(c);
  app::applyMaxConnectionsFloor(c);
  app::applyKeyLifetimeFloor(c);
  fuzz::check(c.Dll.BufferSize >= 1 && c.Server.MaxConnections >= 1 && c.Idempotency.KeyLifetimeHours >= 1,
              "a floor let a value below one through");
  // Tested after the floors, so a floor that raised the size past the bound would be caught too.
  fuzz::check(c.Dll.BufferSize <= app::kMaxBufferSize, "a BufferSize above its bound was taken");
  return 0;
}
