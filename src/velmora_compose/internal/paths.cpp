/*
 * Turns a path into text for messages and tests with one stat() call whether the file can be
 * reached.
 */
#include "velmora_compose/internal/paths.hpp"

#include <sys/stat.h>

#include "velmora_common/utf8.hpp"

namespace velmora::compose::internal {

std::string display_path(const std::filesystem::path& p) { return common::utf8_lossy(p.native()); }

bool metadata_readable(const std::filesystem::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0;
}

}  // namespace velmora::compose::internal
