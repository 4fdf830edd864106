#pragma once
// A query hit as the query tools answer it (velmora_rag_query and
// velmora_code_search).
#include "velmora_common/json_out.hpp"
#include "velmora_rag/query.hpp"

namespace velmora::rag {

// {corpus, project, kind, native_id, ord, score, excerpt} in that order; a
// project left out as null, a non-finite score as null.
void write_json(common::JsonOut& out, const RagHit& hit);

}  // namespace velmora::rag
