#pragma once
// Lock over a whole file, exclusive or shared, taken at once or refused (and
// one exclusive form that waits). The lock belongs to the handle's own open
// file description, so a second exclusive lock on the same file is refused
// whether it comes from another process or from this one; shared locks
// coexist with each other but not with an exclusive one. Each FileLock is
// used by one owner; different handles may be used from different threads.
#include <expected>
#include <filesystem>
#include <string>

namespace velmora::platform {

struct LockError {
  enum class Kind {
    Open,     // the lock file could not be opened or created
    Refused,  // another handle holds the lock, or the lock request failed
  };
  Kind kind;
  std::string message;  // names the path and the OS reason
};

class FileLock {
 public:
  // Opens `path` for writing (created when missing, contents left alone) and
  // takes the lock without waiting. Open when the file cannot be opened;
  // Refused when the lock is held elsewhere, after closing the new handle.
  [[nodiscard]] static std::expected<FileLock, LockError> acquire(const std::filesystem::path& path);
  // As acquire, but waits for the lock while another handle holds it, so a
  // short step of several processes runs one at a time. Open when the file
  // cannot be opened; Refused only when the lock request itself fails.
  [[nodiscard]] static std::expected<FileLock, LockError> acquire_waiting(const std::filesystem::path& path);
  // A shared lock for readers: opens `path` for reading (created when
  // missing) and takes the lock without waiting; Refused while an exclusive
  // lock is held.
  [[nodiscard]] static std::expected<FileLock, LockError> acquire_shared(const std::filesystem::path& path);

  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  // Closing the handle ends the lock.
  ~FileLock();

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  FileLock(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  static std::expected<FileLock, LockError> take(const std::filesystem::path& path, int open_flags, int operation,
                                                 bool wait = false);
  int fd_ = -1;
  std::filesystem::path path_;
};

}  // namespace velmora::platform
