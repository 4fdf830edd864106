#pragma once
// Reads the few members the code tools use out of a node's stored
// attributes text, taking and refusing exactly the texts the store's own
// reading (common::read_json) takes and refuses, without building a JSON
// tree for the common short text: such a text is read by simdjson, whose
// grammar, UTF-8 and depth checks are read_json's own for texts of its
// size; a long text, or one that may hold a "-0" (which the two readers
// number differently), is read by read_json itself. A repeated member name
// counts with its last value, as read_json reads it.
//
// One reader per thread; the views it gives last until its next read.
#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>
#include <simdjson.h>

namespace velmora::rust_indexer::internal {

class AttrsReader {
 public:
  AttrsReader();

  // Reads `text`; false when read_json would refuse it.
  [[nodiscard]] bool read(std::string_view text);

  // The last top-level member `key` when the value is an object holding it
  // as a string; `present` tells a missing member from one of another type.
  [[nodiscard]] std::optional<std::string_view> string_member(std::string_view key, bool* present = nullptr) const;

  // read_code_location's file and line: `span`, or `source_span` only when
  // there is no `span` member; file "" and line 0 when unknown.
  struct Location {
    std::string_view file;
    std::uint64_t line = 0;
  };
  [[nodiscard]] Location location() const;

 private:
  simdjson::dom::parser parser_;
  bool parser_ready_ = false;
  // Which reading holds the value: simdjson's element or read_json's tree.
  bool fast_ = false;
  simdjson::dom::element root_;
  nlohmann::json tree_;
};

}  // namespace velmora::rust_indexer::internal
