#pragma once
// Loading the device library and calling its exports: dlopen/dlsym/dlclose on Linux,
// LoadLibraryW/GetProcAddress/FreeLibrary on Windows.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace tsb::platform {

using NativeProc = void*;
inline constexpr std::size_t kMaxSlots = 11;

class NativeLibrary {
 public:
  // Loads the library at an absolute UTF-8 path. The failure text is the loader's own (on Windows the
  // system's message for the error, with the path in place of its placeholder).
  static Result<NativeLibrary> load(const std::string& absolutePath);
  NativeLibrary() = default;

  // nullptr when the export is missing (or the name cannot be looked up).
  NativeProc symbol(std::string_view name) const;
  void* handle() const { return handle_; }
  // Frees the library; the object is empty afterwards.
  void free();

 private:
  explicit NativeLibrary(void* h) : handle_(h) {}
  void* handle_ = nullptr;
};

// Looks an export up in a loaded library's handle; nullptr when either is missing. Only the library's own
// exports are found, never a symbol of a library it depends on. Safe from any thread while the library
// stays loaded.
NativeProc findSymbol(void* handle, std::string_view name);

// A pointer as the 64-bit slot value that passes it to an export.
inline std::uint64_t addressOf(const void* p) {
  return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(p));
}

// Calls an export with 0 to 11 64-bit slots under the platform's 64-bit calling convention and gives the
// whole 64-bit return value.
std::uint64_t callNative(NativeProc proc, std::span<const std::uint64_t> slots);

// Sets the process's DLL search directory (Windows; nothing elsewhere); an empty text restores the
// system's default search order. The result is not checked.
void setDllDirectory(const std::string& folder);

// The process's DLL search directory as UTF-8 text; empty when none is set (and always on Linux).
std::string dllDirectory();

}  // namespace tsb::platform
