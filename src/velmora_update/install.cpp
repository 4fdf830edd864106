/*
 * Unpacks the wanted executables from an in-memory gzip tar and puts each in place by writing a
 * complete staging file and renaming it over the target. install_update holds one process-wide
 * mutex from parsing to the last rename, and wait_for_install waits on that same mutex. A target
 * that is the running executable takes a second route, where the staged content is copied again
 * beside the resolved executable. The low-level helpers report errno or plain text, which
 * install_update turns into an UpdateError.
 */
#include "velmora_update/install.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

#include "velmora_common/atomic_file.hpp"
#include "velmora_common/fs.hpp"
#include "velmora_common/log.hpp"
#include "velmora_common/random.hpp"
#include "velmora_update/build_info.hpp"

namespace velmora::update {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLog = "velmora_daemon::update";
// Bounds the search for a free name, so a directory where each draw is taken ends in an error and
// not in an endless loop.
constexpr int kStagingTries = 65536;

std::mutex g_install_mu;

// Lets unique_ptr free the reader on each early return of read_tarball_binaries.
struct ArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};

std::string archive_text(archive* a) {
  // The library returns null when no error text is set, and building a std::string from null is
  // undefined.
  const char* s = archive_error_string(a);
  return s != nullptr ? std::string(s) : std::string("unknown archive error");
}

bool is_binary_name(std::string_view name) {
  return std::find(kBinaryNames.begin(), kBinaryNames.end(), name) != kBinaryNames.end();
}

std::string quoted(const fs::path& p) { return log::debug_quote(p.string()); }

std::string staging_name() {
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string name = ".velmora-update-";
  // 62 is 26 + 26 + 10, the usable characters; the array also holds a terminating NUL at index 62,
  // which must not be drawn.
  for (int i = 0; i < 6; ++i) name += kChars[common::thread_random_u64() % 62];
  return name + ".tmp";
}

// Has no destructor, so whoever receives it must close `fd` (write_all_and_close does so on each
// path) and rename or unlink `path`.
struct Staged {
  fs::path path;
  int fd = -1;
};

// A new file in `dir`, never an existing one; a taken name draws another.
std::expected<Staged, UpdateError> create_staging(const fs::path& dir) {
  for (int i = 0; i < kStagingTries; ++i) {
    fs::path p = dir / staging_name();
    // O_EXCL fails on a name that exists, even as a symlink, so nothing already there is opened or
    // truncated.
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
    if (fd >= 0) return Staged{p, fd};
    // Only a taken name is worth another draw; a missing directory or a full disk would fail the
    // same way each time.
    if (errno != EEXIST)
      return std::unexpected(UpdateError::io(std::string(std::strerror(errno)) + " at path " + quoted(p)));
  }
  return std::unexpected(UpdateError::io("too many temporary files exist at path " + quoted(dir)));
}

// Writes all of `bytes`, syncs and closes; the error is errno.
int write_all_and_close(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // write may take fewer bytes than asked: if 60 of 100 go out, the next round sends 40 from
    // offset 60.
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      // Interrupted before anything was written, so the same range is tried again.
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno.
      int err = errno;
      ::close(fd);
      return err;
    }
    done += static_cast<std::size_t>(n);
  }
  // The data must reach the disk before the caller renames the file, or a crash could leave the
  // final name on incomplete content.
  if (::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    return err;
  }
  // close can still report a delayed write error, so its result counts as well.
  return ::close(fd) == 0 ? 0 : errno;
}

// Both paths are resolved, so a symlink and the file it leads to compare equal. A target that does
// not exist yet cannot be resolved and counts as not running, which sends it down the plain rename
// route.
bool is_running_exe(const fs::path& target, const std::optional<fs::path>& running) {
  if (!running) return false;
  std::error_code e1, e2;
  fs::path a = fs::canonical(*running, e1);
  fs::path b = fs::canonical(target, e2);
  return !e1 && !e2 && a == b;
}

// Puts the content of `staged` at the running executable's path while the
// process keeps its old image: a copy is written beside the executable (so
// the rename stays within one file system) with the executable's mode, then
// renamed over it. The old image lives on until the process ends.
std::expected<void, std::string> replace_running_executable(const fs::path& staged, const fs::path& running) {
  std::error_code ec;
  // Resolved so that the rename replaces the real file and not a symlink that points to it.
  fs::path exe = fs::canonical(running, ec);
  if (ec) return std::unexpected("could not resolve the running executable: " + ec.message());
  struct stat st {};
  if (::stat(exe.c_str(), &st) != 0)
    return std::unexpected(std::string(std::strerror(errno)) + " at path " + quoted(exe));
  auto read = common::read_file_bytes(staged);
  if (!read) return std::unexpected(std::string(std::strerror(read.error().err)) + " at path " + quoted(staged));
  const std::string content = std::move(*read);
  auto copy = create_staging(exe.parent_path());
  if (!copy) return std::unexpected(copy.error().detail());
  ::fchmod(copy->fd, st.st_mode & 07777);
  if (int err = write_all_and_close(copy->fd, content); err != 0) {
    ::unlink(copy->path.c_str());
    return std::unexpected(std::string(std::strerror(err)) + " at path " + quoted(copy->path));
  }
  if (auto renamed = common::rename_durably(copy->path, exe); !renamed) {
    ::unlink(copy->path.c_str());
    return std::unexpected(std::strerror(renamed.error().err));
  }
  return {};
}

}  // namespace

