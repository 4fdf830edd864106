#include "velmora_rust_indexer/internal/attrs_reader.hpp"

#include "velmora_common/json_read.hpp"

namespace velmora::rust_indexer::internal {

namespace {

// read_json reads texts up to this size with simdjson too; longer ones with
// its own parser, whose verdict is the one to keep.
constexpr std::size_t kFastMaxBytes = 4096;

using Type = simdjson::dom::element_type;

// The last member `key` of an object element.
std::optional<simdjson::dom::element> last_member(simdjson::dom::element object, std::string_view key) {
  std::optional<simdjson::dom::element> found;
  for (simdjson::dom::key_value_pair member : simdjson::dom::object(object))
    if (member.key == key) found = member.value;
  return found;
}

}  // namespace

AttrsReader::AttrsReader() { parser_ready_ = !parser_.allocate(kFastMaxBytes, common::kMaxNestingDepth); }

bool AttrsReader::read(std::string_view text) {
  if (parser_ready_ && text.size() <= kFastMaxBytes && text.find("-0") == std::string_view::npos &&
      !parser_.parse(text.data(), text.size()).get(root_)) {
    fast_ = true;
    return true;
  }
  auto tree = common::read_json(text);
  if (!tree) return false;
  tree_ = std::move(*tree);
  fast_ = false;
  return true;
}

std::optional<std::string_view> AttrsReader::string_member(std::string_view key, bool* present) const {
  if (present) *present = false;
  if (fast_) {
    if (root_.type() != Type::OBJECT) return std::nullopt;
    auto value = last_member(root_, key);
    if (!value || value->type() != Type::STRING) return std::nullopt;
    if (present) *present = true;
    return value->get_string().value_unsafe();
  }
  if (!tree_.is_object()) return std::nullopt;
  auto it = tree_.find(key);
  if (it == tree_.end() || !it->is_string()) return std::nullopt;
  if (present) *present = true;
  return std::string_view(it->get_ref<const std::string&>());
}

AttrsReader::Location AttrsReader::location() const {
  Location loc;
  if (!fast_) {
    if (!tree_.is_object()) return loc;
    auto it = tree_.find("span");
    if (it == tree_.end()) it = tree_.find("source_span");
    if (it == tree_.end() || !it->is_object()) return loc;
    if (auto f = it->find("file"); f != it->end() && f->is_string()) loc.file = f->get_ref<const std::string&>();
    if (auto b = it->find("begin"); b != it->end() && b->is_array() && !b->empty()) {
      const auto& first = (*b)[0];
      if (first.is_number_unsigned()) {
        loc.line = first.get<std::uint64_t>();
      } else if (first.is_number_integer() && first.get<std::int64_t>() >= 0) {
        loc.line = static_cast<std::uint64_t>(first.get<std::int64_t>());
      }
    }
    return loc;
  }
  if (root_.type() != Type::OBJECT) return loc;
  auto span = last_member(root_, "span");
  if (!span) span = last_member(root_, "source_span");
  if (!span || span->type() != Type::OBJECT) return loc;
  if (auto f = last_member(*span, "file"); f && f->type() == Type::STRING) loc.file = f->get_string().value_unsafe();
  if (auto b = last_member(*span, "begin"); b && b->type() == Type::ARRAY) {
    for (simdjson::dom::element first : simdjson::dom::array(*b)) {
      if (first.type() == Type::UINT64) {
        loc.line = first.get_uint64().value_unsafe();
      } else if (first.type() == Type::INT64 && first.get_int64().value_unsafe() >= 0) {
        loc.line = static_cast<std::uint64_t>(first.get_int64().value_unsafe());
      }
      break;
    }
  }
  return loc;
}

}  // namespace velmora::rust_indexer::internal
