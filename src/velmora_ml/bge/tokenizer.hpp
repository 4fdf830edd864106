#pragma once
// The BERT WordPiece tokenizer read from a `tokenizer.json` file: BertNormalizer,
// BertPreTokenizer, a WordPiece model with its continuing-subword prefix and
// unknown token, the added tokens, and a single-sequence template such as
// [CLS] $A [SEP]. Any other tokenizer form is refused at load.
//
// A loaded tokenizer is immutable; `encode` is safe from several threads.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace velmora::ml::bge {

// Token ids and type ids of one text, special tokens included.
struct Encoding {
  std::vector<std::int32_t> ids;
  std::vector<std::int32_t> type_ids;
};

class Tokenizer {
 public:
  // Most tokens a text may have, special tokens included.
  static constexpr std::size_t kMaxLength = 512;

  // Parses the text of a tokenizer.json. The error names what is missing,
  // malformed or not of the BERT WordPiece form.
  [[nodiscard]] static std::expected<Tokenizer, std::string> from_json(std::string_view json);
  // Reads and parses a file; an unreadable file is an error naming it.
  [[nodiscard]] static std::expected<Tokenizer, std::string> from_file(const std::filesystem::path& path);

  // Encodes one text with the template's special tokens. Content tokens past
  // `max_length` minus the special tokens are cut from the right end. Bytes
  // that are not UTF-8 read as U+FFFD. Never fails.
  [[nodiscard]] Encoding encode(std::string_view text, std::size_t max_length = kMaxLength) const;

  // The id of a vocabulary or added token.
  [[nodiscard]] std::optional<std::int32_t> token_id(std::string_view token) const;
  // One past the largest id the tokenizer can produce.
  [[nodiscard]] std::size_t id_bound() const { return id_bound_; }

 private:
  struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using Vocab = std::unordered_map<std::string, std::int32_t, StringHash, std::equal_to<>>;

  struct AddedToken {
    std::string content;  // normalised already when `normalized`
    std::int32_t id = 0;
    bool single_word = false;
    bool lstrip = false;
    bool rstrip = false;
    bool normalized = false;
  };

  struct TemplatePiece {
    bool sequence = false;            // the text itself, else special tokens
    std::vector<std::int32_t> ids;    // special token ids
    std::int32_t type_id = 0;
  };

  Tokenizer() = default;

  [[nodiscard]] std::string normalize(std::string_view raw) const;
  // Splits `text` on added tokens of one kind; runs `plain` on each stretch
  // between them and pushes matched ids. Stops once `ids` holds `limit`.
  template <typename Plain>
  void split_added(std::string_view text, bool normalized_kind, std::size_t limit, std::vector<std::int32_t>& ids,
                   Plain&& plain) const;
  void pre_tokenize(std::string_view normalized, std::size_t limit, std::vector<std::int32_t>& ids) const;
  void word_piece(std::string_view word, const std::vector<std::uint32_t>& char_starts,
                  std::vector<std::int32_t>& ids) const;

  // BertNormalizer switches.
  bool clean_text_ = true;
  bool handle_chinese_chars_ = true;
  bool strip_accents_ = true;
  bool lowercase_ = true;

  Vocab vocab_;
  std::string prefix_ = "##";
  std::int32_t unk_id_ = 0;
  std::size_t max_input_chars_ = 100;
  std::size_t max_token_bytes_ = 0;  // longest vocabulary entry

  std::vector<AddedToken> added_;
  bool has_raw_added_ = false;
  bool has_normalized_added_ = false;

  std::vector<TemplatePiece> template_;
  std::size_t special_count_ = 0;
  std::size_t id_bound_ = 0;
};

}  // namespace velmora::ml::bge
