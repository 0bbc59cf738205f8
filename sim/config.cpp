/*
 * Finds the folder the simulator library was loaded from and turns a JSON settings file into a
 * SimConfig. Neither function reports failure by throwing an error of its own: the folder comes
 * back empty, and the config carries found and errors. A refused fault rule or password adds an
 * error while the rest of the file still applies.
 */
#include "config.hpp"

#include <fstream>
#include <iterator>
#include <system_error>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace sim {

std::filesystem::path libraryFolder() {
  // Any address inside this library names it.
  static const char kAnchor = 0;
#if defined(_WIN32)
  HMODULE module = nullptr;
  // The first flag makes the second argument an address inside the module instead of a name; the
  // other leaves the reference count alone, so no FreeLibrary is owed.
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          reinterpret_cast<LPCWSTR>(&kAnchor), &module)) {
    return {};
  }
  std::wstring name(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(module, name.data(), static_cast<DWORD>(name.size()));
    if (n == 0) return {};
    // A cut-off name returns the full buffer size, so only a smaller count proves it whole; a
    // filled 260-character buffer is retried at 520.
    if (n < name.size()) {
      name.resize(n);
      break;
    }
    name.resize(name.size() * 2);
  }
  return std::filesystem::path(name).parent_path();
#else
  Dl_info info{};
  if (dladdr(&kAnchor, &info) == 0 || info.dli_fname == nullptr) return {};
  std::error_code ec;
  auto file = std::filesystem::absolute(info.dli_fname, ec);
  if (ec) file = info.dli_fname;
  return file.parent_path();
#endif
}

SimConfig loadConfig(const std::filesystem::path& file) {
  SimConfig config;
  config.path = file;
  std::ifstream in(file, std::ios::binary);
  if (!in) return config;
  // Set before parsing, so a broken file can be told from an absent one.
  config.found = true;
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto json = parseJson(text);
  if (!json || !json->is_object()) {
    config.errors.push_back("devicesim.json is not a JSON object");
    return config;
  }
  if (const auto it = json->find("faults"); it != json->end()) {
    if (!it->is_array()) {
      config.errors.push_back("faults must be an array");
    } else {
      for (std::size_t i = 0; i < it->size(); ++i) {
        auto rule = parseFaultRule((*it)[i]);
        // Refused rules do not use up the limit, yet errors give the position in the file.
        if (rule && config.faults.size() < FaultRules::kMaxRules) {
          config.faults.push_back(std::move(*rule));
        } else if (rule) {
          config.errors.push_back("faults[" + std::to_string(i) + "]: too many fault rules");
        } else {
          config.errors.push_back("faults[" + std::to_string(i) + "]: " + rule.error());
        }
      }
    }
  }
  if (const auto it = json->find("supervisorPassword"); it != json->end()) {
    if (!it->is_string()) {
      config.errors.push_back("supervisorPassword must be a string");
    } else if (!it->get_ref<const std::string&>().empty()) {
      config.supervisorPassword = it->get<std::string>();
    }
  }
  return config;
}

}  // namespace sim
