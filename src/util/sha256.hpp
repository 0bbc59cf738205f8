#pragma once
// SHA-256 of a byte string, for fingerprints that must tell two request bodies apart.
#include <string>
#include <string_view>

namespace tsb {

// The digest in 64 lower-case hex digits.
std::string sha256Hex(std::string_view data);

}  // namespace tsb
