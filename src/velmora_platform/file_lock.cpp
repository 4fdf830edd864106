/*
 * Holds a whole-file lock through an open descriptor. The three acquire forms differ only in open
 * mode, lock type and waiting, and all go through take, which opens the file and then locks it.
 * The lock lives as long as the descriptor, whose ownership moves with the handle.
 */
#include "velmora_platform/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace velmora::platform {

std::expected<FileLock, LockError> FileLock::acquire(const std::filesystem::path& path) {
  return take(path, O_WRONLY, LOCK_EX);
}

std::expected<FileLock, LockError> FileLock::acquire_waiting(const std::filesystem::path& path) {
  return take(path, O_WRONLY, LOCK_EX, /*wait=*/true);
}

std::expected<FileLock, LockError> FileLock::acquire_shared(const std::filesystem::path& path) {
  return take(path, O_RDONLY, LOCK_SH);
}

std::expected<FileLock, LockError> FileLock::take(const std::filesystem::path& path, int open_flags, int operation,
                                                bool wait) {
  int fd;
  do {
    // Close-on-exec matters: a descriptor inherited by an executed program would keep the lock
    // held after this handle closes.
    fd = ::open(path.c_str(), open_flags | O_CREAT | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(LockError{LockError::Kind::Open, path.string() + ": " + std::strerror(errno)});
  int rc;
  do {
    rc = ::flock(fd, wait ? operation : operation | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // Saved first, since close may overwrite errno.
    int err = errno;
    ::close(fd);
    return std::unexpected(LockError{LockError::Kind::Refused, path.string() + ": " + std::strerror(err)});
  }
  return FileLock(fd, path);
}

FileLock::FileLock(FileLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    // The lock held so far ends before the other handle's is taken over.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace velmora::platform
