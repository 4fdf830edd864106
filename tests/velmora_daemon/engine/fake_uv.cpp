#include "fake_uv.hpp"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string_view>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/scripted_worker.hpp"
#include "support/temp_dir.hpp"

namespace velmora::daemon::engine::testing {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::vector<std::string> own_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> args;
  for (std::string a; std::getline(in, a, '\0');) args.push_back(a);
  return args;
}

// "ok", optionally with "model=<name>" (the name the reply gives),
// "shift=<n>" (each text's vector moved n places: another model's vectors
// under the same name) and "wait=<ms>" (each embedding answered that much
// later: a slow model).
json ok_result(const json& req, const std::string& behaviour) {
  std::string model = "fake-minilm";
  std::size_t shift = 0;
  std::chrono::milliseconds wait{0};
  std::istringstream words(behaviour);
  for (std::string w; words >> w;) {
    if (w.starts_with("model=")) model = w.substr(6);
    if (w.starts_with("shift=")) shift = std::stoul(w.substr(6));
    if (w.starts_with("wait=")) wait = std::chrono::milliseconds(std::stoul(w.substr(5)));
  }
  const std::string method = req.value("method", "");
  if (method == "warm") return {{"warmed_ms", 12}};
  if (method == "embed_text") {
    std::this_thread::sleep_for(wait);
    json vectors = json::array();
    std::size_t i = 0;
    for (const auto& t : req["params"].value("texts", json::array())) {
      // Distinct per text so dense search has something to tell apart.
      std::vector<double> v(384, 0.0);
      v[(t.get<std::string>().size() + i++ + shift) % 384] = 1.0;
      vectors.push_back(v);
    }
    return {{"embeddings", vectors}, {"model", model}, {"dim", 384}};
  }
  return nullptr;
}

fs::path g_dir;  // the scripted worker directory

// Holds the request: says so in <dir>/held, then never answers. The daemon
// ends the request by ending the worker; a worker whose daemon is gone ends
// by itself.
[[noreturn]] void hold(const std::string& method) {
  const pid_t parent = ::getppid();
  test_support::write_whole(g_dir / "held", method + "\n");
  while (::getppid() == parent) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::_Exit(0);
}

std::optional<std::string> reply(const json& req, const std::string& b) {
  if (b == "eof") return std::nullopt;
  if (b.starts_with("hold ") && req.value("method", "") == b.substr(5)) hold(b.substr(5));
  json body{{"id", req.value("id", std::uint64_t{0})}};
  if (b == "error") {
    body["error"] = {{"message", "scripted failure"}};
  } else {
    body["result"] = ok_result(req, b);
  }
  return body.dump() + "\n";
}

// Runs before main: as `uv` this process is the worker and never reaches the
// tests.
[[maybe_unused]] const bool kServedAsUv = [] {
  const auto args = own_arguments();
  if (args.empty() || fs::path(args[0]).filename() != "uv") return false;
  for (std::size_t i = 1; i + 1 < args.size(); ++i) {
    if (args[i] == "--directory") g_dir = args[i + 1];
  }
  test_support::scripted_worker::serve(g_dir, reply);
  std::_Exit(0);
}();

}  // namespace

const fs::path& fake_uv_bin_dir() {
  // Removed when the process ends.
  static const test_support::TempDir dir("engine-uv");
  static const bool linked = [] {
    fs::create_symlink(fs::read_symlink("/proc/self/exe"), dir / "uv");
    return true;
  }();
  (void)linked;
  return dir.path();
}

FakeUvOnPath::FakeUvOnPath() {
  if (const char* old = std::getenv("PATH")) {
    had_ = true;
    saved_ = old;
  }
  const std::string rest = had_ ? saved_ : "/usr/bin:/bin";
  ::setenv("PATH", (fake_uv_bin_dir().string() + ":" + rest).c_str(), 1);
}

FakeUvOnPath::~FakeUvOnPath() {
  if (had_) {
    ::setenv("PATH", saved_.c_str(), 1);
  } else {
    ::unsetenv("PATH");
  }
}

}  // namespace velmora::daemon::engine::testing
