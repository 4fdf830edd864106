#include "velmora_update/manifest.hpp"

#include <nlohmann/json.hpp>
#include <set>
#include <vector>

namespace velmora::update {

namespace {

using nlohmann::json;

// Every key that repeats within one object, with the keys leading to it
// (nlohmann keeps one of the values silently, so this has to be seen while
// parsing).
struct Duplicates {
  std::vector<std::vector<std::string>> paths;
};

std::expected<json, std::string> parse_watching_duplicates(std::string_view text, Duplicates& dups) {
  struct Frame {
    bool object;
    std::string name;
    std::set<std::string> keys;
    std::string last_key;
  };
  std::vector<Frame> stack;
  auto child_name = [&]() -> std::string {
    if (stack.empty()) return {};
    return stack.back().object ? stack.back().last_key : std::string("[]");
  };
  json::parser_callback_t cb = [&](int, json::parse_event_t ev, json& parsed) {
    switch (ev) {
      case json::parse_event_t::object_start:
        stack.push_back({true, child_name(), {}, {}});
        break;
      case json::parse_event_t::array_start:
        stack.push_back({false, child_name(), {}, {}});
        break;
      case json::parse_event_t::object_end:
      case json::parse_event_t::array_end:
        if (!stack.empty()) stack.pop_back();
        break;
      case json::parse_event_t::key: {
        auto key = parsed.get<std::string>();
        auto& top = stack.back();
        if (!top.keys.insert(key).second) {
          std::vector<std::string> path;
          for (std::size_t i = 1; i < stack.size(); ++i) path.push_back(stack[i].name);
          path.push_back(key);
          dups.paths.push_back(std::move(path));
        }
        top.last_key = std::move(key);
        break;
      }
      case json::parse_event_t::value:
        break;
    }
    return true;
  };
  try {
    return json::parse(text.begin(), text.end(), cb);
  } catch (const json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

bool is_one_of(const std::string& s, std::initializer_list<std::string_view> names) {
  for (auto n : names)
    if (s == n) return true;
  return false;
}

std::expected<std::string, std::string> string_member(const json& obj, const char* name, const char* record) {
  auto it = obj.find(name);
  if (it == obj.end()) return std::unexpected(std::string("missing field `") + name + "` in " + record);
  if (!it->is_string())
    return std::unexpected(std::string("invalid type for `") + name + "` in " + record + ": expected a string");
  return it->get<std::string>();
}

}  // namespace

std::expected<Manifest, std::string> decode_manifest(std::string_view json_text) {
  Duplicates dups;
  auto doc = parse_watching_duplicates(json_text, dups);
  if (!doc) return std::unexpected(doc.error());
  for (const auto& path : dups.paths) {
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
    for (auto [field, name] :
         {std::pair{&a.tarball, "tarball"}, std::pair{&a.sig, "sig"}, std::pair{&a.sha256, "sha256"}}) {
      auto s = string_member(value, name, "TargetArtifact");
      if (!s) return std::unexpected(s.error());
      *field = std::move(*s);
    }
    auto size = value.find("size");
    if (size == value.end()) return std::unexpected("missing field `size` in TargetArtifact");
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
  auto it = targets.find(std::string(triple));
  if (it == targets.end()) return std::nullopt;
  return it->second;
}

}  // namespace velmora::update
