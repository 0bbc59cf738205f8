#pragma once
// Texts cross the export boundary as ISO-8859-9 (Latin-5) bytes closed by a zero byte; inside, the
// simulator works in UTF-8 so that JSON can be parsed and written as usual.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sim {

// Longest input text the simulator reads behind a pointer: a caller that forgets the closing zero makes
// the register refuse the text rather than read on through its memory.
inline constexpr std::size_t kMaxInputText = 1u << 20;

// UTF-8 → Latin-5 bytes; a character Latin-5 cannot hold (or a broken UTF-8 sequence) becomes '?'.
std::string toLatin5(std::string_view utf8);

// Latin-5 bytes → UTF-8. Bytes that already form valid UTF-8 with at least one multi-byte sequence are
// taken as UTF-8: the bridge passes such text unchanged when Latin-5 cannot hold one of its characters.
std::string fromDeviceText(std::string_view bytes);

// The bytes behind an input-text pointer up to (not including) the first zero, reading at most `limit`
// bytes. Empty optional for a null pointer or a text without a zero within the limit.
std::optional<std::string> readInputText(std::uint64_t pointer, std::size_t limit = kMaxInputText);

// The bytes up to and including the first zero, at most `limit` bytes (for the call journal).
std::string peekInputText(std::uint64_t pointer, std::size_t limit);

// Writes `bytes` into a caller's buffer of `size` bytes: as many as fit, then a zero byte when one more
// fits. False for a null pointer (nothing written).
bool writeText(std::uint64_t pointer, std::uint64_t size, std::string_view bytes);

// Writes a fixed-size value behind a pointer; false for a null pointer.
template <class T>
bool writeValue(std::uint64_t pointer, T value);

std::string slotHex(std::uint64_t value);  // "0x%016X"

// Number of characters (code points) of a UTF-8 text, for column layout.
std::size_t displayWidth(std::string_view utf8);
// The first `width` characters of a UTF-8 text.
std::string takeChars(std::string_view utf8, std::size_t width);

}  // namespace sim
