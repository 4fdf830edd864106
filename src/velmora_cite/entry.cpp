#include "velmora_cite/entry.hpp"

#include <sys/stat.h>

#include "velmora_cite/internal/text.hpp"
#include "velmora_common/atomic_file.hpp"
#include "velmora_common/fs.hpp"

namespace velmora::cite {

std::expected<Entry, CiteError> read_entry(const std::filesystem::path& root, std::string_view key) {
  // A NUL would cut the path short at the system call, so no file can carry
  // such a key either.
  if (key.find_first_of(std::string_view("/\\:\0", 4)) != std::string_view::npos)
    return std::unexpected(CiteError::EntryNotFound{std::string(key)});
  auto path = entry_path(root, key);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(CiteError::EntryNotFound{std::string(key)});
  auto text = internal::read_text_file(path);
  if (!text) return std::unexpected(std::move(text.error()));
  return entry_from_toml(*text, path);
}

std::expected<void, CiteError> write_entry(const std::filesystem::path& root, const Entry& entry) {
  if (auto ok = check_file_key(entry.key); !ok) return std::unexpected(std::move(ok.error()));
  auto text = entry_to_toml(entry);
  if (!text) return std::unexpected(std::move(text.error()));
  // The temporary is "<key>.toml.<random>.tmp": never listed as a key, and
  // removed again when the write fails.
  auto written = common::write_file_atomic(entry_path(root, entry.key), *text);
  if (!written) return std::unexpected(CiteError::Io{InnerError{"cannot write " + written.error().text(), 0}});
  return {};
}

}  // namespace velmora::cite
