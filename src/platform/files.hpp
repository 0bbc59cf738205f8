#pragma once
// The file and console operations the bridge needs, with one Linux and one Windows side each.
#include <filesystem>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace tsb::platform {

// Reads a whole file. Failures read "open <path>: <reason>" or "read <path>: <reason>".
Result<std::string> readFile(const std::filesystem::path& path);

// Opens the file for appending (created with 0644 where permission bits exist), hands `data` to the
// operating system in one write and closes it. False when the file could not be opened or written.
bool appendFile(const std::filesystem::path& path, std::string_view data);

// Creates a folder and any missing parents (0755 where permission bits exist). True when it exists after.
bool createFolders(const std::filesystem::path& path);

// Unbuffered writes to the standard streams; a missing stream loses the text silently. On a Windows
// console the UTF-8 text is shown as such whatever the console's code page.
void writeStdout(std::string_view text);
void writeStderr(std::string_view text);

}  // namespace tsb::platform
