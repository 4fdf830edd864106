// The entry file's exact form (see entry.hpp): the records' fields in
// declaration order, absent optionals left out.
#include "velmora_cite/entry.hpp"
#include "velmora_cite/internal/text.hpp"
#include "velmora_cite/internal/toml_write.hpp"
#include "velmora_common/utf8.hpp"

namespace velmora::cite {

namespace {

using internal::TomlWriter;

std::string datetime(DateTime t) { return common::format_rfc3339(t); }

// Only nullopt leaves the key out; a string that is present but empty is still written.
void opt_string(TomlWriter& w, std::string_view key, const std::optional<std::string>& v) {
  if (v) w.string(key, *v);
}

void opt_u32(TomlWriter& w, std::string_view key, const std::optional<std::uint32_t>& v) {
  if (v) w.integer(key, *v);
}

// TOML text must be UTF-8, while a POSIX path may hold any bytes but NUL. A bad path marks the
// writer as failed and writing goes on; the failure comes out of finish() in entry_to_toml, which
// then returns no text.
void path_value(TomlWriter& w, std::string_view key, const std::filesystem::path& p) {
  const std::string& text = p.native();
  if (!common::is_valid_utf8(text)) {
    w.fail("path contains invalid UTF-8 characters");
    return;
  }
  w.string(key, text);
}

// The header comes first, since the keys after it belong to that table. Type, title and authors
// are written even when empty, because read_metadata refuses a table without them.
void write_metadata(TomlWriter& w, const Metadata& m) {
  w.table("metadata");
  w.string("type", to_string(m.type));
  w.string("title", m.title);
  w.string_array("authors", m.authors);
  opt_u32(w, "year", m.year);
  opt_u32(w, "edition", m.edition);
  opt_string(w, "series", m.series);
  opt_string(w, "volume", m.volume);
  opt_string(w, "number", m.number);
  opt_string(w, "pages", m.pages);
  opt_string(w, "publisher", m.publisher);
  opt_string(w, "address", m.address);
  opt_string(w, "journal", m.journal);
  opt_string(w, "booktitle", m.booktitle);
  opt_string(w, "isbn", m.isbn);
  opt_string(w, "issn", m.issn);
  opt_string(w, "doi", m.doi);
  opt_string(w, "arxiv_id", m.arxiv_id);
  opt_u32(w, "arxiv_version", m.arxiv_version);
  opt_string(w, "url", m.url);
  opt_string(w, "eid", m.eid);
  opt_string(w, "langid", m.langid);
}

void write_pdf(TomlWriter& w, const Pdf& p) {
  w.table("pdf");
  w.boolean("present", p.present);
  if (p.path) path_value(w, "path", *p.path);
  opt_string(w, "sha256", p.sha256);
  if (p.size_bytes) w.unsigned64("size_bytes", *p.size_bytes);
  if (p.acquired_from) w.string("acquired_from", to_string(*p.acquired_from));
}

// Each call opens a new [[supplements]] element, so it must run once per supplement, with nothing
// written in between its fields.
void write_supplement(TomlWriter& w, const Supplement& s) {
  w.array_table("supplements");
  w.string("filename", s.filename);
  path_value(w, "path", s.path);
  w.string("media_type", s.media_type);
  w.string("label", s.label);
  w.string("sha256", s.sha256);
  w.unsigned64("size_bytes", s.size_bytes);
  w.string("added_at", datetime(s.added_at));
}

// All six keys are written unconditionally, as read_audit requires each of them; an event that
// changed nothing still gets an empty fields_changed list.
void write_audit(TomlWriter& w, const AuditEvent& a) {
  w.array_table("audits");
  w.string("at", datetime(a.at));
  w.string("by", to_string(a.by));
  w.integer("schema_version", a.schema_version);
  w.string_array("fields_matched", a.fields_matched);
  w.string_array("fields_changed", a.fields_changed);
  w.string("audit_hash", a.audit_hash);
}

}  // namespace

// Root keys must all be written before the first table header: TOML gives any key after a header
// to that table, so a root key added lower down would land in the wrong place.
std::expected<std::string, CiteError> entry_to_toml(const Entry& e) {
  TomlWriter w;
  w.integer("schema_version", e.schema_version);
  w.string("key", e.key);
  w.string("audit_status", to_string(e.audit_status));
  w.string("created_at", datetime(e.created_at));
  w.string("updated_at", datetime(e.updated_at));
  // With no events there is no [[audits]] header to show the list, so an empty array stands in for
  // it. It is written only in that case, because TOML forbids adding [[audits]] elements to an
  // array already given as a value.
  if (e.audits.empty()) w.string_array("audits", {});
  w.integer("citekey_algorithm_version", e.citekey_algorithm_version);

  write_metadata(w, e.metadata);
  write_pdf(w, e.pdf);
  for (const auto& s : e.supplements) write_supplement(w, s);

  // Provenance and zotero are written even when they hold defaults, since entry_from_toml refuses
  // a file without these tables.
  w.table("provenance");
  w.string("discovered_by", to_string(e.provenance.discovered_by));
  w.string("discovered_at", datetime(e.provenance.discovered_at));
  w.string("source_of_truth", to_string(e.provenance.source_of_truth));

  w.table("zotero");
  w.boolean("sync_enabled", e.zotero.sync_enabled);
  w.string("item_key", e.zotero.item_key);
  if (e.zotero.last_pushed_at) w.string("last_pushed_at", datetime(*e.zotero.last_pushed_at));
  if (e.zotero.last_pushed_version) w.unsigned64("last_pushed_version", *e.zotero.last_pushed_version);

  // Written in the vector's order, which is the order entry_from_toml reads them back in.
  for (const auto& a : e.audits) write_audit(w, a);

  w.table("embeddings");
  w.integer("version", e.embeddings.version);
  w.string("sha256", e.embeddings.sha256);
  w.string("model_name", e.embeddings.model_name);
  w.integer("dim", e.embeddings.dim);

  // finish() uses up the writer, so nothing may be written after it. A failure noted earlier, such
  // as a path that is not UTF-8, is returned here as TomlSerialise.
  auto text = std::move(w).finish();
  if (!text) return std::unexpected(CiteError::TomlSerialise{InnerError{std::move(text.error()), 0}});
  return std::move(*text);
}

}  // namespace velmora::cite
