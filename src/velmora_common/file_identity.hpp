#pragma once
// What a file is on disk, as far as a reader that keeps something it made
// of the file between calls needs to tell "the same file, unchanged": the
// device and inode, the size and the modification and change times. A
// rename over the path gives another inode; a rewrite in place moves the
// times or the size.
//
// The file system stamps times at the kernel's tick, so two rewrites within
// one tick can leave equal stamps. A reader therefore keeps what it read
// only when the file was settled before the read began: its last change at
// least kSettleTime older than the clock then (as git treats a "racy"
// index). The last change is the ctime, which the kernel sets to its own
// clock on every write, truncate, rename and utime; the mtime can be set to
// any value (a copy that keeps it, a date in the future) and says nothing.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>

namespace velmora::common {

inline constexpr std::chrono::nanoseconds kSettleTime = std::chrono::seconds(1);

struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  std::int64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// The identity of what `path` names (links followed); absent when stat()
// fails for any reason. Thread-safe.
[[nodiscard]] std::optional<FileIdentity> file_identity(const std::filesystem::path& path) noexcept;
// The same for the file `name` in the folder open as `folder_fd`.
[[nodiscard]] std::optional<FileIdentity> file_identity_at(int folder_fd, const char* name) noexcept;

// The wall clock in the file system's terms, read before a file is read.
[[nodiscard]] std::int64_t file_clock_now_ns() noexcept;

// True when the ctime of `id` lies at least kSettleTime before
// `read_began_ns` (a file_clock_now_ns() taken before the file was read): a
// later change must then show in the stamps.
[[nodiscard]] bool settled_before(const FileIdentity& id, std::int64_t read_began_ns) noexcept;

namespace internal {
// What file_clock_now_ns() adds to the wall clock (ScopedFileClockShift).
[[nodiscard]] std::atomic<std::int64_t>& file_clock_shift_ns() noexcept;
}  // namespace internal

}  // namespace velmora::common
