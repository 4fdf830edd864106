#pragma once
// A scripted ML worker played by this test executable: started under the
// name `uv` (a symlink to the executable), it answers JSON lines before any
// test code runs. Its scripted worker directory (support/scripted_worker.hpp)
// is the one MlHandle passes after --directory. The behaviours: "ok", "error"
// (a reply error), "eof" (exit without a reply), "hold <method>" (a request
// of that method is never answered: the worker writes the method to
// <dir>/held and waits to be ended; others are answered "ok").
// "ok" answers warm with {"warmed_ms": 12} and embed_text with one
// 384-component vector per text and the model "fake-minilm"; "ok
// model=<name>" names another model, "ok shift=<n>" moves every vector n
// places (another model's vectors under the same name), "ok wait=<ms>"
// answers each embedding that much later.
#include <filesystem>
#include <string>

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

}  // namespace velmora::daemon::engine::testing
