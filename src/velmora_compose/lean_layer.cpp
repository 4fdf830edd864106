#include "velmora_compose/lean_layer.hpp"

#include <algorithm>
#include <charconv>
#include <optional>
#include <system_error>
#include <vector>

#include "velmora_common/json_string.hpp"
#include "velmora_common/utf8.hpp"
#include "velmora_compose/internal/lean_decl_names.hpp"
#include "velmora_compose/internal/paths.hpp"

namespace velmora::compose {

namespace fs = std::filesystem;

std::string escape_lean_query(std::string_view text) {
  // The JSON string writer's escapes are those of a SPARQL literal: quote,
  // backslash, the letter escapes and \uXXXX, here with DEL too.
  std::string quoted;
  common::append_json_string(quoted, text, {.escape_del = true, .upper_hex = true});
  return quoted.substr(1, quoted.size() - 2);
}

std::string lean_decl_query(std::string_view escaped_query, std::size_t top_k) {
  std::string q = ontology::tessaran_prefix_line();
  q +=
      "SELECT ?name ?kind ?stmt ?loc ?sorry WHERE { ?d tsr:declName ?name . OPTIONAL { ?d a ?kind . } "
      "OPTIONAL { ?d tsr:typeSignature ?stmt . } OPTIONAL { ?d tsr:sourceLoc ?loc . } OPTIONAL { ?d "
      "tsr:hasSorry ?sorry . } FILTER(CONTAINS(STR(?name), \"";
  q += escaped_query;
  q += "\")) } LIMIT ";
  q += std::to_string(top_k);
  return q;
}

std::string decl_kind_of(std::string_view iri) {
  if (auto h = iri.rfind('#'); h != std::string_view::npos) iri.remove_prefix(h + 1);
  if (auto s = iri.rfind('/'); s != std::string_view::npos) iri.remove_prefix(s + 1);
  return std::string(iri);
}

std::string cut_statement(std::string_view text) {
  constexpr std::size_t kMax = 400;
  std::size_t pos = 0;
  std::size_t count = 0;
  while (pos < text.size() && count < kMax) {
    (void)common::next_code_point(text, pos);
    ++count;
  }
  if (pos >= text.size()) return std::string(text);
  return std::string(text.substr(0, pos)) + "\u2026";
}

std::optional<LeanHit> lean_hit_of(const std::string& project_key, const ontology::Solution& s) {
  using Type = ontology::RdfTerm::Type;
  auto literal = [&](const char* var) -> const std::string* {
    auto it = s.find(var);
    return it != s.end() && it->second.type == Type::Literal ? &it->second.value : nullptr;
  };
  const std::string* name = literal("name");
  if (!name) return std::nullopt;
  LeanHit h;
  h.project_key = project_key;
  h.decl_name = *name;
  if (auto it = s.find("kind"); it != s.end() && it->second.type == Type::Iri) h.decl_kind = decl_kind_of(it->second.value);
  if (const auto* loc = literal("loc")) h.file = *loc;
  if (const auto* stmt = literal("stmt")) h.statement = cut_statement(*stmt);
  if (const auto* sorry = literal("sorry")) h.has_sorry = *sorry == "true";
  return h;
}

namespace {

constexpr std::string_view kRdfType = "http://www.w3.org/1999/02/22-rdf-syntax-ns#type";

// The optional members of a declaration's solutions, in the order the
// one-query form joins them.
struct OptionalMember {
  const char* var;
  std::string predicate;
};

const std::vector<OptionalMember>& optional_members() {
  static const std::vector<OptionalMember> members = {
      {"kind", std::string(kRdfType)},
      {"stmt", std::string(ontology::kTessaranNamespaceIri) + "typeSignature"},
      {"loc", std::string(ontology::kTessaranNamespaceIri) + "sourceLoc"},
      {"sorry", std::string(ontology::kTessaranNamespaceIri) + "hasSorry"},
  };
  return members;
}

// The solutions lean_decl_query gives for one declaration (subject, name)
// from the statements about its subject: one per combination of its
// optional members' values, the first member varying slowest, an absent
// member leaving its variable unbound; at most `room` of them.
std::vector<ontology::Solution> decl_solutions(const ontology::RdfTerm& subject, ontology::RdfTerm name,
                                               const internal::DeclNames::Statements& about, std::size_t room) {
  const auto& members = optional_members();
  std::vector<std::vector<const ontology::RdfTerm*>> values(members.size());
  for (const auto& [predicate, object] : about)
    for (std::size_t i = 0; i < members.size(); ++i)
      if (predicate == members[i].predicate) values[i].push_back(&object);
  std::vector<ontology::Solution> out;
  ontology::Solution base;
  base.emplace("d", subject);
  base.emplace("name", std::move(name));
  // Odometer over the members' values; an empty list is one unbound slot.
  std::vector<std::size_t> at(members.size(), 0);
  while (out.size() < room) {
    ontology::Solution s = base;
    for (std::size_t i = 0; i < members.size(); ++i)
      if (!values[i].empty()) s.emplace(members[i].var, *values[i][at[i]]);
    out.push_back(std::move(s));
    std::size_t i = members.size();
    while (i > 0) {
      --i;
      if (++at[i] < std::max<std::size_t>(values[i].size(), 1)) break;
      at[i] = 0;
      if (i == 0) return out;
    }
  }
  return out;
}

// The solutions of lean_decl_query over one store, LIMIT `top_k` included,
// found as the declarations whose name matches and then their optional
// members through one statement look-up per declaration (kept with the
// names, so a declaration met again costs nothing). CONTAINS(STR(?name), q)
// holds for a literal's lexical form and an IRI's text, never for a blank
// node. Absent when a read of the store fails.
std::optional<std::vector<ontology::Solution>> project_solutions(internal::StoreOnDemand& store,
                                                                 std::string_view query, std::size_t top_k) {
  std::vector<ontology::Solution> out;
  if (top_k == 0) return out;
  auto names = internal::store_decl_names(store, query, top_k);
  if (!names) return std::nullopt;
  for (std::size_t i = 0; i < (*names)->size(); ++i) {
    if (!internal::name_matches(**names, i, query)) continue;
    const std::string_view name = (*names)->name(i);
    auto about = (*names)->statements_about(i, store);
    if (!about) return std::nullopt;
    ontology::RdfTerm name_term;
    name_term.type = (*names)->name_type(i);
    name_term.value = std::string(name);
    for (auto& s : decl_solutions((*about)->subject, std::move(name_term), (*about)->statements, top_k - out.size()))
      out.push_back(std::move(s));
    if (out.size() >= top_k) break;
  }
  return out;
}

}  // namespace

LayerResult<LeanHit> scan_lean_projects(const fs::path& root, std::string_view query, std::size_t top_k,
                                        std::stop_token stop) {
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) return std::unexpected(ComposeError::other("read lean root: " + ec.message()));
  std::vector<std::string> projects;
  for (const fs::directory_iterator end; it != end;) {
    const fs::path entry = it->path();
    std::error_code sec;
    const auto st = fs::status(entry, sec);
    if (!sec && fs::is_directory(st)) {
      std::string name = entry.filename().native();
      if (common::is_valid_utf8(name)) projects.push_back(std::move(name));
    }
    it.increment(ec);
    if (ec) return std::unexpected(ComposeError::other("dir entry: " + ec.message()));
  }
  if (projects.empty()) return std::unexpected(ComposeError::unavailable("no lean projects ingested"));

