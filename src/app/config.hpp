#pragma once
// The settings file "appsettings.json" beside the executable, read once at start-up.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "http/server_limits.hpp"
#include "util/error.hpp"

namespace tsb::app {

struct ServerConfig {
  std::int64_t Port = 5150;
  // Connections served at once, live log connections included; each one holds a thread.
  std::int64_t MaxConnections = static_cast<std::int64_t>(http::kDefaultMaxConnections);
  // Connections one client address other than this machine's own (127.0.0.1, ::1) may hold at once.
  std::int64_t MaxConnectionsPerAddress = static_cast<std::int64_t>(http::kDefaultMaxConnectionsPerAddress);
  // How long a client may take to send a request head (from the connection's opening, or from the first
  // byte of the next request on a kept-alive connection), to send the body, and to take an answer, and how
  // long a kept-alive connection may wait for its next request.
  std::int64_t HeadTimeoutMs = http::Deadlines{}.head.count();
  std::int64_t BodyTimeoutMs = http::Deadlines{}.body.count();
  std::int64_t WriteTimeoutMs = http::Deadlines{}.write.count();
  std::int64_t IdleTimeoutMs = http::Deadlines{}.idle.count();
  // A live log client silent this long is pinged, and closed when it stays silent as long again.
  std::int64_t LiveLogPingMs = 30000;
  // Live entries waiting for one live log client beyond this many bytes close it.
  std::int64_t LiveLogQueueBytes = 1024 * 1024;
  // The one local address to listen on (an IPv4 or IPv6 literal, such as 127.0.0.1 to serve this machine
  // only); empty for every interface.
  std::string BindAddress;
  // The web origins whose pages may call the API; ["*"] for any.
  std::vector<std::string> AllowedOrigins = {"*"};
  // Host names, beyond localhost, addresses and this machine's own name, that the bridge answers under.
  std::vector<std::string> AllowedHosts;
};

inline constexpr std::int64_t kDefaultBufferSize = 50000;
// The largest BufferSize taken. Output buffers are made this large, several to a call, for every call: a
// larger size would have each request ask for gigabytes, so the settings are refused instead.
inline constexpr std::int64_t kMaxBufferSize = 64ll << 20;

struct DllConfig {
  std::string Path = "dlls/Windows/x64/GMPSmartDLL.dll";
  std::int64_t BufferSize = kDefaultBufferSize;
};

inline constexpr std::int64_t kDefaultKeyLifetimeHours = 24;
inline constexpr std::int64_t kDefaultMaxKeys = 100000;
inline constexpr std::int64_t kDefaultMaxStoredBytes = 64ll << 20;
// Below this, the record could not keep even a few ordinary answers.
inline constexpr std::int64_t kLeastMaxStoredBytes = 64ll << 10;

struct IdempotencyConfig {
  // How long the answer of a request sent with an Idempotency-Key is kept for a repeat of that request.
  std::int64_t KeyLifetimeHours = kDefaultKeyLifetimeHours;
  // How many keys, and how many bytes of them and their answers, are held at once; a new key beyond either
  // is refused (503) until older ones expire. At least 1, and at least 64 KiB.
  std::int64_t MaxKeys = kDefaultMaxKeys;
  std::int64_t MaxStoredBytes = kDefaultMaxStoredBytes;
};

inline constexpr std::int64_t kDefaultHangGraceMs = 60000;

struct DeviceConfig {
  // How long after its own time-out a native call that has not returned is abandoned: the device library's
  // process is ended and started again.
  std::int64_t HangGraceMs = kDefaultHangGraceMs;
};

struct Config {
  ServerConfig Server;
  DllConfig Dll;
  IdempotencyConfig Idempotency;
  DeviceConfig Device;
};

// Reads appsettings.json in `folder`: "read config: %w" when unreadable, "parse config: %w" when it is not
// strict JSON of the right shape.
Result<Config> LoadConfig(const std::filesystem::path& folder);
// Decodes settings text over the defaults (the rules of LoadConfig without the file); failures carry the
// "parse config: " prefix.
Result<Config> parseConfig(std::string_view text);

// Every output buffer is passed by a pointer to its first byte, so none may be empty: a BufferSize below 1
// is replaced by the default. True when it was replaced (start-up says so in the log).
bool applyBufferSizeFloor(Config& config);

// A limit below one connection would refuse every client, the dashboard included: a MaxConnections below 1
// is replaced by the default. True when it was replaced (start-up says so in the log).
bool applyMaxConnectionsFloor(Config& config);

// A key kept for less than an hour would not cover a till's retries: a KeyLifetimeHours below 1 is replaced
// by the default. True when it was replaced (start-up says so in the log).
bool applyKeyLifetimeFloor(Config& config);

}  // namespace tsb::app
