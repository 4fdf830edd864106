/*
 * Writes library entries and listing rows as JSON through a streaming JsonOut. The write_json
 * overload for Entry emits the outer object and hands nested parts to the helpers, which append to
 * the same writer. Output order is therefore call order, and a key must be followed by exactly one
 * value before the next key. The writer is neither created nor finished here, so the caller can
 * embed the object in a larger document and must finish the text itself.
 */
#include "velmora_cite/entry_json.hpp"

#include "velmora_common/json_out.hpp"
#include "velmora_common/time.hpp"

namespace velmora::cite {

using common::JsonOut;

namespace {

void time(JsonOut& w, const DateTime& t) { w.str(common::format_rfc3339(t)); }

// Paths are written from their native bytes; one that is not UTF-8 fails the
// whole text rather than being altered.
void path(JsonOut& w, const std::filesystem::path& p) { w.str(p.native()); }

// Title and authors are written even when empty; fields that may be absent go through the opt_
// calls.
void metadata(JsonOut& w, const Metadata& m) {
  w.begin_object();
  w.key("type").str(to_string(m.type));
  w.key("title").str(m.title);
  w.key("authors").str_array(m.authors);
  w.key("year").opt_uint(m.year);
  w.key("edition").opt_uint(m.edition);
  w.key("series").opt_str(m.series);
  w.key("volume").opt_str(m.volume);
  w.key("number").opt_str(m.number);
  w.key("pages").opt_str(m.pages);
  w.key("publisher").opt_str(m.publisher);
  w.key("address").opt_str(m.address);
  w.key("journal").opt_str(m.journal);
  w.key("booktitle").opt_str(m.booktitle);
  w.key("isbn").opt_str(m.isbn);
  w.key("issn").opt_str(m.issn);
  w.key("doi").opt_str(m.doi);
  w.key("arxiv_id").opt_str(m.arxiv_id);
  w.key("arxiv_version").opt_uint(m.arxiv_version);
  w.key("url").opt_str(m.url);
  w.key("eid").opt_str(m.eid);
  w.key("langid").opt_str(m.langid);
  w.end_object();
}

// `present` is written as stored and is not derived from whether a path is set.
void pdf(JsonOut& w, const Pdf& p) {
  w.begin_object();
  w.key("present").boolean(p.present);
  // The key is already out at this point, so the absent case has to write null; skipping it would
  // leave a key without a value. The same holds for acquired_from below.
  w.key("path");
  if (p.path) path(w, *p.path);
  else w.null();
  w.key("sha256").opt_str(p.sha256);
  w.key("size_bytes").opt_uint(p.size_bytes);
  w.key("acquired_from");
  if (p.acquired_from) w.str(to_string(*p.acquired_from));
  else w.null();
  w.end_object();
}

// Unlike in the pdf object, path, hash and size are plain values here, so no null case is needed.
void supplement(JsonOut& w, const Supplement& s) {
  w.begin_object();
  w.key("filename").str(s.filename);
  w.key("path");
  path(w, s.path);
  w.key("media_type").str(s.media_type);
  w.key("label").str(s.label);
  w.key("sha256").str(s.sha256);
  w.key("size_bytes").uint(s.size_bytes);
  w.key("added_at");
  time(w, s.added_at);
  w.end_object();
}

void provenance(JsonOut& w, const Provenance& p) {
  w.begin_object();
  w.key("discovered_by").str(to_string(p.discovered_by));
  w.key("discovered_at");
  time(w, p.discovered_at);
  w.key("source_of_truth").str(to_string(p.source_of_truth));
  w.end_object();
}

void zotero(JsonOut& w, const ZoteroLink& z) {
  w.begin_object();
  w.key("sync_enabled").boolean(z.sync_enabled);
  w.key("item_key").str(z.item_key);
  // A link that has not been pushed has no time, and the key then carries null.
  w.key("last_pushed_at");
  if (z.last_pushed_at) time(w, *z.last_pushed_at);
  else w.null();
  w.key("last_pushed_version").opt_uint(z.last_pushed_version);
  w.end_object();
}

void audit(JsonOut& w, const AuditEvent& a) {
  w.begin_object();
  w.key("at");
  time(w, a.at);
  w.key("by").str(to_string(a.by));
  w.key("schema_version").uint(a.schema_version);
  w.key("fields_matched").str_array(a.fields_matched);
  w.key("fields_changed").str_array(a.fields_changed);
  w.key("audit_hash").str(a.audit_hash);
  w.end_object();
}

// Four descriptive fields go out; the vector's components are not part of this JSON.
void embeddings(JsonOut& w, const Embeddings& e) {
  w.begin_object();
  w.key("version").uint(e.version);
  w.key("sha256").str(e.sha256);
  w.key("model_name").str(e.model_name);
  w.key("dim").uint(e.dim);
  w.end_object();
}

}  // namespace

// The field order is fixed by this sequence, with citekey_algorithm_version last, whereas the TOML
// form puts it among the top lines.
void write_json(JsonOut& w, const Entry& e) {
  w.begin_object();
  w.key("schema_version").uint(e.schema_version);
  w.key("key").str(e.key);
  w.key("audit_status").str(to_string(e.audit_status));
  w.key("created_at");
  time(w, e.created_at);
  w.key("updated_at");
  time(w, e.updated_at);
  w.key("metadata");
  metadata(w, e.metadata);
  w.key("pdf");
  pdf(w, e.pdf);
  // Without supplements the key is left out entirely, so a consumer must treat a missing key as an
  // empty list.
  if (!e.supplements.empty()) {
    w.key("supplements").begin_array();
    for (const auto& s : e.supplements) supplement(w, s);
    w.end_array();
  }
  w.key("provenance");
  provenance(w, e.provenance);
  w.key("zotero");
  zotero(w, e.zotero);
  // In contrast to supplements, this key is written for an empty list too, as an empty array.
  w.key("audits").begin_array();
  for (const auto& a : e.audits) audit(w, a);
  w.end_array();
  w.key("embeddings");
  embeddings(w, e.embeddings);
  w.key("citekey_algorithm_version").uint(e.citekey_algorithm_version);
  w.end_object();
}

// A flat summary row: the three flags are copied from the listing as they stand, with no look at
// the disk.
void write_json(JsonOut& w, const LibraryListing& row) {
  w.begin_object();
  w.key("key").str(row.key);
  w.key("title").str(row.title);
  w.key("doi").opt_str(row.doi);
  w.key("has_pdf").boolean(row.has_pdf);
  w.key("has_ocr").boolean(row.has_ocr);
  w.key("has_embedding").boolean(row.has_embedding);
  w.end_object();
}

}  // namespace velmora::cite
