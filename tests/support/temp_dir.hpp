#pragma once
// A fresh folder of one test under the system's temporary folder,
// "velmora-<tag>-XXXXXX" (mkdtemp), removed with everything in it when the
// helper goes, folders a test made unreadable or unwritable included.
#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace velmora::test_support {

class TempDir {
 public:
  explicit TempDir(std::string_view tag = "test") : TempDir(tag, std::filesystem::temp_directory_path()) {}
  // The folder under `parent` instead (a tmpfs, for tests that sync a lot).
  TempDir(std::string_view tag, const std::filesystem::path& parent) {
    std::string pattern = (parent / ("velmora-" + std::string(tag) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a temporary folder: " + pattern);
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    if (std::filesystem::remove_all(path_, ec) != static_cast<std::uintmax_t>(-1) && !ec) return;
    // Give back what a test took away, then try again.
    using std::filesystem::perms;
    std::filesystem::permissions(path_, perms::owner_all, std::filesystem::perm_options::add, ec);
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec))
        std::filesystem::permissions(it->path(), perms::owner_all, std::filesystem::perm_options::add, ec);
    }
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  operator const std::filesystem::path&() const { return path_; }  // NOLINT: it stands for its folder
  [[nodiscard]] std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// /dev/shm where it is a folder (every sync there is free), else the system's
// temporary folder.
inline std::filesystem::path memory_temp_folder() {
  std::error_code ec;
  return std::filesystem::is_directory("/dev/shm", ec) ? std::filesystem::path("/dev/shm")
                                                        : std::filesystem::temp_directory_path();
}

}  // namespace velmora::test_support
