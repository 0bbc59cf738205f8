/*
 * Owns a handle to a shared library and calls its functions by name, looking each one up again on
 * every call. A failed load does not throw but leaves the handle null, so check loaded() before
 * using symbol() or call().
 */
#pragma once
// Loads the device simulator in-process, as the bridge does, and calls its exports with 64-bit slots.
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>

#if defined(_WIN32)
#include <winsock2.h>
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace simtest {

using u64 = std::uint64_t;

template <class T>
u64 P(T* pointer) {
  return static_cast<u64>(reinterpret_cast<std::uintptr_t>(pointer));
}

class SimLibrary {
 public:
  explicit SimLibrary(const std::filesystem::path& path) {
#if defined(_WIN32)
    handle_ = LoadLibraryW(path.wstring().c_str());
#else
    // RTLD_NOW resolves undefined functions at load time, so a missing one fails here rather than
    // in a later call.
    handle_ = dlopen(path.string().c_str(), RTLD_NOW | RTLD_LOCAL);
#endif
  }
  ~SimLibrary() { unload(); }
  // A copy would release the same handle twice.
  SimLibrary(const SimLibrary&) = delete;
  SimLibrary& operator=(const SimLibrary&) = delete;

  bool loaded() const { return handle_ != nullptr; }

  void unload() {
    // Makes a second unload harmless, including the destructor's after an explicit one.
    if (handle_ == nullptr) return;
#if defined(_WIN32)
    FreeLibrary(static_cast<HMODULE>(handle_));
#else
    dlclose(handle_);
#endif
    handle_ = nullptr;
  }

  void* symbol(const char* name) const {
#if defined(_WIN32)
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle_), name));
#else
    return dlsym(handle_, name);
#endif
  }

  // Calls an export with one 64-bit slot per argument.
  template <class... Args>
  u64 call(const char* name, Args... args) const {
    using Fn = u64 (*)(decltype(static_cast<u64>(args))...);
    // Fn takes one u64 per argument, so two arguments give u64(*)(u64, u64), and an int -1 arrives
    // as 0xFFFFFFFFFFFFFFFF. Pointers must go through P() first, since static_cast rejects them.
    auto fn = reinterpret_cast<Fn>(symbol(name));
    if (fn == nullptr) throw std::runtime_error(std::string("export missing: ") + name);
    return fn(static_cast<u64>(args)...);
  }

 private:
  void* handle_ = nullptr;
};

}  // namespace simtest
