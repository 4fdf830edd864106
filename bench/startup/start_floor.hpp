#pragma once
// The floor of a first start: the same work done plainly. SQLite writing the
// unit rows and Xapian the full-text documents, in one transaction each, and
// one pass of a reply of that many vectors through a pipe into a growing
// buffer, parsed into one float array.
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xapian.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "../stored_workspace.hpp"

namespace velmora::bench {

namespace start_floor_detail {
using Clock = std::chrono::steady_clock;
inline double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }
// The worker's replies for `units` vectors, `part` a reply, written to `fd`
// as the stand-in writes them; then the process ends.
[[noreturn]] inline void write_replies(int fd, std::size_t units, std::size_t part, const std::string& vec) {
  std::FILE* f = ::fdopen(fd, "w");
  for (std::size_t done = 0; done < units; done += part) {
    std::fputs(R"({"id":2,"result":{"embeddings":[)", f);
    for (std::size_t i = done; i < std::min(units, done + part); ++i) {
      if (i != done) std::fputc(',', f);
      std::fwrite(vec.data(), 1, vec.size(), f);
    }
    std::fputs("],\"model\":\"stand-in\",\"dim\":384}}\n", f);
  }
  std::fclose(f);
  ::_exit(0);
}
// The numbers of the reply at the front of `buf`, appended to `values`.
inline void parse_embeddings(const std::string& buf, std::vector<float>& values) {
  const char* c = buf.data() + buf.find("[[");
  const char* end = buf.data() + buf.find("],\"model\"");
  while (c < end) {
    if (*c == '-' || (*c >= '0' && *c <= '9')) {
      double d;
      auto r = std::from_chars(c, end, d);
      values.push_back(static_cast<float>(d));
      c = r.ptr;
    } else {
      ++c;
    }
  }
}
}  // namespace start_floor_detail

// The bytes of one vector as the stand-in worker prints it.
inline std::string vector_text() {
  std::string out = "[";
  char buf[40];
  for (int i = 0; i < 384; ++i) {
    const double v = ((i * 7919) % 2000 - 1000) / 12345.678901;
    std::snprintf(buf, sizeof buf, "%s%.17g", i ? "," : "", v);
    out += buf;
  }
  return out + "]";
}

inline void exec_sql(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::fprintf(stderr, "sqlite: %s\n", err ? err : "?");
    std::exit(1);
  }
}

