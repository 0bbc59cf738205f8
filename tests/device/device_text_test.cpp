#include "device/device_text.hpp"

#include <gtest/gtest.h>

namespace tsb::device {
namespace {

TEST(DeviceText, ToBytesConvertsToLatin5OrPassesTheWholeTextThrough) {
  const std::pair<std::string, Bytes> cases[] = {
      {"", {0x00}},
      {"abc", {'a', 'b', 'c', 0x00}},
      {"\xC4\xB0\xC5\x9F", {0xDD, 0xFE, 0x00}},  // İ ş
      {"\xC4\x9E\xC4\x9F\xC5\x9E\xC5\x9F\xC4\xB0\xC4\xB1", {0xD0, 0xF0, 0xDE, 0xFE, 0xDD, 0xFD, 0x00}},
      {"\xC3\xA9\xC3\x87\xC3\xB6\xC3\xBF", {0xE9, 0xC7, 0xF6, 0xFF, 0x00}},  // é Ç ö ÿ
      {"\xC2\x80\xC2\x9F\xC2\xA0", {0x80, 0x9F, 0xA0, 0x00}},
      {std::string("a\0b", 3), {'a', 0x00, 'b', 0x00}},
      // Not in Latin-5 (the euro sign; the Icelandic letters whose places the Turkish ones took):
      // the whole text goes as its UTF-8 bytes, not only the offending character.
      {"\xE2\x82\xAC", {0xE2, 0x82, 0xAC, 0x00}},
      {"\xC5\x9F\xE2\x82\xAC", {0xC5, 0x9F, 0xE2, 0x82, 0xAC, 0x00}},
      {"\xC3\x90", {0xC3, 0x90, 0x00}},
      {"\xC3\xBE", {0xC3, 0xBE, 0x00}},
      {"\xC4\x80", {0xC4, 0x80, 0x00}},
      // Not valid UTF-8: unchanged as well.
      {"\xC5\x9F\xFF", {0xC5, 0x9F, 0xFF, 0x00}},
      {"\xE9", {0xE9, 0x00}},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(expected, toBytes(text)) << text;
}

TEST(DeviceText, FromBytesReadsUpToTheFirstZero) {
  const std::pair<Bytes, std::string> cases[] = {
      {{}, ""},
      {{0x00, 'a'}, ""},
      {{'a', 'b'}, "ab"},
      {{'a', 0x00, 'b'}, "a"},
      {{0xF0}, "\xC4\x9F"},
      {{0xDD, 0xFE, 0x00, 0xFF}, "\xC4\xB0\xC5\x9F"},
      {{0xD0, 0xDE, 0xFD}, "\xC4\x9E\xC5\x9E\xC4\xB1"},
      {{0x80, 0x9F, 0xE9, 0xFF}, "\xC2\x80\xC2\x9F\xC3\xA9\xC3\xBF"},
  };
  for (const auto& [bytes, expected] : cases) EXPECT_EQ(expected, fromBytes(bytes));
}

TEST(DeviceText, EveryByteRoundTrips) {
  for (int b = 1; b <= 0xFF; ++b) {
    const Bytes one{static_cast<std::uint8_t>(b)};
    EXPECT_EQ((Bytes{static_cast<std::uint8_t>(b), 0x00}), toBytes(fromBytes(one))) << b;
  }
}

}  // namespace
}  // namespace tsb::device
