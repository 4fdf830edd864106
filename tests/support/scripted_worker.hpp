#pragma once
// The scripted worker programs the tests start in place of the ML and PDF
// workers, and the tests' side of them. A worker's directory holds
//   scenario      one behaviour per request, first line consumed (the last
//                 one stays); "ok" when the file is missing
//   spawns        one line appended per start
//   requests.log  every request line it read
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace velmora::test_support::scripted_worker {

inline std::vector<std::string> file_lines(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// The tests' side.
inline void write_scenario(const std::filesystem::path& dir, const std::string& steps) {
  std::ofstream(dir / "scenario") << steps << "\n";
}
inline int spawns(const std::filesystem::path& dir) { return static_cast<int>(file_lines(dir / "spawns").size()); }
inline std::vector<std::string> requests(const std::filesystem::path& dir) { return file_lines(dir / "requests.log"); }

// The worker's side: the behaviour for the next request.
inline std::string next_behaviour(const std::filesystem::path& dir) {
  auto steps = file_lines(dir / "scenario");
  std::erase(steps, "");
  if (steps.empty()) return "ok";
  if (steps.size() > 1) {
    std::ofstream out(dir / "scenario", std::ios::trunc);
    for (std::size_t i = 1; i < steps.size(); ++i) out << steps[i] << "\n";
  }
  return steps.front();
}

// The line (newline included) a worker answers `request` with under
// `behaviour`, or nothing to exit without one.
using Reply = std::function<std::optional<std::string>(const nlohmann::json& request, const std::string& behaviour)>;

// Counts this start, then answers each request line of stdin until it ends
// or a reply is nothing.
inline void serve(const std::filesystem::path& dir, const Reply& reply) {
  std::ofstream(dir / "spawns", std::ios::app) << ::getpid() << "\n";
  std::ios::sync_with_stdio(false);
  for (std::string line; std::getline(std::cin, line);) {
    std::ofstream(dir / "requests.log", std::ios::app) << line << "\n";
    const auto out = reply(nlohmann::json::parse(line), next_behaviour(dir));
    if (!out) return;
    std::fwrite(out->data(), 1, out->size(), stdout);
    std::fflush(stdout);
  }
}

}  // namespace velmora::test_support::scripted_worker
