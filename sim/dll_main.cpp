// Windows only: the one thing the simulator needs to know from its DllMain is whether the process is
// exiting (then the listener thread is already gone) or the library is being freed.
#if defined(_WIN32)
#include <windows.h>

#include "listener.hpp"

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
  if (reason == DLL_PROCESS_DETACH && reserved != nullptr) sim::noteProcessExit();
  return TRUE;
}
#endif
