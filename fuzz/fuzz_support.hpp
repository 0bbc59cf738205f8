#pragma once
// Small helpers shared by the fuzz targets: the input as text, a temporary folder for the targets that read
// files, and a check that stops the run with a message libFuzzer reports as a crash.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include <unistd.h>

namespace tsb::fuzz {

inline std::string_view asText(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Stops the run: the input that got here shows a fault even though nothing crashed.
[[noreturn]] inline void fail(std::string_view what, std::string_view detail = {}) {
  std::fprintf(stderr, "fuzz check failed: %.*s\n", static_cast<int>(what.size()), what.data());
  if (!detail.empty()) std::fprintf(stderr, "  %.*s\n", static_cast<int>(detail.size()), detail.data());
  std::abort();
}

inline void check(bool ok, std::string_view what, std::string_view detail = {}) {
  if (!ok) fail(what, detail);
}

// A folder of this process's own under the system's temporary folder (scripts/fuzz points that at a folder
// of the build it empties before each run).
inline const std::filesystem::path& scratchFolder() {
  static const std::filesystem::path folder = [] {
    auto p = std::filesystem::temp_directory_path() / ("tsb-fuzz-" + std::to_string(::getpid()));
    std::filesystem::create_directories(p);
    return p;
  }();
  return folder;
}

// True when the text holds a byte below U+0020: a line feed or carriage return would start a log line of
// its own, and JSON text may carry none of them unescaped.
inline bool hasRawControl(std::string_view s) {
  for (char ch : s)
    if (static_cast<unsigned char>(ch) < 0x20) return true;
  return false;
}

// The same, U+007F included: what the log's own escape must leave behind.
inline bool hasControlByte(std::string_view s) { return hasRawControl(s) || s.find('\x7f') != std::string_view::npos; }

}  // namespace tsb::fuzz