  // No stored name holds a NUL (Redland keeps names as C strings), so such
  // a query matches nothing, as it did when it went into a SPARQL literal.
  if (query.find('\0') != std::string_view::npos) return std::vector<LeanHit>{};
  std::vector<LeanHit> hits;
  for (const auto& key : projects) {
    // A composition that gave up waits for no more stores.
    if (stop.stop_requested()) return std::unexpected(ComposeError::other("cancelled"));
    const fs::path store_dir = root / key / "store.oxi";
    if (!internal::metadata_readable(store_dir)) continue;
    // Held while the project is read, as the store's own opening holds it.
    auto lock = ontology::lean_store_read_lock(store_dir);
    if (!lock) continue;
    internal::StoreOnDemand store(store_dir);
    // A store Redland refuses to open is skipped, as is one whose reads fail.
    auto solutions = project_solutions(store, query, top_k);
    if (!solutions) continue;
    for (const auto& solution : *solutions) {
      if (auto h = lean_hit_of(key, solution)) hits.push_back(std::move(*h));
    }
  }
  if (hits.size() > top_k) hits.resize(top_k);
  return hits;
}

LayerOp<LeanHit> LeanLayer::query(std::string_view query, std::size_t top_k) const {
  if (transport == TessaranTransport::Subprocess) {
    return LayerOp<LeanHit>::ready(
        std::unexpected(ComposeError::unavailable("TessaranTransport::Subprocess is reserved for v1.5")));
  }
  return LayerOp<LeanHit>::blocking(
      [root = root, q = std::string(query), top_k](std::stop_token stop) -> LayerResult<LeanHit> {
        if (!internal::metadata_readable(root)) return std::unexpected(ComposeError::unavailable("no lean root at " + internal::display_path(root)));
        return scan_lean_projects(root, q, top_k, std::move(stop));
      },
      [](std::string what) { return ComposeError::query_failed("join: " + what); });
}

}  // namespace velmora::compose
