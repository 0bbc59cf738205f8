// Preloaded into the bridge to take threads away from it: every std::thread fails to start as it does when
// the system has none to give (EAGAIN, so the constructor throws). Threads that other libraries start
// directly, such as the web engine's while it loads, still run: the engine ends the process when it cannot
// start them, which would hide what is under test.
#include <cerrno>
#include <cstring>

#include <dlfcn.h>
#include <pthread.h>

namespace {

using CreateFn = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

bool calledFromTheCppLibrary(const void* caller) {
  Dl_info info{};
  if (dladdr(caller, &info) == 0 || info.dli_fname == nullptr) return false;
  return std::strstr(info.dli_fname, "libstdc++") != nullptr;
}

}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
  if (calledFromTheCppLibrary(__builtin_return_address(0))) return EAGAIN;
  static const auto next = reinterpret_cast<CreateFn>(dlsym(RTLD_NEXT, "pthread_create"));
  return next(thread, attr, start, arg);
}
