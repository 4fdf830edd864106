#pragma once
// One declaration per argument record drives both its schema and its decoder,
// so the two cannot drift apart. Only args.cpp includes this.
#include <algorithm>
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "velmora_daemon/mcp/args.hpp"
#include "velmora_daemon/mcp/json_text.hpp"

namespace velmora::daemon::mcp::spec {

using nlohmann::json;

enum class Presence {
  Required,   // must be given, not null
  Optional,   // a std::optional: left out or null is absent
  Defaulted,  // left out takes the type's default; null is refused
  Kept,       // left out or null keeps the record's own default; published as nullable
};
enum class Publish { None, Null, EmptyArray, False };  // the schema's `default`
enum class Width { Word, U64 };                         // `format` of a count

// How a field whose wire form W is not its member's type M becomes M: the
// domain's reading of the decoded value, whose refusal is `prefix` and its
// text under the tool error `kind`.
template <class W, class M>
struct Refine {
  std::expected<M, std::string> (*read)(const W&) = nullptr;
  std::string_view prefix;
  std::string_view kind;
};

// W is what the call carries and the schema publishes; it is M itself for
// every field but the refined ones.
template <class R, class M, class W = M>
struct Field {
  static constexpr bool refined = !std::is_same_v<W, M>;
  using Wire = W;
  // Where a refined field's wire value waits for the second pass.
  using Slot = std::conditional_t<refined, std::optional<W>, std::monostate>;
  std::string_view name;
  M R::*member;
  std::string_view description;
  Presence presence;
  Publish publish = Publish::None;
  Width width = Width::Word;
  Refine<W, M> refine{};
};

template <class R, class M>
constexpr Field<R, M> required(std::string_view name, M R::*m, std::string_view description = {}) {
  return {name, m, description, Presence::Required};
}
template <class R, class M>
constexpr Field<R, M> optional(std::string_view name, M R::*m, std::string_view description = {},
                               Publish publish = Publish::None, Width width = Width::Word) {
  return {name, m, description, Presence::Optional, publish, width};
}
template <class R, class M>
constexpr Field<R, M> defaulted(std::string_view name, M R::*m, std::string_view description = {},
                                Publish publish = Publish::None) {
  return {name, m, description, Presence::Defaulted, publish};
}
template <class R, class M>
constexpr Field<R, M> kept(std::string_view name, M R::*m, std::string_view description = {}) {
  return {name, m, description, Presence::Kept};
}
template <class W, class R, class M>
constexpr Field<R, M, W> refined(std::string_view name, M R::*m, std::string_view description, Presence presence,
                                 Refine<W, M> refine, Publish publish = Publish::None) {
  return {name, m, description, presence, publish, Width::Word, refine};
}

// Specialised per record: name, description, fields (a tuple of Field), and
// whether it is a nested record (referenced under $defs, no title/$schema).
template <class T>
struct Record;
// Specialised per enumeration: name, description, members (in published
// order) and text(member), the domain's wire text where it has one.
template <class E>
struct Enum;

template <class T>
concept IsRecord = requires { Record<T>::fields; };
template <class T>
concept IsEnum = requires { Enum<T>::members; };

template <class Fields>
struct AnyRefined;
template <class... F>
struct AnyRefined<std::tuple<F...>> : std::bool_constant<(F::refined || ... || false)> {};
template <class T>
constexpr bool has_refined_fields() {
  return AnyRefined<std::remove_cvref_t<decltype(Record<T>::fields)>>::value;
}

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {
  using inner = T;
};
template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {
  using inner = T;
};

inline constexpr std::string_view kSchemaUri = "https://json-schema.org/draft/2020-12/schema";

// ---------------------------------------------------------------- schemas

template <class T>
json record_schema(json& defs, bool root);

template <class T>
json type_schema(json& defs, Width width) {
  if constexpr (std::is_same_v<T, std::string>) {
    return {{"type", "string"}};
  } else if constexpr (std::is_same_v<T, bool>) {
    return {{"type", "boolean"}};
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    return {{"type", "integer"}, {"format", width == Width::U64 ? "uint64" : "uint"}, {"minimum", 0}};
  } else if constexpr (std::is_same_v<T, float>) {
    return {{"type", "number"}, {"format", "float"}};
  } else if constexpr (std::is_same_v<T, json>) {
    return json(true);
  } else if constexpr (is_vector<T>::value) {
    return {{"type", "array"}, {"items", type_schema<typename is_vector<T>::inner>(defs, width)}};
  } else if constexpr (IsEnum<T>) {
    json values = json::array();
    for (auto m : Enum<T>::members) values.push_back(Enum<T>::text(m));
    defs[std::string(Enum<T>::name)] = {
        {"type", "string"}, {"enum", std::move(values)}, {"description", Enum<T>::description}};
    return {{"$ref", "#/$defs/" + pointer_token(Enum<T>::name)}};
  } else if constexpr (IsRecord<T>) {
    const std::string name(Record<T>::name);
    if (!defs.contains(name)) defs[name] = json();  // placeholder stops a recursive record looping
    json schema = record_schema<T>(defs, false);
    defs[name] = std::move(schema);
    return {{"$ref", "#/$defs/" + pointer_token(name)}};
  } else {
    static_assert(sizeof(T) == 0, "field type without a schema");
  }
}

// An optional field admits null: `true` stays, a reference or combinator is
// wrapped in anyOf, a plain type gains "null".
inline json nullable(json inner) {
  if (inner.is_boolean()) return inner;
  for (const char* k : {"$ref", "allOf", "anyOf", "oneOf", "if"}) {
    if (inner.contains(k)) return {{"anyOf", json::array({std::move(inner), {{"type", "null"}}})}};
  }
  json& type = inner["type"];
  if (type.is_string()) {
    type = json::array({type, "null"});
  } else if (type.is_array()) {
    if (std::find(type.begin(), type.end(), json("null")) == type.end()) type.push_back("null");
  }
  return inner;
}

// Setting a member on `true` turns it into an object holding just that member.
inline void set_member(json& schema, const char* key, json value) {
  if (schema.is_boolean()) schema = json::object();
  schema[key] = std::move(value);
}

template <class T>
json record_schema(json& defs, bool root) {
  json schema = {{"type", "object"}};
  std::apply(
      [&](const auto&... f) {
        [[maybe_unused]] auto one = [&](const auto& field) {
          using W = typename std::remove_cvref_t<decltype(field)>::Wire;
          json sub;
          if constexpr (is_optional<W>::value) {
            sub = nullable(type_schema<typename is_optional<W>::inner>(defs, field.width));
          } else if (field.presence == Presence::Kept) {
            sub = nullable(type_schema<W>(defs, field.width));
          } else {
            sub = type_schema<W>(defs, field.width);
          }
          if (!field.description.empty()) set_member(sub, "description", field.description);
          switch (field.publish) {
            case Publish::None: break;
            case Publish::Null: set_member(sub, "default", nullptr); break;
            case Publish::EmptyArray: set_member(sub, "default", json::array()); break;
            case Publish::False: set_member(sub, "default", false); break;
          }
          schema["properties"][std::string(field.name)] = std::move(sub);
          if (field.presence == Presence::Required) schema["required"].push_back(field.name);
        };
        (one(f), ...);
      },
      Record<T>::fields);
  if (!Record<T>::description.empty()) schema["description"] = Record<T>::description;
  if (root) {
    schema["title"] = Record<T>::name;
    schema["$schema"] = kSchemaUri;
  }
  return schema;
}

template <class T>
json root_schema() {
  json defs = json::object();
  json schema = record_schema<T>(defs, true);
  if (!defs.empty()) schema["$defs"] = std::move(defs);
  return schema;
}

// ---------------------------------------------------------------- decoding

using Result = std::expected<void, std::string>;

std::string describe(const json& v);
std::string at(std::string_view where);  // "" or " at `where`"

inline std::unexpected<std::string> type_error(std::string_view where, std::string_view expected, const json& v) {
  return std::unexpected("invalid type for `" + std::string(where) + "`: expected " + std::string(expected) +
                         ", found " + describe(v));
}

template <class T>
Result decode_record_value(const json& v, T& out, std::string_view where, std::string_view pointer,
                           const std::vector<DuplicateMember>& dups);

// The decoders take the repeats sorted by parent, then key, and look up the
// ones of each object by binary search, so many records and many repeats
// cost no more than sorting them once.
inline std::vector<DuplicateMember> sorted_duplicates(std::vector<DuplicateMember> dups) {
  std::sort(dups.begin(), dups.end(),
            [](const DuplicateMember& a, const DuplicateMember& b) { return std::tie(a.parent, a.key) < std::tie(b.parent, b.key); });
  return dups;
}

// The first repeat whose parent is not below `parent` in byte order.
inline std::vector<DuplicateMember>::const_iterator first_at_or_after(const std::vector<DuplicateMember>& dups,
                                                                       std::string_view parent) {
  return std::lower_bound(dups.begin(), dups.end(), parent,
                          [](const DuplicateMember& d, std::string_view p) { return d.parent < p; });
}

template <class T>
Result decode_value(const json& v, T& out, const std::string& where, const std::string& pointer,
                    const std::vector<DuplicateMember>& dups) {
  if constexpr (std::is_same_v<T, std::string>) {
    if (!v.is_string()) return type_error(where, "a string", v);
    out = v.get<std::string>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_boolean()) return type_error(where, "a boolean", v);
    out = v.get<bool>();
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    if (v.is_number_unsigned()) {
      out = v.get<std::uint64_t>();
    } else if (v.is_number_integer()) {
      auto i = v.get<std::int64_t>();
      if (i < 0) {
        return std::unexpected("invalid value for `" + where + "`: expected a non-negative integer, found " +
                               describe(v));
      }
      out = static_cast<std::uint64_t>(i);
    } else {
      return type_error(where, "a non-negative integer", v);
    }
  } else if constexpr (std::is_same_v<T, float>) {
    const auto f = common::json_f32(v);
    if (!f) return type_error(where, "a number", v);
    out = *f;
  } else if constexpr (std::is_same_v<T, json>) {
    out = v;
  } else if constexpr (is_vector<T>::value) {
    if (!v.is_array()) return type_error(where, "an array", v);
    out.clear();
    out.reserve(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
      typename is_vector<T>::inner item{};
      auto r = decode_value(v[i], item, where + "[" + std::to_string(i) + "]", pointer + "/" + std::to_string(i),
                            dups);
      if (!r) return r;
      out.push_back(std::move(item));
    }
  } else if constexpr (IsEnum<T>) {
    if (!v.is_string()) return type_error(where, "a string", v);
    const auto& s = v.get_ref<const std::string&>();
    for (auto m : Enum<T>::members) {
      if (s == Enum<T>::text(m)) {
        out = m;
        return {};
      }
    }
    std::string list;
    for (auto m : Enum<T>::members) {
      if (!list.empty()) list += ", ";
      list += "`" + std::string(Enum<T>::text(m)) + "`";
    }
    return std::unexpected("unknown variant `" + s + "` for `" + where + "`, expected one of " + list);
  } else if constexpr (IsRecord<T>) {
    return decode_record_value(v, out, where, pointer, dups);
  } else {
    static_assert(sizeof(T) == 0, "field type without a decoder");
  }
  return {};
}

