#pragma once
// The dashboard files built into the executable (generated from the web folder at build time).
#include <string_view>
#include <vector>

namespace tsb::http {

struct WebFile {
  std::string_view name;  // file name inside the web folder, e.g. "index.html"
  std::string_view bytes;
};

const std::vector<WebFile>& webFiles();

}  // namespace tsb::http
