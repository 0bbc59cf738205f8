#pragma once
// The file and console operations the bridge needs, with one Linux and one Windows side each.
#include <filesystem>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace tsb::platform {

// Reads a whole file. Failures read "open <path>: <reason>" or "read <path>: <reason>".
Result<std::string> readFile(const std::filesystem::path& path);

// A file opened for appending (created with 0600 where permission bits exist: what the bridge appends to,
// its logs, holds customer data), closed when it goes. Opening and closing take longer than a write: a
// caller that keeps writers in turn needs to hold its turn only for write().
class AppendFile {
 public:
  explicit AppendFile(const std::filesystem::path& path);
  ~AppendFile();
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;

  bool isOpen() const;
  // Hands `data` to the operating system in one write (more only when it takes less). False when the file
  // is not open or the write failed.
  bool write(std::string_view data);

 private:
#ifdef _WIN32
  void* handle_;
#else
  int fd_;
#endif
};

// Opens the file for appending, writes `data` and closes it. False when it could not be opened or written.
bool appendFile(const std::filesystem::path& path, std::string_view data);

// Creates a folder and any missing parents (0755 where permission bits exist). True when it exists after.
bool createFolders(const std::filesystem::path& path);

// As createFolders, but the folder itself is for the bridge's user only (0700; missing parents still get
// 0755). An existing folder loses any group and other permissions.
bool createPrivateFolder(const std::filesystem::path& path);

// Takes the group and other permissions from an existing file or folder, as one made by an older version
// may have them. A symbolic link, or a path that does not exist, is left alone. No effect on Windows, where
// these files live in folders of their user's own.
void makePrivate(const std::filesystem::path& path);

// Unbuffered writes to the standard streams; a missing stream loses the text silently. On a Windows
// console the UTF-8 text is shown as such whatever the console's code page.
void writeStdout(std::string_view text);
void writeStderr(std::string_view text);

}  // namespace tsb::platform
