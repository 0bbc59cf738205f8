#include "app/config.hpp"

#include <optional>
#include <string>

#include <boost/asio/ip/address.hpp>

#include "http/origins.hpp"
#include "json/reader.hpp"
#include "platform/files.hpp"
#include "util/text.hpp"

namespace tsb::app {
namespace {

// Members in file order, so that of two spellings of one key the later one counts; numbers keep their
// integer kind, so that a fraction or exponent can be refused.
using Json = json::Document;

std::unexpected<Error> parseFailure(std::string reason) {
  return std::unexpected(Error::wrap("parse config", Error::plain(std::move(reason))));
}

bool equalFold(std::string_view a, std::string_view b) { return text::asciiLower(a) == text::asciiLower(b); }

// The member for a field: the exact spelling wins, else the last spelling that differs only in case.
const Json* member(const Json& object, std::string_view name) {
  const Json* folded = nullptr;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (it.key() == name) return &it.value();
    if (equalFold(it.key(), name)) folded = &it.value();
  }
  return folded;
}

std::string describe(const Json& v) {
  if (v.is_number()) return "number " + v.dump();
  return v.type_name();
}

// Each reader leaves the default in place for a missing or null member.
std::optional<std::string> readSection(const Json& parent, std::string_view name, const Json*& section) {
  section = member(parent, name);
  if (section == nullptr || section->is_null() || section->is_object()) return std::nullopt;
  return std::string(name) + ": expected an object, got " + describe(*section);
}

std::optional<std::string> readInt(const Json* section, std::string_view path, std::string_view name,
                                   std::int64_t& out) {
  if (section == nullptr || section->is_null()) return std::nullopt;
  const Json* v = member(*section, name);
  if (v == nullptr || v->is_null()) return std::nullopt;
  const std::string field = std::string(path) + "." + std::string(name);
  if (v->is_number_integer() && !v->is_number_unsigned()) {
    out = v->get<std::int64_t>();
    return std::nullopt;
  }
  if (v->is_number_unsigned()) {
    const auto u = v->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) {
      return field + ": " + describe(*v) + " does not fit a signed 64-bit integer";
    }
    out = static_cast<std::int64_t>(u);
    return std::nullopt;
  }
  // A fraction or exponent is refused even when its value is whole: the field is an integer.
  return field + ": expected an integer, got " + describe(*v);
}

std::optional<std::string> readText(const Json* section, std::string_view path, std::string_view name,
                                    std::string& out) {
  if (section == nullptr || section->is_null()) return std::nullopt;
  const Json* v = member(*section, name);
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (!v->is_string()) {
    return std::string(path) + "." + std::string(name) + ": expected a string, got " + describe(*v);
  }
  out = v->get<std::string>();
  return std::nullopt;
}

std::optional<std::string> readTextList(const Json* section, std::string_view path, std::string_view name,
                                        std::vector<std::string>& out) {
  if (section == nullptr || section->is_null()) return std::nullopt;
  const Json* v = member(*section, name);
  if (v == nullptr || v->is_null()) return std::nullopt;
  const std::string field = std::string(path) + "." + std::string(name);
  if (!v->is_array()) return field + ": expected an array of strings, got " + describe(*v);
  std::vector<std::string> items;
  for (const Json& item : *v) {
    if (!item.is_string()) return field + ": expected an array of strings, got an element of " + describe(item);
    items.push_back(item.get<std::string>());
  }
  out = std::move(items);
  return std::nullopt;
}

// A host name would be looked up, and could name another machine's address by the next start: only a
// literal address says which interface is meant.
// Four dot-separated decimal numbers of 0 to 255, one to three digits each.
bool isDottedQuad(std::string_view text) {
  int parts = 0;
  while (true) {
    std::size_t digits = 0;
    unsigned value = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
      value = value * 10 + static_cast<unsigned>(text[digits] - '0');
      ++digits;
    }
    if (digits == 0 || digits > 3 || value > 255) return false;
    ++parts;
    text.remove_prefix(digits);
    if (text.empty()) return parts == 4;
    if (text.front() != '.' || parts == 4) return false;
    text.remove_prefix(1);
  }
}

