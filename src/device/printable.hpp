#pragma once
// Whether the register can print the texts of a request as they were sent. The register holds ISO-8859-9
// alone: a character outside it, or a byte that is not UTF-8, would come out as "?" or as other letters, so
// such a text is refused rather than passed on.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tsb::device {

inline constexpr std::string_view kCannotPrint = "cannot be printed by the register";
// A NUL ends a text where the library reads it: everything after it would be dropped unseen.
inline constexpr std::string_view kNulCharacter = "a NUL character (U+0000) cannot be passed to the register";

// The first thing in a JSON value that the register cannot print.
struct Unprintable {
  // Where it stands, from the value itself: "" for the value, ".name" for the member "name" of an object,
  // "[0]" for the first element of an array, and so on down ("items[2].name" reads ".items[2].name"). A
  // character in a member's own name stands at the object that holds the member.
  std::string path;
  // The names of the object members on that path, outermost first.
  std::vector<std::string> names;
  // What it is, and that it cannot be printed:
  //   "☕" (U+2615) cannot be printed by the register
  // (the character, and its code point in at least four upper-case hexadecimal digits);
  //   "\ud800" (U+D800) cannot be printed by the register
  // for the escape of a lone surrogate, in lower case whatever its case in the request; and
  //   byte 0xFF is not UTF-8 and cannot be printed by the register
  // for a byte that begins no UTF-8 sequence, or begins one that is cut short or malformed; and kNulCharacter
  // for the escape \u0000.
  std::string why;
};

// Checks every string in `raw`, a JSON value the JSON reader has already accepted (member names and values
// alike, escapes resolved as a JSON reader resolves them); outside strings JSON is ASCII. nullopt when the
// register can print all of them.
std::optional<Unprintable> firstUnprintable(std::string_view raw);

}  // namespace tsb::device
