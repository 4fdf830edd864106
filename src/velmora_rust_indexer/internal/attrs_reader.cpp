/*
 * Parses one attributes text at a time and answers string-member and code-location questions from
 * whichever parse succeeded. read tries simdjson or goes to read_json and records the choice in
 * fast_; string_member and location then look only at root_ or only at tree_. Ask them only after
 * a read that returned true, since a refused text leaves fast_ unchanged. ElementValue lets
 * locate_code apply its one rule to simdjson's form as well.
 */
#include "velmora_rust_indexer/internal/attrs_reader.hpp"

#include "velmora_common/json_read.hpp"
#include "velmora_rust_indexer/internal/code_location.hpp"

namespace velmora::rust_indexer::internal {

namespace {

// read_json reads texts up to this size with simdjson too; longer ones with
// its own parser, whose verdict is the one to keep.
constexpr std::size_t kFastMaxBytes = 4096;

using Type = simdjson::dom::element_type;

// The last member `key` of an object element.
std::optional<simdjson::dom::element> last_member(simdjson::dom::element object, std::string_view key) {
  std::optional<simdjson::dom::element> found;
  // Walks the whole object so that a later duplicate replaces an earlier one:
  // {"name":"a","name":"b"} gives "b". The conversion throws for a non-object, so callers check
  // the type first.
  for (simdjson::dom::key_value_pair member : simdjson::dom::object(object))
    if (member.key == key) found = member.value;
  return found;
}

// simdjson's element as locate_code reads it: the last member of a name,
// as read_json keeps a repeated member's last value.
class ElementValue {
 public:
  explicit ElementValue(simdjson::dom::element v) : v_(v) {}
  [[nodiscard]] bool is_object() const { return v_.type() == Type::OBJECT; }
  [[nodiscard]] std::optional<ElementValue> member(std::string_view key) const {
    if (auto found = last_member(v_, key)) return ElementValue(*found);
    return std::nullopt;
  }
  [[nodiscard]] std::optional<std::string_view> text() const {
    if (v_.type() != Type::STRING) return std::nullopt;
    return v_.get_string().value_unsafe();
  }
  [[nodiscard]] std::optional<ElementValue> first_element() const {
    if (v_.type() != Type::ARRAY) return std::nullopt;
    for (simdjson::dom::element first : simdjson::dom::array(v_)) return ElementValue(first);
    return std::nullopt;
  }
  [[nodiscard]] std::optional<std::uint64_t> non_negative_integer() const {
    // simdjson gives an integer that fits a signed 64-bit value as INT64, so 12 takes the second
    // branch; UINT64 appears only above 9223372036854775807.
    if (v_.type() == Type::UINT64) return v_.get_uint64().value_unsafe();
    if (v_.type() == Type::INT64 && v_.get_int64().value_unsafe() >= 0)
      return static_cast<std::uint64_t>(v_.get_int64().value_unsafe());
    return std::nullopt;
  }

 private:
  simdjson::dom::element v_;
};

}  // namespace

// allocate returns an error code that is zero on success; after a failure each text goes to
// read_json.
AttrsReader::AttrsReader() { parser_ready_ = !parser_.allocate(kFastMaxBytes, common::kMaxNestingDepth); }

bool AttrsReader::read(std::string_view text) {
  if (parser_ready_ && text.size() <= kFastMaxBytes && text.find("-0") == std::string_view::npos &&
      !parser_.parse(text.data(), text.size()).get(root_)) {
    fast_ = true;
    return true;
  }
  // Reached also when simdjson refused the text, so read_json decides every refusal.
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
  const LocationView loc = fast_ ? locate_code(ElementValue(root_)) : locate_code(TreeValue(tree_));
  return {loc.file, loc.line};
}

}  // namespace velmora::rust_indexer::internal
