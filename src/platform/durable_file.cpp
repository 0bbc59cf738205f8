#include "platform/durable_file.hpp"

#include <system_error>

#include "platform/paths.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>

#include <fcntl.h>
#include <unistd.h>
#endif

namespace tsb::platform {
namespace {

std::string lowerFirst(std::string text) {
  // Failure texts are lower-case throughout the bridge.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.')) text.pop_back();
  return text;
}

#ifdef _WIN32
using Handle = HANDLE;
const Handle kNoHandle = INVALID_HANDLE_VALUE;

std::string lastReason() { return lowerFirst(std::system_category().message(static_cast<int>(GetLastError()))); }

Handle openForAppend(const std::filesystem::path& path) {
  return CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                     nullptr);
}

Handle openForWrite(const std::filesystem::path& path) {
  return CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
}

bool writeAll(Handle h, std::string_view data) {
  while (!data.empty()) {
    DWORD written = 0;
    const DWORD chunk = data.size() > 1u << 30 ? 1u << 30 : static_cast<DWORD>(data.size());
    if (!WriteFile(h, data.data(), chunk, &written, nullptr) || written == 0) return false;
    data.remove_prefix(written);
  }
  return true;
}

bool flush(Handle h) { return FlushFileBuffers(h) != 0; }
void closeHandle(Handle h) { CloseHandle(h); }

// Folder entries are made durable by the file system itself on Windows.
void flushFolderOf(const std::filesystem::path&) {}

bool renameOver(const std::filesystem::path& from, const std::filesystem::path& to) {
  return MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}
#else
using Handle = int;
const Handle kNoHandle = -1;

std::string lastReason() { return lowerFirst(std::generic_category().message(errno)); }

Handle openForAppend(const std::filesystem::path& path) {
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
}

Handle openForWrite(const std::filesystem::path& path) {
  return ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CREAT | O_CLOEXEC, 0600);
}

bool writeAll(Handle fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool flush(Handle fd) { return ::fsync(fd) == 0; }
void closeHandle(Handle fd) { ::close(fd); }

// A new or renamed name survives a power cut only once its folder is flushed too.
void flushFolderOf(const std::filesystem::path& path) {
  std::filesystem::path folder = path.parent_path();
  if (folder.empty()) folder = ".";
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

bool renameOver(const std::filesystem::path& from, const std::filesystem::path& to) {
  return ::rename(from.c_str(), to.c_str()) == 0;
}
#endif

}  // namespace

struct DurableAppendFile::Impl {
  std::filesystem::path path;
  Handle handle = kNoHandle;
  ~Impl() {
    if (handle != kNoHandle) closeHandle(handle);
  }
};

DurableAppendFile::DurableAppendFile(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
DurableAppendFile::DurableAppendFile(DurableAppendFile&&) noexcept = default;
DurableAppendFile& DurableAppendFile::operator=(DurableAppendFile&&) noexcept = default;
DurableAppendFile::~DurableAppendFile() = default;

Result<DurableAppendFile> DurableAppendFile::open(const std::filesystem::path& path) {
  auto impl = std::make_unique<Impl>();
  impl->path = path;
  impl->handle = openForAppend(path);
  if (impl->handle == kNoHandle) return fail("open " + toUtf8(path) + ": " + lastReason());
  flushFolderOf(path);
  return DurableAppendFile(std::move(impl));
}

Result<void> DurableAppendFile::append(std::string_view data) {
  if (!writeAll(impl_->handle, data)) return fail("write " + toUtf8(impl_->path) + ": " + lastReason());
  if (!flush(impl_->handle)) return fail("flush " + toUtf8(impl_->path) + ": " + lastReason());
  return {};
}

Result<void> replaceFileDurably(const std::filesystem::path& path, std::string_view data) {
  std::filesystem::path temporary = path;
  temporary += ".tmp";
  const std::string shown = toUtf8(temporary);
  const Handle h = openForWrite(temporary);
  if (h == kNoHandle) return fail("open " + shown + ": " + lastReason());
  const bool written = writeAll(h, data);
  const std::string writeReason = written ? std::string() : lastReason();
  const bool flushed = written && flush(h);
  const std::string flushReason = written && !flushed ? lastReason() : std::string();
  closeHandle(h);
  if (!written) return fail("write " + shown + ": " + writeReason);
  if (!flushed) return fail("flush " + shown + ": " + flushReason);
  if (!renameOver(temporary, path)) return fail("rename " + shown + ": " + lastReason());
  flushFolderOf(path);
  return {};
}

}  // namespace tsb::platform
