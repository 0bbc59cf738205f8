/*
 * Takes an exclusive lock on a file by opening it and then locking the open handle. Two sets of
 * helpers with the same names hide the system calls, so acquire() is written once for both
 * systems. The handle sits in an Impl owned by a unique_ptr: moving a FileLock hands the lock on,
 * and destroying the owner closes the handle.
 */
#include "platform/file_lock.hpp"

#include "platform/last_error.hpp"
#include "platform/paths.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

namespace tsb::platform {
namespace {

#ifdef _WIN32
using Handle = HANDLE;
const Handle kNoHandle = INVALID_HANDLE_VALUE;

// Other processes may open the file (and fail to lock it); the lock, not the sharing mode, decides.
Handle openLockFile(const std::filesystem::path& path) {
  return CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                     OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Returns whether the lock was taken; false with ERROR_LOCK_VIOLATION when another process holds it.
bool lockNow(Handle h) {
  // The lock covers one byte at offset 0. That byte need not exist, so a newly created, empty file
  // can be locked.
  OVERLAPPED at{};
  return LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at) != 0;
}
bool heldElsewhere() { return GetLastError() == ERROR_LOCK_VIOLATION; }
void closeHandle(Handle h) { CloseHandle(h); }
#else
using Handle = int;
const Handle kNoHandle = -1;

Handle openLockFile(const std::filesystem::path& path) {
  // O_CLOEXEC matters for the lock: flock belongs to the open file description, so a program
  // started from here that inherited the descriptor would keep the lock held after this process
  // closed its own.
  return ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
}

bool lockNow(Handle fd) {
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    // A signal may interrupt the call, so EINTR tries again. Other errors leave errno for
    // heldElsewhere(), which has to be asked straight afterwards.
    if (errno != EINTR) return false;
  }
}
bool heldElsewhere() { return errno == EWOULDBLOCK; }
void closeHandle(Handle fd) { ::close(fd); }
#endif

}  // namespace

struct FileLock::Impl {
  Handle handle = kNoHandle;
  ~Impl() {
    // Closing the last handle releases the lock.
    if (handle != kNoHandle) closeHandle(handle);
  }
};

FileLock::FileLock(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FileLock::FileLock(FileLock&&) noexcept = default;
FileLock& FileLock::operator=(FileLock&&) noexcept = default;
FileLock::~FileLock() = default;

Result<FileLock> FileLock::acquire(const std::filesystem::path& path) {
  // Impl owns the handle from here on, so a failed lock also closes the file.
  auto impl = std::make_unique<Impl>();
  impl->handle = openLockFile(path);
  if (impl->handle == kNoHandle) return fail("open " + toUtf8(path) + ": " + lastErrorText());
  if (!lockNow(impl->handle)) {
    if (heldElsewhere()) return fail("lock " + toUtf8(path) + ": held by another process");
    return fail("lock " + toUtf8(path) + ": " + lastErrorText());
  }
  return FileLock(std::move(impl));
}

}  // namespace tsb::platform
