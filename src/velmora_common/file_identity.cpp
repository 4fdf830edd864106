/*
 * Reduces stat results to comparable identities and judges whether one is old enough to rely on. A
 * caller takes the clock first, then reads the file, and passes that earlier time to
 * settled_before.
 */
#include "velmora_common/file_identity.hpp"

#include <sys/stat.h>

#include <ctime>

namespace velmora::common {

namespace {

std::int64_t ns_of(const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

FileIdentity identity_of(const struct stat& st) {
  return FileIdentity{st.st_dev, st.st_ino, static_cast<std::int64_t>(st.st_size), ns_of(st.st_mtim),
                      ns_of(st.st_ctim)};
}

}  // namespace

std::optional<FileIdentity> file_identity(const std::filesystem::path& path) noexcept {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return identity_of(st);
}

std::optional<FileIdentity> file_identity_at(int folder_fd, const char* name) noexcept {
  struct stat st {};
  // Flags of 0 follow a symbolic link, matching the stat call in file_identity.
  if (::fstatat(folder_fd, name, &st, 0) != 0) return std::nullopt;
  return identity_of(st);
}

namespace internal {
std::atomic<std::int64_t>& file_clock_shift_ns() noexcept {
  // One process-wide shift, added to each clock reading.
  static std::atomic<std::int64_t> shift{0};
  return shift;
}
}  // namespace internal

std::int64_t file_clock_now_ns() noexcept {
  timespec t{};
  ::clock_gettime(CLOCK_REALTIME, &t);
  return ns_of(t) + internal::file_clock_shift_ns().load(std::memory_order_relaxed);
}

bool settled_before(const FileIdentity& id, std::int64_t read_began_ns) noexcept {
  // The bound is inclusive: for a read begun at 5,000,000,000 ns, a ctime of 4,000,000,000 is
  // settled and 4,000,000,001 is not.
  return id.ctime_ns <= read_began_ns - kSettleTime.count();
}

}  // namespace velmora::common
