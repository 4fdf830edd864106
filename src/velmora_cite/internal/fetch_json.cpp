#include "velmora_cite/internal/fetch_json.hpp"

#include <set>
#include <string>
#include <vector>

namespace velmora::cite::internal {

namespace {

using nlohmann::json;

class StrictSax final : public nlohmann::json_sax<json> {
 public:
  json root;
  bool top_level_last_wins = false;

  bool null() override { return put(json(nullptr)); }
  bool boolean(bool v) override { return put(json(v)); }
  bool number_integer(number_integer_t v) override { return put(json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(json(v)); }
  bool string(string_t& v) override { return put(json(std::move(v))); }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override {
    if (!put(json::object())) return false;
    keys_.emplace_back();
    return true;
  }
  bool key(string_t& k) override {
    if (!keys_.back().insert(k).second && !(top_level_last_wins && keys_.size() == 1)) return false;
    pending_key_ = k;
    return true;
  }
  bool end_object() override {
    keys_.pop_back();
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override { return put(json::array()); }
  bool end_array() override {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  bool put(json value) {
    const bool container = value.is_structured();
    json* slot = nullptr;
    if (stack_.empty()) {
      root = std::move(value);
      slot = &root;
    } else if (stack_.back()->is_array()) {
      stack_.back()->push_back(std::move(value));
      slot = &stack_.back()->back();
    } else {
      slot = &(*stack_.back())[pending_key_];
      *slot = std::move(value);
    }
    if (container) stack_.push_back(slot);
    return true;
  }

  std::vector<json*> stack_;
  std::vector<std::set<std::string>> keys_;
  std::string pending_key_;
};

}  // namespace

std::optional<json> parse_json_strict(std::string_view text, bool top_level_duplicates_last_wins) {
  StrictSax sax;
  sax.top_level_last_wins = top_level_duplicates_last_wins;
  try {
    if (!json::sax_parse(text.begin(), text.end(), &sax, json::input_format_t::json, true)) return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return std::move(sax.root);
}

}  // namespace velmora::cite::internal
