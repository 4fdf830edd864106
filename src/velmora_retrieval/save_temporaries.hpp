#pragma once
// The temporary files of the index's saves. A save writes the new file to a
// sibling "<file>.<random>.tmp" and renames it over <file>, holding an
// exclusive flock on the temporary from its creation until after the rename.
// So a temporary that nobody holds locked belongs to a save that can no
// longer finish (its process was killed), and can go; one that is locked is
// another process's save under way.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::retrieval {

struct SaveTemporary {
  int fd = -1;  // read-write, close-on-exec; closing it ends the lock
  std::filesystem::path path;
};

// Creates a fresh temporary sibling of `file`, locked before it is named
// where the file system allows (O_TMPFILE); rename it before closing the
// descriptor. Elsewhere it is locked just after it is named, and one that a
// sweep removed in between is let go and another one made. The errno of a
// failed open or lock (the temporary is removed then).
[[nodiscard]] std::expected<SaveTemporary, int> create_save_temporary(const std::filesystem::path& file);

// Syncs the temporary, renames it over `file` and only then closes it. On a
// failure it is closed and removed; the errno.
[[nodiscard]] std::expected<void, int> replace_with_save_temporary(SaveTemporary& temporary,
                                                                   const std::filesystem::path& file);

// Closes and removes the temporary of a save that gives up.
void discard_save_temporary(SaveTemporary& temporary);

// Writes `bytes` to a locked temporary and replaces `file` with it; the errno.
[[nodiscard]] std::expected<void, int> write_file_locked(const std::filesystem::path& file, std::string_view bytes);

struct RemovedTemporary {
  std::filesystem::path path;
  std::uintmax_t bytes = 0;
};

struct TemporarySweep {
  std::vector<RemovedTemporary> removed;
  std::vector<std::string> failures;  // "<path>: <reason>"
};

// Removes every regular file "<file>.<name>.tmp" beside `file` that no save
// holds locked, and keeps those that one holds. A directory that cannot be
// listed (a missing one included) gives an empty sweep. Thread-safe.
[[nodiscard]] TemporarySweep remove_abandoned_save_temporaries(const std::filesystem::path& file);

}  // namespace velmora::retrieval
