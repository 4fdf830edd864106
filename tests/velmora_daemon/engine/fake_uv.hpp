#pragma once
// A scripted ML worker played by this test executable: started under the
// name `uv` (a symlink to the executable), it answers JSON lines before any
// test code runs. Everything it needs lives in the worker directory that
// MlHandle passes after --directory:
//   scenario      one behaviour per request, first line consumed (the last
//                 stays): "ok" (also when the file is missing), "error" (a
//                 reply error), "eof" (exit without a reply), "slow" (ok
//                 after 300 ms)
//   spawns        one line per start
//   requests.log  every request line read
// "ok" answers warm with {"warmed_ms": 12} and embed_text with one
// 384-component vector per text.
#include <filesystem>
#include <string>
#include <vector>

namespace velmora::daemon::engine::testing {

// A directory holding `uv`, made once per test process.
[[nodiscard]] const std::filesystem::path& fake_uv_bin_dir();

// Puts fake_uv_bin_dir() first on PATH for as long as it lives.
class FakeUvOnPath {
 public:
  FakeUvOnPath();
  ~FakeUvOnPath();
  FakeUvOnPath(const FakeUvOnPath&) = delete;
  FakeUvOnPath& operator=(const FakeUvOnPath&) = delete;

 private:
  std::string saved_;
  bool had_ = false;
};

[[nodiscard]] std::vector<std::string> file_lines(const std::filesystem::path& p);

}  // namespace velmora::daemon::engine::testing
