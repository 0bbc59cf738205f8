#include "platform/durable_file.hpp"

#include <cstdint>
#include <string>

#include "platform/last_error.hpp"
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

#ifdef _WIN32
using Handle = HANDLE;
const Handle kNoHandle = INVALID_HANDLE_VALUE;

// Write access rather than append-only, so that a torn append can be cut off again; every write goes to the
// end, where sizeOf left the file pointer.
Handle openForAppend(const std::filesystem::path& path) {
  return CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                     nullptr);
}

// The file's size, with the file pointer moved to its end.
bool sizeOf(Handle h, std::uint64_t& size) {
  LARGE_INTEGER end{};
  if (!SetFilePointerEx(h, LARGE_INTEGER{}, &end, FILE_END)) return false;
  size = static_cast<std::uint64_t>(end.QuadPart);
  return true;
}

bool truncateTo(Handle h, std::uint64_t size) {
  LARGE_INTEGER at{};
  at.QuadPart = static_cast<LONGLONG>(size);
  return SetFilePointerEx(h, at, nullptr, FILE_BEGIN) && SetEndOfFile(h);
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

Handle openForAppend(const std::filesystem::path& path) {
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
}

bool sizeOf(Handle fd, std::uint64_t& size) {
  const off_t end = ::lseek(fd, 0, SEEK_END);
  if (end < 0) return false;
  size = static_cast<std::uint64_t>(end);
  return true;
}

bool truncateTo(Handle fd, std::uint64_t size) {
  for (;;) {
    if (::ftruncate(fd, static_cast<off_t>(size)) == 0) return true;
    if (errno != EINTR) return false;
  }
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
  std::uint64_t size = 0;  // where the last whole append ended
  bool torn = false;       // a failed append could not be cut off: the next one starts on a fresh line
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
  if (impl->handle == kNoHandle) return fail("open " + toUtf8(path) + ": " + lastErrorText());
  if (!sizeOf(impl->handle, impl->size)) return fail("open " + toUtf8(path) + ": " + lastErrorText());
  flushFolderOf(path);
  return DurableAppendFile(std::move(impl));
}

Result<void> DurableAppendFile::append(std::string_view data) {
  Impl& file = *impl_;
  // A write that failed half-way (a full disk) leaves a fragment; the next append written onto it would make
  // one damaged line of two records. The fragment is cut off, or failing that, fenced off by a line feed.
  std::string fenced;
  if (file.torn) {
    fenced = "\n";
    fenced += data;
    data = fenced;
  }
  std::string failure;
  if (!writeAll(file.handle, data)) {
    failure = "write " + toUtf8(file.path) + ": " + lastErrorText();
  } else if (!flush(file.handle)) {
    failure = "flush " + toUtf8(file.path) + ": " + lastErrorText();
  }
  if (failure.empty()) {
    // After a fragment that stayed, the end is asked for rather than counted.
    if (!file.torn || !sizeOf(file.handle, file.size)) file.size += data.size();
    file.torn = false;
    return {};
  }
  if (truncateTo(file.handle, file.size) && sizeOf(file.handle, file.size)) {
    flush(file.handle);
  } else {
    file.torn = true;
  }
  return fail(std::move(failure));
}

Result<void> replaceFileDurably(const std::filesystem::path& path, std::string_view data) {
  std::filesystem::path temporary = path;
  temporary += ".tmp";
  const std::string shown = toUtf8(temporary);
  const Handle h = openForWrite(temporary);
  if (h == kNoHandle) return fail("open " + shown + ": " + lastErrorText());
  const bool written = writeAll(h, data);
  const std::string writeReason = written ? std::string() : lastErrorText();
  const bool flushed = written && flush(h);
  const std::string flushReason = written && !flushed ? lastErrorText() : std::string();
  closeHandle(h);
  if (!written) return fail("write " + shown + ": " + writeReason);
  if (!flushed) return fail("flush " + shown + ": " + flushReason);
  if (!renameOver(temporary, path)) return fail("rename " + shown + ": " + lastErrorText());
  flushFolderOf(path);
  return {};
}

}  // namespace tsb::platform
