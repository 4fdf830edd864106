/*
 * Names corpora, builds drafts and derives unit ids, keeping no state between calls. Naming and
 * parsing a corpus are inverses over the same list, and the id hashes the corpus name rather than
 * the enum's number. Reordering the enum therefore leaves ids alone, while renaming a corpus
 * changes the id of each unit in it.
 */
#include "velmora_rag/unit.hpp"

#include <algorithm>
#include <array>

#include "velmora_common/blake3.hpp"
#include "velmora_rag/internal/text.hpp"

namespace velmora::rag {

std::string_view corpus_name(Corpus corpus) {
  switch (corpus) {
    case Corpus::Library:
      return "library";
    case Corpus::Lean:
      return "lean";
    case Corpus::Code:
      return "code";
    case Corpus::Workspace:
      return "workspace";
  }
  // Reached only by a value outside the enum, which is then named, and hashed into ids, as
  // workspace.
  return "workspace";
}

std::expected<Corpus, std::string> parse_corpus(std::string_view name) {
  for (Corpus c : kCorpora)
    if (corpus_name(c) == name) return c;
  return std::unexpected("unknown corpus " + std::string(name));
}

UnitDraft new_unit_draft(Corpus corpus, std::optional<std::string> project, std::string kind, std::string native_id,
                         std::uint32_t ord, std::string text) {
  UnitDraft d;
  // Hash before the moves below: once `text` has been moved from, its content is unspecified.
  d.content_sha = common::blake3_hex(text);
  d.kind = std::move(kind);
  d.native_id = std::move(native_id);
  d.text = std::move(text);
  d.project = std::move(project);
  d.ord = ord;
  d.corpus = corpus;
  return d;
}

std::uint64_t unit_id(const UnitDraft& draft) { return unit_id(draft.corpus, draft.kind, draft.native_id, draft.ord); }

std::uint64_t unit_id(Corpus corpus, std::string_view kind, std::string_view native_id, std::uint32_t ord) {
  const std::string_view name = corpus_name(corpus);
  // The 12 is four separators, four bytes of ord and four zero bytes. Corpus "lean" with a 5-byte
  // kind and a 26-byte native id needs 35 + 12 = 47 bytes, which fits on the stack.
  const std::size_t size = name.size() + kind.size() + native_id.size() + 12;
  // On the stack when it fits, as every node's id does: a start looks at a
  // million of them.
  std::array<char, 192> small;
  std::string large;
  char* out = small.data();
  if (size > small.size()) {
    large.resize(size);
    out = large.data();
  }
  char* p = out;
  auto put = [&](std::string_view v) { p = std::copy(v.begin(), v.end(), p); };
  put(name);
  *p++ = '|';
  put(kind);
  *p++ = '|';
  put(native_id);
  *p++ = '|';
  // Shifting writes the low byte first on any host: ord 258 becomes 02 01 00 00.
  for (int shift = 0; shift < 32; shift += 8) *p++ = static_cast<char>((ord >> shift) & 0xff);
  *p++ = '|';
  p = std::fill_n(p, 4, '\0');
  const auto digest = common::blake3(std::string_view(out, static_cast<std::size_t>(p - out)));
  std::uint64_t id = 0;
  // Byte 7 enters first and ends up highest, so a digest starting 01 followed by seven zero bytes
  // gives id 1.
  for (int i = 7; i >= 0; --i) id = (id << 8) | digest[static_cast<std::size_t>(i)];
  return id;
}

std::string unit_excerpt(std::string_view text) {
  return std::string(text.substr(0, internal::scalar_prefix_bytes(text, kExcerptScalars)));
}

}  // namespace velmora::rag
