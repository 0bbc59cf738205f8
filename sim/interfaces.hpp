#pragma once
// Device interfaces by id ("COM1", ...). An interface whose payload names a loopback "IP" and a non-zero
// "Port" makes the register reachable there over TCP while it is online.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json.hpp"
#include "listener.hpp"

namespace sim {

class Interfaces {
 public:
  explicit Interfaces(Listener& listener) : listener_(listener) {}
  // Sockets still open at the end are closed by the listener itself when it stops.
  ~Interfaces() = default;
  Interfaces(const Interfaces&) = delete;
  Interfaces& operator=(const Interfaces&) = delete;

  // Creates the interface for `id`, or takes the new payload for an existing one; answers its handle,
  // which stays the same for an id as long as the library is loaded. Empty when 256 ids are taken.
  std::optional<std::uint32_t> create(const std::string& id, const Json& payload, bool online);
  std::optional<std::uint32_t> find(const std::string& id) const;
  // Listens on every interface's endpoint while online; stops listening offline.
  void setOnline(bool online);

  Json describe() const;

 private:
  struct Interface {
    std::string id;
    std::uint32_t handle = 0;
    std::optional<Endpoint> endpoint;
    bool listening = false;
  };
  void listen(Interface& i, bool online);

  Listener& listener_;
  std::vector<Interface> interfaces_;
};

// The loopback endpoint a payload names, if any: "IP" 127.x.x.x, "localhost" or "::1", "Port" 1-65535.
std::optional<Endpoint> loopbackEndpoint(const Json& payload);

}  // namespace sim
