/*
 * Decodes the JSON release manifest into a Manifest and looks up the artifact of one target.
 * decode_manifest works in stages: syntax, repeated keys, top-level members, then each target in
 * turn. The first fault ends it with an error text, so a caller never receives a partly filled
 * Manifest.
 */
#include "velmora_update/manifest.hpp"

#include <nlohmann/json.hpp>
#include <vector>

#include "velmora_common/json_read.hpp"

namespace velmora::update {

namespace {

using nlohmann::json;

// The keys leading to an object, read from its JSON Pointer, then the
// repeated key itself (nlohmann keeps one of the values silently, so the
// reader lists them while it reads).
std::vector<std::string> duplicate_path(const common::JsonDuplicate& d) {
  // A parent of "/targets/a~1b" with the key "sig" gives {"targets", "a/b", "sig"}; an empty
  // parent, the root object, gives the key alone.
  std::vector<std::string> path;
  std::string_view rest = d.parent;
  while (!rest.empty()) {
    rest.remove_prefix(1);  // the "/"
    const auto slash = rest.find('/');
    // The split on "/" comes before unescaping, so an escaped slash stays inside its name.
    std::string_view token = rest.substr(0, slash);
    std::string name;
    for (std::size_t i = 0; i < token.size(); ++i) {
      if (token[i] == '~' && i + 1 < token.size()) {
        // "~1" stands for "/" and "~0" for "~". Both are decoded in a single pass, so "~01"
        // becomes "~1" and is not decoded again into "/".
        name += token[i + 1] == '1' ? '/' : '~';
        ++i;
      } else {
        name += token[i];
      }
    }
    path.push_back(std::move(name));
    // Keeps the leading "/", which the next round strips.
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  path.push_back(d.key);
  return path;
}

bool is_one_of(const std::string& s, std::initializer_list<std::string_view> names) {
  for (auto n : names)
    if (s == n) return true;
  return false;
}

// Tells a missing member from one of the wrong type; a JSON null counts as the wrong type.
std::expected<std::string, std::string> string_member(const json& obj, const char* name, const char* record) {
  auto it = obj.find(name);
  if (it == obj.end()) return std::unexpected(std::string("missing field `") + name + "` in " + record);
  if (!it->is_string())
    return std::unexpected(std::string("invalid type for `") + name + "` in " + record + ": expected a string");
  return it->get<std::string>();
}

}  // namespace

std::expected<Manifest, std::string> decode_manifest(std::string_view json_text) {
  auto read = common::read_json_as<json>(json_text, {.duplicates = common::JsonDuplicates::Record});
  if (!read) return std::unexpected(read.error());
  // Points into `read`, which must therefore outlive each use of `doc`.
  const json* doc = &read->value;
  for (const auto& dup : read->duplicates) {
    const auto path = duplicate_path(dup);
    // Depth decides what counts as known: a top-level member, a triple under "targets", or an
    // artifact member under a triple. A repeated {"targets", "x", "note"} is let through, while a
    // repeated {"targets", "x", "sig"} is an error.
    bool known = (path.size() == 1 && is_one_of(path[0], {"version", "git_sha", "targets"})) ||
                 (path.size() == 2 && path[0] == "targets") ||
                 (path.size() == 3 && path[0] == "targets" && is_one_of(path[2], {"tarball", "sig", "sha256", "size"}));
    if (known) return std::unexpected("duplicate field `" + path.back() + "`");
  }
  if (!doc->is_object()) return std::unexpected("invalid type: expected a Manifest object");
  Manifest m;
  auto version = string_member(*doc, "version", "Manifest");
  if (!version) return std::unexpected(version.error());
  auto git_sha = string_member(*doc, "git_sha", "Manifest");
  if (!git_sha) return std::unexpected(git_sha.error());
  auto targets = doc->find("targets");
  if (targets == doc->end()) return std::unexpected("missing field `targets` in Manifest");
  if (!targets->is_object()) return std::unexpected("invalid type for `targets` in Manifest: expected an object");
  m.version = std::move(*version);
  m.git_sha = std::move(*git_sha);
  for (const auto& [triple, value] : targets->items()) {
    if (!value.is_object())
      return std::unexpected("invalid type for target `" + triple + "`: expected a TargetArtifact object");
    TargetArtifact a;
    // Pairs each destination with its key; the order decides which of several missing members is
    // reported.
    for (auto [field, name] :
         {std::pair{&a.tarball, "tarball"}, std::pair{&a.sig, "sig"}, std::pair{&a.sha256, "sha256"}}) {
      auto s = string_member(value, name, "TargetArtifact");
      if (!s) return std::unexpected(s.error());
      *field = std::move(*s);
    }
    auto size = value.find("size");
    if (size == value.end()) return std::unexpected("missing field `size` in TargetArtifact");
    // Unsigned is tested first because is_number_integer also holds for unsigned values, and those
    // above the signed range would not fit the int64 read below. Negative numbers and values held
    // as floats end in the error.
    if (size->is_number_unsigned())
      a.size = size->get<std::uint64_t>();
    else if (size->is_number_integer() && size->get<std::int64_t>() >= 0)
      a.size = static_cast<std::uint64_t>(size->get<std::int64_t>());
    else
      return std::unexpected("invalid value for `size` in TargetArtifact: expected an unsigned 64-bit integer");
    m.targets.emplace(triple, std::move(a));
  }
  return m;
}

std::optional<TargetArtifact> find_target_artifact(const std::map<std::string, TargetArtifact>& targets,
                                                   std::string_view triple) {
  // The map's default ordering has no lookup by string_view, hence the temporary string. The
  // artifact is returned as a copy, so it does not depend on the map's lifetime.
  auto it = targets.find(std::string(triple));
  if (it == targets.end()) return std::nullopt;
  return it->second;
}

}  // namespace velmora::update