// The field's value from `obj` into `target`, of the field's wire type;
// `given` false when it was left out (or null where that means absent), and
// `target` then as the presence rule leaves it.
template <class F, class Target>
Result decode_member(const json& obj, const F& field, Target& target, bool& given, const std::string& fname,
                     const std::string& fwhere, const std::string& fpointer, std::string_view where,
                     const std::vector<DuplicateMember>& dups) {
  auto it = obj.find(fname);
  const bool missing = it == obj.end();
  if constexpr (is_optional<Target>::value) {
    if (missing || it->is_null()) {
      target = std::nullopt;
      return {};
    }
    typename is_optional<Target>::inner inner{};
    auto r = decode_value(*it, inner, fwhere, fpointer, dups);
    if (!r) return r;
    target = std::move(inner);
    given = true;
    return {};
  } else {
    if (missing || (field.presence == Presence::Kept && it->is_null())) {
      if (field.presence == Presence::Defaulted) target = Target{};
      if (field.presence == Presence::Defaulted || field.presence == Presence::Kept) return {};
      return std::unexpected("missing field `" + fname + "`" + at(where));
    }
    given = true;
    return decode_value(*it, target, fwhere, fpointer, dups);
  }
}

// One slot per field: a refined field's wire value until the second pass.
template <class Fields>
struct SlotsFor;
template <class... F>
struct SlotsFor<std::tuple<F...>> {
  using type = std::tuple<typename F::Slot...>;
};
template <class T>
using SlotsOf = typename SlotsFor<std::remove_cvref_t<decltype(Record<T>::fields)>>::type;