// The unit rows and the full-text documents, one transaction each.
inline double sqlite_floor(const std::filesystem::path& dir, std::size_t units) {
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  sqlite3* reg = nullptr;
  const auto t0 = start_floor_detail::Clock::now();
  sqlite3_open((dir / "registry.sqlite").c_str(), &reg);
  exec_sql(reg, "PRAGMA journal_mode=WAL");
  exec_sql(reg,
           "CREATE TABLE units (id INTEGER PRIMARY KEY, corpus TEXT NOT NULL, project TEXT, kind TEXT NOT NULL, "
           "native_id TEXT NOT NULL, ord INTEGER NOT NULL, content_sha TEXT NOT NULL, model TEXT NOT NULL, "
           "model_dim INTEGER NOT NULL, model_ver INTEGER NOT NULL, excerpt TEXT NOT NULL, "
           "updated_at INTEGER NOT NULL DEFAULT (strftime('%s','now')));"
           "CREATE INDEX units_corpus ON units(corpus); CREATE INDEX units_project ON units(project);"
           "CREATE INDEX units_kind ON units(kind); CREATE INDEX units_native ON units(native_id);");
  sqlite3_stmt* st = nullptr;
  exec_sql(reg, "BEGIN");
  sqlite3_prepare_v2(reg,
                     "INSERT OR REPLACE INTO units (id, corpus, project, kind, native_id, ord, content_sha, model, "
                     "model_dim, model_ver, excerpt) VALUES (?1, 'workspace', ?2, ?3, ?4, 0, ?5, 'all-MiniLM-L6-v2', "
                     "384, 1, ?6)",
                     -1, &st, nullptr);
  const std::string project = "01JBENCHWORKSPACE0000000000";
  const std::string sha(64, 'a');
  for (std::size_t i = 0; i < units; ++i) {
    const std::string text = i % 2 == 0 ? claim_text(i / 2) : span_text(i / 2);
    const std::string native = "01JBENCHNODE" + std::to_string(1000000000 + i);
    sqlite3_bind_int64(st, 1, static_cast<sqlite3_int64>(i * 2654435761u + 1));
    sqlite3_bind_text(st, 2, project.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 3, i % 2 == 0 ? "velmora.claim.assertion" : "velmora.evidence.pdf_span", -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 4, native.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 5, sha.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 6, text.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_step(st);
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  exec_sql(reg, "COMMIT");
  sqlite3_close(reg);

  // The documents as the daemon writes them: the text's words, the id and
  // the filter values as terms, in one committed transaction.
  try {
    Xapian::WritableDatabase lexical((dir / "lexical.xapian").string(), Xapian::DB_CREATE);
    lexical.begin_transaction();
    for (std::size_t i = 0; i < units; ++i) {
      const std::string text = i % 2 == 0 ? claim_text(i / 2) : span_text(i / 2);
      Xapian::Document doc;
      for (std::size_t a = 0; a < text.size();) {
        while (a < text.size() && !std::isalnum(static_cast<unsigned char>(text[a]))) ++a;
        std::size_t b = a;
        while (b < text.size() && std::isalnum(static_cast<unsigned char>(text[b]))) ++b;
        if (b > a) {
          std::string word = text.substr(a, b - a);
          for (char& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
          doc.add_term(word);
        }
        a = b;
      }
      const std::string id = std::to_string(i * 2654435761u + 1);
      doc.add_boolean_term("Q" + id);
      doc.add_boolean_term("Cworkspace");
      doc.add_boolean_term("P" + project);
      doc.add_boolean_term(i % 2 == 0 ? "Kvelmora.claim.assertion" : "Kvelmora.evidence.pdf_span");
      lexical.replace_document("Q" + id, doc);
    }
    lexical.commit_transaction();
  } catch (const Xapian::Error& e) {
    std::fprintf(stderr, "xapian: %s\n", e.get_msg().c_str());
    std::exit(1);
  }
  const double s = start_floor_detail::seconds_since(t0);
  std::filesystem::remove_all(dir);
  return s;
}

// One reply of `units` vectors through a pipe into a buffer that grows by
// doubling, then its numbers parsed into one float array.
inline double pipe_floor(std::size_t units) {
  const std::string vec = vector_text();
  int p[2];
  if (::pipe(p) != 0) std::exit(1);
  const auto t0 = start_floor_detail::Clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(p[0]);
    start_floor_detail::write_replies(p[1], units, units, vec);
  }
  ::close(p[1]);
  std::string buf;
  for (;;) {
    if (buf.capacity() - buf.size() < 65536) buf.reserve(std::max<std::size_t>(2 * buf.capacity(), 1 << 20));
    const std::size_t size = buf.size(), room = buf.capacity() - size;
    ssize_t n = 0;
    buf.resize_and_overwrite(size + room, [&](char* d, std::size_t) {
      n = ::read(p[0], d + size, room);
      return size + static_cast<std::size_t>(n > 0 ? n : 0);
    });
    if (n <= 0) break;
  }
  ::close(p[0]);
  ::waitpid(pid, nullptr, 0);
  std::vector<float> values;
  values.reserve(units * 384);
  start_floor_detail::parse_embeddings(buf, values);
  const double s = start_floor_detail::seconds_since(t0);
  if (values.size() != units * 384) {
    std::fprintf(stderr, "floor parsed %zu values\n", values.size());
    std::exit(1);
  }
  return s;
}

// The same pass for a reply in parts of `part` vectors, as a start asks for
// them part by part: one writer, one reply per part, each parsed into a
// float array of its own (the buffers reused).
inline double pipe_floor_in_parts(std::size_t units, std::size_t part = 2048) {
  const std::string vec = vector_text();
  int p[2];
  if (::pipe(p) != 0) std::exit(1);
  const auto t0 = start_floor_detail::Clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(p[0]);
    start_floor_detail::write_replies(p[1], units, part, vec);
  }
  ::close(p[1]);
  std::string buf, line;
  std::vector<float> values;
  std::size_t parsed = 0;
  char chunk[1 << 16];
  for (;;) {
    const ssize_t n = ::read(p[0], chunk, sizeof chunk);
    if (n <= 0) break;
    buf.append(chunk, static_cast<std::size_t>(n));
    for (std::size_t nl; (nl = buf.find('\n')) != std::string::npos;) {
      values.clear();
      start_floor_detail::parse_embeddings(buf, values);
      parsed += values.size();
      buf.erase(0, nl + 1);
    }
  }
  ::close(p[0]);
  ::waitpid(pid, nullptr, 0);
  const double s = start_floor_detail::seconds_since(t0);
  if (parsed != units * 384) {
    std::fprintf(stderr, "floor parsed %zu values\n", parsed);
    std::exit(1);
  }
  return s;
}

// What a restart over `root` must read at least to know that nothing
// changed, one pass each: every node's id, kind and attributes in the
// workspace stores, every registry row's id and content_sha, and the vector
// file.
struct RestartFloor {
  double seconds = 0;
  std::size_t rows = 0;   // node and registry rows read
  std::size_t bytes = 0;  // their column bytes and the vector file's
};
inline RestartFloor restart_floor(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  const auto t0 = start_floor_detail::Clock::now();
  std::size_t rows = 0, bytes = 0;
  auto scan = [&](const fs::path& file, const char* sql) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) std::exit(1);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) std::exit(1);
    while (sqlite3_step(st) == SQLITE_ROW) {
      ++rows;
      for (int i = 0; i < sqlite3_column_count(st); ++i) bytes += static_cast<std::size_t>(sqlite3_column_bytes(st, i));
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
  };
  for (const auto& e : fs::directory_iterator(root / "workspaces"))
    if (e.path().extension() == ".sqlite") scan(e.path(), "SELECT id, kind, attrs FROM nodes");
  scan(root / "rag" / "registry.sqlite", "SELECT id, content_sha FROM units");
  std::FILE* f = std::fopen((root / "rag" / "unified.tvim").c_str(), "rb");
  if (f == nullptr) std::exit(1);
  std::vector<char> b(1 << 20);
  for (std::size_t n; (n = std::fread(b.data(), 1, b.size(), f)) > 0;) bytes += n;
  std::fclose(f);
  return {start_floor_detail::seconds_since(t0), rows, bytes};
}

}  // namespace velmora::bench
