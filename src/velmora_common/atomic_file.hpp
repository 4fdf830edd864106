#pragma once
// The one way to write a file that a crash must not cut: a reader, or the
// next start after a crash, finds the old bytes or the new ones, never a mix,
// and once a call reports success the new bytes are on stable storage.
//
//   1. the bytes go to a new temporary sibling "<file>.<random>.tmp";
//   2. it is synced and renamed over <file>;
//   3. the folder is synced, so the rename itself survives a crash.
//
// The temporary is held under an exclusive flock from before it has a name
// (O_TMPFILE where the file system allows) until after the rename. So a
// temporary that nobody holds locked belongs to a write that can no longer
// finish (its process was killed) and can go; one that is locked is a write
// under way, in this process or another (remove_abandoned_temporaries).
//
// Every failure is returned, none is left to a destructor. Thread-safe: each
// write has a temporary of its own.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::common {

struct FileWriteError {
  enum class Step : std::uint8_t {
    Create,      // the temporary could not be made (`path` is the temporary)
    Write,       // writing or syncing the bytes (`path` is the file)
    Replace,     // the rename or link into place (`path` is the file)
    SyncFolder,  // the file is in place but its folder did not sync (`path` is the folder)
  };
  Step step = Step::Create;
  int err = 0;  // the errno
  std::filesystem::path path;

  // "<path>: <OS reason>".
  [[nodiscard]] std::string text() const;
};

// A file being written: the locked temporary of steps 1 and 2.
class AtomicFile {
 public:
  // Creates the temporary beside `file`. Create, with the errno.
  [[nodiscard]] static std::expected<AtomicFile, FileWriteError> create(const std::filesystem::path& file);

  AtomicFile(AtomicFile&& other) noexcept;
  AtomicFile& operator=(AtomicFile&& other) noexcept;
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  // Discards a temporary that was not committed.
  ~AtomicFile();

  // The temporary's descriptor (read-write), for writers that stream into it;
  // closing it is left to commit() and discard().
  [[nodiscard]] int fd() const { return fd_; }
  [[nodiscard]] const std::filesystem::path& temporary() const { return temporary_; }
  [[nodiscard]] const std::filesystem::path& file() const { return file_; }

  // Appends all of `bytes`; Write.
  [[nodiscard]] std::expected<void, FileWriteError> write(std::string_view bytes);

  // Syncs the temporary, renames it over the file, syncs the folder and only
  // then closes it (so the lock lasts past the rename). A failure before the
  // rename removes the temporary and leaves the file as it was.
  [[nodiscard]] std::expected<void, FileWriteError> commit();

  // As commit(), but never replaces: false, with the temporary removed, when
  // something already exists at the file's path.
  [[nodiscard]] std::expected<bool, FileWriteError> commit_new();

  // Removes the temporary (while still locked, so no sweep judges it
  // meanwhile) and closes it. Nothing is reported: the file is untouched
  // and a temporary that could not be removed is swept later.
  void discard() noexcept;

 private:
  AtomicFile(int fd, std::filesystem::path file, std::filesystem::path temporary)
      : fd_(fd), file_(std::move(file)), temporary_(std::move(temporary)) {}
  [[nodiscard]] FileWriteError fail(FileWriteError::Step step, int err, const std::filesystem::path& path);
  [[nodiscard]] std::expected<void, FileWriteError> finish();

  int fd_ = -1;
  std::filesystem::path file_;
  std::filesystem::path temporary_;
};

// Replaces `file` with `bytes` (steps 1 to 3).
[[nodiscard]] std::expected<void, FileWriteError> write_file_atomic(const std::filesystem::path& file,
                                                                    std::string_view bytes);

// Creates `file` with `bytes` unless something exists there (false then),
// whole or not at all. Where the file system has no hard links the file is
// created in place instead, still never replacing one.
[[nodiscard]] std::expected<bool, FileWriteError> create_file_atomic(const std::filesystem::path& file,
                                                                     std::string_view bytes);

// Renames `from` over `to` and syncs the folder of `to`: steps 2 and 3 for
// a temporary someone else has written and synced (a download). Replace or
// SyncFolder; `from` is left in place when the rename fails.
[[nodiscard]] std::expected<void, FileWriteError> rename_durably(const std::filesystem::path& from,
                                                                 const std::filesystem::path& to);

// Syncs a folder ("" is the working folder), so that the names created,
// renamed or removed in it survive a crash. SyncFolder.
[[nodiscard]] std::expected<void, FileWriteError> sync_folder(const std::filesystem::path& dir);

struct RemovedTemporary {
  std::filesystem::path path;
  std::uintmax_t bytes = 0;
};

struct TemporarySweep {
  std::vector<RemovedTemporary> removed;
  std::vector<std::string> failures;  // "<path>: <reason>"
};

// Removes every regular file "<file>.<name>.tmp" beside `file` that no write
// holds locked, and keeps those that one holds. A folder that cannot be
// listed (a missing one included) gives an empty sweep.
[[nodiscard]] TemporarySweep remove_abandoned_temporaries(const std::filesystem::path& file);

}  // namespace velmora::common
