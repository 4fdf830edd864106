// The EvidenceRef reader. Both inputs (a JSON value, or JSON text read
// with duplicate members kept) are first turned into a Top: the outer
// container with its members or elements in order, each a Leaf that knows
// its JSON type and scalar value. The decoder then walks a Top exactly as a
// tag-first struct reader would, so both inputs give the same messages.
#include "velmora_claims/evidence_ref.hpp"

#include <optional>

#include "hypergraph_core/canonical_json.hpp"
#include "velmora_common/json_read.hpp"
#include "velmora_common/log.hpp"
#include "velmora_common/utf8.hpp"

namespace velmora::claims {

namespace {

// Only the field that matches `type` has meaning. Seq and Map leaves carry no contents, since no
// field of a reference is a container and only the type name is needed for an error.
struct Leaf {
  enum class Type { Null, Bool, Unsigned, Signed, Float, String, Seq, Map } type = Type::Null;
  bool b = false;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
  std::string s;
};

// `form` tells which of the three members is filled. `map` is a vector of pairs, not a real map,
// so that a repeated member survives for the duplicate check.
struct Top {
  enum class Form { Scalar, Seq, Map } form = Form::Scalar;
  Leaf scalar;
  std::vector<Leaf> seq;
  std::vector<std::pair<std::string, Leaf>> map;
};

// "floating point `5.0`", "string \"x\"", "null", "map", ...
std::string unexpected_text(const Leaf& l) {
  switch (l.type) {
    case Leaf::Type::Null: return "null";
    case Leaf::Type::Bool: return std::string("boolean `") + (l.b ? "true" : "false") + "`";
    case Leaf::Type::Unsigned: return "integer `" + std::to_string(l.u) + "`";
    case Leaf::Type::Signed: return "integer `" + std::to_string(l.i) + "`";
    case Leaf::Type::Float: {
      std::string num;
      hypergraph_core::write_canonical_double(l.f, num);
      if (auto e = num.find("e+"); e != std::string::npos) num.erase(e + 1, 1);  // 1e16, not 1e+16
      return "floating point `" + num + "`";
    }
    case Leaf::Type::String: return "string " + log::debug_quote(l.s);
    case Leaf::Type::Seq: return "sequence";
    case Leaf::Type::Map: return "map";
  }
  return {};
}

std::string invalid_type(const Leaf& l, std::string_view expected) {
  return "invalid type: " + unexpected_text(l) + ", expected " + std::string(expected);
}

Leaf leaf_of(const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  Leaf l;
  switch (v.type()) {
    case T::boolean: l.type = Leaf::Type::Bool; l.b = v.get<bool>(); break;
    case T::number_unsigned: l.type = Leaf::Type::Unsigned; l.u = v.get<std::uint64_t>(); break;
    // A non-negative signed number becomes Unsigned, so a JSON value built from the int 5 reads
    // like the text 5. Signed thus implies a negative number, which read_u32 and read_i32 rely on.
    case T::number_integer: {
      auto i = v.get<std::int64_t>();
      if (i >= 0) {
        l.type = Leaf::Type::Unsigned;
        l.u = static_cast<std::uint64_t>(i);
      } else {
        l.type = Leaf::Type::Signed;
        l.i = i;
      }
      break;
    }
    case T::number_float: l.type = Leaf::Type::Float; l.f = v.get<double>(); break;
    case T::string: l.type = Leaf::Type::String; l.s = v.get<std::string>(); break;
    case T::array: l.type = Leaf::Type::Seq; break;
    case T::object: l.type = Leaf::Type::Map; break;
    // Null, and the binary type that JSON text cannot express, keep the Null type the leaf starts
    // with.
    default: break;
  }
  return l;
}

Top top_of(const nlohmann::json& v) {
  Top t;
  if (v.is_object()) {
    t.form = Top::Form::Map;
    // nlohmann::json holds object members sorted by key, so that is the order in which the decoder
    // meets them here.
    for (const auto& [k, member] : v.items()) t.map.emplace_back(k, leaf_of(member));
  } else if (v.is_array()) {
    t.form = Top::Form::Seq;
    for (const auto& e : v) t.seq.push_back(leaf_of(e));
  } else {
    t.scalar = leaf_of(v);
  }
  return t;
}

// SAX events into a Top, keeping repeated members of the outer object.
class TopBuilder : public nlohmann::json_sax<nlohmann::json> {
 public:
  // Complete only once sax_parse has returned true; after a failure it holds whatever was read up
  // to that point.
  Top top;
  std::string error;