// Walks the archive once, front to back. The reader works directly on the memory of `tarball`,
// which must stay valid until return. Two entries with the same last component are both returned,
// so on install the later one replaces the earlier.
std::expected<std::vector<FoundBinary>, UpdateError> read_tarball_binaries(std::string_view tarball,
                                                                           std::uint64_t max_binary_bytes) {
  std::unique_ptr<archive, ArchiveFree> a(archive_read_new());
  if (!a) return std::unexpected(UpdateError::tarball("could not create an archive reader"));
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_memory(a.get(), tarball.data(), tarball.size()) != ARCHIVE_OK)
    return std::unexpected(UpdateError::tarball(archive_text(a.get())));
  std::vector<FoundBinary> found;
  for (bool first = true;; first = false) {
    archive_entry* entry = nullptr;
    int rc = archive_read_next_header(a.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    // Codes below ARCHIVE_WARN are failures; after a mere warning the entry is still usable.
    if (rc < ARCHIVE_WARN) return std::unexpected(UpdateError::tarball(archive_text(a.get())));
    // libarchive reads a plain tar without complaint; a release is gzip.
    if (first && archive_filter_code(a.get(), 0) != ARCHIVE_FILTER_GZIP)
      return std::unexpected(UpdateError::tarball("not a gzip stream"));
    const char* path = archive_entry_pathname(entry);
    if (path == nullptr) return std::unexpected(UpdateError::tarball("an entry path cannot be read"));
    std::string_view p(path);
    // "release/bin/velmora" gives "velmora", and a path without a slash is taken whole. Directory
    // parts, ".." included, are dropped and so cannot steer where the file lands.
    std::string_view name = p.substr(p.rfind('/') == std::string_view::npos ? 0 : p.rfind('/') + 1);
    // A hard link can be reported as a regular file while carrying no data of its own, hence the
    // separate test.
    const bool wanted = is_binary_name(name) && archive_entry_filetype(entry) == AE_IFREG &&
                        archive_entry_hardlink(entry) == nullptr && archive_entry_size(entry) > 0;
    if (!wanted) {
      if (archive_read_data_skip(a.get()) < ARCHIVE_WARN)
        return std::unexpected(UpdateError::tarball(archive_text(a.get())));
      continue;
    }
    // Tested before the reserve below, so an oversized declared length never causes a large
    // allocation. The size is known to be positive here, so the cast keeps its value.
    if (static_cast<std::uint64_t>(archive_entry_size(entry)) > max_binary_bytes)
      return std::unexpected(UpdateError::tarball("entry " + std::string(p) + " is larger than " +
                                                  std::to_string(max_binary_bytes) + " bytes"));
    std::string content;
    content.reserve(static_cast<std::size_t>(archive_entry_size(entry)));
    char buf[65536];
    for (;;) {
      la_ssize_t n = archive_read_data(a.get(), buf, sizeof buf);
      if (n < 0) {
        if (n == ARCHIVE_WARN || n == ARCHIVE_RETRY) continue;
        return std::unexpected(UpdateError::tarball(archive_text(a.get())));
      }
      // Zero marks the end of this entry's data, not of the archive.
      if (n == 0) break;
      content.append(buf, static_cast<std::size_t>(n));
    }
    if (!content.empty()) found.push_back({std::string(name), std::move(content)});
  }
  return found;
}

std::expected<std::vector<std::string>, UpdateError> install_update(std::string_view tarball,
                                                                    const fs::path& install_dir,
                                                                    const InstallOptions& options) {
  std::lock_guard lk(g_install_mu);
  // All content is in memory before the first write, so a fault late in the archive leaves the
  // install directory untouched.
  auto found = read_tarball_binaries(tarball, options.max_binary_bytes);
  if (!found) return std::unexpected(found.error());
  if (found->empty()) return std::unexpected(UpdateError::no_binary());
  std::vector<std::string> installed;
  for (const auto& bin : *found) {
    fs::path target = install_dir / bin.name;
    // With an empty install_dir the target is a bare file name without a parent, and staging then
    // goes to the current directory.
    fs::path parent = target.has_parent_path() ? target.parent_path() : fs::path(".");
    auto staged = create_staging(parent);
    if (!staged) return std::unexpected(staged.error());
    if (int err = write_all_and_close(staged->fd, bin.content); err != 0) {
      ::unlink(staged->path.c_str());
      return std::unexpected(UpdateError::io(std::string(std::strerror(err)) + " at path " + quoted(staged->path)));
    }
    const bool running = is_running_exe(target, options.running_exe);
    if (!running) {
      if (auto renamed = common::rename_durably(staged->path, target); !renamed) {
        ::unlink(staged->path.c_str());
        return std::unexpected(UpdateError::io(std::strerror(renamed.error().err)));
      }
    } else {
      // Only reads the staged file, so that file is unlinked afterwards on success and failure
      // alike. `running_exe` is set here, since is_running_exe returns false without it.
      auto replaced = replace_running_executable(staged->path, *options.running_exe);
      ::unlink(staged->path.c_str());
      if (!replaced) return std::unexpected(UpdateError::self_replace(replaced.error()));
    }
    VLOG_INFO(kLog, "binary installed", log::path("target", target), log::boolean("running", running));
    installed.push_back(bin.name);
  }
  return installed;
}

// Takes the mutex and lets it go at once: this waits out an install under way but does not hold
// back one that starts afterwards.
void wait_for_install() { std::lock_guard lk(g_install_mu); }

}  // namespace velmora::update
