#pragma once
// A lock file held for as long as the process keeps the object: one process at a time owns what the lock
// guards. The lock is the operating system's (flock / LockFileEx), so it goes with the process however that
// ends, and the file itself is left in place (removing it would let two processes lock two different files
// of the same name).
#include <filesystem>
#include <memory>

#include "util/error.hpp"

namespace tsb::platform {

class FileLock {
 public:
  // Creates the file when missing and takes its exclusive lock without waiting. Failures read
  // "open <path>: <reason>" or "lock <path>: held by another process".
  static Result<FileLock> acquire(const std::filesystem::path& path);

  FileLock(FileLock&&) noexcept;
  FileLock& operator=(FileLock&&) noexcept;
  ~FileLock();

 private:
  struct Impl;
  explicit FileLock(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tsb::platform
