#pragma once
// Loopback TCP endpoints where the simulated register "is on the network": connections are accepted and
// closed at once, which is all a reachability probe needs. One background thread serves every endpoint.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <winsock2.h>
#include <windows.h>
#else
#include <thread>
#endif

namespace sim {

struct Endpoint {
  std::string address;  // a loopback address: 127.x.x.x or ::1
  std::uint16_t port = 0;
  bool operator==(const Endpoint&) const = default;
};

// Told by DllMain when the process is exiting with the library still loaded: Windows has already ended
// every other thread by then, so there is nothing to wait for.
void noteProcessExit();

class Listener {
 public:
  Listener();
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Listening when it returns true; false when the endpoint cannot be bound. Endpoints are counted, so
  // two interfaces on one port share the socket.
  bool open(const Endpoint& endpoint);
  // No longer listening when it returns (for the last user of the endpoint).
  void close(const Endpoint& endpoint);

 private:
#if defined(_WIN32)
  using Socket = SOCKET;
#else
  using Socket = int;
#endif
  struct Entry {
    Endpoint endpoint;
    Socket socket;
    int users = 1;
    bool closing = false;
  };

  void run();
  void startThread();
  void stopThread();
  static void closeSocket(Socket s);

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Entry> entries_;
  // Set without the mutex: at process exit on Windows the thread may have been ended while holding it.
  std::atomic<bool> stop_ = false;
#if defined(_WIN32)
  static DWORD WINAPI threadMain(void* self);
  HANDLE thread_ = nullptr;
  HANDLE running_ = nullptr;
  HANDLE parked_ = nullptr;  // set by the thread once it has left the simulator's code for good
  HANDLE park_ = nullptr;    // never set: the parked thread waits on it
  bool winsock_ = false;
#else
  std::thread thread_;
#endif
};

}  // namespace sim
