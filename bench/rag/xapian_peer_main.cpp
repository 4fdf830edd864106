// xapian_peer TEXTS QUERIES... : the full-text peer on its own, for texts
// taken from elsewhere (a root's unit texts, say). TEXTS holds one document
// per line; each QUERIES file is one query set, one query per line. Builds
// the database in a fresh folder under /dev/shm (or the temporary folder),
// then per set prints the p50, p99 and max of a bare top-10 over
// BENCH_XAPIAN_PEER_QUERIES queries (2000) taken in turn, after 32 untimed.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "xapian_peer.hpp"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s TEXTS QUERIES...\n", argv[0]);
    return 2;
  }
  const fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
  const fs::path dir = base / ("xapian-peer-" + std::to_string(::getpid()));
  auto peer = velmora::bench::XapianPeer::create(dir);
  if (!peer) {
    std::fprintf(stderr, "xapian peer: %s\n", peer.error().c_str());
    return 1;
  }
  std::ifstream texts(argv[1]);
  if (!texts) {
    std::fprintf(stderr, "xapian peer: cannot read %s\n", argv[1]);
    return 1;
  }
  const auto t0 = std::chrono::steady_clock::now();
  for (std::string line; std::getline(texts, line);) {
    if (auto r = peer->add(line); !r) {
      std::fprintf(stderr, "xapian peer: %s\n", r.error().c_str());
      return 1;
    }
  }
  if (auto r = peer->commit(); !r) {
    std::fprintf(stderr, "xapian peer: %s\n", r.error().c_str());
    return 1;
  }
  std::printf("%zu documents indexed in %.2f s\n", peer->size(),
              std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  const char* n = std::getenv("BENCH_XAPIAN_PEER_QUERIES");
  const std::size_t iterations = n ? std::strtoull(n, nullptr, 10) : 2000;
  for (int i = 2; i < argc; ++i) {
    std::ifstream in(argv[i]);
    std::vector<std::string> queries;
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) queries.push_back(line);
    if (queries.empty()) {
      std::fprintf(stderr, "xapian peer: no queries in %s\n", argv[i]);
      return 1;
    }
    auto times = peer->time_queries(queries, iterations);
    if (!times) {
      std::fprintf(stderr, "xapian peer: %s\n", times.error().c_str());
      return 1;
    }
    std::printf("%s: %zu queries, top-10 p50 %.1f µs, p99 %.1f µs, max %.1f µs\n", argv[i], times->micros.size(),
                times->p50_us, times->p99_us, times->max_us);
  }
  return 0;
}
