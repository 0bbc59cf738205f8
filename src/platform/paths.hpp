#pragma once
// Path texts as the settings file writes them, and the bridge between UTF-8 texts and file-system paths.
// The resolver is pure and takes the rule set as a parameter, so both hosts' rules can be checked anywhere.
#include <filesystem>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace tsb::platform {

enum class PathStyle {
  Windows,  // "\" separator (with "/" read as one), drive letters and network shares
  Posix,    // "/" separator; a "\" in a configured path is read as "/" so one settings file serves both
};

#ifdef _WIN32
inline constexpr PathStyle kHostPathStyle = PathStyle::Windows;
#else
inline constexpr PathStyle kHostPathStyle = PathStyle::Posix;
#endif

// Windows: "C:\" or "C:/" at the start, or two leading separators (a network share or device path).
// "C:foo" and a single leading separator are not absolute. Posix: a leading "/" (or "\").
bool isAbsolutePath(std::string_view path, PathStyle style);

// Lexical clean-up: repeated separators collapse, "." elements vanish, ".." removes the element before it
// (and vanishes at the root); the style's own separator is written. An empty result is ".".
std::string cleanPath(std::string_view path, PathStyle style);

// A configured path made usable: an absolute path comes back exactly as written (Posix: with "\" read as
// "/"); any other is joined to `baseDir` with the style's separator and cleaned.
std::string resolvePath(std::string_view baseDir, std::string_view configured, PathStyle style);

// The path made absolute against the working directory and cleaned, as UTF-8 text. On Windows this is
// the system's own rule (GetFullPathNameW), which knows every form a Windows path takes: drive letters,
// shares and the "\\?\" and "\\.\" device forms. Fails with the system's reason.
Result<std::string> absolutePath(std::string_view utf8);

// UTF-8 text to a file-system path (a wide path on Windows) and back.
std::filesystem::path toPath(std::string_view utf8);
std::string toUtf8(const std::filesystem::path& path);

#ifdef _WIN32
// UTF-8 to UTF-16 and back for the Windows API, by hand: malformed input becomes U+FFFD and never throws.
std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view wide);
#endif

}  // namespace tsb::platform
