/*
 * Writes an evidence pack and its parts as JSON through a streaming writer, in a fixed member
 * order. The overload for the pack writes each section through write_report, which picks the
 * overload of its hit type and then adds the layer's status. Each function writes one whole value,
 * so a caller that has just written a key can call it to supply that key's value.
 */
#include "velmora_compose/pack.hpp"

namespace velmora::compose {

using common::JsonOut;

void write_json(JsonOut& w, const SemanticHit& h) {
  w.begin_object();
  w.key("node_id").str(h.node_id);
  w.key("kind").str(h.kind);
  w.key("text").str(h.text);
  w.key("score").f32(h.score);
  // An absent key is left out rather than written as null, so readers must test for the member.
  if (h.source_cite_key) w.key("source_cite_key").str(*h.source_cite_key);
  w.end_object();
}

void write_json(JsonOut& w, const CodeHit& h) {
  w.begin_object();
  w.key("crate_name").str(h.crate_name);
  w.key("canonical_path").str(h.canonical_path);
  w.key("kind").str(h.kind);
  w.key("file").str(h.file);
  w.key("line").uint(h.line);
  w.key("signature").str(h.signature);
  if (h.doc) w.key("doc").str(*h.doc);
  w.end_object();
}

void write_json(JsonOut& w, const LeanHit& h) {
  w.begin_object();
  w.key("project_key").str(h.project_key);
  w.key("decl_name").str(h.decl_name);
  w.key("decl_kind").str(h.decl_kind);
  if (h.file) w.key("file").str(*h.file);
  if (h.line) w.key("line").uint(*h.line);
  if (h.statement) w.key("statement").str(*h.statement);
  w.key("has_sorry").boolean(h.has_sorry);
  w.end_object();
}

void write_json(JsonOut& w, const LayerStatus& s) {
  w.begin_object();
  // Only the two failure kinds carry a reason; a reason set on an Ok status is not written.
  switch (s.kind) {
    case LayerStatus::Kind::Ok:
      w.key("kind").str("ok");
      break;
    case LayerStatus::Kind::Unavailable:
      w.key("kind").str("unavailable").key("reason").str(s.reason);
      break;
    case LayerStatus::Kind::Errored:
      w.key("kind").str("errored").key("reason").str(s.reason);
      break;
  }
  w.end_object();
}

namespace {

// The hits array is written even when empty, so a failed layer still has the same two members.
template <class Hit>
void write_report(JsonOut& w, const LayerReport<Hit>& r) {
  w.begin_object();
  w.key("hits").begin_array();
  for (const auto& h : r.hits) write_json(w, h);
  w.end_array();
  w.key("status");
  write_json(w, r.status);
  w.end_object();
}

}  // namespace

void write_json(JsonOut& w, const EvidencePack& p) {
  w.begin_object();
  w.key("query").str(p.query);
  w.key("semantic");
  write_report(w, p.semantic);
  w.key("code");
  write_report(w, p.code);
  w.key("lean");
  write_report(w, p.lean);
  w.key("meta").begin_object();
  w.key("elapsed_ms_per_layer").begin_object();
  w.key("semantic").uint(p.meta.elapsed_ms_per_layer.semantic);
  w.key("code").uint(p.meta.elapsed_ms_per_layer.code);
  w.key("lean").uint(p.meta.elapsed_ms_per_layer.lean);
  w.end_object();
  if (p.meta.total_elapsed_ms) w.key("total_elapsed_ms").uint(*p.meta.total_elapsed_ms);
  // Closes "meta"; the next call closes the pack itself.
  w.end_object();
  w.end_object();
}

}  // namespace velmora::compose
