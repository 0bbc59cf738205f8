/*
 * Owns the process's long-lived parts and lends them out as small views. Start-up fills the public
 * members, and each view method then builds a fresh struct from them, passing the bridge and the
 * key store as plain pointers, so the state must outlive every view. The text of the last failed
 * interface start is reached only through a locked getter and setter.
 */
#pragma once
// Process-wide state. Only InitError and the journal change after start-up. Each API handler gets the view
// of it that it uses, through the routes' context.
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "api/handlers.hpp"
#include "api/metrics.hpp"
#include "api/routes.hpp"
#include "app/config.hpp"
#include "device/dll_bridge.hpp"
#include "idempotency/key_store.hpp"
#include "logging/journal.hpp"
#include "logging/logger.hpp"

namespace tsb::app {

class AppState final : public api::RouteContext {
 public:
  std::unique_ptr<device::DllBridge> Bridge;  // none when the library failed to load
  std::shared_ptr<logging::Logger> Logger;
  tsb::app::Config Config;
  std::string DllError;
  std::chrono::system_clock::time_point StartTime;
  std::string BaseDir;
  std::string DllPath;
  logging::RequestJournal Journal;
  // The record of device requests sent under an Idempotency-Key; none when it could not be read.
  std::unique_ptr<idempotency::KeyStore> Keys;
  std::string Version;
  api::Metrics Metrics;

  // Returns a copy made under the lock, so the caller's text stays intact when another thread
  // replaces it.
  std::string initError() const {
    std::lock_guard lock(initErrorMu_);
    return initError_;
  }
  void setInitError(std::string text) {
    std::lock_guard lock(initErrorMu_);
    initError_ = std::move(text);
  }

  api::StatusView statusView() const override {
    return {.bridge = Bridge.get(),
            .dllError = DllError,
            .initError = initError(),
            .startTime = StartTime,
            .dllPath = DllPath,
            .journal = Journal};
  }
  // Without a bridge the queue gauge keeps its default value, and without a logger the client
  // count is 0.
  api::Metrics::Gauges metricsGauges() const override {
    api::Metrics::Gauges gauges;
    gauges.uptimeSeconds = std::chrono::duration<double>(std::chrono::system_clock::now() - StartTime).count();
    if (Bridge) gauges.queue = Bridge->queueSnapshot();
    gauges.liveLogClients = Logger ? Logger->clientCount() : 0;
    gauges.version = Version;
    return gauges;
  }
  // The callback captures this object and must not outlive it; the text it stores appears in the
  // next statusView().
  api::InitContext initContext() override {
    return {.bridge = Bridge.get(), .dllPath = DllPath, .setInitError = [this](std::string text) {
              setInitError(std::move(text));
            }};
  }
  api::DeviceRequestContext deviceRequestContext() override {
    return {.bridge = Bridge.get(),
            .dllError = DllError,
            .logger = Logger,
            .journal = Journal,
            .dllPath = DllPath,
            .keys = Keys.get(),
            .metrics = &Metrics};
  }

  api::Metrics& metrics() override { return Metrics; }
  const device::DllBridge* bridge() const override { return Bridge.get(); }
  const idempotency::KeyStore* keys() const override { return Keys.get(); }
  // Dereferences without a check, so Logger must be set before the first call.
  logging::Logger& logger() override { return *Logger; }
  // Live log writes share WriteTimeoutMs with ordinary answers. parseConfig keeps
  // LiveLogQueueBytes between 16 KiB and 1 GiB, so the cast loses nothing.
  http::LiveLogOptions liveLogOptions() const override {
    return {.ping = std::chrono::milliseconds(Config.Server.LiveLogPingMs),
            .write = std::chrono::milliseconds(Config.Server.WriteTimeoutMs),
            .maxQueueBytes = static_cast<std::size_t>(Config.Server.LiveLogQueueBytes)};
  }

 private:
  mutable std::mutex initErrorMu_;
  std::string initError_;
};

}  // namespace tsb::app
