/*
 * Compares exact strings from the printf-like formatter, its fixed-width hex helpers and the error
 * type's wrapping, so a change in padding, letter case or the marker for a missing argument fails
 * here.
 */
#include "util/strformat.hpp"

#include <gtest/gtest.h>

#include "util/error.hpp"

namespace tsb {
namespace {

struct Case {
  std::string expected;
  std::string actual;
};

TEST(StrFormat, VerbsAndPadding) {
  const Case cases[] = {
      {"0x0000002A", format("0x%08X", 42u)},
      {"0x00000000000000FF", format("0x%016X", std::uint64_t{255})},
      {"0xFFFFFFFFFFFFFFFF", format("0x%016X", ~std::uint64_t{0})},
      {"a=1 b=true c=x", format("a=%d b=%t c=%s", 1, true, "x")},
      {"-5 ms", format("%d ms", std::int64_t{-5})},
      {"100%", format("100%%")},
      {"x %!d(MISSING)", format("x %d")},
      {"err: boom", format("err: %v", Error::plain("boom"))},
      {"0x820", format("0x%X", 2080)},
  };
  // EXPECT_EQ carries on after a mismatch, so one run reports each failing row.
  for (const auto& c : cases) EXPECT_EQ(c.expected, c.actual);
}

TEST(StrFormat, HexHelpers) {
  EXPECT_EQ("0x0000090D", hex8(2317));
  EXPECT_EQ("0x0000000000000000", hex16(0));
}

TEST(ErrorKinds, MessagesAndWrapping) {
  auto inner = Error::plain("no such file");
  auto wrapped = Error::wrap("read config", inner);
  EXPECT_EQ("read config: no such file", wrapped.message());
  // ASSERT ends the test on a null pointer, which the next line would dereference.
  ASSERT_NE(nullptr, wrapped.inner());
  EXPECT_EQ(Error::Kind::Plain, wrapped.inner()->kind());
}

}  // namespace
}  // namespace tsb
