#pragma once
// Builds small Lean ontology stores with Redland, as the exporter outside
// the system would write them. Header-only so other components' tests can
// include it ("velmora_ontology/lean_store_fixture.hpp" under tests/).
#include <redland.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "velmora_ontology/lean_store.hpp"

namespace velmora::ontology::testing {

struct FixtureLiteral {
  std::string lexical;
  std::string datatype;  // "" for a plain literal
};

struct FixtureDecl {
  std::string subject;                     // IRI of the declaration; "_:x" a blank node x
  std::optional<std::string> name;         // tsr:declName (plain literal)
  std::optional<std::string> kind_iri;     // rdf:type
  std::optional<std::string> signature;    // tsr:typeSignature
  std::optional<std::string> source_loc;   // tsr:sourceLoc
  std::optional<FixtureLiteral> has_sorry; // tsr:hasSorry
  std::optional<std::string> name_iri;     // tsr:declName as an IRI
};

inline constexpr const char* kXsdBoolean = "http://www.w3.org/2001/XMLSchema#boolean";

// Writes `decls` into a new store at `store_dir` (created; an existing
// store there is emptied). Returns false when Redland refuses.
inline bool write_lean_store(const std::filesystem::path& store_dir, const std::vector<FixtureDecl>& decls) {
  std::filesystem::create_directories(store_dir);
  librdf_world* w = librdf_new_world();
  librdf_world_open(w);
  auto db = store_dir / std::string(kLeanStoreDbName);
  librdf_storage* s = librdf_new_storage(w, "sqlite", db.c_str(), "new='yes'");
  librdf_model* m = s ? librdf_new_model(w, s, nullptr) : nullptr;
  bool ok = m != nullptr;
  auto uri = [&](const std::string& iri) {
    return librdf_new_node_from_uri_string(w, reinterpret_cast<const unsigned char*>(iri.c_str()));
  };
  auto tsr = [&](const char* local) { return uri(std::string(kTessaranNamespaceIri) + local); };
  auto literal = [&](const std::string& lexical, const std::string& datatype) {
    librdf_uri* dt = datatype.empty() ? nullptr
                                      : librdf_new_uri(w, reinterpret_cast<const unsigned char*>(datatype.c_str()));
    auto* n = librdf_new_node_from_typed_counted_literal(w, reinterpret_cast<const unsigned char*>(lexical.data()),
                                                         lexical.size(), nullptr, 0, dt);
    if (dt) librdf_free_uri(dt);
    return n;
  };
  // librdf_model_add takes ownership of the three nodes.
  auto node = [&](const std::string& subject) {
    if (subject.starts_with("_:"))
      return librdf_new_node_from_blank_identifier(w, reinterpret_cast<const unsigned char*>(subject.c_str() + 2));
    return uri(subject);
  };
  auto add = [&](const std::string& subject, librdf_node* p, librdf_node* o) {
    if (ok && librdf_model_add(m, node(subject), p, o) != 0) ok = false;
  };
  for (const auto& d : decls) {
    if (!ok) break;
    if (d.name) add(d.subject, tsr("declName"), literal(*d.name, ""));
    if (d.kind_iri) add(d.subject, uri("http://www.w3.org/1999/02/22-rdf-syntax-ns#type"), uri(*d.kind_iri));
    if (d.signature) add(d.subject, tsr("typeSignature"), literal(*d.signature, ""));
    if (d.source_loc) add(d.subject, tsr("sourceLoc"), literal(*d.source_loc, ""));
    if (d.has_sorry) add(d.subject, tsr("hasSorry"), literal(d.has_sorry->lexical, d.has_sorry->datatype));
    if (d.name_iri) add(d.subject, tsr("declName"), uri(*d.name_iri));
  }
  if (m) librdf_free_model(m);
  if (s) librdf_free_storage(s);
  librdf_free_world(w);
  return ok;
}

}  // namespace velmora::ontology::testing
