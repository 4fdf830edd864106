/*
 * Keeps a JSON Schema per kind and checks attrs against it. validate_attrs works on the copy that
 * KindSchemas::find returns, so no lock is held while the schema is compiled and run, and a set()
 * at that moment affects only later lookups. Exceptions derived from std::exception, from either
 * stage, become schema_compile errors, apart from the schema_validation error for attrs that do
 * not fit.
 */
#include "hypergraph_core/kind_registry.hpp"

#include <exception>
#include <mutex>

// GCC 12 at -O2 and above reports a false -Wrestrict inside std::string
// code that valijson's headers instantiate.
#pragma GCC diagnostic ignored "-Wrestrict"

// valijson reports schema errors by throwing only with this set; without it
// it aborts the process. Included in this one file only.
#define VALIJSON_USE_EXCEPTIONS 1
#include <valijson/adapters/nlohmann_json_adapter.hpp>
#include <valijson/schema.hpp>
#include <valijson/schema_parser.hpp>
#include <valijson/validation_results.hpp>
#include <valijson/validator.hpp>

namespace velmora::hypergraph_core {

void KindSchemas::set(const SchemaKind& kind, nlohmann::json schema) {
  std::unique_lock lock(mu_);
  schemas_.insert_or_assign(kind.str(), std::move(schema));
}

std::optional<nlohmann::json> KindSchemas::find(const SchemaKind& kind) const {
  std::shared_lock lock(mu_);
  if (schemas_.empty()) return std::nullopt;
  auto it = schemas_.find(kind.str());
  if (it == schemas_.end()) return std::nullopt;
  // The copy is made while the lock is still held; a reference could be changed by a set() right
  // after the return.
  return it->second;
}

std::shared_ptr<KindRegistry> kind_registry_new() { return std::make_shared<KindRegistry>(); }

namespace {

// A string that contains "draft-04" anywhere selects draft 4. A missing or non-string "$schema", a
// newer draft or a schema that is just `true` is read as draft 7.
valijson::SchemaParser::Version draft_of(const nlohmann::json& schema) {
  if (schema.is_object()) {
    auto it = schema.find("$schema");
    if (it != schema.end() && it->is_string() && it->get_ref<const std::string&>().find("draft-04") != std::string::npos)
      return valijson::SchemaParser::kDraft4;
  }
  return valijson::SchemaParser::kDraft7;
}

// "<root>.name[0]: description" from valijson's context path.
std::string error_text(const valijson::ValidationResults::Error& e) {
  std::string path;
  for (const auto& part : e.context) {
    // Parts "<root>", "name", "[0]" join as "<root>.name[0]": a dot goes before a name but not
    // before an index or at the start.
    if (!path.empty() && !part.empty() && part.front() != '[') path += '.';
    path += part;
  }
  return path.empty() ? e.description : path + ": " + e.description;
}

}  // namespace

std::expected<void, HypergraphError> validate_attrs(const KindSchemas& schemas, const SchemaKind& kind,
                                                    const nlohmann::json& attrs, bool open_world) {
  auto doc = schemas.find(kind);
  if (!doc) {
    // The open world excuses only a kind with no schema; one that has a schema is checked either
    // way.
    if (open_world) return {};
    return std::unexpected(HypergraphError::unknown_schema_kind(kind.str()));
  }

  // Outside the try block because the validation below needs it too.
  valijson::Schema schema;
  try {
    valijson::SchemaParser parser(draft_of(*doc));
    valijson::adapters::NlohmannJsonAdapter schema_adapter(*doc);
    parser.populateSchema(schema_adapter, schema);
  } catch (const std::exception& e) {
    return std::unexpected(HypergraphError::schema_compile(kind.str(), e.what()));
  }

  valijson::ValidationResults results;
  try {
    valijson::Validator validator;
    valijson::adapters::NlohmannJsonAdapter target(attrs);
    // The returned verdict is not used; passing `results` collects the errors, and their count
    // decides below.
    validator.validate(schema, target, &results);
  } catch (const std::exception& e) {
    // A "pattern" is compiled lazily by std::regex during validation.
    return std::unexpected(HypergraphError::schema_compile(kind.str(), e.what()));
  }

  if (results.numErrors() == 0) return {};
  std::vector<std::string> errors;
  errors.reserve(results.numErrors());
  for (const auto& e : results) errors.push_back(error_text(e));
  return std::unexpected(HypergraphError::schema_validation(kind.str(), std::move(errors)));
}

}  // namespace velmora::hypergraph_core
