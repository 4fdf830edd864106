#pragma once
// The temporary files of vector-file saves. A save writes the new file to a
// sibling "<file>.<random>.tmp" and renames it over <file>, holding an
// exclusive flock on the temporary from its creation until after the rename.
// So a temporary that nobody holds locked belongs to a save that can no
// longer finish (its process was killed), and can go; one that is locked is
// another process's save under way.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace velmora::retrieval {

struct SaveTemporary {
  int fd = -1;  // write-only, close-on-exec; closing it ends the lock
  std::filesystem::path path;
};

// Creates a fresh temporary sibling of `file` and locks it; rename it before
// closing the descriptor. A temporary that a sweep removed before the lock
// was taken is let go and another one made. The errno of a failed open or
// lock (the temporary is removed then).
[[nodiscard]] std::expected<SaveTemporary, int> create_save_temporary(const std::filesystem::path& file);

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
