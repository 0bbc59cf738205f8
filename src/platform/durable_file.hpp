#pragma once
// Files whose writes must survive a crash or a power cut once the call returns: an append-only record and
// a whole-file replacement that is either the old file or the new one, never a mix. What they hold is kept
// from other users of the machine (0600 where permission bits exist).
#include <filesystem>
#include <memory>
#include <string_view>

#include "util/error.hpp"

namespace tsb::platform {

// An append-only file kept open by its one writer. Every append reaches the disk (fsync / FlushFileBuffers)
// before it returns; one that fails is cut off again, so the file ends with the last whole append. Failures
// read "open <path>: <reason>", "write <path>: <reason>" or "flush <path>: <reason>".
class DurableAppendFile {
 public:
  // Opens the file for appending, creating it (and making its folder entry durable) when missing.
  static Result<DurableAppendFile> open(const std::filesystem::path& path);

  DurableAppendFile(DurableAppendFile&&) noexcept;
  DurableAppendFile& operator=(DurableAppendFile&&) noexcept;
  ~DurableAppendFile();

  Result<void> append(std::string_view data);

 private:
  struct Impl;
  explicit DurableAppendFile(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Writes `data` to "<path>.tmp", flushes it to disk and renames it over `path`. A crash at any moment
// leaves either the whole old file or the whole new one.
Result<void> replaceFileDurably(const std::filesystem::path& path, std::string_view data);

}  // namespace tsb::platform
