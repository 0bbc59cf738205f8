#include "platform/native_library.hpp"

#include <cstring>

#include "platform/paths.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#include <link.h>
#endif

namespace tsb::platform {
namespace {

#ifdef _WIN32

// The system's own message for an error code, without the line break it ends with. Some messages hold a
// placeholder for the file concerned ("%1 is not a valid Win32 application."): it gets the path, so
// the text names the file as the system would show it.
std::string systemMessage(DWORD code, const std::string& path) {
  wchar_t* text = nullptr;
  const DWORD n =
      FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                     nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  if (n == 0 || text == nullptr) return "error " + std::to_string(code);
  std::string out = narrow(std::wstring_view(text, n));
  LocalFree(text);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) out.pop_back();
  if (out.empty()) return "error " + std::to_string(code);
  for (std::size_t at = out.find("%1"); at != std::string::npos; at = out.find("%1", at + path.size())) {
    out.replace(at, 2, path);
  }
  return out;
}

#endif

// The lookup takes a zero-terminated name: a name with a zero byte inside could only ever find a
// different export than the one asked for.
bool lookupName(std::string_view name, std::string& out) {
  if (name.empty() || name.find('\0') != std::string_view::npos) return false;
  out.assign(name);
  return true;
}

#ifndef _WIN32

// dlsym on a library's handle also searches everything the library depends on, the C library and the
// loader among them, so an export name such as "abort", "exit" or "dlsym" would find their functions.
// Only a symbol whose defining object is the library itself counts as its export.
bool definedByLibrary(void* handle, void* symbol) {
  link_map* own = nullptr;
  if (dlinfo(handle, RTLD_DI_LINKMAP, &own) != 0 || own == nullptr) return false;
  Dl_info info{};
  link_map* defining = nullptr;
  if (dladdr1(symbol, &info, reinterpret_cast<void**>(&defining), RTLD_DL_LINKMAP) == 0) return false;
  return defining == own;
}

#endif

}  // namespace

Result<NativeLibrary> NativeLibrary::load(const std::string& absolutePath) {
#ifdef _WIN32
  const std::wstring wide = widen(absolutePath);
  // A damaged library or a missing dependency must come back as a failure text, never as a system dialog
  // that waits for someone at the screen while the bridge cannot start.
  DWORD previousMode = 0;
  const bool modeSet = SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, &previousMode) != 0;
  HMODULE h = LoadLibraryW(wide.c_str());
  const DWORD error = GetLastError();
  if (modeSet) SetThreadErrorMode(previousMode, nullptr);
  if (h == nullptr) return fail(systemMessage(error, absolutePath));
  return NativeLibrary(reinterpret_cast<void*>(h));
#else
  // RTLD_LOCAL: the device library's symbols must never satisfy another library's references.
  void* h = dlopen(absolutePath.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) {
    const char* why = dlerror();
    return fail(why != nullptr ? why : "cannot load " + absolutePath);
  }
  return NativeLibrary(h);
#endif
}

NativeProc findSymbol(void* handle, std::string_view name) {
  std::string zname;
  if (handle == nullptr || !lookupName(name, zname)) return nullptr;
#ifdef _WIN32
  FARPROC p = GetProcAddress(static_cast<HMODULE>(handle), zname.c_str());
  NativeProc out = nullptr;
  static_assert(sizeof p == sizeof out);
  std::memcpy(&out, &p, sizeof out);
  return out;
#else
  void* symbol = dlsym(handle, zname.c_str());
  return symbol != nullptr && definedByLibrary(handle, symbol) ? symbol : nullptr;
#endif
}

NativeProc NativeLibrary::symbol(std::string_view name) const { return findSymbol(handle_, name); }

void NativeLibrary::free() {
  if (handle_ == nullptr) return;
#ifdef _WIN32
  FreeLibrary(static_cast<HMODULE>(handle_));
#else
  dlclose(handle_);
#endif
  handle_ = nullptr;
}

namespace {

// The export's address as a function of the given prototype; every slot and the return value are one
// 64-bit integer register or stack slot under the platform's 64-bit calling convention.
template <class F>
F* asFunction(NativeProc proc) {
  F* fn = nullptr;
  static_assert(sizeof fn == sizeof proc);
  std::memcpy(&fn, &proc, sizeof fn);
  return fn;
}

}  // namespace

std::uint64_t callNative(NativeProc proc, std::span<const std::uint64_t> slots) {
  using U = std::uint64_t;
  const U* s = slots.data();
  switch (slots.size()) {
    case 0: return asFunction<U()>(proc)();
    case 1: return asFunction<U(U)>(proc)(s[0]);
    case 2: return asFunction<U(U, U)>(proc)(s[0], s[1]);
    case 3: return asFunction<U(U, U, U)>(proc)(s[0], s[1], s[2]);
    case 4: return asFunction<U(U, U, U, U)>(proc)(s[0], s[1], s[2], s[3]);
    case 5: return asFunction<U(U, U, U, U, U)>(proc)(s[0], s[1], s[2], s[3], s[4]);
    case 6: return asFunction<U(U, U, U, U, U, U)>(proc)(s[0], s[1], s[2], s[3], s[4], s[5]);
    case 7: return asFunction<U(U, U, U, U, U, U, U)>(proc)(s[0], s[1], s[2], s[3], s[4], s[5], s[6]);
    case 8: return asFunction<U(U, U, U, U, U, U, U, U)>(proc)(s[0], s[1], s[2], s[3], s[4], s[5], s[6], s[7]);
    case 9: return asFunction<U(U, U, U, U, U, U, U, U, U)>(proc)(s[0], s[1], s[2], s[3], s[4], s[5], s[6], s[7], s[8]);
    case 10:
      return asFunction<U(U, U, U, U, U, U, U, U, U, U)>(proc)(s[0], s[1], s[2], s[3], s[4], s[5], s[6], s[7], s[8],
                                                               s[9]);
    case 11:
      return asFunction<U(U, U, U, U, U, U, U, U, U, U, U)>(proc)(s[0], s[1], s[2], s[3], s[4], s[5], s[6], s[7], s[8],
                                                                  s[9], s[10]);
    default:
      // No export takes more than kMaxSlots; answer with every bit set rather than a made-up success.
      return ~U{0};
  }
}

void setDllDirectory(const std::string& folder) {
#ifdef _WIN32
  if (folder.empty()) {
    SetDllDirectoryW(nullptr);
    return;
  }
  const std::wstring wide = widen(folder);
  SetDllDirectoryW(wide.c_str());
#else
  (void)folder;
#endif
}

std::string dllDirectory() {
#ifdef _WIN32
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetDllDirectoryW(static_cast<DWORD>(buf.size()), buf.data());
    if (n == 0) return {};
    if (n < buf.size()) return narrow(std::wstring_view(buf.data(), n));
    buf.resize(n);
  }
#else
  return {};
#endif
}

}  // namespace tsb::platform
