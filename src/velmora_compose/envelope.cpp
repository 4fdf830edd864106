/*
 * Turns an Envelope into JSON and reads a project's workspace id from disk, two jobs that share no
 * state. Writing runs top down through write_json, which hands ranges and positions to small
 * helpers and passes the one JsonOut along, so the order of calls is the order of members. Reading
 * goes through a chain of checks in resolve_workspace_id, where the first one that fails decides
 * the error text.
 */
#include "velmora_compose/envelope.hpp"

#include "velmora_common/fs.hpp"
#include "velmora_common/json_read.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "velmora_common/time.hpp"
#include "velmora_common/utf8.hpp"
#include "velmora_compose/internal/paths.hpp"
#include "velmora_compose/workspace_retriever.hpp"

namespace velmora::compose {

using common::JsonOut;

namespace {

void write_position(JsonOut& w, const Position& p) {
  w.begin_object().key("line").uint(p.line).key("character").uint(p.character).end_object();
}

void write_range(JsonOut& w, const SourceRange& r) {
  w.begin_object();
  const std::string file = r.file.native();
  // A path that is not UTF-8 cannot be written; the writer reports it.
  w.key("file").str(file);
  w.key("start");
  write_position(w, r.start);
  w.key("end");
  write_position(w, r.end);
  w.end_object();
}

std::string_view severity_name(DiagnosticSeverity s) {
  switch (s) {
    case DiagnosticSeverity::Error:
      return "error";
    case DiagnosticSeverity::Warning:
      return "warning";
    case DiagnosticSeverity::Information:
      return "information";
    case DiagnosticSeverity::Hint:
      return "hint";
  }
  // A value outside the four enumerators is reported at the highest severity.
  return "error";
}

std::string diagnostic_code(std::uint32_t code) {
  std::string digits = std::to_string(code);
  // Pads to four digits without cutting longer codes: 42 becomes E0042 and 12345 becomes E12345.
  if (digits.size() < 4) digits.insert(0, 4 - digits.size(), '0');
  return "E" + digits;
}

// 0, or the errno of the failed open or read.
int read_whole_file(const std::filesystem::path& p, std::string& out) {
  auto bytes = common::read_file_bytes(p);
  // On failure out keeps its former content, so callers must test the result before using it.
  if (!bytes) return bytes.error().err;
  out = std::move(*bytes);
  return 0;
}

}  // namespace

// Only ok and meta are written for every envelope. An absent optional or an empty list leaves out
// its key as well, so a reader must not expect null or [] in its place.
void write_json(JsonOut& w, const Envelope& e) {
  w.begin_object();
  w.key("ok").boolean(e.ok);
  if (e.verdict) {
    w.key("verdict").begin_object();
    switch (e.verdict->kind) {
      case Verdict::Kind::Clean:
        w.key("kind").str("clean");
        break;
      case Verdict::Kind::Flagged:
        w.key("kind").str("flagged");
        break;
      case Verdict::Kind::Unknown:
        // The reason is written for this kind alone; one set on a Clean or Flagged verdict is
        // dropped.
        w.key("kind").str("unknown").key("reason").str(e.verdict->reason);
        break;
    }
    w.end_object();
  }
  if (e.data) {
    w.key("data");
    write_json(w, *e.data);
  }
  if (!e.diagnostics.empty()) {
    w.key("diagnostics").begin_array();
    for (const auto& d : e.diagnostics) {
      w.begin_object();
      if (d.range) {
        w.key("range");
        write_range(w, *d.range);
      }
      w.key("severity").str(severity_name(d.severity));
      w.key("code").str(diagnostic_code(d.code));
      w.key("source").str(d.source);
      w.key("message").str(d.message);
      if (!d.related.empty()) {
        w.key("related").begin_array();
        for (const auto& r : d.related) {
          w.begin_object().key("location");
          write_range(w, r.location);
          w.key("message").str(r.message).end_object();
        }
        w.end_array();
      }
      w.end_object();
    }
    w.end_array();
  }
  if (e.evidence) {
    std::string loc = e.evidence->a + ":" + e.evidence->b + ":" + e.evidence->c;
    // The test is for presence, not content: a d that is set but empty still adds the @.
    if (e.evidence->d) loc += "@" + *e.evidence->d;
    w.key("evidence").str(loc);
  }
  w.key("meta").begin_object();
  w.key("command").str(e.meta.command);
  w.key("schema_version").str(e.meta.schema_version);
  w.key("velmora_version").str(e.meta.velmora_version);
  if (e.meta.elapsed_ms) w.key("elapsed_ms").uint(*e.meta.elapsed_ms);
  if (e.meta.timestamp) w.key("timestamp").str(*e.meta.timestamp);
  w.end_object();
  w.end_object();
}

std::string envelope_timestamp_now() {
  // Rounds down to whole seconds, so a time of 06:30:00.9 is written as 06:30:00.
  const auto secs = std::chrono::floor<std::chrono::seconds>(common::now_utc());
  return common::format_rfc3339_seconds(secs.time_since_epoch().count());
}

std::expected<std::string, ComposeError> resolve_workspace_id(const std::filesystem::path& project_root) {
  const std::filesystem::path file = project_root / ".velmora" / "workspace.json";
  const std::string shown = internal::display_path(file);
  // Tested apart from the read so that a project without a workspace file gets its own message,
  // naming the root. A file that disappears after this test is reported by the read below.
  if (!internal::metadata_readable(file))
    return std::unexpected(
        ComposeError::unavailable("no .velmora/workspace.json at " + internal::display_path(project_root)));
  std::string text;
  if (int err = read_whole_file(file, text); err != 0)
    return std::unexpected(ComposeError::unavailable("could not read " + shown + ": " + std::strerror(err)));
  // Checked before parsing, so bad bytes are reported as a read failure and not as malformed JSON.
  if (!common::is_valid_utf8(text))
    return std::unexpected(ComposeError::unavailable("could not read " + shown + ": stream did not contain valid UTF-8"));
  auto read = common::read_json(text);
  if (!read) return std::unexpected(ComposeError::unavailable("malformed " + shown + ": " + read.error()));
  const nlohmann::json& value = *read;
  const auto it = value.is_object() ? value.find("id") : value.end();
  // The iterator is dereferenced only after the first two tests have passed. An id of another type
  // counts as missing: {"id": 7} gives the same error as {}.
  if (!value.is_object() || it == value.end() || !it->is_string())
    return std::unexpected(ComposeError::unavailable(shown + " has no `id` field"));
  std::string id = it->get<std::string>();
  // Being a string is not enough; the id must pass this test before a caller gets it. The error
  // names the file but leaves out the refused id.
  if (!is_plain_workspace_id(id))
    return std::unexpected(ComposeError::unavailable("malformed " + shown + ": workspace id is not a plain name"));
  return id;
}

}  // namespace velmora::compose
