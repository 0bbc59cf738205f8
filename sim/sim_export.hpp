#pragma once
// What every export of the simulator looks like from outside: an unmangled C name, visible from the
// shared library, taking and returning 64-bit slots.
#include <cstdint>

#if defined(_WIN32)
#define DEVICESIM_API extern "C" __declspec(dllexport) std::uint64_t
#else
#define DEVICESIM_API extern "C" __attribute__((visibility("default"))) std::uint64_t
#endif

namespace sim {
using u64 = std::uint64_t;
}  // namespace sim