// Field I of the record: a plain field into its member, a refined one's wire
// value into its slot.
template <std::size_t I, class T, class Slots>
void decode_field(const json& obj, T& out, std::string_view where, std::string_view pointer,
                  const std::vector<DuplicateMember>& dups, Slots& slots, Result& result) {
  if (!result) return;
  const auto& field = std::get<I>(Record<T>::fields);
  using F = std::remove_cvref_t<decltype(field)>;
  const std::string fname(field.name);
  const std::string fwhere = where.empty() ? fname : std::string(where) + "." + fname;
  const std::string fpointer = std::string(pointer) + "/" + pointer_token(fname);
  bool given = false;
  if constexpr (F::refined) {
    typename F::Wire wire{};
    result = decode_member(obj, field, wire, given, fname, fwhere, fpointer, where, dups);
    if (result && given) std::get<I>(slots) = std::move(wire);
  } else {
    result = decode_member(obj, field, out.*(field.member), given, fname, fwhere, fpointer, where, dups);
  }
}

// A record without fields (EmptyArgs) uses none of them.
template <class T, class Slots, std::size_t... I>
void decode_each_field([[maybe_unused]] const json& obj, [[maybe_unused]] T& out,
                       [[maybe_unused]] std::string_view where, [[maybe_unused]] std::string_view pointer,
                       [[maybe_unused]] const std::vector<DuplicateMember>& dups, [[maybe_unused]] Slots& slots,
                       [[maybe_unused]] Result& result, std::index_sequence<I...>) {
  (decode_field<I>(obj, out, where, pointer, dups, slots, result), ...);
}

