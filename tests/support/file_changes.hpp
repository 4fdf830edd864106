#pragma once
// The ways a sibling program or a user changes a file the daemon keeps
// something of, between two of its calls: each replaces the content of
// `path` with `bytes`. Tests of a kept store run every row: the call after
// the change must answer from `bytes`, as a new daemon would.
//
// Rows with `same_tick` make the change at once after the write before it,
// so the two can share every time stamp: they test the settle rule and must
// run with the real clock (no ScopedFileClockShift).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace velmora::test_support {

struct FileChange {
  std::string_view name;
  void (*apply)(const std::filesystem::path& path, std::string_view bytes);
  bool same_tick = false;
};

namespace file_changes_detail {

inline void write_fd(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) throw std::runtime_error("write failed");
    done += static_cast<std::size_t>(n);
  }
}

inline void write_with(const std::filesystem::path& path, std::string_view bytes, int flags) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | flags, 0644);
  if (fd < 0) throw std::runtime_error("open failed: " + path.string());
  write_fd(fd, bytes);
  ::close(fd);
}

inline timespec mtime_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw std::runtime_error("stat failed: " + path.string());
  return st.st_mtim;
}

inline void set_mtime(const std::filesystem::path& path, timespec mtime) {
  timespec times[2] = {{0, UTIME_OMIT}, mtime};
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) throw std::runtime_error("utimensat failed");
}

// `cp new old`: the inode kept, the file truncated and written.
inline void copy_in_place(const std::filesystem::path& p, std::string_view b) { write_with(p, b, O_TRUNC); }

// `dd conv=notrunc` of a file as long: written over, never shorter, with
// the old mtime put back (`touch -r`).
inline void over_write_mtime_restored(const std::filesystem::path& p, std::string_view b) {
  const timespec old = mtime_of(p);
  write_with(p, b, 0);
  std::filesystem::resize_file(p, b.size());
  set_mtime(p, old);
}

inline void rename_over(const std::filesystem::path& p, std::string_view b) {
  auto tmp = p;
  tmp += ".new";
  write_with(tmp, b, O_TRUNC);
  std::filesystem::rename(tmp, p);
}

inline void delete_and_recreate(const std::filesystem::path& p, std::string_view b) {
  std::filesystem::remove(p);
  write_with(p, b, O_EXCL);
}

inline void truncate_then_write(const std::filesystem::path& p, std::string_view b) {
  std::filesystem::resize_file(p, 0);
  write_with(p, b, 0);
}

inline void future_mtime(const std::filesystem::path& p, std::string_view b) {
  write_with(p, b, O_TRUNC);
  timespec t{};
  ::clock_gettime(CLOCK_REALTIME, &t);
  t.tv_sec += 86400 * 365;
  set_mtime(p, t);
}

inline void past_mtime(const std::filesystem::path& p, std::string_view b) {
  write_with(p, b, O_TRUNC);
  set_mtime(p, timespec{978307200, 0});  // 2001-01-01
}

// The folder holding the file moved aside and a link to a copy of it, with
// the new content, put in its place.
inline void folder_swapped_for_link(const std::filesystem::path& p, std::string_view b) {
  const auto folder = p.parent_path();
  auto copy = folder;
  copy += ".swapped";
  std::filesystem::copy(folder, copy, std::filesystem::copy_options::recursive);
  write_with(copy / p.filename(), b, O_TRUNC);
  auto aside = folder;
  aside += ".old";
  std::filesystem::rename(folder, aside);
  std::filesystem::create_directory_symlink(copy, folder);
}

// The same file rewritten as long, with the old mtime, within the tick
// of the write before it.
inline void same_tick_rewrite(const std::filesystem::path& p, std::string_view b) {
  over_write_mtime_restored(p, b);
}

}  // namespace file_changes_detail

// Every change, in one table.
[[nodiscard]] inline std::span<const FileChange> file_changes() {
  namespace d = file_changes_detail;
  static const FileChange rows[] = {
      {"copied in place (cp)", d::copy_in_place},
      {"written over as long, mtime restored (dd conv=notrunc, touch -r)", d::over_write_mtime_restored},
      {"renamed over", d::rename_over},
      {"deleted and created again", d::delete_and_recreate},
      {"truncated, then written", d::truncate_then_write},
      {"written with a future mtime", d::future_mtime},
      {"written with a past mtime", d::past_mtime},
      {"folder swapped for a link to a changed copy", d::folder_swapped_for_link},
      {"rewritten within the same tick, mtime restored", d::same_tick_rewrite, true},
  };
  return rows;
}

}  // namespace velmora::test_support
