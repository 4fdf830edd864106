/*
 * Turns evidence attributes into byte-string keys and packages that as the rule the store indexes
 * by. The rule's callback picks an extractor by kind index, and the extractor reads the attributes
 * and appends at most one key. Span and block keys go through the same public builders a lookup
 * can call, so both sides must keep one byte layout.
 */
#include "velmora_claims/evidence_keys.hpp"

#include "velmora_claims/internal/evidence_attrs.hpp"
#include "velmora_claims/kinds.hpp"

namespace velmora::claims {

namespace hg = hypergraph_core;
using internal::first_line;
using internal::index_value;
using internal::member;
using internal::milli;
using internal::string_value;
using nlohmann::json;

namespace {

// Appends eight bytes, most significant first: 258 gives six zero bytes, then 01 and 02. The fixed
// width lets numbers precede a path with no separator.
void put_u64(std::string& out, std::uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>(v >> shift);
}

void pdf_span_keys(const json& attrs, std::vector<std::string>& out) {
  if (!attrs.is_object()) return;
  const auto page = index_value(member(attrs, "page"));
  const auto y0 = milli(member(attrs, "y0"));
  const auto y1 = milli(member(attrs, "y1"));
  const std::string* path = string_value(member(attrs, "path"));
  // A node lacking any of the four, or holding one that cannot be read, gets no key and raises no
  // error.
  if (page && y0 && y1 && path) out.push_back(pdf_span_key(*path, *page, *y0, *y1));
}

void doc_block_keys(const json& attrs, std::vector<std::string>& out) {
  const json* span = member(attrs, "span");
  if (!span || !span->is_object()) return;
  const std::string* file = string_value(member(*span, "file"));
  const auto begin = first_line(member(*span, "begin"));
  const auto end = first_line(member(*span, "end"));
  if (file && begin && end) out.push_back(doc_block_key(*file, *begin, *end));
}

void code_item_keys(const json& attrs, std::vector<std::string>& out) {
  if (const std::string* path = string_value(member(attrs, "canonical_path"))) out.push_back(*path);
}

}  // namespace

std::string pdf_span_key(std::string_view path, std::uint64_t page, std::int32_t y0_milli, std::int32_t y1_milli) {
  std::string key;
  put_u64(key, page);
  // Narrowed to 32 bits first, so a negative value fills just the low half: -1 becomes
  // 00000000FFFFFFFF. Such keys serve equality, not ordering by position.
  put_u64(key, static_cast<std::uint32_t>(y0_milli));
  put_u64(key, static_cast<std::uint32_t>(y1_milli));
  key += path;
  return key;
}

std::string doc_block_key(std::string_view file, std::uint64_t line_start, std::uint64_t line_end) {
  std::string key;
  put_u64(key, line_start);
  put_u64(key, line_end);
  key += file;
  return key;
}

const hg::NodeKeyRule& evidence_key_rule() {
  // Built on the first call and kept for the life of the program; initialisation of a local static
  // is thread-safe.
  static const hg::NodeKeyRule rule = [] {
    hg::NodeKeyRule r;
    r.version = 1;
    // The push order is the index the callback receives, so it must agree with kPdfSpanKeyKind,
    // kDocBlockKeyKind and kFirstCodeItemKeyKind. A kind inserted in front would be read by the
    // wrong extractor.
    r.kinds.push_back(static_kind(kKindEvidencePdfSpan));
    r.kinds.push_back(static_kind(kKindCodeDocBlock));
    for (auto kind : kCodeItemKinds) r.kinds.push_back(static_kind(kind));
    r.keys = [](std::size_t kind, const json& attrs, std::vector<std::string>& out) {
      if (kind == kPdfSpanKeyKind) {
        pdf_span_keys(attrs, out);
      } else if (kind == kDocBlockKeyKind) {
        doc_block_keys(attrs, out);
      } else {
        // Every index from kFirstCodeItemKeyKind up lands here, as code items share one attribute.
        code_item_keys(attrs, out);
      }
    };
    return r;
  }();
  return rule;
}

std::expected<void, ClaimsError> update_evidence_keys(const hg::HypergraphStore& store, std::stop_token stop) {
  if (auto ok = store.update_node_keys(evidence_key_rule(), stop); !ok)
    return std::unexpected(ClaimsError::substrate(std::move(ok.error())));
  return {};
}

}  // namespace velmora::claims
