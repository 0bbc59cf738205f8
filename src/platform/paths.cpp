/*
 * Converts path texts between UTF-8 and the system's form, and makes them absolute or clean.
 * resolvePath() tests for an absolute path first and passes the others, joined to the base folder,
 * to cleanPath(), which splits off the volume and rebuilds the rest element by element. That part
 * works on text alone and never touches the file system. absolutePath() is different: it asks the
 * system and depends on the working directory.
 */
#include "platform/paths.hpp"

#include <algorithm>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#endif

namespace tsb::platform {
namespace {

bool isSeparator(char c, PathStyle style) { return c == '/' || (style == PathStyle::Windows && c == '\\'); }

char separatorOf(PathStyle style) { return style == PathStyle::Windows ? '\\' : '/'; }

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Length of the leading volume: "C:" or a share "\\host\name". The volume is kept as it is and never
// climbed out of by "..".
std::size_t volumeLength(std::string_view p, PathStyle style) {
  if (style != PathStyle::Windows) return 0;
  if (p.size() >= 2 && p[1] == ':' && isLetter(p[0])) return 2;
  // The third character must not be a separator, so "\\\x" is treated as a rooted path without a
  // volume.
  if (p.size() >= 3 && isSeparator(p[0], style) && isSeparator(p[1], style) && !isSeparator(p[2], style)) {
    // \\host\name: the host, one separator, then the share name.
    std::size_t i = 2;
    while (i < p.size() && !isSeparator(p[i], style)) ++i;
    // Both "\\host" and "\\host\" end here and count as volume in full.
    if (i >= p.size() - 1) return p.size();
    ++i;
    if (isSeparator(p[i], style)) return i - 1;  // "\\host\\..." has no share name
    while (i < p.size() && !isSeparator(p[i], style)) ++i;
    return i;
  }
  return 0;
}

std::string withSeparator(std::string s, PathStyle style) {
  if (style == PathStyle::Windows) std::replace(s.begin(), s.end(), '/', '\\');
  return s;
}

}  // namespace

bool isAbsolutePath(std::string_view path, PathStyle style) {
  if (style == PathStyle::Posix) return !path.empty() && (path[0] == '/' || path[0] == '\\');
  if (path.size() >= 3 && isLetter(path[0]) && path[1] == ':' && isSeparator(path[2], style)) return true;
  return path.size() >= 2 && isSeparator(path[0], style) && isSeparator(path[1], style);
}

std::string cleanPath(std::string_view p, PathStyle style) {
  const std::size_t volLen = volumeLength(p, style);
  const std::string volume = withSeparator(std::string(p.substr(0, volLen)), style);
  const std::string_view rest = p.substr(volLen);
  if (rest.empty()) {
    // A bare share stays as it is; a bare drive ("C:") means that drive's current folder.
    if (volLen > 1 && volume[1] != ':') return volume;
    // "C:" becomes "C:." and an empty path becomes ".".
    return volume + ".";
  }
  const char sep = separatorOf(style);
  const bool rooted = isSeparator(rest[0], style);
  std::string out;
  std::size_t floor = 0;  // ".." never removes anything before this point of `out`
  std::size_t r = 0;
  // A rooted path starts with its separator already in `out` and the floor just after it, so the
  // root itself cannot be removed.
  if (rooted) {
    out += sep;
    r = 1;
    floor = 1;
  }
  const std::size_t n = rest.size();
  while (r < n) {
    if (isSeparator(rest[r], style)) {
      ++r;
    } else if (rest[r] == '.' && (r + 1 == n || isSeparator(rest[r + 1], style))) {
      // Once this branch has been ruled out, a "." is not the last character, so the next test may
      // read rest[r + 1].
      ++r;
    } else if (rest[r] == '.' && rest[r + 1] == '.' && (r + 2 == n || isSeparator(rest[r + 2], style))) {
      r += 2;
      // Cuts `out` back to before its last element. In "/a/../../b" the first ".." turns "/a" into
      // "/", the second finds nothing above the floor and is dropped, and the result is "/b".
      if (out.size() > floor) {
        std::size_t w = out.size() - 1;
        while (w > floor && out[w] != sep) --w;
        out.resize(w);
      } else if (!rooted) {
        // A relative path keeps the ".." it cannot resolve.
        if (!out.empty()) out += sep;
        out += "..";
        // Raising the floor protects the ".." just kept, so the next one is added rather than
        // cancelling it: "../.." stays as it is, and "a/../../b" gives "../b".
        floor = out.size();
      }
    } else {
      // A rooted `out` of size 1 is only the root separator, so a second one is not added.
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out += sep;
      while (r < n && !isSeparator(rest[r], style)) out += rest[r++];
    }
  }
  // Reached when a relative path cancels out, as "a/.." does.
  if (out.empty()) out.push_back('.');
  return volume + out;
}

std::string resolvePath(std::string_view baseDir, std::string_view configured, PathStyle style) {
  std::string rel(configured);
  // Has to come before the absolute test, whose result is returned from `rel`: "\srv\x" comes back
  // as "/srv/x".
  if (style == PathStyle::Posix) std::replace(rel.begin(), rel.end(), '\\', '/');
  // No clean-up happens on this return, so "/a/../b" keeps its "..".
  if (isAbsolutePath(rel, style)) return style == PathStyle::Posix ? rel : std::string(configured);
  if (style == PathStyle::Windows) std::replace(rel.begin(), rel.end(), '/', '\\');
  // Without a base the path stays relative; joining would put a separator in front and make it
  // rooted.
  if (baseDir.empty()) return cleanPath(rel, style);
  if (rel.empty()) return cleanPath(baseDir, style);
  std::string joined(baseDir);
  joined += separatorOf(style);
  joined += rel;
  // Clean-up also resolves ".." against the base: "/opt/app" with "../data" gives "/opt/data". A
  // base that ends in a separator is fine, as the doubled one collapses.
  return cleanPath(joined, style);
}

Result<std::string> absolutePath(std::string_view utf8) {
#ifdef _WIN32
  const std::filesystem::path given = toPath(utf8);
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetFullPathNameW(given.c_str(), static_cast<DWORD>(buf.size()), buf.data(), nullptr);
    if (n == 0) {
      std::string why = std::system_category().message(static_cast<int>(GetLastError()));
      while (!why.empty() && (why.back() == '\n' || why.back() == '\r' || why.back() == ' ')) why.pop_back();
      return fail(why);
    }
    // On success n leaves out the closing zero; when the buffer is too small it is the size
    // needed, zero included. So n below the buffer size means the path is complete, and otherwise
    // the loop tries again with n characters.
    if (n < buf.size()) {
      buf.resize(n);
      return toUtf8(std::filesystem::path(std::move(buf)));
    }
    buf.resize(n);
  }
#else
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(toPath(utf8), ec);
  if (ec) return fail(ec.message());
  // Normalizing works on the text alone: ".." after a symbolic link removes the link's name and
  // does not follow it.
  return toUtf8(absolute.lexically_normal());
#endif
}

// Windows converts by hand: the library's own conversion throws on malformed text, and a path must never
// take the caller down.
std::filesystem::path toPath(std::string_view utf8) {
#ifdef _WIN32
  return std::filesystem::path(widen(utf8));
#else
  return std::filesystem::path(std::string(utf8));
#endif
}

std::string toUtf8(const std::filesystem::path& path) {
#ifdef _WIN32
  return narrow(path.native());
#else
  return path.native();
#endif
}

#ifdef _WIN32
std::wstring widen(std::string_view utf8) {
  // The conversion call treats a length of 0 as an error, so empty text is answered here.
  if (utf8.empty()) return {};
  // The first call only measures and the second fills the buffer. With the length passed in, the
  // input needs no closing zero and none is counted.
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  if (n <= 0) return {};
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string narrow(std::wstring_view wide) {
  if (wide.empty()) return {};
  const int n =
      WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
  // A failed conversion gives empty text, which a caller cannot tell from empty input.
  if (n <= 0) return {};
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n, nullptr, nullptr);
  return out;
}
#endif

}  // namespace tsb::platform
