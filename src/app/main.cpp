#include <string_view>

#include "app/startup.hpp"
#include "device/device_host.hpp"

int main(int argc, char** argv) {
  // The same executable, started by the bridge, hosts the device library in a process of its own.
  if (argc >= 2 && std::string_view(argv[1]) == tsb::device::kDeviceHostSwitch) {
    return tsb::device::runDeviceHost(argc, argv);
  }
  return tsb::app::run(tsb::app::parseRunOptions(argc, argv));
}
