#pragma once
// The names under which the unified index's saves and the start's sweep
// reach the one atomic file write (velmora_common/atomic_file.hpp), until
// they call it directly. Its contract holds: a save's temporary
// "<file>.<random>.tmp" is locked from its creation until after the rename
// over <file>, so a sweep removes only the temporaries of saves that can no
// longer finish.
#include <expected>
#include <filesystem>
#include <string_view>
#include <utility>

#include "velmora_common/atomic_file.hpp"

namespace velmora::retrieval {

struct SaveTemporary {
  common::AtomicFile file;
  int fd = -1;  // file.fd()
  std::filesystem::path path;  // file.temporary()
};

// The locked temporary of `file`; the errno.
[[nodiscard]] inline std::expected<SaveTemporary, int> create_save_temporary(const std::filesystem::path& file) {
  auto created = common::AtomicFile::create(file);
  if (!created) return std::unexpected(created.error().err);
  const int fd = created->fd();
  auto path = created->temporary();
  return SaveTemporary{std::move(*created), fd, std::move(path)};
}

// Commits the temporary over the file it was created for; the errno.
[[nodiscard]] inline std::expected<void, int> replace_with_save_temporary(SaveTemporary& temporary,
                                                                          const std::filesystem::path&) {
  auto done = temporary.file.commit();
  temporary.fd = -1;
  if (!done) return std::unexpected(done.error().err);
  return {};
}

inline void discard_save_temporary(SaveTemporary& temporary) {
  temporary.file.discard();
  temporary.fd = -1;
}

// common::write_file_atomic; the errno.
[[nodiscard]] inline std::expected<void, int> write_file_locked(const std::filesystem::path& file,
                                                                std::string_view bytes) {
  if (auto written = common::write_file_atomic(file, bytes); !written) return std::unexpected(written.error().err);
  return {};
}

using common::RemovedTemporary;
using common::TemporarySweep;

[[nodiscard]] inline TemporarySweep remove_abandoned_save_temporaries(const std::filesystem::path& file) {
  return common::remove_abandoned_temporaries(file);
}

}  // namespace velmora::retrieval
