/*
 * Puts one small interface over Winsock and POSIX sockets and builds two probes on it. One has the
 * system pick a port, the other tries to connect to a given port. Both start the socket layer
 * first and close their socket before returning.
 */
#pragma once
// Loopback TCP helpers for the listener tests.
#include <cstdint>

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace simtest {

#if defined(_WIN32)
using Sock = SOCKET;
inline void closeSock(Sock s) { closesocket(s); }
inline bool validSock(Sock s) { return s != INVALID_SOCKET; }
#else
using Sock = int;
inline void closeSock(Sock s) { ::close(s); }
inline bool validSock(Sock s) { return s >= 0; }
#endif

inline void startSockets() {
#if defined(_WIN32)
  // Winsock needs WSAStartup before other socket calls; the static runs it once per process, even
  // when threads race to be first.
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
#endif
}

inline sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// A port nobody listens on right now.
inline std::uint16_t freePort() {
  startSockets();
  const Sock s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  // Binding to port 0 makes the system assign an unused port, which getsockname then writes into
  // addr in network byte order, hence the ntohs below.
  sockaddr_in addr = loopback(0);
  ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  // The caller gets a number, not a reservation: closing the socket gives the port back.
  closeSock(s);
  return ntohs(addr.sin_port);
}

// Whether a TCP connection to 127.0.0.1:port is accepted (a closed loopback port refuses at once).
inline bool canConnect(std::uint16_t port) {
  startSockets();
  const Sock s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (!validSock(s)) return false;
  sockaddr_in addr = loopback(port);
  const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  closeSock(s);
  return ok;
}

}  // namespace simtest
