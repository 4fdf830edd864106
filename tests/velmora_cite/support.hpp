/*
 * Gives tests raw file writes and reads, plus environment changes that undo themselves. EnvGuard
 * stores a variable's value just before its first change and its destructor puts that value back,
 * so the guard has to live as long as the code that reads the variable.
 */
#pragma once
// Small fixtures shared by the citation tests.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "support/temp_dir.hpp"

namespace velmora::cite::testing {

using test_support::TempDir;

inline void write_file(const std::filesystem::path& p, std::string_view bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Sets or unsets environment variables for one test and restores them.
class EnvGuard {
 public:
  ~EnvGuard() {
    for (const auto& [name, old] : saved_) {
      if (old) ::setenv(name.c_str(), old->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }
  void set(const std::string& name, const std::string& value) {
    save(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void unset(const std::string& name) {
    save(name);
    ::unsetenv(name.c_str());
  }

 private:
  void save(const std::string& name) {
    // Only the value from before the first change counts: after setting X to 1 and then to 2, the
    // second save stops here, so 1 is not mistaken for the old value.
    if (saved_.contains(name)) return;
    // The text is copied before setenv or unsetenv runs, since they may invalidate getenv's
    // pointer. A nullopt marks a variable that was unset, which the destructor unsets again.
    const char* v = std::getenv(name.c_str());
    saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace velmora::cite::testing
