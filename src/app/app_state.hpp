#pragma once
// Process-wide state. Only InitError and the journal change after start-up. Each HTTP handler gets the view
// of it that it uses.
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "api/handlers.hpp"
#include "api/metrics.hpp"
#include "app/config.hpp"
#include "device/dll_bridge.hpp"
#include "idempotency/key_store.hpp"
#include "logging/journal.hpp"
#include "logging/logger.hpp"

namespace tsb::app {

class AppState {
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

  std::string initError() const {
    std::lock_guard lock(initErrorMu_);
    return initError_;
  }
  void setInitError(std::string text) {
    std::lock_guard lock(initErrorMu_);
    initError_ = std::move(text);
  }

  api::StatusView statusView() const {
    return {.bridge = Bridge.get(),
            .dllError = DllError,
            .initError = initError(),
            .startTime = StartTime,
            .dllPath = DllPath,
            .journal = Journal};
  }
  api::Metrics::Gauges metricsGauges() const {
    api::Metrics::Gauges gauges;
    gauges.uptimeSeconds = std::chrono::duration<double>(std::chrono::system_clock::now() - StartTime).count();
    if (Bridge) gauges.queue = Bridge->queueSnapshot();
    gauges.liveLogClients = Logger ? Logger->clientCount() : 0;
    gauges.version = Version;
    return gauges;
  }
  api::InitContext initContext() {
    return {.bridge = Bridge.get(), .dllPath = DllPath, .setInitError = [this](std::string text) {
              setInitError(std::move(text));
            }};
  }
  api::DeviceRequestContext deviceRequestContext() {
    return {.bridge = Bridge.get(),
            .dllError = DllError,
            .logger = Logger,
            .journal = Journal,
            .dllPath = DllPath,
            .keys = Keys.get(),
            .metrics = &Metrics};
  }

 private:
  mutable std::mutex initErrorMu_;
  std::string initError_;
};

}  // namespace tsb::app
