#pragma once
// Request bodies and results are logged with secret and personal members masked and cut to 1200
// characters.
#include <optional>
#include <string>
#include <string_view>

#include "json/json.hpp"

namespace tsb::logging {

bool isSensitiveJSONKey(std::string_view name);
std::string SummarizeRequestBodyForLog(std::string_view body);
// The same for a body already read: `parsed` is what json::parseValue gives for it.
std::string SummarizeRequestBodyForLog(std::string_view body, const std::optional<json::Value>& parsed);
std::string SummarizeResultForLog(const std::optional<json::Value>& result);
// First 1200 characters (code points; an invalid byte counts as one) and "…" when longer.
std::string cutSummary(std::string_view text);

}  // namespace tsb::logging
