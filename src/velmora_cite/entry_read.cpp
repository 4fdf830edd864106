// Reading an entry file's TOML into an Entry. Each record reads all of its
// keys first and then checks its required ones in field order, so a bad
// value is reported before a missing key.
#include "velmora_cite/entry.hpp"
#include "velmora_cite/internal/toml_read.hpp"

namespace velmora::cite {

namespace {

using internal::ReadContext;
using internal::TableReader;
using internal::TomlNode;

// The cast takes the position that choice gives back as the enumerator's value, so enum_spellings
// must list the words in the order of the enumerators, counted from 0.
template <SpelledEnum E>
std::optional<E> read_enum(TableReader& r, std::string_view key) {
  auto i = r.choice(key, enum_spellings<E>());
  if (!i) return std::nullopt;
  return static_cast<E>(*i);
}

// Names one element of an array of tables for error messages, counted from 0: the third audit of
// an entry ends in "audits[2]".
std::string item_path(const TableReader& r, std::string_view key, std::size_t i) {
  return r.member_path(key) + "[" + std::to_string(i) + "]";
}

// Optional keys go straight into the record, where an absent one stays nullopt. The three required
// ones wait in local optionals until the checks below have passed.
Metadata read_metadata(ReadContext& ctx, const TomlNode& t, std::string path) {
  TableReader r(ctx, t, std::move(path));
  Metadata m;
  auto type = read_enum<EntryType>(r, "type");
  auto title = r.str("title");
  auto authors = r.str_array("authors");
  m.year = r.u32("year");
  m.edition = r.u32("edition");
  m.series = r.str("series");
  m.volume = r.str("volume");
  m.number = r.str("number");
  m.pages = r.str("pages");
  m.publisher = r.str("publisher");
  m.address = r.str("address");
  m.journal = r.str("journal");
  m.booktitle = r.str("booktitle");
  m.isbn = r.str("isbn");
  m.issn = r.str("issn");
  m.doi = r.str("doi");
  m.arxiv_id = r.str("arxiv_id");
  m.arxiv_version = r.u32("arxiv_version");
  m.url = r.str("url");
  m.eid = r.str("eid");
  m.langid = r.str("langid");
  r.require(type.has_value(), "type");
  r.require(title.has_value(), "title");
  r.require(authors.has_value(), "authors");
  // The context is shared by the whole entry, so this is true after a failure in this table or an
  // earlier one. The optionals below may then be empty and must not be dereferenced. The
  // half-filled record does no harm, since entry_from_toml drops it when it tests the same
  // context.
  if (ctx.failed()) return m;
  m.type = *type;
  m.title = std::move(*title);
  m.authors = std::move(*authors);
  return m;
}

Pdf read_pdf(ReadContext& ctx, const TomlNode& t, std::string path) {
  TableReader r(ctx, t, std::move(path));
  Pdf p;
  auto present = r.boolean("present");
  if (auto v = r.str("path")) p.path = std::filesystem::path(*v);
  p.sha256 = r.str("sha256");
  p.size_bytes = r.u64("size_bytes");
  p.acquired_from = read_enum<AcquiredFrom>(r, "acquired_from");
  // Only `present` is required. A record with present = true and no path, hash or size is accepted
  // here, and nothing compares these fields with each other or with the disk.
  r.require(present.has_value(), "present");
  if (present) p.present = *present;
  return p;
}

Supplement read_supplement(ReadContext& ctx, const TomlNode& t, std::string path) {
  TableReader r(ctx, t, std::move(path));
  Supplement s;
  auto filename = r.str("filename");
  auto file_path = r.str("path");
  auto media_type = r.str("media_type");
  auto label = r.str("label");
  auto sha256 = r.str("sha256");
  auto size = r.u64("size_bytes");
  auto added_at = r.datetime("added_at");
  r.require(filename.has_value(), "filename");
  r.require(file_path.has_value(), "path");
  r.require(media_type.has_value(), "media_type");
  r.require(sha256.has_value(), "sha256");
  r.require(size.has_value(), "size_bytes");
  r.require(added_at.has_value(), "added_at");
  if (ctx.failed()) return s;
  s.filename = std::move(*filename);
  s.path = std::move(*file_path);
  s.media_type = std::move(*media_type);
  // The one supplement key that may be missing. It becomes an empty string, and entry_to_toml then
  // writes it out as an empty label, so the key appears after the next save.
  s.label = label.value_or("");
  s.sha256 = std::move(*sha256);
  s.size_bytes = *size;
  s.added_at = *added_at;
  return s;
}

Provenance read_provenance(ReadContext& ctx, const TomlNode& t, std::string path) {
  TableReader r(ctx, t, std::move(path));
  Provenance p;
  auto by = read_enum<DiscoveredBy>(r, "discovered_by");
  auto at = r.datetime("discovered_at");
  auto source = read_enum<SourceOfTruth>(r, "source_of_truth");
  r.require(by.has_value(), "discovered_by");
  r.require(at.has_value(), "discovered_at");
  r.require(source.has_value(), "source_of_truth");
  if (ctx.failed()) return p;
  // The values are given by position, so they must follow the order in which Provenance declares
  // its members.
  return Provenance{*by, *at, *source};
}

// No key is required here: an empty table gives sync off, an empty item key and no record of a
// push. The table itself must exist, which entry_from_toml checks.
ZoteroLink read_zotero(ReadContext& ctx, const TomlNode& t, std::string path) {
  TableReader r(ctx, t, std::move(path));
  ZoteroLink z;
  z.sync_enabled = r.boolean("sync_enabled").value_or(false);
  z.item_key = r.str("item_key").value_or("");
  z.last_pushed_at = r.datetime("last_pushed_at");
  z.last_pushed_version = r.u64("last_pushed_version");
  return z;
}

AuditEvent read_audit(ReadContext& ctx, const TomlNode& t, std::string path) {
  TableReader r(ctx, t, std::move(path));
  AuditEvent a;
  auto at = r.datetime("at");
  // `by` takes the same spellings as provenance's source_of_truth, not those of discovered_by.
  auto by = read_enum<SourceOfTruth>(r, "by");
  auto schema_version = r.u32("schema_version");
  auto matched = r.str_array("fields_matched");
  auto changed = r.str_array("fields_changed");
  auto hash = r.str("audit_hash");
  r.require(at.has_value(), "at");
  r.require(by.has_value(), "by");
  r.require(schema_version.has_value(), "schema_version");
  r.require(matched.has_value(), "fields_matched");
  r.require(changed.has_value(), "fields_changed");
  r.require(hash.has_value(), "audit_hash");
  if (ctx.failed()) return a;
  // Filled by position as well: a member added to or moved within AuditEvent needs the same change
  // here.
  return AuditEvent{*at, *by, *schema_version, std::move(*matched), std::move(*changed), std::move(*hash)};
}

// Each missing key falls back to 0 or an empty string, so an older or partial table is read
// without an error.
Embeddings read_embeddings(ReadContext& ctx, const TomlNode& t, std::string path) {
  TableReader r(ctx, t, std::move(path));
  Embeddings e;
  e.version = r.u32("version").value_or(0);
  e.sha256 = r.str("sha256").value_or("");
  e.model_name = r.str("model_name").value_or("");
  e.dim = r.u32("dim").value_or(0);
  return e;
}

}  // namespace

// Parses the text, then fills one Entry through a single ReadContext that the nested readers
// share. Syntax errors return at once with the parser's own error; errors of type or missing keys
// gather in the context and are turned into a CiteError once, near the end.
std::expected<Entry, CiteError> entry_from_toml(std::string_view text, const std::filesystem::path& path) {
  auto root = internal::parse_toml_document(text, path, false);
  if (!root) return std::unexpected(std::move(root.error()));
  ReadContext ctx;
  TableReader r(ctx, *root, "");
  Entry e;
  auto schema_version = r.u32("schema_version");
  auto key = r.str("key");
  auto status = read_enum<AuditStatus>(r, "audit_status");
  auto created_at = r.datetime("created_at");
  auto updated_at = r.datetime("updated_at");
  // The pointer is kept after the table is read because the required-table checks further down
  // test it.
  const TomlNode* metadata = r.table("metadata");
  if (metadata) e.metadata = read_metadata(ctx, *metadata, "metadata");
  const TomlNode* pdf = r.table("pdf");
  if (pdf) e.pdf = read_pdf(ctx, *pdf, "pdf");
  if (const auto* list = r.table_array("supplements")) {
    // Stops at the first element that fails, so a long list is not read on after its result is
    // already lost. An absent list leaves the vector empty.
    for (std::size_t i = 0; i < list->items.size() && !ctx.failed(); ++i)
      e.supplements.push_back(read_supplement(ctx, list->items[i], item_path(r, "supplements", i)));
  }
  const TomlNode* provenance = r.table("provenance");
  if (provenance) e.provenance = read_provenance(ctx, *provenance, "provenance");
  const TomlNode* zotero = r.table("zotero");
  if (zotero) e.zotero = read_zotero(ctx, *zotero, "zotero");
  if (const auto* list = r.table_array("audits")) {
    for (std::size_t i = 0; i < list->items.size() && !ctx.failed(); ++i)
      e.audits.push_back(read_audit(ctx, list->items[i], item_path(r, "audits", i)));
  }
  if (const auto* emb = r.table("embeddings")) e.embeddings = read_embeddings(ctx, *emb, "embeddings");
  // A file without this key counts as version 1.
  e.citekey_algorithm_version = r.u32("citekey_algorithm_version").value_or(1);

  // Supplements, audits, embeddings and the citekey version are left out of these checks, since an
  // entry may lack them. Tables are tested by their pointer alone; their own required keys were
  // checked by their readers.
  r.require(schema_version.has_value(), "schema_version");
  r.require(key.has_value(), "key");
  r.require(status.has_value(), "audit_status");
  r.require(created_at.has_value(), "created_at");
  r.require(updated_at.has_value(), "updated_at");
  r.require(metadata != nullptr, "metadata");
  r.require(pdf != nullptr, "pdf");
  r.require(provenance != nullptr, "provenance");
  r.require(zotero != nullptr, "zotero");
  // Past this line the required optionals are known to hold values, which makes the dereferences
  // below valid. Moving one of them above it would break that.
  if (ctx.failed()) return std::unexpected(internal::toml_parse_error(path, std::move(*ctx.error)));

  e.schema_version = *schema_version;
  e.key = std::move(*key);
  e.audit_status = *status;
  e.created_at = *created_at;
  e.updated_at = *updated_at;
  return e;
}

}  // namespace velmora::cite
