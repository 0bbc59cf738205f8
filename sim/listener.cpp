#include "listener.hpp"

#include <chrono>
#include <cstring>

#if defined(_WIN32)
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace sim {
namespace {

// How long the thread waits for a connection before it looks at its list again; closing an endpoint
// waits for the thread, so this bounds how long "offline" takes.
constexpr int kPollMs = 25;
constexpr int kBacklog = 64;
constexpr auto kCloseWait = std::chrono::seconds(5);

#if defined(_WIN32)
constexpr auto kNoSocket = INVALID_SOCKET;
#else
constexpr int kNoSocket = -1;
#endif

void setNonBlocking([[maybe_unused]] auto s) {
#if defined(_WIN32)
  u_long on = 1;
  ioctlsocket(s, FIONBIO, &on);
#else
  fcntl(s, F_SETFL, fcntl(s, F_GETFL) | O_NONBLOCK);
#endif
}

std::atomic<bool> processExiting = false;

}  // namespace

void noteProcessExit() { processExiting = true; }

Listener::Listener() {
#if defined(_WIN32)
  WSADATA data;
  winsock_ = WSAStartup(MAKEWORD(2, 2), &data) == 0;
#endif
}

Listener::~Listener() { stopThread(); }

void Listener::closeSocket(Socket s) {
#if defined(_WIN32)
  closesocket(s);
#else
  ::close(s);
#endif
}

bool Listener::open(const Endpoint& endpoint) {
  std::unique_lock lock(mutex_);
#if defined(_WIN32)
  if (!winsock_) return false;
#endif
  for (auto& e : entries_) {
    if (e.endpoint == endpoint && !e.closing) {
      ++e.users;
      return true;
    }
  }

  sockaddr_storage addr{};
  socklen_t addrLen = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
  if (inet_pton(AF_INET, endpoint.address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(endpoint.port);
    addrLen = sizeof *v4;
  } else if (inet_pton(AF_INET6, endpoint.address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(endpoint.port);
    addrLen = sizeof *v6;
  } else {
    return false;
  }

  const Socket s = ::socket(addr.ss_family, SOCK_STREAM, IPPROTO_TCP);
  if (s == kNoSocket) return false;
#if !defined(_WIN32)
  // Connections accepted and closed here leave TIME_WAIT entries; they must not keep the port from being
  // listened on again after going back online. (Windows allows that by default, and its SO_REUSEADDR
  // would let another process take the port.)
  int on = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
#endif
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), addrLen) != 0 || ::listen(s, kBacklog) != 0) {
    closeSocket(s);
    return false;
  }
  setNonBlocking(s);
  entries_.push_back(Entry{endpoint, s});
  startThread();
  changed_.notify_all();
  return true;
}

void Listener::close(const Endpoint& endpoint) {
  std::unique_lock lock(mutex_);
  auto it = entries_.begin();
  while (it != entries_.end() && (it->endpoint != endpoint || it->closing)) ++it;
  if (it == entries_.end() || --it->users > 0) return;
  it->closing = true;
  changed_.notify_all();
  // Only the thread closes sockets, so a socket number is never reused while it still polls the old one.
  changed_.wait_for(lock, kCloseWait, [&] {
    for (const auto& e : entries_) {
      if (e.endpoint == endpoint && e.closing) return false;
    }
    return true;
  });
}

void Listener::run() {
  std::vector<Socket> sockets;
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      bool closed = false;
      for (auto it = entries_.begin(); it != entries_.end();) {
        if (it->closing) {
          closeSocket(it->socket);
          it = entries_.erase(it);
          closed = true;
        } else {
          ++it;
        }
      }
      if (closed) changed_.notify_all();
      if (stop_) break;
      if (entries_.empty()) {
        changed_.wait_for(lock, std::chrono::milliseconds(kPollMs), [&] { return stop_ || !entries_.empty(); });
        continue;
      }
      sockets.clear();
      for (const auto& e : entries_) sockets.push_back(e.socket);
    }

#if defined(_WIN32)
    fd_set readable;
    FD_ZERO(&readable);
    for (const auto s : sockets) {
      if (readable.fd_count < FD_SETSIZE) FD_SET(s, &readable);
    }
    timeval timeout{0, kPollMs * 1000};
    if (::select(0, &readable, nullptr, nullptr, &timeout) <= 0) continue;
    for (const auto s : sockets) {
      if (!FD_ISSET(s, &readable)) continue;
      for (Socket c; (c = ::accept(s, nullptr, nullptr)) != kNoSocket;) closeSocket(c);
    }
#else
    std::vector<pollfd> fds;
    for (const auto s : sockets) fds.push_back(pollfd{s, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), kPollMs) <= 0) continue;
    for (const auto& p : fds) {
      if ((p.revents & POLLIN) == 0) continue;
      for (Socket c; (c = ::accept(p.fd, nullptr, nullptr)) != kNoSocket;) closeSocket(c);
    }
#endif
  }

  std::lock_guard lock(mutex_);
  for (const auto& e : entries_) closeSocket(e.socket);
  entries_.clear();
  changed_.notify_all();
}

#if defined(_WIN32)

DWORD WINAPI Listener::threadMain(void* self) {
  auto* listener = static_cast<Listener*>(self);
  SetEvent(listener->running_);
  listener->run();
  // The library may be on its way out (FreeLibrary runs our destructors under the loader lock), and a
  // thread cannot finish while that lock is held. So the thread never returns into our code: it reports
  // that it is done and waits in the kernel until the unloading side ends it.
  SignalObjectAndWait(listener->parked_, listener->park_, INFINITE, FALSE);
  return 0;
}

void Listener::startThread() {
  if (thread_ != nullptr) return;
  running_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  parked_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  park_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  thread_ = CreateThread(nullptr, 0, &Listener::threadMain, this, 0, nullptr);
  // A new thread needs the loader lock before it runs our code; if the library were freed before that,
  // FreeLibrary (holding the lock) and the thread would wait for each other. So wait until it runs.
  if (thread_ != nullptr) WaitForSingleObject(running_, INFINITE);
}

void Listener::stopThread() {
  if (thread_ == nullptr) {
    for (const auto& e : entries_) closeSocket(e.socket);
    entries_.clear();
    return;
  }
  if (processExiting) return;
  stop_ = true;
  changed_.notify_all();
  // On FreeLibrary the thread parks; should it have ended some other way, its handle is set.
  HANDLE waits[] = {parked_, thread_};
  const DWORD woke = WaitForMultipleObjects(2, waits, FALSE, 5000);
  if (woke != WAIT_OBJECT_0 + 1) TerminateThread(thread_, 0);
  CloseHandle(thread_);
  CloseHandle(running_);
  CloseHandle(parked_);
  CloseHandle(park_);
  thread_ = nullptr;
  // WSACleanup is left out on purpose: it must not run under the loader lock, and the count it would
  // give back is harmless to keep.
}

#else

void Listener::startThread() {
  if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
}

void Listener::stopThread() {
  if (!thread_.joinable()) {
    for (const auto& e : entries_) closeSocket(e.socket);
    entries_.clear();
    return;
  }
  stop_ = true;
  changed_.notify_all();
  thread_.join();
}

#endif

}  // namespace sim
