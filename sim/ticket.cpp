/*
 * Formats integer amounts for the ticket and lays out its lines. The number formatters split the
 * magnitude with integer division, so no floating-point rounding enters, and ticketLine measures
 * in characters rather than bytes, so Turkish letters keep the columns aligned.
 */
#include "ticket.hpp"

#include <cstdio>

#include "text.hpp"

namespace sim {
namespace {

std::string groupThousands(std::uint64_t whole) {
  std::string digits = std::to_string(whole);
  std::string out;
  // The first group takes the one to three digits left over: 1234567 has lead 1 and becomes
  // "1.234.567".
  const std::size_t lead = digits.size() % 3 == 0 ? 3 : digits.size() % 3;
  out += digits.substr(0, lead);
  for (std::size_t i = lead; i < digits.size(); i += 3) {
    out += '.';
    out += digits.substr(i, 3);
  }
  return out;
}

// "whole,fraction" with the fraction's trailing zeros dropped (and the comma with them).
std::string trimmedDecimal(std::uint64_t value, std::uint64_t scale, int digits) {
  std::string out = std::to_string(value / scale);
  std::uint64_t frac = value % scale;
  if (frac == 0) return out;
  char buf[8];
  // Zero-padding keeps the place value: 1050 at scale 1000 leaves 50, printed "050" and trimmed to
  // "1,05".
  std::snprintf(buf, sizeof buf, "%0*llu", digits, static_cast<unsigned long long>(frac));
  std::string f = buf;
  while (!f.empty() && f.back() == '0') f.pop_back();
  return out + "," + f;
}

std::uint64_t magnitude(std::int64_t v) {
  // Negating as unsigned keeps the smallest int64 value defined.
  return v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
}

}  // namespace

std::string formatMoney(std::int64_t kurus) {
  const std::uint64_t m = magnitude(kurus);
  char frac[4];
  std::snprintf(frac, sizeof frac, "%02u", static_cast<unsigned>(m % 100));
  // The sign comes from the input because the whole part may be zero: -50 gives "-0,50".
  return (kurus < 0 ? "-" : "") + groupThousands(m / 100) + "," + frac;
}

std::string formatQuantity(std::int64_t milli) {
  return (milli < 0 ? "-" : "") + trimmedDecimal(magnitude(milli), 1000, 3);
}

std::string formatRate(std::int64_t hundredths) { return "%" + trimmedDecimal(magnitude(hundredths), 100, 2); }

std::string ticketLine(std::string_view left, std::string_view right) {
  const std::size_t rightWidth = displayWidth(right);
  // A right text of full width or more is returned uncut, and `left` is dropped.
  if (rightWidth >= kTicketWidth) return std::string(right);
  // Reserves one column for a gap: with "1,50" on the right, `left` gets 27.
  const std::size_t room = kTicketWidth - rightWidth - (right.empty() ? 0 : 1);
  std::string out = takeChars(left, room);
  out.append(kTicketWidth - rightWidth - displayWidth(out), ' ');
  out += right;
  if (right.empty()) {
    while (!out.empty() && out.back() == ' ') out.pop_back();
  }
  return out;
}

std::string joinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) {
    if (!out.empty()) out += '\n';
    out += line;
  }
  return out;
}

}  // namespace sim
