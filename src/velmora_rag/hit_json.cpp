/*
 * Writes one hit as a JSON object; the order of the chained calls is the order of the keys.
 */
#include "velmora_rag/hit_json.hpp"

#include "velmora_rag/unit.hpp"

namespace velmora::rag {

void write_json(common::JsonOut& out, const RagHit& h) {
  out.begin_object().key("corpus").str(corpus_name(h.corpus)).key("project").opt_str(h.project);
  out.key("kind").str(h.kind).key("native_id").str(h.native_id).key("ord").uint(h.ord);
  out.key("score").f32(h.score).key("excerpt").str(h.excerpt).end_object();
}

}  // namespace velmora::rag
