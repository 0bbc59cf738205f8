#pragma once
// Every text handed to the device is ISO-8859-9 (Latin-5) bytes closed by a zero byte; every text the
// device writes is read back from ISO-8859-9 up to its first zero byte.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tsb::device {

using Bytes = std::vector<std::uint8_t>;

// Whether ISO-8859-9 holds the character, so that the register prints it as it is.
bool inLatin5(char32_t cp);

// UTF-8 text → ISO-8859-9 bytes plus a closing zero. When the text holds a character Latin-5 cannot
// represent, or is not valid UTF-8, the whole text's own bytes are taken unchanged instead. Texts from a
// request are refused before they come here when the register cannot print them (device/printable.hpp),
// so only text the bridge composes itself can meet that fallback.
Bytes toBytes(std::string_view utf8);

// Bytes up to the first zero (or all of them) read as ISO-8859-9, as UTF-8 text.
std::string fromBytes(std::span<const std::uint8_t> area);

}  // namespace tsb::device
