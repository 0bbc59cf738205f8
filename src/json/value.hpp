#pragma once
// The value types of the JSON module.
#include <nlohmann/json.hpp>

namespace tsb::json {

// A JSON value. Objects keep their members sorted by name in ascending byte order, which is the order
// the writer emits them in ("map-like" objects).
using Value = nlohmann::json;

// A JSON document as a person wrote it: objects keep their members in file order (a name written twice
// keeps its first place and its last value), and numbers keep their kind: an integer literal is a
// signed or unsigned 64-bit integer where it fits, anything else a 64-bit float.
using Document = nlohmann::ordered_json;

}  // namespace tsb::json
