// Texts bound for the log: request text kept on its own line, and lengths cut on character boundaries.
#include "logging/log_text.hpp"

#include <string>

#include <gtest/gtest.h>

namespace tsb::logging {
namespace {

const std::string kEllipsis = "\xE2\x80\xA6";

TEST(EscapeControls, WritesEveryControlCharacterAndLineBreakAsAnEscape) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"FP3_Ping", "FP3_Ping"},
      {"", ""},
      {"a\nb", "a\\x0ab"},
      {"\r\n[2026-12-15 19:00:00.000] [INF] FORGED", "\\x0d\\x0a[2026-12-15 19:00:00.000] [INF] FORGED"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"\x1b[31mred", "\\x1b[31mred"},
      {"\t\x01\x1f\x7f", "\\x09\\x01\\x1f\\x7f"},
      // Printable ASCII, a backslash and UTF-8 letters stay as they are, so does an invalid byte.
      {" ~\\x0a", " ~\\x0a"},
      {"\xC5\x9E"
       "EKER \xC4\xB0\xC3\x87"
       "ECEK",
       "\xC5\x9E"
       "EKER \xC4\xB0\xC3\x87"
       "ECEK"},
      {"\xFF\x80", "\xFF\x80"},
      // The Unicode line breaks beyond ASCII, which some viewers also start a new line at.
      {"a\xC2\x85"
       "b\xE2\x80\xA8"
       "c\xE2\x80\xA9"
       "d",
       "a\\u0085b\\u2028c\\u2029d"},
      // Their neighbours, and their first bytes cut short, stay.
      {"\xC2\xA0\xE2\x80\xA6\xE2\x80\xAA\xC2\xE2\x80", "\xC2\xA0\xE2\x80\xA6\xE2\x80\xAA\xC2\xE2\x80"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.want, escapeControls(c.in)) << c.in;
}

TEST(CutToBytes, KeepsWholeCharactersUpToTheLimit) {
  struct Case {
    const char* name;
    std::string in;
    std::size_t limit;
    std::string want;
  };
  const std::string two = "\xC5\x9E";        // Ş
  const std::string three = "\xE2\x82\xAC";  // €
  const std::string four = "\xF0\x9F\x98\x80";
  const Case cases[] = {
      {"shorter", "abc", 4, "abc"},
      {"exactly the limit", "abcd", 4, "abcd"},
      {"one byte over", "abcde", 4, "abcd" + kEllipsis},
      {"a two-byte letter across the limit", "abc" + two, 4, "abc" + kEllipsis},
      {"a two-byte letter ending on the limit", "ab" + two + "x", 4, "ab" + two + kEllipsis},
      {"a three-byte sign across the limit", "ab" + three, 4, "ab" + kEllipsis},
      {"a four-byte sign across the limit", "a" + four + "b", 4, "a" + kEllipsis},
      {"invalid bytes are single units", "abc\xFF\xFE", 4, "abc\xFF" + kEllipsis},
      {"a cut-short sequence is single bytes", "abc\xE2\x82", 4, "abc\xE2" + kEllipsis},
  };
  for (const Case& c : cases) EXPECT_EQ(c.want, cutToBytes(c.in, c.limit)) << c.name;
}

TEST(CutToChars, CountsCodePoints) {
  EXPECT_EQ(std::string(256, 'x'), cutToChars(std::string(256, 'x'), 256));
  EXPECT_EQ(std::string(256, 'x') + kEllipsis, cutToChars(std::string(257, 'x'), 256));
  std::string letters;
  for (int i = 0; i < 300; ++i) letters += "\xC4\xB0";
  EXPECT_EQ(letters.substr(0, 512) + kEllipsis, cutToChars(letters, 256));
  EXPECT_EQ("\xEF\xBF\xBD"
            "a" +
                kEllipsis,
            cutToChars("\xFF"
                       "ab",
                       2));
}

}  // namespace
}  // namespace tsb::logging
