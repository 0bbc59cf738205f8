#pragma once
// The server's default bounds, apart from the server so that the settings can name them without the
// network library.
#include <chrono>
#include <cstddef>

namespace tsb::http {

inline constexpr std::size_t kDefaultMaxConnections = 256;
inline constexpr std::size_t kDefaultMaxConnectionsPerAddress = 32;

// How long a client may take over each step of a request. Without them a client that sends nothing, sends a
// byte at a time or never reads its answer would hold its connection, and its place under the bound, for
// as long as it likes.
struct Deadlines {
  // The whole request head, from the connection's opening; on a kept-alive connection from the first byte
  // of the next request.
  std::chrono::milliseconds head{10000};
  // The whole body, from the end of the head.
  std::chrono::milliseconds body{30000};
  // Each answer (and the interim 100 Continue), from the moment it is ready.
  std::chrono::milliseconds write{30000};
  // A kept-alive connection waiting for the first byte of its next request.
  std::chrono::milliseconds idle{60000};
};

}  // namespace tsb::http
