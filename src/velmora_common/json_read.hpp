#pragma once
// The one reader of JSON text that comes from outside the process: request
// lines, worker replies, service bodies, files on disk. It never builds a
// value nested deeper than `kMaxNestingDepth`, takes one value with nothing but
// white space around it, and refuses bytes that are not UTF-8 and NUL bytes
// (nlohmann alone takes a NUL as the end of input). Those faults are found in
// one pass over the bytes before anything is built, so a text that has one
// costs no more than that pass, wherever the fault lies. The store reads its
// stored values with it too: a short text is read by simdjson, several times
// faster, with nlohmann's value model; nlohmann's parser reads the rest and
// words every fault, so the error texts are its own.
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace velmora::common {

// How deep outside input may nest (JSON here, TOML in the entry reader): far
// above anything the formats we read use, and the usual default of JSON
// libraries. A value at depth 128 (the 128th open bracket) is accepted.
inline constexpr std::size_t kMaxNestingDepth = 128;

enum class JsonDuplicates {
  LastWins,  // a repeated member name keeps the last value (nlohmann's own way)
  Refuse,    // a repeated member name fails the read
  Record,    // last value kept, and each repeat in the value kept listed in `JsonRead::duplicates`
};

struct JsonReadOptions {
  JsonDuplicates duplicates = JsonDuplicates::LastWins;
  // With Refuse: repeats in the outermost object keep the last value instead.
  bool top_level_last_wins = false;
  // When not 0: a text whose value would take more memory to read and hold
  // than this many bytes for each byte of the text, plus `memory_floor`, is
  // refused before anything is built ("value too large ..."). What a value
  // takes is reckoned from the text alone (check_json_bounds), so every
  // reader with the same options refuses the same texts.
  std::size_t memory_per_byte = 0;
  std::size_t memory_floor = 0;
};

// One member name that occurred more than once in the same object. `parent`
// is the JSON Pointer of that object ("" for the root).
struct JsonDuplicate {
  std::string parent;
  std::string key;
  friend bool operator==(const JsonDuplicate&, const JsonDuplicate&) = default;
};

template <class Json>
struct BasicJsonRead {
  Json value;
  // Record only, in the order they were met; a repeat inside a value that a
  // later repeat replaced is not listed, since that value is not kept.
  std::vector<JsonDuplicate> duplicates;
};

// Reads one complete JSON text. The error describes the first fault and
// ends in its place, "<what> at line L column C"; it is valid UTF-8 whatever
// the input held. Faults besides the grammar's: nesting deeper than
// kMaxNestingDepth ("nesting deeper than 128 levels"), a NUL byte, bytes that
// are not UTF-8 ("invalid UTF-8"), a value past the memory budget of the
// options, a repeated member name under Refuse, and under Record more repeats
// than the input's own size can name ("too many repeated member names", see
// RepeatCharges). Time and memory are linear in the size of `text`.
// Thread-safe.
template <class Json>
[[nodiscard]] std::expected<BasicJsonRead<Json>, std::string> read_json_as(std::string_view text,
                                                                          const JsonReadOptions& options = {});

[[nodiscard]] std::expected<nlohmann::json, std::string> read_json(std::string_view text,
                                                                   const JsonReadOptions& options = {});
[[nodiscard]] std::expected<nlohmann::ordered_json, std::string> read_ordered_json(
    std::string_view text, const JsonReadOptions& options = {});

// The checks read_json makes before the grammar's: no NUL byte, UTF-8
// throughout, no bracket nested deeper than kMaxNestingDepth and the memory
// budget of the options, with the same messages. For readers that drive
// nlohmann's SAX parser with a builder of their own, and for those that must
// refuse what read_json_as refuses without building the value.
//
// Gives the most memory, in bytes, that reading the text into a
// nlohmann::json and holding the value takes (glibc's allocator, 64 bits),
// reckoned from the text alone: each array, object, element, member and
// string its share, a long string twice its length (the reader's buffer
// grows by doubling) and the reader's buffers for the longest string.
[[nodiscard]] std::expected<std::size_t, std::string> check_json_bounds(std::string_view text,
                                                                       const JsonReadOptions& options = {});

// What noting repeated member names costs (JsonDuplicates::Record): the JSON
// Pointers they need, each container's once, and their records, charged
// against 4 bytes for each byte of the text plus 4 KiB, so a long name above
// many repeating objects cannot make the work quadratic. read_json_as keeps
// one; a reader that must refuse the same texts without building them keeps
// its own and tells it the same containers and repeats, in text order.
class RepeatCharges {
 public:
  explicit RepeatCharges(std::size_t text_size);

  // A container opens: `token_length` is the length of its reference token
  // in its parent (its index in decimal, or its member name as pointer_token
  // writes it; 0 for the outermost value).
  void open(std::size_t token_length);
  void close();
  // Containers, outermost first, that have their pointer made.
  [[nodiscard]] std::size_t pointed() const noexcept { return pointed_; }
  // A member name of `key_length` bytes repeated in the innermost container:
  // charges the pointers it needs and its record. False once the budget is
  // spent.
  [[nodiscard]] bool repeat(std::size_t key_length);

  static constexpr std::string_view kRefusal = "too many repeated member names";

 private:
  bool charge(std::size_t bytes);

  std::size_t budget_;
  std::vector<std::size_t> tokens_;    // per open container
  std::vector<std::size_t> pointers_;  // their pointers' lengths, the first `pointed_` made
  std::size_t pointed_ = 0;
};

// The escaped form of one JSON Pointer reference token ("~" as "~0", "/" as "~1").
[[nodiscard]] std::string pointer_token(std::string_view key);

// The duplicates whose parent lies at or below `prefix` (a JSON Pointer),
// re-rooted so that `prefix` becomes "", in their order.
[[nodiscard]] std::vector<JsonDuplicate> duplicates_below(const std::vector<JsonDuplicate>& all,
                                                          std::string_view prefix);

// The 32-bit float nearest to `d`, ties to even: a double beyond FLT_MAX is
// FLT_MAX up to the midpoint between FLT_MAX and 2^128 (2^128 - 2^103), and
// infinity from that midpoint on; likewise for negative ones.
[[nodiscard]] float nearest_f32(double d);
// Any JSON number as the nearest 32-bit float (an integer straight from
// its 64 bits, not through a double); absent for anything else.
[[nodiscard]] std::optional<float> json_f32(const nlohmann::json& v);

// The nesting depth of `value` (0 for a scalar), counted without recursion.
// For tests and checks before writing.
template <class Json>
[[nodiscard]] std::size_t json_depth(const Json& value);

}  // namespace velmora::common
