#pragma once
// Fixtures shared by every test executable: a fresh temporary folder, and where the device simulator is.
#include <filesystem>
#include <string>
#include <string_view>

namespace tsb::testsupport {

// A fresh folder under the system's temporary folder, named "<prefix>-<random>-<sequence>", removed with
// everything in it when the object goes.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "tsb-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The path as UTF-8 text, for the APIs that take paths as text.
  std::string utf8() const;

 private:
  std::filesystem::path path_;
};

// The device simulator library built beside the tests; empty when it was not built.
std::string simPath();

}  // namespace tsb::testsupport
