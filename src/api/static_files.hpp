#pragma once
// The dashboard files built into the executable, served under "GET /web/" and at "GET /".
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "api/api_types.hpp"

namespace tsb::api {

// "GET /web/": the embedded file named by the rest of the path; "/web/" itself serves index.html's content
// and ".../index.html" is redirected to "./". Single byte ranges are honoured.
void handleWebFiles(Exchange& ex);
// "GET /": the dashboard page for "/" itself, 404 for every other path.
void handleRoot(Exchange& ex);

// "GET /api/openapi.json" and "GET /sdk/bridge.mjs": the API's description and the JavaScript client,
// served as the dashboard's files are.
void handleOpenApi(Exchange& ex);
void handleClientModule(Exchange& ex);

// The Content-Type of a file by its extension.
std::string_view contentTypeFor(std::string_view name);

struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t length = 0;
};
enum class RangeError { Invalid, NoOverlap };
// Reads a Range header against a body of `size` bytes: no ranges when the header is empty, the ranges that
// overlap the body otherwise.
std::optional<std::vector<ByteRange>> parseRange(std::string_view header, std::uint64_t size, RangeError& error);

}  // namespace tsb::api
