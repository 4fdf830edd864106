/*
 * Writes a file so that its name shows either the old content or the whole new one. Bytes go to a
 * locked temporary in the same folder, are synced, and then take the final name by rename or, when
 * nothing may be replaced, by hard link; the folder is synced last. The flock marks a temporary as
 * in use, and remove_abandoned_temporaries deletes only those it can lock itself. An AtomicFile
 * that is not committed removes its temporary when destroyed. Call create, then write, then one of
 * the commits.
 */
#include "velmora_common/atomic_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "velmora_common/fs.hpp"

namespace velmora::common {

namespace {

using Step = FileWriteError::Step;

// A bare file name has an empty parent, which open would refuse, so it becomes the current folder.
std::filesystem::path folder_of(const std::filesystem::path& file) {
  return file.parent_path().empty() ? std::filesystem::path(".") : file.parent_path();
}

// An inode number is unique only within one device, so both are compared.
bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Whether `fd` is still the file named `path`.
bool still_named(int fd, const std::filesystem::path& path) {
  // lstat does not follow links, so a symlink now standing at path counts as a different file.
  struct stat held {}, named {};
  return ::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 && same_file(held, named);
}

bool is_temporary_of(const std::string& name, const std::string& base) {
  const std::string suffix = ".tmp";
  // At least one character must stand between the dot and the suffix. For base "a.json" the length
  // must exceed 6 + 1 + 4 = 11: "a.json.x.tmp" has 12 and passes, "a.json..tmp" has 11 and does
  // not.
  return name.size() > base.size() + 1 + suffix.size() && name.starts_with(base + ".") && name.ends_with(suffix);
}

// All of `bytes` to `fd`; the errno of a failed write, or 0.
int write_all(int fd, std::string_view bytes) {
  // write may take fewer bytes than asked, so the loop goes on from where it stopped. A call
  // interrupted by a signal is repeated with nothing counted.
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

// Where hard links are not to be had, so a no-replace create goes in place.
bool no_hard_links(int err) { return err == EPERM || err == EOPNOTSUPP || err == ENOSYS; }

}  // namespace

std::string FileWriteError::text() const { return path.string() + ": " + std::strerror(err); }

std::expected<AtomicFile, FileWriteError> AtomicFile::create(const std::filesystem::path& file) {
  // Made unnamed, locked, and only then given its name: no sweep ever finds
  // it unlocked.
  if (const int fd = ::open(folder_of(file).c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0644); fd >= 0) {
    if (::flock(fd, LOCK_EX) != 0) {
      // Saved first, because close may change errno.
      const int err = errno;
      ::close(fd);
      return std::unexpected(FileWriteError{Step::Create, err, temp_sibling(file)});
    }
    // An unnamed file has no path of its own; this /proc entry stands for it, and
    // AT_SYMLINK_FOLLOW makes linkat link the file and not the entry.
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    for (;;) {
      auto path = temp_sibling(file);
      if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0)
        return AtomicFile(fd, file, std::move(path));
      // A taken name is answered with another try. Any other error leaves the loop, closes the
      // unnamed file and falls through to the named way below.
      if (errno != EEXIST) break;
    }
    ::close(fd);
  }
  // Where unnamed files cannot be made or linked: named first, locked next.
  for (;;) {
    auto path = temp_sibling(file);
    // O_EXCL makes an existing file fail with EEXIST instead of being opened, so another writer's
    // temporary is never shared.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return std::unexpected(FileWriteError{Step::Create, errno, std::move(path)});
    }
    if (::flock(fd, LOCK_EX) != 0) {
      const int err = errno;
      ::close(fd);
      ::unlink(path.c_str());
      return std::unexpected(FileWriteError{Step::Create, err, std::move(path)});
    }
    // A sweep may have found the name unlocked in the instant before the
    // lock and removed it: let that one go and make another.
    if (still_named(fd, path)) return AtomicFile(fd, file, std::move(path));
    ::close(fd);
  }
}

// The source is left with fd_ at -1, which discard takes as nothing to do, so only one object
// closes and unlinks.
AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), file_(std::move(other.file_)), temporary_(std::move(other.temporary_)) {}

AtomicFile& AtomicFile::operator=(AtomicFile&& other) noexcept {
  if (this != &other) {
    // The target's own temporary is removed first; otherwise its descriptor would leak and its
    // file stay behind.
    discard();
    fd_ = std::exchange(other.fd_, -1);
    file_ = std::move(other.file_);
    temporary_ = std::move(other.temporary_);
  }
  return *this;
}

AtomicFile::~AtomicFile() { discard(); }

// err arrives by value, so the system calls made in discard cannot alter the reported error.
FileWriteError AtomicFile::fail(Step step, int err, const std::filesystem::path& path) {
  FileWriteError e{step, err, path};
  discard();
  return e;
}

std::expected<void, FileWriteError> AtomicFile::write(std::string_view bytes) {
  // The temporary stays open after a failed write; the destructor or discard removes it. The error
  // names the final file, not the temporary.
  if (const int err = write_all(fd_, bytes); err != 0) return std::unexpected(FileWriteError{Step::Write, err, file_});
  return {};
}

