#include "support/temp_dir.hpp"

#include <atomic>
#include <random>
#include <system_error>

namespace tsb::testsupport {

TempDir::TempDir(std::string_view prefix) {
  // Test executables run side by side (ctest -j, the Wine and native suites at once): a random part keeps
  // their folders apart, the sequence keeps the folders of one process apart.
  static std::atomic<unsigned> sequence{0};
  std::random_device rd;
  const auto base = std::filesystem::temp_directory_path();
  for (;;) {
    path_ = base / (std::string(prefix) + "-" + std::to_string(rd()) + "-" + std::to_string(sequence.fetch_add(1)));
    if (std::filesystem::create_directories(path_)) break;
  }
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::utf8() const {
  const auto u = path_.u8string();
  return std::string(u.begin(), u.end());
}

std::string simPath() {
#ifdef TSB_SIM_PATH
  return TSB_SIM_PATH;
#else
  return {};
#endif
}

}  // namespace tsb::testsupport
