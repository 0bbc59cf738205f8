/*
 * Finds the running executable through the operating system and derives its folder from that path,
 * with "." standing in when the lookup fails.
 */
#include "platform/exe_dir.hpp"

#include <filesystem>
#include <vector>

#include "platform/paths.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace tsb::platform {

std::string exePath() {
#ifdef _WIN32
  // The path may be longer than MAX_PATH; grow until it fits.
  std::vector<wchar_t> buf(MAX_PATH);
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return {};
    // A result that fills the buffer means the path was cut short, so only a strictly smaller
    // count is accepted.
    if (n < buf.size()) return toUtf8(std::filesystem::path(std::wstring(buf.data(), n)));
    if (buf.size() >= 32768) return {};
    buf.resize(buf.size() * 2);
  }
#else
  std::vector<char> buf(256);
  for (;;) {
    const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n <= 0) return {};
    // readlink cuts silently and adds no terminator, so a full buffer counts as cut: a 300-byte
    // path fills 256, then fits in 512.
    if (static_cast<std::size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<std::size_t>(n));
    if (buf.size() >= 65536) return {};
    buf.resize(buf.size() * 2);
  }
#endif
}

std::string exeDir() {
  const std::string exe = exePath();
  if (exe.empty()) return ".";
  const std::filesystem::path dir = toPath(exe).parent_path();
  if (dir.empty()) return ".";
  return toUtf8(dir);
}

}  // namespace tsb::platform