std::expected<void, FileWriteError> AtomicFile::finish() {
  // Makes the new directory entry itself durable; syncing the file's content does not cover its
  // name.
  auto synced = sync_folder(folder_of(file_));
  // Closed only now: unlocked before the rename, the finished temporary
  // would look abandoned to a sweep.
  const int closed = ::close(std::exchange(fd_, -1));
  // Read straight after close, and used only if close failed. A failed folder sync is reported
  // ahead of it.
  const int close_err = errno;
  if (!synced) return synced;
  if (closed != 0) return std::unexpected(FileWriteError{Step::Write, close_err, file_});
  return {};
}

std::expected<void, FileWriteError> AtomicFile::commit() {
  // The content must reach the disk before the name moves, or a crash could leave the final name
  // on incomplete data.
  if (::fsync(fd_) != 0) return std::unexpected(fail(Step::Write, errno, file_));
  if (::rename(temporary_.c_str(), file_.c_str()) != 0) return std::unexpected(fail(Step::Replace, errno, file_));
  temporary_.clear();  // it is the file now
  return finish();
}

std::expected<bool, FileWriteError> AtomicFile::commit_new() {
  if (::fsync(fd_) != 0) return std::unexpected(fail(Step::Write, errno, file_));
  // link fails with EEXIST where rename would replace, and this is what keeps an existing file
  // untouched. False then means that the file was already there, not that an error occurred.
  if (::link(temporary_.c_str(), file_.c_str()) != 0) {
    const int err = errno;
    if (err == EEXIST) {
      discard();
      return false;
    }
    // create_file_atomic looks for this step and errno to decide on its fallback.
    return std::unexpected(fail(Step::Replace, err, file_));
  }
  ::unlink(temporary_.c_str());
  temporary_.clear();
  if (auto done = finish(); !done) return std::unexpected(done.error());
  return true;
}

void AtomicFile::discard() noexcept {
  if (fd_ < 0) return;
  // After a commit the name is cleared, so the published file cannot be unlinked here. Unlinking
  // comes before closing, so the lock holds for as long as the name exists.
  if (!temporary_.empty()) ::unlink(temporary_.c_str());
  ::close(fd_);
  fd_ = -1;
}

std::expected<void, FileWriteError> write_file_atomic(const std::filesystem::path& file, std::string_view bytes) {
  auto out = AtomicFile::create(file);
  if (!out) return std::unexpected(out.error());
  if (auto written = out->write(bytes); !written) return written;
  return out->commit();
}

std::expected<bool, FileWriteError> create_file_atomic(const std::filesystem::path& file, std::string_view bytes) {
  auto out = AtomicFile::create(file);
  if (!out) return std::unexpected(out.error());
  if (auto written = out->write(bytes); !written) return std::unexpected(written.error());
  auto created = out->commit_new();
  // Falls through only when the link step failed because hard links are not available; success, an
  // existing file and other errors are returned as they are.
  if (created || created.error().step != Step::Replace || !no_hard_links(created.error().err)) return created;

  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (errno == EEXIST) return false;
    return std::unexpected(FileWriteError{Step::Create, errno, file});
  }
  // The first failure among write, fsync and close is the one reported; close runs in each case.
  int err = write_all(fd, bytes);
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) return std::unexpected(FileWriteError{Step::Write, err, file});
  if (auto synced = sync_folder(folder_of(file)); !synced) return std::unexpected(synced.error());
  return true;
}

std::expected<void, FileWriteError> rename_durably(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(FileWriteError{Step::Replace, errno, to});
  return sync_folder(folder_of(to));
}

std::expected<void, FileWriteError> sync_folder(const std::filesystem::path& dir) {
  const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(FileWriteError{Step::SyncFolder, errno, dir});
  int err = 0;
  // EINVAL: a file system that keeps no folder to sync.
  if (::fsync(fd) != 0 && errno != EINVAL) err = errno;
  ::close(fd);
  if (err != 0) return std::unexpected(FileWriteError{Step::SyncFolder, err, dir});
  return {};
}

TemporarySweep remove_abandoned_temporaries(const std::filesystem::path& file) {
  TemporarySweep sweep;
  const std::string base = file.filename().string();
  std::error_code ec;
  std::filesystem::directory_iterator it(folder_of(file), ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const auto path = it->path();
    if (!is_temporary_of(path.filename().string(), base)) continue;
    // O_NONBLOCK keeps the open from waiting on a FIFO with a matching name, and O_NOFOLLOW
    // refuses a symlink with ELOOP, which is passed over below.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
      if (errno != ENOENT && errno != ELOOP) sweep.failures.push_back(path.string() + ": " + std::strerror(errno));
      continue;
    }
    struct stat st {};
    // Locked: a write under way. Renamed or replaced meanwhile: not ours to
    // judge any more.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
        still_named(fd, path)) {
      // Done while this sweep still holds the lock, after checking that the name still leads to
      // the locked file. ENOENT means the name has gone already, so it is neither a removal nor a
      // failure.
      if (::unlink(path.c_str()) == 0) {
        sweep.removed.push_back({path, static_cast<std::uintmax_t>(st.st_size)});
      } else if (errno != ENOENT) {
        sweep.failures.push_back(path.string() + ": " + std::strerror(errno));
      }
    }
    ::close(fd);
  }
  return sweep;
}

}  // namespace velmora::common