// The address's own spelling, checked before the system's reader sees it: some readers (Wine's among them)
// stop at the first character they do not expect, and would take "127.0.0.1:5150" or "[::1]" for an address.
bool looksLikeAddress(std::string_view text) {
  if (text.find(':') == std::string_view::npos) return isDottedQuad(text);
  std::string_view address = text.substr(0, text.find('%'));
  for (char c : address) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex && c != ':' && c != '.') return false;
  }
  // An IPv6 address may end in a dotted quad, and only there.
  if (address.find('.') != std::string_view::npos) return isDottedQuad(address.substr(address.rfind(':') + 1));
  return true;
}

std::optional<std::string> checkBindAddress(const std::string& address) {
  if (address.empty()) return std::nullopt;
  if (looksLikeAddress(address)) {
    boost::system::error_code ec;
    (void)boost::asio::ip::make_address(address, ec);
    if (!ec) return std::nullopt;
  }
  return "Server.BindAddress: \"" + address + "\" is not an IPv4 or IPv6 address";
}

// A setting that must lie within [low, high]; the bounds keep every deadline and size usable as is.
std::optional<std::string> checkRange(std::string_view field, std::int64_t value, std::int64_t low, std::int64_t high) {
  if (value >= low && value <= high) return std::nullopt;
  return std::string(field) + ": expected an integer from " + std::to_string(low) + " to " + std::to_string(high) +
         ", got " + std::to_string(value);
}

// The server's limits on slow and greedy clients. A deadline of zero would cut every request, and none is
// no deadline at all: both are refused rather than guessed at.
std::optional<std::string> readClientLimits(const Json* server, ServerConfig& out) {
  constexpr std::int64_t kDay = 24LL * 60 * 60 * 1000;
  // The longest live log message is 8 KiB and some; a bound below two of them would close every client.
  constexpr std::int64_t kMinQueue = 16 * 1024;
  constexpr std::int64_t kMaxQueue = 1024LL * 1024 * 1024;
  const struct {
    std::string_view name;
    std::int64_t& value;
    std::int64_t low;
    std::int64_t high;
  } fields[] = {
      {"MaxConnectionsPerAddress", out.MaxConnectionsPerAddress, 1, INT64_MAX},
      {"HeadTimeoutMs", out.HeadTimeoutMs, 1, kDay},
      {"BodyTimeoutMs", out.BodyTimeoutMs, 1, kDay},
      {"WriteTimeoutMs", out.WriteTimeoutMs, 1, kDay},
      {"IdleTimeoutMs", out.IdleTimeoutMs, 1, kDay},
      {"LiveLogPingMs", out.LiveLogPingMs, 1, kDay},
      {"LiveLogQueueBytes", out.LiveLogQueueBytes, kMinQueue, kMaxQueue},
  };
  for (const auto& f : fields) {
    if (auto problem = readInt(server, "Server", f.name, f.value)) return problem;
    if (auto problem = checkRange("Server." + std::string(f.name), f.value, f.low, f.high)) return problem;
  }
  return std::nullopt;
}

std::optional<std::string> checkAllowedOrigins(const std::vector<std::string>& origins) {
  auto policy = http::makeOriginPolicy(origins);
  if (policy) return std::nullopt;
  return "Server.AllowedOrigins: " + policy.error().message();
}

std::optional<std::string> checkAllowedHosts(const std::vector<std::string>& hosts) {
  for (const std::string& host : hosts) {
    if (!http::isHostName(host)) return "Server.AllowedHosts: \"" + host + "\" is not a host name";
  }
  return std::nullopt;
}

}  // namespace

