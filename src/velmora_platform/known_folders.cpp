/*
 * Finds per-user base folders by trying sources in a fixed order and taking the first usable one.
 * Only the profile folder falls back to the passwd database; the data folder is absent when its
 * variables give nothing.
 */
#include "velmora_platform/known_folders.hpp"

#include <pwd.h>
#include <unistd.h>

#include <vector>

#include "velmora_common/utf8.hpp"
#include "velmora_platform/env.hpp"

namespace velmora::platform {

namespace {

std::optional<std::filesystem::path> passwd_home() {
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when there is no fixed limit, hence the default size.
  std::vector<char> buf(hint > 0 ? static_cast<std::size_t>(hint) : 16384);
  passwd pw{};
  passwd* result = nullptr;
  while (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &result) == ERANGE) {
    // From 16384 bytes the buffer doubles up to 2 MiB; if that is still too small, the lookup
    // gives up.
    if (buf.size() > (1u << 20)) return std::nullopt;
    buf.resize(buf.size() * 2);
  }
  if (result == nullptr || pw.pw_dir == nullptr || pw.pw_dir[0] == '\0') return std::nullopt;
  // pw_dir points into buf, so the text is copied before buf goes away.
  std::string dir(pw.pw_dir);
  if (!common::is_valid_utf8(dir)) return std::nullopt;
  return std::filesystem::path(dir);
}

}  // namespace

std::optional<std::filesystem::path> local_app_data_dir() {
  if (auto v = env_nonempty("LOCALAPPDATA")) return std::filesystem::path(*v);
  // The XDG rules ignore a relative value.
  if (auto v = env_nonempty("XDG_DATA_HOME"); v && v->front() == '/') return std::filesystem::path(*v);
  if (auto home = env_nonempty("HOME")) return std::filesystem::path(*home) / ".local" / "share";
  return std::nullopt;
}

std::optional<std::filesystem::path> user_profile_dir() {
  if (auto v = env_nonempty("USERPROFILE")) return std::filesystem::path(*v);
  if (auto v = env_nonempty("HOME")) return std::filesystem::path(*v);
  return passwd_home();
}

}  // namespace velmora::platform
