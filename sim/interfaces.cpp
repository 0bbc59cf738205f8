/*
 * Keeps a table of interfaces, each with a fixed handle and perhaps a loopback endpoint, and keeps
 * the listener's sockets in step with it. Both create() and setOnline() go through listen(), which
 * compares the wanted state with the `listening` flag, so that a successful open is matched by one
 * close. The stored endpoint may therefore change only while its interface is not listening.
 */
#include "interfaces.hpp"

#include <cstdio>

namespace sim {
namespace {

constexpr std::uint32_t kFirstHandle = 0x00C10001;
constexpr std::size_t kMaxInterfaces = 256;

std::string trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

bool isLoopbackV4(const std::string& ip) {
  unsigned a = 0, b = 0, c = 0, d = 0;
  char tail = 0;
  if (std::sscanf(ip.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &tail) != 4) return false;
  return a == 127 && b < 256 && c < 256 && d < 256;
}

}  // namespace

std::optional<Endpoint> loopbackEndpoint(const Json& payload) {
  if (!payload.is_object()) return std::nullopt;
  const auto ipIt = payload.find("IP");
  if (ipIt == payload.end() || !ipIt->is_string()) return std::nullopt;
  std::string ip = trim(ipIt->get<std::string>());
  if (ip == "localhost") ip = "127.0.0.1";
  if (ip != "::1" && !isLoopbackV4(ip)) return std::nullopt;

  const auto portIt = payload.find("Port");
  if (portIt == payload.end()) return std::nullopt;
  const auto port = u64Value(*portIt);
  if (!port || *port == 0 || *port > 65535) return std::nullopt;
  return Endpoint{ip, static_cast<std::uint16_t>(*port)};
}

void Interfaces::listen(Interface& i, bool online) {
  const bool want = online && i.endpoint.has_value();
  // A failed open leaves `listening` false, so the next call with `online` set tries again.
  if (want == i.listening) return;
  if (want) {
    // A port that cannot be bound leaves the interface usable, just not reachable over TCP.
    i.listening = listener_.open(*i.endpoint);
  } else {
    listener_.close(*i.endpoint);
    i.listening = false;
  }
}

std::optional<std::uint32_t> Interfaces::create(const std::string& id, const Json& payload, bool online) {
  Interface* target = nullptr;
  for (auto& i : interfaces_) {
    if (i.id == id) target = &i;
  }
  if (target == nullptr) {
    if (interfaces_.size() >= kMaxInterfaces) return std::nullopt;
    // Entries are not removed, so the size before the push numbers them: the first id gets
    // 0x00C10001, the second 0x00C10002.
    interfaces_.push_back(Interface{id, kFirstHandle + static_cast<std::uint32_t>(interfaces_.size()), {}, false});
    target = &interfaces_.back();
  }
  const auto endpoint = loopbackEndpoint(payload);
  if (endpoint != target->endpoint) {
    // Must run before the new endpoint is stored, because listen() closes whatever i.endpoint
    // holds at that moment.
    listen(*target, false);
    target->endpoint = endpoint;
  }
  listen(*target, online);
  return target->handle;
}

std::optional<std::uint32_t> Interfaces::find(const std::string& id) const {
  for (const auto& i : interfaces_) {
    if (i.id == id) return i.handle;
  }
  return std::nullopt;
}

void Interfaces::setOnline(bool online) {
  for (auto& i : interfaces_) listen(i, online);
}

Json Interfaces::describe() const {
  Json list = Json::array();
  for (const auto& i : interfaces_) {
    char handle[16];
    std::snprintf(handle, sizeof handle, "0x%08X", i.handle);
    Json one{{"id", i.id}, {"handle", handle}};
    if (i.endpoint) {
      one["ip"] = i.endpoint->address;
      one["port"] = i.endpoint->port;
    }
    one["listening"] = i.listening;
    list.push_back(std::move(one));
  }
  return list;
}

}  // namespace sim
