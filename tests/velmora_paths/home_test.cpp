// The readers of the stores under a home folder each find their home by a
// rule of their own; one table of environments shows where they part.
#include "velmora_paths/home.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "velmora_platform/testing_env.hpp"

namespace velmora::paths {
namespace {

namespace fs = std::filesystem;
using Opt = std::optional<std::string>;

TEST(HomeRules, EachReaderItsOwnHome) {
  struct Row {
    const char* name;
    // A null value removes the variable and an empty string sets it to empty, and the readers tell
    // the two apart. An empty VELMORA_LIBRARY gives an empty path, while a missing one gives a
    // path under HOME.
    Opt userprofile, home, library;
    // Absent where the answer comes from the passwd entry of whoever runs
    // the test.
    std::optional<fs::path> lean, code;
    std::optional<fs::path> composer;  // absent: HOME unset
    fs::path composer_code, composer_lean, library_sync;
  };
  // The row with HOME set to /h\xFF parts the readers: the composer keeps the bytes as they are,
  // while the library sync gives ./.velmora/library, the same answer as with no HOME at all.
  const Row rows[] = {
      {"USERPROFILE for the Lean and code stores, HOME for the composer", "/u", "/h", std::nullopt, "/u", "/u", "/h",
       "/h/.velmora/rust", "/h/.velmora/lean", "/h/.velmora/library"},
      {"empty USERPROFILE: the profile folder, which is HOME here", "", "/h", std::nullopt, "/h", "/h", "/h",
       "/h/.velmora/rust", "/h/.velmora/lean", "/h/.velmora/library"},
      {"the composer takes HOME of any bytes", std::nullopt, "/h\xFF", std::nullopt, std::nullopt, std::nullopt,
       "/h\xFF", "/h\xFF/.velmora/rust", "/h\xFF/.velmora/lean", "./.velmora/library"},
      {"an empty HOME is a relative home", "/u", "", std::nullopt, "/u", "/u", "", ".velmora/rust", ".velmora/lean",
       ".velmora/library"},
      {"a relative HOME stays relative", "/u", "h", std::nullopt, "/u", "/u", "h", "h/.velmora/rust",
       "h/.velmora/lean", "h/.velmora/library"},
      {"no HOME: the composer's roots under /", "/u", std::nullopt, std::nullopt, "/u", "/u", std::nullopt,
       "/.velmora/rust", "/.velmora/lean", "./.velmora/library"},
      {"the library sync takes VELMORA_LIBRARY as given", "/u", "/h", "/lib/x", "/u", "/u", "/h", "/h/.velmora/rust",
       "/h/.velmora/lean", "/lib/x"},
      {"an empty VELMORA_LIBRARY is still a value", "/u", "/h", "", "/u", "/u", "/h", "/h/.velmora/rust",
       "/h/.velmora/lean", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Built inside the loop, so its destructor puts the old values back before the next row sets
    // its own.
    testing::ScopedEnv env;
    env.put("USERPROFILE", row.userprofile).put("HOME", row.home).put("VELMORA_LIBRARY", row.library);
    if (row.lean) {
      EXPECT_EQ(lean_home_dir(), *row.lean);
    }
    if (row.code) {
      EXPECT_EQ(code_index_home(), *row.code);
    }
    EXPECT_EQ(composer_home(), row.composer);
    // The roots exist even when composer_home() gives nothing: without HOME they start at /, as in
    // /.velmora/rust.
    const ComposerRoots roots = composer_roots();
    // Compared as native strings because paths compare element by element: /h//x equals /h/x as a
    // path, so a doubled separator would go unnoticed.
    EXPECT_EQ(roots.code.native(), row.composer_code.native());
    EXPECT_EQ(roots.lean.native(), row.composer_lean.native());
    EXPECT_EQ(library_sync_root().native(), row.library_sync.native());
  }
}

// Here the inputs are passed by hand, so the whole order can be checked without the passwd entry.
// An empty userprofile is passed over in favour of the folder, but an empty home is taken and
// gives an empty path; / is left for when all three are missing.
TEST(HomeRules, LeanHomeOverGivenInputs) {
  struct Row {
    const char* name;
    Opt userprofile;
    std::optional<fs::path> folder;
    Opt home;
    fs::path expected;
  };
  const Row rows[] = {
      {"USERPROFILE wins", "/u", fs::path("/f"), "/h", "/u"},
      {"empty USERPROFILE", "", fs::path("/f"), "/h", "/f"},
      {"no folder: HOME", std::nullopt, std::nullopt, "/h", "/h"},
      {"empty HOME is relative", std::nullopt, std::nullopt, "", ""},
      {"nothing: root", std::nullopt, std::nullopt, std::nullopt, "/"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(lean_home_from(row.userprofile, row.folder, row.home), row.expected);
  }
}

// A home of /h/ must not give /h//.velmora/rust, and an empty home must not gain a leading slash,
// which would turn the relative .velmora/rust into a path under the root.
TEST(HomeRules, OneSeparatorBetweenAHomeAndItsStores) {
  struct Row {
    fs::path home;
    std::string code, lean;
  };
  const Row rows[] = {
      {"/h", "/h/.velmora/rust", "/h/.velmora/lean"},
      {"/h/", "/h/.velmora/rust", "/h/.velmora/lean"},
      {"", ".velmora/rust", ".velmora/lean"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.home.string());
    EXPECT_EQ(code_indexes_dir(row.home).native(), row.code);
    EXPECT_EQ(lean_stores_dir(row.home).native(), row.lean);
  }
}

}  // namespace
}  // namespace velmora::paths
