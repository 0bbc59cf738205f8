#pragma once
// The dashboard files built into the executable (generated from the web folder at build time).
#include <string_view>
#include <vector>

namespace tsb::api {

struct WebFile {
  std::string_view name;  // file name inside the web folder, e.g. "index.html"
  std::string_view bytes;
};

const std::vector<WebFile>& webFiles();

// The API's OpenAPI description (api/openapi.json) and the JavaScript client (clients/js/bridge.mjs), built
// in alike but outside the dashboard's folder.
std::string_view openApiDescription();
std::string_view clientModule();

}  // namespace tsb::api
