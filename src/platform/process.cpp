#include "platform/process.hpp"

#ifdef _WIN32
#include <cstdlib>

#include <windows.h>
#else
#include <unistd.h>
#endif

namespace tsb::platform {

void endProcessNow(int exitCode) {
#ifdef _WIN32
  // ExitProcess would still call every library's detach notification, the device library's included,
  // while one of its calls is frozen on another thread.
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(exitCode));
  std::_Exit(exitCode);
#else
  ::_exit(exitCode);
#endif
}

}  // namespace tsb::platform
