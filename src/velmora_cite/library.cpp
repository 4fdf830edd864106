/*
 * Maps a library root and a citekey to paths, prepares the directory tree and guards it with a
 * lock file. Both ways of opening create the subdirectories first; the locked one then takes the
 * lock and moves it into the handle, so the lock lives as long as the handle does. The path
 * functions for PDFs and embeddings pass the key through `check_file_key` before joining it, while
 * `entry_path` joins it unchecked. Listing reads the entries directory afresh on each call and
 * turns file names back into keys.
 */
#include "velmora_cite/library.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "velmora_cite/internal/text.hpp"
#include "velmora_common/log.hpp"
#include "velmora_common/utf8.hpp"
#include "velmora_platform/process_identity.hpp"

namespace velmora::cite {

namespace {

constexpr std::array<std::string_view, 4> kSubdirs = {"entries", "pdfs", "supplements", "embeddings"};

// A directory that already exists is no error, so opening the same library again changes nothing
// here. The first failure ends the loop.
std::expected<void, CiteError> make_subdirs(const std::filesystem::path& root) {
  for (auto sub : kSubdirs) {
    auto dir = root / sub;
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return std::unexpected(internal::io_error("cannot create directory", dir, ec.value()));
  }
  return {};
}

// The process holding an flock on `file`, from /proc/locks; the lock file
// holds no data, so this is the only place the holder can be learnt.
std::optional<std::uint32_t> lock_holder(const std::filesystem::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  char dev[64];
  // Builds the device field as the kernel prints it, since the table has no path: major and minor
  // in hexadecimal with at least two digits, the inode in decimal. Major 8, minor 1 and inode 1234
  // give "08:01:1234".
  std::snprintf(dev, sizeof dev, "%02x:%02x:%llu", ::major(st.st_dev), ::minor(st.st_dev),
                static_cast<unsigned long long>(st.st_ino));
  std::ifstream in("/proc/locks");
  std::string line;
  while (std::getline(in, line)) {
    // "1: FLOCK  ADVISORY  WRITE 4242 08:01:1234 0 EOF"; waiters carry "->".
    std::istringstream fields(line);
    std::string id, type, mode, access, device;
    long long pid = 0;
    // On a waiter's line the arrow stands where the lock type would be, so it lands in `type`; its
    // process wants the lock but does not hold it.
    if (!(fields >> id >> type) || type == "->") continue;
    if (!(fields >> mode >> access >> pid >> device)) continue;
    if (type == "FLOCK" && device == dev && pid > 0) return static_cast<std::uint32_t>(pid);
  }
  return std::nullopt;
}

}  // namespace

std::expected<Library, CiteError> open_library(const std::filesystem::path& root) {
  if (auto made = make_subdirs(root); !made) return std::unexpected(std::move(made.error()));
  return Library(root, std::nullopt);
}

std::expected<Library, CiteError> open_library_locked(const std::filesystem::path& root) {
  if (auto made = make_subdirs(root); !made) return std::unexpected(std::move(made.error()));
  // The directories have to come first: the lock file lies directly in the root, which may not
  // have existed until now. They stay when the lock is refused.
  auto lock = lock_library(root);
  if (!lock) return std::unexpected(std::move(lock.error()));
  return Library(root, std::move(*lock));
}

std::expected<LibraryLock, CiteError> lock_library(const std::filesystem::path& root) {
  auto file = root / ".lock";
  auto lock = platform::FileLock::acquire(file);
  if (lock) return LibraryLock(std::move(*lock));
  // Only a failure to open the file is an Io error; each other kind is reported as the library
  // being locked.
  if (lock.error().kind == platform::LockError::Kind::Open)
    return std::unexpected(CiteError::Io{InnerError{"cannot open lock file " + lock.error().message, 0}});
  // Looked up after the attempt has failed, so the holder may have let go in the meantime and no
  // longer be in the table; our own id then fills the field.
  auto holder = lock_holder(file);
  return std::unexpected(CiteError::LibraryLocked{holder.value_or(platform::process_id())});
}

std::filesystem::path entry_path(const std::filesystem::path& root, std::string_view key) {
  return root / "entries" / (std::string(key) + ".toml");
}

std::expected<void, CiteError> check_file_key(std::string_view key) {
  auto refuse = [&](std::string_view why) {
    return std::unexpected(CiteError::InvalidCitekey{"key " + log::debug_quote(key) + " " + std::string(why)});
  };
  // Only what would leave the directory or change the name the system sees;
  // device names, control characters and the empty key are plain names here.
  if (key == "." || key == "..") return refuse("is not a file name");
  // Goes through the whole key by its length, so a NUL does not end the check early.
  for (char c : key) {
    if (c == '/' || c == '\\' || c == ':') return refuse("contains a path separator or a colon");
    if (c == '\0') return refuse("contains a NUL");
  }
  return {};
}

std::expected<std::filesystem::path, CiteError> pdf_path(const std::filesystem::path& root, std::string_view key) {
  // Checked before joining: a key such as "../entries/x" would otherwise name a file outside the
  // directory.
  if (auto ok = check_file_key(key); !ok) return std::unexpected(std::move(ok.error()));
  return root / "pdfs" / (std::string(key) + ".pdf");
}

std::expected<std::filesystem::path, CiteError> embedding_path(const std::filesystem::path& root,
                                                               std::string_view key) {
  if (auto ok = check_file_key(key); !ok) return std::unexpected(std::move(ok.error()));
  return root / "embeddings" / (std::string(key) + ".bin");
}

bool entry_exists(const std::filesystem::path& root, std::string_view key) {
  if (key.find('\0') != std::string_view::npos) return false;  // the system call would see a shorter name
  struct stat st {};
  return ::stat(entry_path(root, key).c_str(), &st) == 0;
}

std::expected<std::vector<std::string>, CiteError> list_entry_keys(const std::filesystem::path& root) {
  auto dir = root / "entries";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return std::unexpected(internal::io_error("cannot list", dir, errno));
  std::vector<std::string> keys;
  for (;;) {
    // readdir returns null both at the end and on failure and leaves errno alone at the end, so
    // only a value cleared before each call tells the two apart.
    errno = 0;
    const dirent* item = ::readdir(d);
    if (item == nullptr) {
      // Saved before closedir, which may overwrite errno.
      int err = errno;
      ::closedir(d);
      if (err != 0) return std::unexpected(internal::io_error("cannot list", dir, err));
      break;
    }
    std::string_view name(item->d_name);
    if (name == "." || name == "..") continue;
    // Makes an own copy of the name, as the next readdir may reuse the buffer that `name` points
    // into.
    std::string text = common::utf8_lossy(name);
    if (!text.ends_with(".toml")) continue;
    // Cuts the five bytes of ".toml": "smith.toml" becomes "smith".
    text.resize(text.size() - 5);
    keys.push_back(std::move(text));
  }
  // Equal keys are equal texts: their order is not seen.
  std::sort(keys.begin(), keys.end());
  return keys;
}

}  // namespace velmora::cite
