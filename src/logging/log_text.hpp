#pragma once
// Texts on their way into the log: text that came with a request kept on its own line, and lengths kept
// bounded so that one request cannot fill the disk or the live log's memory.
#include <cstddef>
#include <string>
#include <string_view>

namespace tsb::logging {

// A log message is cut to this many bytes; names kept in the journal to this many characters.
inline constexpr std::size_t kMessageLimitBytes = 8 * 1024;
inline constexpr std::size_t kNameLimitChars = 256;

// The text with every control character (below U+0020, and U+007F) written as \xNN in two lower-case hex
// digits, and the line breaks U+0085, U+2028 and U+2029 as \u0085, \u2028 and \u2029. Request text passes through here
// before it enters a log format: a line feed in an export name would otherwise start a forged line of its own, and an
// escape byte would reach the operator's terminal.
std::string escapeControls(std::string_view text);

// A device request as its log lines name it: "export [signature]", both escaped as above.
std::string callLabel(std::string_view exportName, std::string_view signature);

// The first `limit` characters followed by "…" when the text is longer; unchanged otherwise. Characters are
// code points of the UTF-8 text; a byte that is not valid UTF-8 counts as one and comes out as U+FFFD in a
// cut text.
std::string cutToChars(std::string_view text, std::size_t limit);

// The longest start of the text that holds at most `limit` bytes and does not end inside a UTF-8 sequence,
// followed by "…" when the text is longer; unchanged otherwise.
std::string cutToBytes(std::string_view text, std::size_t limit);

}  // namespace tsb::logging
