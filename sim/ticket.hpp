#pragma once
// How the simulated register prints: 32-column lines, amounts in lira with a decimal comma
// ("1.234,50"), quantities with up to three decimals, tax rates as "%20".
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

inline constexpr std::size_t kTicketWidth = 32;

std::string formatMoney(std::int64_t kurus);      // 125050 → "1.250,50"
std::string formatQuantity(std::int64_t milli);   // 2000 → "2", 1500 → "1,5"
std::string formatRate(std::int64_t hundredths);  // 2000 → "%20", 150 → "%1,5"

// One printed line: `left` from the left edge, `right` flush with the right edge; a long `left` is cut.
std::string ticketLine(std::string_view left, std::string_view right = {});

// Lines joined by "\n", as the register hands printed text back.
std::string joinLines(const std::vector<std::string>& lines);

}  // namespace sim
