/*
 * Chooses a processor for threads that take turns and sets where the calling thread runs. The
 * number from turnTakingProcessor() is meant for keepThreadOn(), which affects only its caller, so
 * both threads of a pair must call it themselves.
 */
#include "platform/processor.hpp"

#ifdef _WIN32
#include <bit>

#include <windows.h>
#else
#include <sched.h>
#endif

namespace tsb::platform {

#ifdef _WIN32

std::optional<int> turnTakingProcessor() {
  DWORD_PTR process = 0;
  DWORD_PTR system = 0;
  if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system)) return std::nullopt;
  if (std::popcount(process) < 2) return std::nullopt;
  // bit_width is the highest set bit's position plus one: the mask 1101 has width 4, giving
  // processor 3.
  return std::bit_width(process) - 1;
}

bool keepThreadOn(int processor) {
  if (processor < 0 || processor >= static_cast<int>(sizeof(DWORD_PTR) * 8)) return false;
  return SetThreadIdealProcessor(GetCurrentThread(), static_cast<DWORD>(processor)) != static_cast<DWORD>(-1);
}

// A preferred processor is not inherited.
void letThreadRunAnywhere() {}

#else

std::optional<int> turnTakingProcessor() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Process id 0 means the calling thread here, so a thread already bound by keepThreadOn() sees
  // one processor and gets nothing.
  if (sched_getaffinity(0, sizeof set, &set) != 0 || CPU_COUNT(&set) < 2) return std::nullopt;
  for (int i = CPU_SETSIZE - 1; i >= 0; --i) {
    if (CPU_ISSET(i, &set)) return i;
  }
  return std::nullopt;
}

bool keepThreadOn(int processor) {
  if (processor < 0 || processor >= CPU_SETSIZE) return false;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(processor, &set);
  return sched_setaffinity(0, sizeof set, &set) == 0;
}

void letThreadRunAnywhere() {
  // The system narrows the set to the processors this process is allowed.
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int i = 0; i < CPU_SETSIZE; ++i) CPU_SET(i, &set);
  (void)sched_setaffinity(0, sizeof set, &set);
}

#endif

}  // namespace tsb::platform