  bool null() override { return put(Leaf{}); }
  bool boolean(bool v) override {
    Leaf l;
    l.type = Leaf::Type::Bool;
    l.b = v;
    return put(std::move(l));
  }
  // Goes through leaf_of for its sign rule: the text -0 arrives here as a signed 0 and becomes an
  // Unsigned leaf.
  bool number_integer(number_integer_t v) override { return put(leaf_of(nlohmann::json(v))); }
  bool number_unsigned(number_unsigned_t v) override { return put(leaf_of(nlohmann::json(v))); }
  bool number_float(number_float_t v, const string_t&) override { return put(leaf_of(nlohmann::json(v))); }
  bool string(string_t& v) override {
    Leaf l;
    l.type = Leaf::Type::String;
    l.s = std::move(v);
    return put(std::move(l));
  }
  bool binary(binary_t&) override { return put(Leaf{}); }
  bool start_object(std::size_t) override { return open(Leaf::Type::Map, Top::Form::Map); }
  bool key(string_t& k) override {
    // Depth 1 is the inside of the outer container. Keys of nested objects are dropped, just as
    // their values are.
    if (depth_ == 1) pending_key_ = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Leaf::Type::Seq, Top::Form::Seq); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    error = common::printable_utf8(ex.what());
    // Drop nlohmann's "[json.exception.parse_error.101] " id.
    if (auto close = error.find("] "); error.rfind("[json.exception.", 0) == 0 && close != std::string::npos)
      error.erase(0, close + 2);
    // Returning false ends the parse and makes sax_parse return false; evidence_ref_from_text then
    // reports `error`.
    return false;
  }

 private:
  // Files a value by depth. In {"kind":"node_id","id":[1,2]} the string lands in `map` at depth 1;
  // the bracket makes open() put a Seq leaf under "id", and 1 and 2 arrive at depth 2 and are
  // discarded.
  bool put(Leaf l) {
    if (depth_ == 0) {
      top.scalar = std::move(l);
    } else if (depth_ == 1) {
      if (top.form == Top::Form::Map)
        top.map.emplace_back(std::move(pending_key_), std::move(l));
      else
        top.seq.push_back(std::move(l));
    }
    return true;  // deeper values only mark their container's type
  }
  bool open(Leaf::Type nested, Top::Form form) {
    if (depth_ == 0) {
      top.form = form;
    } else {
      Leaf l;
      l.type = nested;
      // Must come before the depth increment: the leaf belongs to the enclosing container, and one
      // level deeper put() would discard it.
      put(std::move(l));
    }
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }

  // Number of containers open now; 0 means the next value is the outermost one.
  int depth_ = 0;
  std::string pending_key_;
};

// ---- field readers -------------------------------------------------------

using Result = std::expected<void, std::string>;

Result read_string(const Leaf& l, std::string& out) {
  if (l.type != Leaf::Type::String) return std::unexpected(invalid_type(l, "a string"));
  out = l.s;
  return {};
}

Result read_u32(const Leaf& l, std::uint32_t& out) {
  if (l.type == Leaf::Type::Unsigned) {
    if (l.u > 0xFFFFFFFFull) return std::unexpected("invalid value: " + unexpected_text(l) + ", expected u32");
    out = static_cast<std::uint32_t>(l.u);
    return {};
  }
  if (l.type == Leaf::Type::Signed) return std::unexpected("invalid value: " + unexpected_text(l) + ", expected u32");
  return std::unexpected(invalid_type(l, "u32"));
}

Result read_i32(const Leaf& l, std::int32_t& out) {
  if (l.type == Leaf::Type::Unsigned) {
    if (l.u > 0x7FFFFFFFull) return std::unexpected("invalid value: " + unexpected_text(l) + ", expected i32");
    out = static_cast<std::int32_t>(l.u);
    return {};
  }
  // A Signed leaf is negative, so only the lower bound can fail; the upper bound was checked in
  // the Unsigned branch.
  if (l.type == Leaf::Type::Signed) {
    if (l.i < -2147483648LL) return std::unexpected("invalid value: " + unexpected_text(l) + ", expected i32");
    out = static_cast<std::int32_t>(l.i);
    return {};
  }
  return std::unexpected(invalid_type(l, "i32"));
}

// One field of a variant: its wire name and how to read it into `Rec`.
template <class Rec>
struct Field {
  const char* name;
  // A plain function pointer, so the lambdas VC_FIELD makes must stay without captures.
  Result (*read)(const Leaf&, Rec&);
};

// The wire name is the C++ member name turned into a string, so renaming a member of an
// EvidenceRef struct changes the JSON that is accepted.
#define VC_FIELD(Rec, member, reader) \
  Field<Rec> { #member, [](const Leaf& l, Rec& r) { return reader(l, r.member); } }

// Reads the N fields of one variant, by position from a sequence or by name from a map. `fields`
// sets both the positional order and the order in which missing members are reported. The first
// failure ends the read.
template <class Rec, std::size_t N>
std::expected<Rec, std::string> read_variant(const Top& top, std::size_t first_element, const char* variant_name,
                                             const std::array<Field<Rec>, N>& fields) {
  Rec rec{};
  if (top.form == Top::Form::Seq) {
    // Elements left after the tag. `first_element` must not exceed the size or this unsigned
    // subtraction wraps; decode() refuses an empty sequence before it passes 1.
    std::size_t count = top.seq.size() - first_element;
    for (std::size_t k = 0; k < N; ++k) {
      // Checked field by field, so a bad early element is reported before a short length. For
      // ["pdf_span","a.pdf"] the count is 1: the path is read, then k = 1 gives "invalid length
      // 1".
      if (k >= count)
        return std::unexpected("invalid length " + std::to_string(k) + ", expected struct variant EvidenceRef::" +
                               variant_name + " with " + std::to_string(N) + (N == 1 ? " element" : " elements"));
      if (auto ok = fields[k].read(top.seq[first_element + k], rec); !ok) return std::unexpected(std::move(ok.error()));
    }
    // Surplus is refused only after all fields have read well: ["node_id","x","y"] gives "invalid
    // length 2, expected 1 element in sequence".
    if (count > N)
      return std::unexpected("invalid length " + std::to_string(count) + ", expected " + std::to_string(N) +
                             (N == 1 ? " element in sequence" : " elements in sequence"));
    return rec;
  }
  std::array<bool, N> seen{};
  for (const auto& [key, value] : top.map) {
    if (key == "kind") continue;  // the tag, read already
    for (std::size_t k = 0; k < N; ++k) {
      // A key that matches no field runs through the loop without effect, which is how unknown
      // members are ignored, even when repeated.
      if (key != fields[k].name) continue;
      // Tested before the value is read, so a repeated member is reported as a duplicate even if
      // its second value has the wrong type.
      if (seen[k]) return std::unexpected("duplicate field `" + key + "`");
      seen[k] = true;
      if (auto ok = fields[k].read(value, rec); !ok) return std::unexpected(std::move(ok.error()));
    }
  }
  // Reports the first gap in declared order: a pdf_span with only `page` fails on `path`.
  for (std::size_t k = 0; k < N; ++k)
    if (!seen[k]) return std::unexpected(std::string("missing field `") + fields[k].name + "`");
  return rec;
}

// The position of a tag is the case number in decode()'s switch, so the two orders must match. The
// message in read_tag() spells the same list out by hand and must follow any change.
constexpr std::array<const char*, 5> kTags = {"node_id", "pdf_span", "code_path", "doc_path", "lean_decl"};

std::expected<std::size_t, std::string> read_tag(const Leaf& l) {
  if (l.type != Leaf::Type::String) return std::unexpected(invalid_type(l, "variant identifier"));
  for (std::size_t i = 0; i < kTags.size(); ++i)
    if (l.s == kTags[i]) return i;
  return std::unexpected("unknown variant `" + l.s +
                         "`, expected one of `node_id`, `pdf_span`, `code_path`, `doc_path`, `lean_decl`");
}

// The type of Rec, deduced from `fields`, selects the alternative stored in EvidenceRef::value.
template <class Rec, std::size_t N>
std::expected<EvidenceRef, std::string> finish(const Top& top, std::size_t first, const char* name,
                                               const std::array<Field<Rec>, N>& fields) {
  auto rec = read_variant(top, first, name, fields);
  if (!rec) return std::unexpected(std::move(rec.error()));
  return EvidenceRef{std::move(*rec)};
}

// Works in two passes, first the tag and then the fields of the variant it names. A bad tag is
// therefore reported before a bad field, wherever "kind" stands in the object.
std::expected<EvidenceRef, std::string> decode(const Top& top) {
  if (top.form == Top::Form::Scalar) return std::unexpected(invalid_type(top.scalar, "internally tagged enum EvidenceRef"));

  std::optional<std::size_t> tag;
  if (top.form == Top::Form::Seq) {
    if (top.seq.empty()) return std::unexpected("missing field `kind`");
    auto t = read_tag(top.seq[0]);
    if (!t) return std::unexpected(std::move(t.error()));
    tag = *t;
  } else {
    // Goes on after the tag is found, so that a second "kind" is caught. read_variant() skips that
    // key without counting it and relies on this check.
    for (const auto& [key, value] : top.map) {
      if (key != "kind") continue;
      if (tag) return std::unexpected("duplicate field `kind`");
      auto t = read_tag(value);
      if (!t) return std::unexpected(std::move(t.error()));
      tag = *t;
    }
    if (!tag) return std::unexpected("missing field `kind`");
  }
  // A sequence has its tag at element 0, so its fields start at 1; the map branch of
  // read_variant() does not use the value.
  std::size_t first = top.form == Top::Form::Seq ? 1 : 0;

  using R = EvidenceRef;
  // The order within each field array is the wire order of the array form: reordering entries
  // changes how ["doc_path", file, line_start, line_end] is read.
  switch (*tag) {
    case 0:
      return finish(top, first, "NodeId", std::array{VC_FIELD(R::NodeId, id, read_string)});
    case 1:
      return finish(top, first, "PdfSpan",
                    std::array{VC_FIELD(R::PdfSpan, path, read_string), VC_FIELD(R::PdfSpan, page, read_u32),
                               VC_FIELD(R::PdfSpan, y0_milli, read_i32), VC_FIELD(R::PdfSpan, y1_milli, read_i32)});
    case 2:
      return finish(top, first, "CodePath", std::array{VC_FIELD(R::CodePath, canonical_path, read_string)});
    case 3:
      return finish(top, first, "DocPath",
                    std::array{VC_FIELD(R::DocPath, file, read_string), VC_FIELD(R::DocPath, line_start, read_u32),
                               VC_FIELD(R::DocPath, line_end, read_u32)});
    // Takes index 4, lean_decl, the one tag left, as read_tag() returns only 0 to 4.
    default:
      return finish(top, first, "LeanDecl",
                    std::array{VC_FIELD(R::LeanDecl, project_key, read_string),
                               VC_FIELD(R::LeanDecl, decl_path, read_string)});
  }
}

#undef VC_FIELD

}  // namespace

std::expected<EvidenceRef, std::string> evidence_ref_from_json(const nlohmann::json& value) {
  return decode(top_of(value));
}

std::expected<EvidenceRef, std::string> evidence_ref_from_text(std::string_view text) {
  // Runs before the parser sees the text; a refusal is returned with its own message.
  if (auto bounds = common::check_json_bounds(text); !bounds) return std::unexpected(std::move(bounds.error()));
  TopBuilder builder;
  // Parsed through events, not into a JSON value, because a JSON object keeps one member per key
  // and a duplicate would vanish before decode() could refuse it.
  bool ok = nlohmann::json::sax_parse(text, &builder);
  // The fallback text covers a failed parse that left no message in the builder.
  if (!ok) return std::unexpected(builder.error.empty() ? std::string("invalid JSON") : builder.error);
  return decode(builder.top);
}

std::expected<std::vector<EvidenceRef>, std::string> evidence_refs_from_json(const nlohmann::json& list) {
  // leaf_of() serves here just to name the type found: the number 5 gives "invalid type: integer
  // `5`, expected a sequence".
  if (!list.is_array()) return std::unexpected(invalid_type(leaf_of(list), "a sequence"));
  std::vector<EvidenceRef> out;
  out.reserve(list.size());
  for (const auto& item : list) {
    auto r = evidence_ref_from_json(item);
    // Returns the element's message as it is, without its position, and drops the references
    // decoded so far. An empty array succeeds with an empty vector.
    if (!r) return std::unexpected(std::move(r.error()));
    out.push_back(std::move(*r));
  }
  return out;
}

}  // namespace velmora::claims
