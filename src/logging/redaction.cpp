#include "logging/redaction.hpp"

#include <array>
#include <exception>

#include "logging/log_text.hpp"
#include "util/strformat.hpp"
#include "util/whitespace.hpp"

namespace tsb::logging {
namespace {

constexpr std::size_t kSummaryLimit = 1200;
constexpr std::string_view kRedacted = "[redacted]";

constexpr std::array<std::string_view, 25> kSensitiveNames = {
    "pan",        "vkno",       "tckno",           "vk_no",           "tck_no",
    "cashier",    "rawdata",    "password",        "holdername",      "supervisor",
    "loyaltycustomerid", "paymentprovisionid", "supervisorpassword", "bankpaymentuniqueid",
    // Credentials of the point-of-sale's own services and the card's verification data.
    "pin", "token", "accesstoken", "refreshtoken", "secret", "apikey", "api_key", "authorization",
    "cvv", "cvc", "cardnumber",
};
// A name that holds any of these anywhere is sensitive whatever else it says (newPassword2, id_token,
// clientSecret).
constexpr std::array<std::string_view, 3> kSensitiveParts = {"password", "token", "secret"};

// Lower case as Unicode defines it, as far as it can matter for the names above: ASCII letters, plus the
// two non-ASCII letters whose lower case is ASCII (U+0130 and the Kelvin sign U+212A), so that a name
// spelled with them is masked too. Everything else is kept, so it cannot match an ASCII name.
std::string lowerForMatch(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size();) {
    const utf8::Decoded r = utf8::decode(name, i);
    if (r.valid && r.cp == 0x130) {
      out += 'i';
    } else if (r.valid && r.cp == 0x212A) {
      out += 'k';
    } else if (r.size == 1 && name[i] >= 'A' && name[i] <= 'Z') {
      out += static_cast<char>(name[i] - 'A' + 'a');
    } else {
      out.append(name.substr(i, r.size));
    }
    i += r.size;
  }
  return out;
}

}  // namespace

bool isSensitiveJSONKey(std::string_view name) {
  const std::string key = lowerForMatch(utf8::trimSpace(name));
  for (std::string_view part : kSensitiveParts) {
    if (key.find(part) != std::string::npos) return true;
  }
  for (std::string_view s : kSensitiveNames) {
    if (key == s) return true;
  }
  return false;
}

json::Value redactJSONValue(const json::Value& v) {
  if (v.is_object()) {
    json::Value out = json::Value::object();
    for (const auto& [name, member] : v.items()) {
      out[name] = isSensitiveJSONKey(name) ? json::Value(std::string(kRedacted)) : redactJSONValue(member);
    }
    return out;
  }
  if (v.is_array()) {
    json::Value out = json::Value::array();
    for (const auto& element : v) out.push_back(redactJSONValue(element));
    return out;
  }
  return v;
}

std::string SummarizeRequestBodyForLog(std::string_view body) {
  if (body.empty()) return "{}";
  const auto value = json::parseValue(body);
  if (!value) {
    // White space alone can hold nothing secret. Any other body that does not read as JSON (cut short,
    // bad bytes) may still carry a password in plain text, so none of its content reaches the log.
    if (utf8::trimSpace(body).empty()) return cutSummary(body);
    return format("[unparsed body: %d bytes]", body.size());
  }
  std::string text;
  try {
    text = json::write(redactJSONValue(*value));
  } catch (const std::exception&) {
    return "[marshal error]";
  }
  return cutSummary(text);
}

std::string SummarizeResultForLog(const std::optional<json::Value>& result) {
  if (!result) return "null";
  std::string text;
  try {
    text = json::write(redactJSONValue(*result));
  } catch (const std::exception&) {
    return "[result marshal error]";
  }
  return cutSummary(text);
}

std::string cutSummary(std::string_view text) { return cutToChars(text, kSummaryLimit); }

}  // namespace tsb::logging
