#include "logging/redaction.hpp"

#include <array>
#include <exception>

#include "logging/log_text.hpp"
#include "util/strformat.hpp"
#include "util/text.hpp"

namespace tsb::logging {
namespace {

constexpr std::size_t kSummaryLimit = 1200;
constexpr std::string_view kRedacted = "[redacted]";

constexpr std::array<std::string_view, 25> kSensitiveNames = {
    "pan",
    "vkno",
    "tckno",
    "vk_no",
    "tck_no",
    "cashier",
    "rawdata",
    "password",
    "holdername",
    "supervisor",
    "loyaltycustomerid",
    "paymentprovisionid",
    "supervisorpassword",
    "bankpaymentuniqueid",
    // Credentials of the point-of-sale's own services and the card's verification data.
    "pin",
    "token",
    "accesstoken",
    "refreshtoken",
    "secret",
    "apikey",
    "api_key",
    "authorization",
    "cvv",
    "cvc",
    "cardnumber",
};
// A name that holds any of these anywhere is sensitive whatever else it says (newPassword2, id_token,
// clientSecret).
constexpr std::array<std::string_view, 3> kSensitiveParts = {"password", "token", "secret"};

}  // namespace

bool isSensitiveJSONKey(std::string_view name) {
  const std::string key = text::lowerForMatch(text::trimSpace(name));
  for (std::string_view part : kSensitiveParts) {
    if (key.find(part) != std::string::npos) return true;
  }
  for (std::string_view s : kSensitiveNames) {
    if (key == s) return true;
  }
  return false;
}

namespace {

// The summary of a value: its text with sensitive members masked, cut to the summary's length. The text is
// only written as far as the cut can reach: a character takes at most four bytes.
std::string summaryOf(const json::Value& v) {
  return cutSummary(json::writeMasked(v, isSensitiveJSONKey, kRedacted, 4 * kSummaryLimit + 4));
}

}  // namespace

std::string SummarizeRequestBodyForLog(std::string_view body) {
  if (body.empty()) return "{}";
  return SummarizeRequestBodyForLog(body, json::parseValue(body));
}

std::string SummarizeRequestBodyForLog(std::string_view body, const std::optional<json::Value>& value) {
  if (body.empty()) return "{}";
  if (!value) {
    // White space alone can hold nothing secret. Any other body that does not read as JSON (cut short,
    // bad bytes) may still carry a password in plain text, so none of its content reaches the log.
    if (text::trimSpace(body).empty()) return cutSummary(body);
    return format("[unparsed body: %d bytes]", body.size());
  }
  try {
    return summaryOf(*value);
  } catch (const std::exception&) {
    return "[marshal error]";
  }
}

std::string SummarizeResultForLog(const std::optional<json::Value>& result) {
  if (!result) return "null";
  try {
    return summaryOf(*result);
  } catch (const std::exception&) {
    return "[result marshal error]";
  }
}

std::string cutSummary(std::string_view text) { return cutToChars(text, kSummaryLimit); }

}  // namespace tsb::logging