Result<Config> parseConfig(std::string_view text) {
  // The file must be plain JSON, and a mark at its start is easier to find when named.
  if (text.starts_with("\xEF\xBB\xBF")) return parseFailure("byte-order mark at the start is not allowed");

  Result<Json> parsed = json::parseDocument(text);
  if (!parsed) return parseFailure(parsed.error().message());
  const Json& doc = *parsed;

  Config config;
  if (!doc.is_object()) return parseFailure("expected a JSON object, got " + describe(doc));

  const Json* server = nullptr;
  const Json* dll = nullptr;
  const Json* idempotency = nullptr;
  const Json* device = nullptr;
  std::optional<std::string> problem;
  if (!problem) problem = readSection(doc, "Server", server);
  if (!problem) problem = readSection(doc, "Dll", dll);
  if (!problem) problem = readSection(doc, "Idempotency", idempotency);
  if (!problem) problem = readSection(doc, "Device", device);
  if (!problem) problem = readInt(server, "Server", "Port", config.Server.Port);
  if (!problem) problem = readInt(server, "Server", "MaxConnections", config.Server.MaxConnections);
  if (!problem) problem = readClientLimits(server, config.Server);
  if (!problem) problem = readText(server, "Server", "BindAddress", config.Server.BindAddress);
  if (!problem) problem = checkBindAddress(config.Server.BindAddress);
  if (!problem) problem = readTextList(server, "Server", "AllowedOrigins", config.Server.AllowedOrigins);
  if (!problem) problem = checkAllowedOrigins(config.Server.AllowedOrigins);
  if (!problem) problem = readTextList(server, "Server", "AllowedHosts", config.Server.AllowedHosts);
  if (!problem) problem = checkAllowedHosts(config.Server.AllowedHosts);
  if (!problem) problem = readText(dll, "Dll", "Path", config.Dll.Path);
  if (!problem) problem = readInt(dll, "Dll", "BufferSize", config.Dll.BufferSize);
  if (!problem && config.Dll.BufferSize > kMaxBufferSize) {
    problem =
        "Dll.BufferSize: " + std::to_string(config.Dll.BufferSize) + " is above " + std::to_string(kMaxBufferSize);
  }
  if (!problem) {
    problem = readInt(idempotency, "Idempotency", "KeyLifetimeHours", config.Idempotency.KeyLifetimeHours);
  }
  if (!problem) problem = readInt(idempotency, "Idempotency", "MaxKeys", config.Idempotency.MaxKeys);
  if (!problem && config.Idempotency.MaxKeys < 1) {
    problem = "Idempotency.MaxKeys: " + std::to_string(config.Idempotency.MaxKeys) + " is below 1";
  }
  if (!problem) problem = readInt(idempotency, "Idempotency", "MaxStoredBytes", config.Idempotency.MaxStoredBytes);
  if (!problem && config.Idempotency.MaxStoredBytes < kLeastMaxStoredBytes) {
    problem = "Idempotency.MaxStoredBytes: " + std::to_string(config.Idempotency.MaxStoredBytes) + " is below " +
              std::to_string(kLeastMaxStoredBytes);
  }
  if (!problem) problem = readInt(device, "Device", "HangGraceMs", config.Device.HangGraceMs);
  if (!problem && config.Device.HangGraceMs < 0) {
    problem = "Device.HangGraceMs: " + std::to_string(config.Device.HangGraceMs) + " is below 0";
  }
  if (problem) return parseFailure(*problem);
  return config;
}

Result<Config> LoadConfig(const std::filesystem::path& folder) {
  auto text = platform::readFile(folder / "appsettings.json");
  if (!text) return std::unexpected(Error::wrap("read config", std::move(text.error())));
  return parseConfig(*text);
}

bool applyBufferSizeFloor(Config& config) {
  if (config.Dll.BufferSize >= 1) return false;
  config.Dll.BufferSize = kDefaultBufferSize;
  return true;
}

bool applyMaxConnectionsFloor(Config& config) {
  if (config.Server.MaxConnections >= 1) return false;
  config.Server.MaxConnections = static_cast<std::int64_t>(http::kDefaultMaxConnections);
  return true;
}

bool applyKeyLifetimeFloor(Config& config) {
  if (config.Idempotency.KeyLifetimeHours >= 1) return false;
  config.Idempotency.KeyLifetimeHours = kDefaultKeyLifetimeHours;
  return true;
}

}  // namespace tsb::app