template <class T, class Slots>
Result decode_fields(const json& obj, T& out, std::string_view where, std::string_view pointer,
                     const std::vector<DuplicateMember>& dups, Slots& slots) {
  Result result;
  // A repeated member that the record names is refused; repeats of unknown
  // keys are skipped with the keys themselves.
  std::apply(
      [&](const auto&... f) {
        [[maybe_unused]] auto check = [&](const auto& field) {
          if (!result) return;
          for (auto it = first_at_or_after(dups, pointer); it != dups.end() && it->parent == pointer; ++it) {
            if (it->key == field.name) {
              result = std::unexpected("duplicate field `" + std::string(field.name) + "`" + at(where));
              return;
            }
          }
        };
        (check(f), ...);
      },
      Record<T>::fields);
  if (!result) return result;
  decode_each_field(obj, out, where, pointer, dups, slots, result,
                    std::make_index_sequence<std::tuple_size_v<std::remove_cvref_t<decltype(Record<T>::fields)>>>{});
  return result;
}

// A nested record also reads from an array holding its fields in order.
template <class T>
Result decode_record_value(const json& v, T& out, std::string_view where, std::string_view pointer,
                           const std::vector<DuplicateMember>& dups) {
  static_assert(!has_refined_fields<T>(), "a nested record's values are refused only at the root");
  SlotsOf<T> slots;
  if (v.is_object()) return decode_fields(v, out, where, pointer, dups, slots);
  constexpr std::size_t n = std::tuple_size_v<std::remove_cvref_t<decltype(Record<T>::fields)>>;
  if (!v.is_array()) return type_error(where, "an object", v);
  if (v.size() != n) {
    return std::unexpected("invalid length " + std::to_string(v.size()) + " for `" + std::string(where) +
                           "`, expected an object or an array of " + std::to_string(n) + " elements");
  }
  json obj = json::object();
  std::size_t i = 0;
  std::apply([&](const auto&... f) { ((obj[std::string(f.name)] = v[i++]), ...); }, Record<T>::fields);
  // Array elements cannot repeat a name, so duplicates below them keep their
  // index paths; re-key them under the field names.
  std::vector<DuplicateMember> rekeyed;
  std::size_t j = 0;
  std::apply(
      [&](const auto&... f) {
        [[maybe_unused]] auto one = [&](const auto& field) {
          const std::string from = std::string(pointer) + "/" + std::to_string(j++);
          const std::string to = std::string(pointer) + "/" + pointer_token(field.name);
          // Every parent starting with `from` sits in one run of the sorted list.
          for (auto it = first_at_or_after(dups, from); it != dups.end() && it->parent.starts_with(from); ++it) {
            const auto& d = *it;
            if (d.parent.size() == from.size() || d.parent[from.size()] == '/') {
              rekeyed.push_back({to + d.parent.substr(from.size()), d.key});
            }
          }
        };
        (one(f), ...);
      },
      Record<T>::fields);
  return decode_fields(obj, out, where, pointer, sorted_duplicates(std::move(rekeyed)), slots);
}

