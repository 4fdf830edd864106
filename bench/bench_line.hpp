#pragma once
// The machine-readable line each benchmark prints per compared figure, which
// bench/run.sh gathers into one table:
//   @bench {"bench","metric","ours","peer" (null when there is none),
//           "peer_name","better" ("higher" or "lower"), and "goal" (the
//           ours/peer ratio to reach) when the figure has one}
#include <cmath>
#include <cstdio>
#include <string>

namespace velmora::bench {

inline void print_bench_line(const std::string& bench, const std::string& metric, double ours, double peer,
                             const std::string& peer_name, bool higher_is_better, double goal = NAN) {
  // Names are our own ASCII texts; only quotes and backslashes need escaping.
  auto quoted = [](const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    return out + "\"";
  };
  char ours_text[64], peer_text[64];
  std::snprintf(ours_text, sizeof ours_text, "%.6g", ours);
  if (std::isfinite(peer)) {
    std::snprintf(peer_text, sizeof peer_text, "%.6g", peer);
  } else {
    std::snprintf(peer_text, sizeof peer_text, "null");
  }
  char goal_text[64] = "";
  if (std::isfinite(goal)) std::snprintf(goal_text, sizeof goal_text, ",\"goal\":%g", goal);
  std::printf("@bench {\"bench\":%s,\"metric\":%s,\"ours\":%s,\"peer\":%s,\"peer_name\":%s,\"better\":\"%s\"%s}\n",
              quoted(bench).c_str(), quoted(metric).c_str(), ours_text, peer_text, quoted(peer_name).c_str(),
              higher_is_better ? "higher" : "lower", goal_text);
}

}  // namespace velmora::bench
