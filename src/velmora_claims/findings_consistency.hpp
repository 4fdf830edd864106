#pragma once
// The explanation consistency check of finding registration: the content
// phrases of the explanation (runs of capitalised words as one phrase, every
// other content word alone) looked up in the lower-cased text of the nodes
// the finding is bound to. Pure text processing; cannot fail; thread-safe.
#include <string>
#include <string_view>
#include <vector>

#include "hypergraph_core/records.hpp"

namespace velmora::claims {

enum class L4Status { Consistent, Divergent, Skipped };

[[nodiscard]] std::string_view to_string(L4Status s);  // "consistent", ...

struct L4Result {
  L4Status status = L4Status::Skipped;
  std::vector<std::string> divergent_phrases;  // sorted
  friend bool operator==(const L4Result&, const L4Result&) = default;
};

// The 71 stop words, lower case.
[[nodiscard]] const std::vector<std::string_view>& finding_stop_words();

// Appends the node's string attrs.text and one blank; nothing for a node
// without one.
void append_surface_text(std::string& surface, const hypergraph_core::Node& node);

// Full default lower-casing with the final-sigma rule.
[[nodiscard]] std::string lower_case_full(std::string_view text);

// The explanation's phrases, lower-cased, sorted by bytes, without repeats.
[[nodiscard]] std::vector<std::string> extract_explanation_phrases(std::string_view explanation);

// Ends a run of capitalised words: joined by single blanks and lower-cased,
// it becomes a phrase unless it is a stop word or under 3 bytes.
void flush_phrase_run(std::vector<std::string>& run, std::vector<std::string>& phrases);

// Skipped when the explanation has no phrases; else every phrase that is not
// a substring of the lower-cased surface text, Divergent when any.
[[nodiscard]] L4Result check_explanation_consistency(std::string_view explanation, std::string_view surface);

}  // namespace velmora::claims