// The domain's reading of field I when it is refined and was given.
template <std::size_t I, class T>
void refine_field(SlotsOf<T>& slots, T& out, std::expected<void, ArgsError>& result) {
  const auto& field = std::get<I>(Record<T>::fields);
  if constexpr (std::remove_cvref_t<decltype(field)>::refined) {
    auto& slot = std::get<I>(slots);
    if (!result || !slot) return;
    auto read = field.refine.read(*slot);
    if (!read) {
      result = std::unexpected(ArgsError{std::string(field.refine.prefix) + read.error(), field.refine.kind});
      return;
    }
    out.*(field.member) = std::move(*read);
  }
}

// The domain's readings of the refined fields, in field order, once every
// field has decoded.
template <class T, std::size_t... I>
std::expected<void, ArgsError> refine_fields(SlotsOf<T>& slots, T& out, std::index_sequence<I...>) {
  std::expected<void, ArgsError> result;
  (refine_field<I>(slots, out, result), ...);
  return result;
}

template <class T>
std::expected<T, ArgsError> decode_root(const std::optional<json>& value, const std::vector<DuplicateMember>& dups) {
  T out{};
  static const json kEmpty = json::object();
  const json& obj = value && !value->is_null() ? *value : kEmpty;
  if (!obj.is_object()) {
    return std::unexpected(ArgsError{"invalid type: expected an object of arguments, found " + describe(obj), {}});
  }
  SlotsOf<T> slots;
  auto r = decode_fields(obj, out, "", "", sorted_duplicates(dups), slots);
  if (!r) return std::unexpected(ArgsError{std::move(r.error()), {}});
  auto refined = refine_fields(slots, out, std::make_index_sequence<std::tuple_size_v<SlotsOf<T>>>{});
  if (!refined) return std::unexpected(std::move(refined.error()));
  return out;
}

}  // namespace velmora::daemon::mcp::spec
