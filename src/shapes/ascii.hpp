#pragma once
// Export and signature names are matched without regard to letter case; they are ASCII by nature, so
// other bytes pass unchanged.
#include <string>
#include <string_view>

namespace tsb::shapes {

inline std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

inline bool lowerContains(std::string_view name, std::string_view loweredWord) {
  return asciiLower(name).find(loweredWord) != std::string::npos;
}

}  // namespace tsb::shapes
