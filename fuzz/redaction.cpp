// Request bodies and device results on their way into the log: masking, cutting and the control-character
// escape that keeps request text on its own log line.
#include "logging/redaction.hpp"

#include <cstdint>
#include <limits>
#include <string>

#include "fuzz_support.hpp"
#include "json/json.hpp"
#include "logging/log_text.hpp"

using namespace tsb;

namespace {

std::size_t codePoints(std::string_view s) {
  std::size_t n = 0;
  for (char c : s)
    if ((static_cast<unsigned char>(c) & 0xc0) != 0x80) ++n;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::asText(data, size);

  const std::string summary = logging::SummarizeRequestBodyForLog(text);
  const auto parsed = json::parseValue(text);
  fuzz::check(logging::SummarizeRequestBodyForLog(text, parsed) == summary,
              "the summary of a body read once differs from the summary of the body");
  const std::string result = logging::SummarizeResultForLog(parsed);
  if (parsed) {
    // A summary of JSON is JSON text, so a line feed in a value can never start a log line of its own.
    fuzz::check(!fuzz::hasRawControl(summary), "a body's summary holds a raw control byte", summary);
    fuzz::check(!fuzz::hasRawControl(result), "a result's summary holds a raw control byte", result);
    // The summary is written only as far as its cut reaches, and must be the cut of the whole masked text.
    const std::string whole =
        json::writeMasked(*parsed, logging::isSensitiveJSONKey, "[redacted]", std::numeric_limits<std::size_t>::max());
    fuzz::check(logging::cutSummary(whole) == result, "a result's summary differs from the cut of its whole text");
    const auto masked = json::parseValue(whole);
    fuzz::check(masked && json::writeMasked(*masked, logging::isSensitiveJSONKey, "[redacted]",
                                            std::numeric_limits<std::size_t>::max()) == whole,
                "masking twice differs");
  }

  const std::string escaped = logging::escapeControls(text);
  fuzz::check(!fuzz::hasControlByte(escaped), "escapeControls left a control byte", escaped);

  const std::size_t limit = size % 64;
  const std::string byBytes = logging::cutToBytes(text, limit);
  fuzz::check(byBytes == text || byBytes.size() <= limit + 3, "cutToBytes kept more than its limit");
  const std::string byChars = logging::cutToChars(text, limit);
  fuzz::check(byChars == text || codePoints(byChars) <= limit + 1, "cutToChars kept more than its limit");
  const std::string cut = logging::cutSummary(text);
  fuzz::check(codePoints(cut) <= 1201, "a cut summary is longer than 1200 characters and its mark");
  return 0;
}
