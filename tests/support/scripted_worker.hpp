#pragma once
// The scripted worker programs the tests start in place of the ML and PDF
// workers, and the tests' side of them. A worker's directory holds
//   scenario      one behaviour per request, first line consumed (the last
//                 one stays); "ok" when the file is missing
//   spawns        one line appended per start: the worker's pid
//   requests.log  every request line it read
// Each is written whole and read a complete line at a time (whole_files.hpp).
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

#include "support/whole_files.hpp"

namespace velmora::test_support::scripted_worker {

inline std::vector<std::string> file_lines(const std::filesystem::path& p) { return complete_lines(p); }

// The tests' side.
inline void write_scenario(const std::filesystem::path& dir, const std::string& steps) {
  write_whole(dir / "scenario", steps + "\n");
}
inline int spawns(const std::filesystem::path& dir) { return static_cast<int>(file_lines(dir / "spawns").size()); }
inline std::vector<std::string> requests(const std::filesystem::path& dir) { return file_lines(dir / "requests.log"); }

// The worker's side: the behaviour for the next request.
inline std::string next_behaviour(const std::filesystem::path& dir) {
  auto steps = file_lines(dir / "scenario");
  std::erase(steps, "");
  if (steps.empty()) return "ok";
  if (steps.size() > 1) {
    std::string rest;
    for (std::size_t i = 1; i < steps.size(); ++i) rest += steps[i] + "\n";
    write_whole(dir / "scenario", rest);
  }
  return steps.front();
}

// The line (newline included) a worker answers `request` with under
// `behaviour`, or nothing to exit without one.
using Reply = std::function<std::optional<std::string>(const nlohmann::json& request, const std::string& behaviour)>;

// Counts this start, then answers each request line of stdin until it ends
// or a reply is nothing.
inline void serve(const std::filesystem::path& dir, const Reply& reply) {
  append_line(dir / "spawns", std::to_string(::getpid()));
  std::ios::sync_with_stdio(false);
  for (std::string line; std::getline(std::cin, line);) {
    append_line(dir / "requests.log", line);
    const auto out = reply(nlohmann::json::parse(line), next_behaviour(dir));
    if (!out) return;
    std::fwrite(out->data(), 1, out->size(), stdout);
    std::fflush(stdout);
  }
}

}  // namespace velmora::test_support::scripted_worker
