#include "platform/files.hpp"

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "platform/paths.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace tsb::platform {
namespace {

// Takes an errno value. A GetLastError() code would be looked up in the wrong table.
std::string reasonOf(int err) {
  std::string text = std::generic_category().message(err);
  // Failure texts are lower-case throughout the bridge.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

#ifdef _WIN32
void writeHandle(DWORD which, std::string_view text) {
  HANDLE h = GetStdHandle(which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE || text.empty()) return;
  DWORD mode = 0;
  // GetConsoleMode fails for a pipe or a file, which makes it the test that picks between UTF-16
  // text and raw bytes.
  if (GetConsoleMode(h, &mode)) {
    const std::wstring wide = widen(text);
    DWORD written = 0;
    WriteConsoleW(h, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
    return;
  }
  // A pipe or file gets the bytes unchanged: no carriage returns are added.
  while (!text.empty()) {
    DWORD written = 0;
    // A write that takes zero bytes must end the loop, as the text would never get shorter.
    if (!WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) || written == 0) return;
    text.remove_prefix(written);
  }
}
#else
void writeFd(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}
#endif

}  // namespace

Result<std::string> readFile(const std::filesystem::path& path) {
  const std::string shown = toUtf8(path);
#ifdef _WIN32
  std::FILE* f = _wfopen(path.c_str(), L"rb");
#else
  std::FILE* f = std::fopen(path.c_str(), "rb");
#endif
  if (f == nullptr) return fail("open " + shown + ": " + reasonOf(errno));
  std::string data;
  char buf[16384];
  for (;;) {
    const std::size_t n = std::fread(buf, 1, sizeof buf, f);
    data.append(buf, n);
    // A short count means end of file or an error, and ferror() tells them apart. A file of
    // exactly 16384 bytes needs a second read, which returns 0.
    if (n < sizeof buf) break;
  }
  const bool failed = std::ferror(f) != 0;
  // Saved before fclose(), which may change errno.
  const int err = errno;
  std::fclose(f);
  // The C standard does not require fread() to set errno, so a 0 becomes EIO; otherwise the
  // failure would carry a success message.
  if (failed) return fail("read " + shown + ": " + reasonOf(err != 0 ? err : EIO));
  return data;
}

#ifdef _WIN32
AppendFile::AppendFile(const std::filesystem::path& path)
    : handle_(CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                          nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr)) {}

AppendFile::~AppendFile() {
  if (isOpen()) CloseHandle(handle_);
}

bool AppendFile::isOpen() const { return handle_ != INVALID_HANDLE_VALUE; }

bool AppendFile::write(std::string_view data) {
  if (!isOpen()) return false;
  DWORD written = 0;
  return WriteFile(handle_, data.data(), static_cast<DWORD>(data.size()), &written, nullptr) && written == data.size();
}
#else
AppendFile::AppendFile(const std::filesystem::path& path) {
  do {
    fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  } while (fd_ < 0 && errno == EINTR);
}

AppendFile::~AppendFile() {
  if (isOpen()) ::close(fd_);
}

bool AppendFile::isOpen() const { return fd_ >= 0; }

bool AppendFile::write(std::string_view data) {
  if (!isOpen()) return false;
  std::string_view rest = data;
  // Empty data on an open file skips the loop and counts as success.
  while (!rest.empty()) {
    const ssize_t n = ::write(fd_, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}
#endif

bool appendFile(const std::filesystem::path& path, std::string_view data) {
  // A failed open needs no check of its own, since write() answers false for a file that is not
  // open.
  AppendFile file(path);
  return file.write(data);
}

bool createFolders(const std::filesystem::path& path) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) return true;
#ifdef _WIN32
  std::filesystem::create_directories(path, ec);
#else
  // Level by level with 0755 (less the umask) rather than the 0777 the library would ask for.
  std::filesystem::path partial;
  // For "/a/b" this tries "/", "/a" and "/a/b" in turn. Levels already there give EEXIST and are
  // passed over.
  for (const auto& part : path) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) break;
  }
#endif
  // This check decides the result, not the calls before it: EEXIST also comes from a plain file of
  // that name, and another process may have created the folder meanwhile.
  return std::filesystem::is_directory(path, ec);
}

bool createPrivateFolder(const std::filesystem::path& path) {
#ifdef _WIN32
  return createFolders(path);
#else
  std::error_code ec;
  if (!std::filesystem::is_directory(path, ec)) {
    if (path.has_parent_path() && path.parent_path() != path && !createFolders(path.parent_path())) return false;
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  makePrivate(path);
  return std::filesystem::is_directory(path, ec);
#endif
}

void makePrivate(const std::filesystem::path& path) {
#ifdef _WIN32
  (void)path;
#else
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return;
  if ((st.st_mode & 077) == 0) return;
  // A failure (a file of another user) leaves the file as it was.
  (void)::chmod(path.c_str(), st.st_mode & 07700);
#endif
}

void writeStdout(std::string_view text) {
#ifdef _WIN32
  writeHandle(STD_OUTPUT_HANDLE, text);
#else
  writeFd(STDOUT_FILENO, text);
#endif
}

void writeStderr(std::string_view text) {
#ifdef _WIN32
  writeHandle(STD_ERROR_HANDLE, text);
#else
  writeFd(STDERR_FILENO, text);
#endif
}

}  // namespace tsb::platform
