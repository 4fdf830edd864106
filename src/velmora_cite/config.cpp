/*
 * Maps the citation configuration between TOML text and GlobalConfig, and seeds a default file on
 * first use. Parsing descends from the root table through nested readers that share one
 * ReadContext: values found overwrite the struct defaults, and problems collect in the context
 * until parse_global_config checks it at the end. Writing mirrors that layout through one
 * TomlWriter, whose failure shows up at finish(). load_or_create_config ties both directions
 * together. The contact functions work on an already loaded EmailOverrides and touch no files.
 */
#include "velmora_cite/config.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "velmora_cite/internal/text.hpp"
#include "velmora_cite/internal/toml_read.hpp"
#include "velmora_cite/internal/toml_write.hpp"
#include "velmora_common/atomic_file.hpp"

namespace velmora::cite {

namespace {

using internal::ReadContext;
using internal::TableReader;
using internal::TomlNode;

void read_email(ReadContext& ctx, const TomlNode& t, std::string path, EmailOverrides& out) {
  TableReader r(ctx, t, std::move(path));
  // A key that yields no value leaves the field as it was, so the caller's defaults survive.
  auto set = [&](std::string_view key, std::string& field) {
    if (auto v = r.str(key)) field = std::move(*v);
  };
  set("default", out.default_);
  set("crossref", out.crossref);
  set("openalex", out.openalex);
  set("arxiv", out.arxiv);
  set("unpaywall", out.unpaywall);
  set("zotero", out.zotero);
  set("openlibrary", out.openlibrary);
  set("google_books", out.google_books);
}

void read_defaults(ReadContext& ctx, const TomlNode& t, std::string path, Defaults& out) {
  TableReader r(ctx, t, std::move(path));
  if (auto v = r.boolean("auto_push_agent_finds_to_zotero")) out.auto_push_agent_finds_to_zotero = *v;
  // The file's list replaces the built-in {"crossref"}; the two are not merged.
  if (auto v = r.str_array("audit_required_sources")) out.audit_required_sources = std::move(*v);
  if (auto v = r.u32("audit_freshness_window_days")) out.audit_freshness_window_days = *v;
}

void read_user(ReadContext& ctx, const TomlNode& t, User& out) {
  TableReader r(ctx, t, "user");
  if (auto v = r.str("name")) out.name = std::move(*v);
  if (const auto* e = r.table("email")) read_email(ctx, *e, r.member_path("email"), out.email);
  if (const auto* d = r.table("defaults")) read_defaults(ctx, *d, r.member_path("defaults"), out.defaults);
}

// Creates `path` with `bytes` unless something exists there, whole or not at
// all, so a crash never leaves a half-written file that would then be refused
// as malformed. False when a file appeared at `path` meanwhile.
std::expected<bool, CiteError> create_new_file(const std::filesystem::path& path, std::string_view bytes) {
  auto created = common::create_file_atomic(path, bytes);
  if (created) return *created;
  using Step = common::FileWriteError::Step;
  const auto& e = created.error();
  const bool creating = e.step == Step::Create || e.step == Step::Replace;
  return std::unexpected(internal::io_error(creating ? "cannot create" : "cannot write", e.path, e.err));
}

std::expected<GlobalConfig, CiteError> read_config_file(const std::filesystem::path& path) {
  auto text = internal::read_text_file(path);
  if (!text) return std::unexpected(std::move(text.error()));
  return parse_global_config(*text, path);
}

}  // namespace

std::expected<GlobalConfig, CiteError> parse_global_config(std::string_view text, const std::filesystem::path& path) {
  auto root = internal::parse_toml_document(text, path, false);
  if (!root) return std::unexpected(std::move(root.error()));
  ReadContext ctx;
  GlobalConfig out;
  TableReader r(ctx, *root, "");
  if (auto v = r.u32("schema_version")) out.schema_version = *v;
  if (const auto* u = r.table("user")) read_user(ctx, *u, out.user);
  // The read functions return nothing, so this check is where their errors surface. Without it a
  // half-filled configuration would pass as a valid one.
  if (ctx.failed()) return std::unexpected(internal::toml_parse_error(path, std::move(*ctx.error)));
  return out;
}

// The keys and tables must match those the read functions look up. A key renamed on one side would
// be ignored on reading and fall back to its default.
std::expected<std::string, CiteError> global_config_toml(const GlobalConfig& c) {
  internal::TomlWriter w;
  w.integer("schema_version", c.schema_version);
  // In TOML a key belongs to the last header above it, so the lines after each table call must
  // stay together: moving "name" below "user.email" would put it in the wrong table.
  w.table("user");
  w.string("name", c.user.name);
  w.table("user.email");
  const auto& e = c.user.email;
  w.string("default", e.default_);
  w.string("crossref", e.crossref);
  w.string("openalex", e.openalex);
  w.string("arxiv", e.arxiv);
  w.string("unpaywall", e.unpaywall);
  w.string("zotero", e.zotero);
  w.string("openlibrary", e.openlibrary);
  w.string("google_books", e.google_books);
  w.table("user.defaults");
  const auto& d = c.user.defaults;
  w.boolean("auto_push_agent_finds_to_zotero", d.auto_push_agent_finds_to_zotero);
  w.string_array("audit_required_sources", d.audit_required_sources);
  w.integer("audit_freshness_window_days", d.audit_freshness_window_days);
  auto text = std::move(w).finish();
  if (!text) return std::unexpected(CiteError::TomlSerialise{InnerError{std::move(text.error()), 0}});
  return std::move(*text);
}

std::expected<GlobalConfig, CiteError> load_or_create_config(const std::filesystem::path& path) {
  struct stat st {};
  // Whatever exists at the path goes to the reader, even if it then turns out to be unreadable or
  // malformed.
  if (::stat(path.c_str(), &st) == 0) return read_config_file(path);
  if (errno != ENOENT) {
    // Something is there or in the way; never put a default over it.
    return std::unexpected(internal::io_error("cannot query", path, errno));
  }
  GlobalConfig defaults;
  // The text is built before the disk is touched, so a serialising failure leaves no directories
  // behind.
  auto text = global_config_toml(defaults);
  if (!text) return std::unexpected(std::move(text.error()));
  // A bare file name such as "config.toml" has an empty parent and needs no directory.
  if (auto parent = path.parent_path(); !parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return std::unexpected(internal::io_error("cannot create directory", parent, ec.value()));
  }
  auto created = create_new_file(path, *text);
  if (!created) return std::unexpected(std::move(created.error()));
  // Another writer got in between the stat and the creation. Its file is kept, and its contents
  // are returned instead of the defaults.
  if (!*created) return read_config_file(path);
  return defaults;
}

FetcherContacts choose_fetcher_contacts(const EmailOverrides& email, std::string_view builtin) {
  // With just `default` set, all four contacts equal it; setting crossref as well changes that one
  // alone.
  auto pick = [&](const std::string& own) {
    if (!own.empty()) return own;
    if (!email.default_.empty()) return email.default_;
    return std::string(builtin);
  };
  // The initialisers follow the member order of FetcherContacts. All are strings, so a swapped
  // pair would still compile.
  return FetcherContacts{pick(email.crossref), pick(email.arxiv), pick(email.openlibrary), pick(email.google_books)};
}

// There is no built-in address to fall back on here, so the caller must handle an empty result.
std::optional<std::string> unpaywall_contact(const EmailOverrides& email) {
  if (!email.unpaywall.empty()) return email.unpaywall;
  if (!email.default_.empty()) return email.default_;
  return std::nullopt;
}

std::string contact_user_agent(std::string_view contact) {
  return "velmora-cite/0.1 (mailto:" + std::string(contact) + ")";
}

}  // namespace velmora::cite
