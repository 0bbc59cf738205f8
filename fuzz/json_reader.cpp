// The request body readers: the raw-member reader, the array reader, the value reader and the writer that
// prints what was read. Checks that the readers agree with each other and that written JSON reads back to
// the same text.
#include <cstdint>
#include <string>

#include "fuzz_support.hpp"
#include "json/json.hpp"

using namespace tsb;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::asText(data, size);

  const auto members = json::parseObjectRaw(text);
  const auto both = json::parseObjectWithValue(text);
  const auto value = json::parseValue(text);
  fuzz::check(members.has_value() == both.has_value(), "parseObjectRaw and parseObjectWithValue disagree");
  if (members) {
    fuzz::check(*members == both->members, "the two object readers give different members");
    for (const auto& [name, raw] : *members) {
      // In a document the value reader reads, every member's raw text reads as a value of its own. (The raw
      // reader also takes numbers beyond the float range, which the value reader refuses.)
      if (value) fuzz::check(json::parseValue(raw).has_value(), "a member's raw text is not JSON", raw);
      (void)json::decodeString(raw);
      (void)json::rawInt64(raw);
      (void)json::rawUint64(raw);
      (void)json::isRawNull(raw);
      // A member is read element by element exactly when it is an array.
      fuzz::check(both->members.arrays.contains(name) == raw.starts_with('['), "array members read apart wrongly",
                  name);
    }
    // The elements' members read with the body are what each element's own text gives.
    for (const auto& [name, elements] : both->members.arrays) {
      const auto texts = json::parseArrayRaw(both->members.at(name));
      fuzz::check(texts.has_value() && texts->size() == elements.size(), "an array member's elements differ", name);
      for (std::size_t i = 0; i < elements.size(); ++i) {
        fuzz::check(json::parseObjectRaw((*texts)[i]).value_or(json::RawMembers{}) == elements[i],
                    "an element's members differ", (*texts)[i]);
      }
    }
    fuzz::check(json::parseRawObject(text).has_value(), "parseRawObject refuses what parseObjectRaw reads");
  }

  if (const auto elements = json::parseArrayRaw(text)) {
    for (const auto raw : *elements)
      if (value) fuzz::check(json::parseValue(raw).has_value(), "an element is not JSON", raw);
  }

  if (both && both->value) {
    fuzz::check(value.has_value() && json::write(*value) == json::write(*both->value),
                "parseValue and parseObjectWithValue read different values");
  }
  if (value) {
    // What the writer prints reads back to a value the writer prints the same way.
    const std::string written = json::write(*value);
    const auto again = json::parseValue(written);
    fuzz::check(again.has_value(), "written JSON does not read back", written);
    fuzz::check(json::write(*again) == written, "written JSON changes when read and written again", written);
    fuzz::check(!fuzz::hasRawControl(written), "written JSON holds a raw control byte", written);
  }
  return 0;
}
