#include "devcfg/probe.hpp"

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "util/strformat.hpp"
#include "util/text.hpp"

namespace tsb::devcfg {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

struct Resolution {
  error_code ec;
  std::vector<tcp::endpoint> endpoints;
};

// An address needs no lookup. A host name does, and getaddrinfo cannot be cancelled: it runs on a thread
// of its own that owns its state, so a slow name server costs the probe no more than its deadline.
Resolution resolveBefore(const std::string& host, std::uint16_t port, Clock::time_point deadline) {
  error_code ec;
  const auto address = asio::ip::make_address(host, ec);
  if (!ec) return {{}, {tcp::endpoint(address, port)}};

  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    Resolution result;
  };
  auto shared = std::make_shared<Shared>();
  std::thread([shared, host, port] {
    Resolution r;
    asio::io_context ioc;
    tcp::resolver resolver(ioc);
    const auto results = resolver.resolve(host, std::to_string(port), tcp::resolver::numeric_service, r.ec);
    for (const auto& entry : results) r.endpoints.push_back(entry.endpoint());
    {
      std::lock_guard lock(shared->mu);
      shared->result = std::move(r);
      shared->done = true;
    }
    shared->cv.notify_one();
  }).detach();

  std::unique_lock lock(shared->mu);
  if (!shared->cv.wait_until(lock, deadline, [&] { return shared->done; })) {
    return {asio::error::make_error_code(asio::error::timed_out), {}};
  }
  return std::move(shared->result);
}

// Connects to the first endpoint that accepts before the deadline and closes again at once.
error_code connectBefore(const std::vector<tcp::endpoint>& endpoints, Clock::time_point deadline) {
  asio::io_context ioc;
  tcp::socket socket(ioc);
  bool done = false;
  error_code result;
  asio::async_connect(socket, endpoints, [&](const error_code& ec, const tcp::endpoint&) {
    done = true;
    result = ec;
  });
  const auto now = Clock::now();
  if (deadline > now) ioc.run_for(deadline - now);
  if (!done) {
    // Closing cancels the pending connect; its handler still has to run before the socket goes away.
    error_code ignored;
    socket.close(ignored);
    ioc.restart();
    ioc.run();
    return asio::error::make_error_code(asio::error::timed_out);
  }
  error_code ignored;
  socket.close(ignored);
  return result;
}

std::int64_t msSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

}  // namespace

json::Fragment TcpProbe::toJson() const {
  json::RecordWriter w;
  w.add("reachable", Reachable).add("elapsedMs", ElapsedMs).add("target", Target).addIfNotEmpty("error", Error);
  return w.fragment();
}

std::pair<std::string, std::int64_t> probeTargetFromGmp(const GmpXmlConfig& cfg) {
  return {std::string(text::trimSpace(cfg.IP)), atoiWithDefault(cfg.Port, 0)};
}

TcpProbe probeTCP(const std::string& host, std::int64_t port, std::chrono::milliseconds timeout) {
  TcpProbe probe;
  probe.Target = format("%s:%d", host, port);
  if (host.empty() || port == 0) {
    probe.Error = "ip/port not configured";
    return probe;
  }

  const auto start = Clock::now();
  // Checked here because the resolver would silently wrap an out-of-range port into a valid one.
  if (port < 0 || port > 65535) {
    probe.ElapsedMs = msSince(start);
    probe.Error = format("invalid port: %d", port);
    return probe;
  }

  try {
    const auto deadline = start + timeout;
    const Resolution resolved = resolveBefore(host, static_cast<std::uint16_t>(port), deadline);
    const error_code ec = resolved.ec ? resolved.ec : connectBefore(resolved.endpoints, deadline);
    probe.ElapsedMs = msSince(start);
    probe.Reachable = !ec;
    if (ec) probe.Error = ec.message();
  } catch (const std::exception& e) {
    // Only resource exhaustion (no thread, no socket) lands here; the probe still answers.
    probe.ElapsedMs = msSince(start);
    probe.Reachable = false;
    probe.Error = e.what();
  }
  return probe;
}

}  // namespace tsb::devcfg
