/*
 * Loading checks the JSON section by section and fills one Tokenizer, returning at the first
 * error, so no half-filled object gets out. The order matters: the vocabulary comes before the
 * unknown token, and the normalizer switches before the added tokens that are normalised with
 * them. Encoding cuts out raw added tokens first, normalises the text between them, cuts out
 * normalised added tokens, then splits the rest into words and the words into pieces. All these
 * steps append to one id vector and compare its size with one limit, and the template is wrapped
 * around the result last.
 */
#include "velmora_ml/bge/tokenizer.hpp"

#include "velmora_common/json_read.hpp"

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>

#include "velmora_common/fs.hpp"
#include "velmora_common/utf8.hpp"
#include "velmora_ml/bge/internal/unicode.hpp"

namespace velmora::ml::bge {

namespace {

using nlohmann::json;
using Unexpected = std::unexpected<std::string>;

// The pointer refers into `obj`, so it is valid only while the parsed document lives.
const json* member(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// A boolean member with a default when absent or null.
std::expected<bool, std::string> flag(const json& obj, const char* key, bool fallback, const char* where) {
  const json* v = member(obj, key);
  if (v == nullptr || v->is_null()) return fallback;
  if (!v->is_boolean()) return Unexpected(std::string(where) + "." + key + " is not a boolean");
  return v->get<bool>();
}

// The largest accepted id is 2147483646, one below the int32 maximum. Negative numbers and
// fractions are not stored as unsigned by the JSON library, so the first test refuses them.
std::expected<std::int32_t, std::string> token_id_value(const json& v, const std::string& what) {
  if (!v.is_number_unsigned() || v.get<std::uint64_t>() >= std::numeric_limits<std::int32_t>::max())
    return Unexpected(what + " has an invalid id");
  return static_cast<std::int32_t>(v.get<std::uint64_t>());
}

// A missing or non-string type gives an empty string, which matches no supported name and appears
// as "" in the error.
std::string type_of(const json& obj) {
  const json* t = obj.is_object() ? member(obj, "type") : nullptr;
  return t != nullptr && t->is_string() ? t->get<std::string>() : std::string();
}

// Used for the `single_word` test: a neighbour that is white space or punctuation counts as a word
// boundary.
bool is_word_char(char32_t c) { return !common::is_white_space(c) && !unicode::is_punctuation(c); }

// The code point that ends just before byte `pos`; U+FFFD when the bytes
// there end none.
char32_t code_point_before(std::string_view s, std::size_t pos) {
  const auto start = common::utf8_start_before(s, pos);
  return start ? common::decode_utf8(s, *start).code_point : common::kReplacementCharacter;
}

}  // namespace

std::expected<Tokenizer, std::string> Tokenizer::from_file(const std::filesystem::path& path) {
  auto text = common::read_file(path);
  if (!text) return Unexpected(text.error());
  return from_json(*text);
}

std::expected<Tokenizer, std::string> Tokenizer::from_json(std::string_view text) {
  auto read = common::read_json(text);
  if (!read) return Unexpected("tokenizer.json is not valid JSON");
  const json& doc = *read;
  if (!doc.is_object()) return Unexpected("tokenizer.json is not a JSON object");

  Tokenizer tok;

  const json* model = member(doc, "model");
  if (model == nullptr || type_of(*model) != "WordPiece")
    return Unexpected("unsupported model type \"" + (model ? type_of(*model) : std::string()) +
                      "\" (only WordPiece is supported)");
  const json* vocab = member(*model, "vocab");
  if (vocab == nullptr || !vocab->is_object() || vocab->empty()) return Unexpected("model.vocab is missing or empty");
  // One pass fills the map and two figures derived from it: the longest entry in bytes, which
  // bounds the search in word_piece, and the id bound. A largest id of 99 gives a bound of 100.
  for (auto it = vocab->begin(); it != vocab->end(); ++it) {
    auto id = token_id_value(it.value(), "vocabulary token " + it.key());
    if (!id) return Unexpected(id.error());
    tok.vocab_.emplace(it.key(), *id);
    tok.max_token_bytes_ = std::max(tok.max_token_bytes_, it.key().size());
    tok.id_bound_ = std::max(tok.id_bound_, static_cast<std::size_t>(*id) + 1);
  }
  const json* unk = member(*model, "unk_token");
  if (unk == nullptr || !unk->is_string()) return Unexpected("model.unk_token is missing");
  // The lookup covers the model's vocabulary alone; an unknown token listed only under
  // added_tokens is refused.
  auto unk_it = tok.vocab_.find(unk->get<std::string>());
  if (unk_it == tok.vocab_.end()) return Unexpected("unknown token " + unk->get<std::string>() + " is not in the vocabulary");
  tok.unk_id_ = unk_it->second;
  // Absent or null keeps the default from the class, here and for the word length below.
  if (const json* p = member(*model, "continuing_subword_prefix"); p != nullptr && !p->is_null()) {
    if (!p->is_string()) return Unexpected("model.continuing_subword_prefix is not a string");
    tok.prefix_ = p->get<std::string>();
  }
  // Zero is accepted and turns every word into the unknown token, since a word has at least one
  // character.
  if (const json* m = member(*model, "max_input_chars_per_word"); m != nullptr && !m->is_null()) {
    if (!m->is_number_unsigned()) return Unexpected("model.max_input_chars_per_word is not a count");
    tok.max_input_chars_ = m->get<std::size_t>();
  }

  const json* norm = member(doc, "normalizer");
  if (norm == nullptr || type_of(*norm) != "BertNormalizer")
    return Unexpected("unsupported normalizer \"" + (norm ? type_of(*norm) : std::string()) +
                      "\" (only BertNormalizer is supported)");
  auto clean = flag(*norm, "clean_text", true, "normalizer");
  auto chinese = flag(*norm, "handle_chinese_chars", true, "normalizer");
  auto lower = flag(*norm, "lowercase", true, "normalizer");
  if (!clean) return Unexpected(clean.error());
  if (!chinese) return Unexpected(chinese.error());
  // Has to precede the strip_accents lookup, which dereferences `lower` for its default.
  if (!lower) return Unexpected(lower.error());
  // Accents follow lower-casing unless the file says otherwise.
  auto strip = flag(*norm, "strip_accents", *lower, "normalizer");
  if (!strip) return Unexpected(strip.error());
  tok.clean_text_ = *clean;
  tok.handle_chinese_chars_ = *chinese;
  tok.lowercase_ = *lower;
  tok.strip_accents_ = *strip;

  // Only the type is checked; no other member of the pre-tokenizer is read.
  const json* pre = member(doc, "pre_tokenizer");
  if (pre == nullptr || type_of(*pre) != "BertPreTokenizer")
    return Unexpected("unsupported pre_tokenizer \"" + (pre ? type_of(*pre) : std::string()) +
                      "\" (only BertPreTokenizer is supported)");

  if (const json* added = member(doc, "added_tokens"); added != nullptr && !added->is_null()) {
    if (!added->is_array()) return Unexpected("added_tokens is not an array");
    for (const json& a : *added) {
      if (!a.is_object()) return Unexpected("an added token is not an object");
      const json* content = member(a, "content");
      const json* id = member(a, "id");
      if (content == nullptr || !content->is_string() || content->get<std::string>().empty() || id == nullptr)
        return Unexpected("an added token lacks its content or id");
      AddedToken t;
      auto tid = token_id_value(*id, "added token " + content->get<std::string>());
      if (!tid) return Unexpected(tid.error());
      t.id = *tid;
      auto single = flag(a, "single_word", false, "added token");
      auto ls = flag(a, "lstrip", false, "added token");
      auto rs = flag(a, "rstrip", false, "added token");
      auto normalized = flag(a, "normalized", false, "added token");
      if (!single || !ls || !rs || !normalized) return Unexpected("an added token has a flag that is not a boolean");
      t.single_word = *single;
      t.lstrip = *ls;
      t.rstrip = *rs;
      t.normalized = *normalized;
      t.content = content->get<std::string>();
      tok.added_.push_back(std::move(t));
      // Added ids may lie beyond the vocabulary, so they raise the bound too.
      tok.id_bound_ = std::max(tok.id_bound_, static_cast<std::size_t>(*tid) + 1);
    }
    // Normalised added tokens match the normalised text, so their content is
    // normalised the same way once here.
    for (AddedToken& t : tok.added_) {
      // normalize reads the four switches stored above. With lower-casing on, a normalised token
      // "[ENT]" is kept as "[ent]", the form it has in the text it is compared with.
      if (t.normalized) t.content = tok.normalize(t.content);
      (t.normalized ? tok.has_normalized_added_ : tok.has_raw_added_) = true;
    }
    // Normalising can leave nothing, for instance when clean_text drops every character of the
    // content. The token then goes, but its id still counts in id_bound_.
    std::erase_if(tok.added_, [](const AddedToken& t) { return t.content.empty(); });
  }

  const json* post = member(doc, "post_processor");
  std::string post_type = post ? type_of(*post) : std::string();
  if (post_type == "BertProcessing") {
    // The id is taken from the pair as given; the token string beside it is not looked up in the
    // vocabulary.
    auto special = [&](const char* key) -> std::expected<TemplatePiece, std::string> {
      const json* v = member(*post, key);
      if (v == nullptr || !v->is_array() || v->size() != 2 || !(*v)[0].is_string())
        return Unexpected(std::string("post_processor.") + key + " is not a [token, id] pair");
      auto id = token_id_value((*v)[1], std::string("post_processor.") + key);
      if (!id) return Unexpected(id.error());
      return TemplatePiece{false, {*id}, 0};
    };
    auto cls = special("cls");
    auto sep = special("sep");
    if (!cls) return Unexpected(cls.error());
    if (!sep) return Unexpected(sep.error());
    // Equivalent to a template of cls, text, sep, with type id 0 throughout.
    tok.template_ = {*cls, TemplatePiece{true, {}, 0}, *sep};
  } else if (post_type == "TemplateProcessing") {
    const json* single = member(*post, "single");
    const json* specials = member(*post, "special_tokens");
    if (single == nullptr || !single->is_array()) return Unexpected("post_processor.single is not a list");
    int sequences = 0;
    for (const json& piece : *single) {
      const json* seq = piece.is_object() ? member(piece, "Sequence") : nullptr;
      const json* sp = piece.is_object() ? member(piece, "SpecialToken") : nullptr;
      const json* body = seq ? seq : sp;
      if (body == nullptr || !body->is_object()) return Unexpected("post_processor.single holds an unknown piece");
      TemplatePiece tp;
      // token_id_value serves here as a range check for the type id; without the member it stays
      // 0.
      if (const json* ty = member(*body, "type_id"); ty != nullptr) {
        auto t = token_id_value(*ty, "a template piece's type");
        if (!t) return Unexpected(t.error());
        tp.type_id = *t;
      }
      const json* name = member(*body, "id");
      if (name == nullptr || !name->is_string()) return Unexpected("a template piece lacks its id");
      if (seq != nullptr) {
        // encode takes one text, so a second sequence has nothing to stand for.
        if (name->get<std::string>() != "A") return Unexpected("the single template refers to sequence " + name->get<std::string>());
        tp.sequence = true;
        ++sequences;
      } else {
        // The ids come from the template's own special_tokens table, not from the vocabulary. One
        // name may expand to several ids, and each of them takes room from the text.
        const json* def = specials && specials->is_object() ? member(*specials, name->get<std::string>().c_str()) : nullptr;
        const json* ids = def && def->is_object() ? member(*def, "ids") : nullptr;
        if (ids == nullptr || !ids->is_array()) return Unexpected("special token " + name->get<std::string>() + " is not defined");
        for (const json& v : *ids) {
          auto id = token_id_value(v, "special token " + name->get<std::string>());
          if (!id) return Unexpected(id.error());
          tp.ids.push_back(*id);
        }
      }
      tok.template_.push_back(std::move(tp));
    }
    // encode subtracts just the special tokens from the maximum length. With two sequences the
    // text would be written twice and overrun it; with none it would be lost.
    if (sequences != 1) return Unexpected("the single template must hold the sequence exactly once");
  } else {
    return Unexpected("unsupported post_processor \"" + post_type +
                      "\" (only TemplateProcessing and BertProcessing are supported)");
  }
  // The sequence piece has no ids and adds nothing, so [CLS] $A [SEP] with one id per special
  // token gives a count of 2.
  for (const TemplatePiece& p : tok.template_) {
    tok.special_count_ += p.ids.size();
    for (std::int32_t id : p.ids) tok.id_bound_ = std::max(tok.id_bound_, static_cast<std::size_t>(id) + 1);
  }
  return tok;
}

std::optional<std::int32_t> Tokenizer::token_id(std::string_view token) const {
  // A raw added token wins over a vocabulary entry with the same text. Normalised ones are passed
  // over because their stored content may differ from the spelling in the file.
  for (const AddedToken& t : added_)
    if (!t.normalized && t.content == token) return t.id;
  // The transparent hash lets the map be searched by string_view without building a string.
  if (auto it = vocab_.find(token); it != vocab_.end()) return it->second;
  return std::nullopt;
}

std::string Tokenizer::normalize(std::string_view raw) const {
  std::string out;
  // The extra eighth leaves room for growth such as the spaces put around ideographs; it is a
  // hint, not a limit.
  out.reserve(raw.size() + raw.size() / 8);
  std::u32string stage, lowered;
  std::size_t pos = 0;
  while (pos < raw.size()) {
    char32_t c = common::next_code_point(raw, pos);
    if (clean_text_) {
      // Malformed bytes are read as U+FFFD, so with clean_text on they vanish here instead of
      // reaching the vocabulary lookup.
      if (c == 0 || c == 0xFFFD || unicode::is_control(c)) continue;
      if (common::is_white_space(c)) c = ' ';
    }
    // ASCII has no accents to strip and no ideographs to pad, so it skips the stage buffers. 'A'
    // is 65 and becomes 97, 'a'.
    if (c < 0x80) {
      out.push_back(static_cast<char>(lowercase_ && c >= 'A' && c <= 'Z' ? c + 32 : c));
      continue;
    }
    stage.clear();
    // Decided on the original character, before stripping or lower-casing can change it.
    bool pad = handle_chinese_chars_ && unicode::is_cjk_ideograph(c);
    if (strip_accents_) {
      unicode::append_stripped(c, stage);
    } else {
      stage.push_back(c);
    }
    // Lower-casing runs over what stripping left, which may be several code points or none.
    if (lowercase_) {
      lowered.clear();
      for (char32_t s : stage) unicode::append_lower(s, lowered);
      stage.swap(lowered);
    }
    // The spaces make pre_tokenize treat each ideograph as a word of its own, even in an unbroken
    // run.
    if (pad) out.push_back(' ');
    for (char32_t s : stage) common::append_utf8(out, s);
    if (pad) out.push_back(' ');
  }
  return out;
}

// At each position the longest matching token wins, and of equal lengths the one listed first. For
// "a [M] b" and a token "[M]" with lstrip and rstrip, the match at 2..5 widens to 1..6: `plain`
// gets "a", the id is pushed, then `plain` gets "b".
template <typename Plain>
void Tokenizer::split_added(std::string_view text, bool normalized_kind, std::size_t limit,
                            std::vector<std::int32_t>& ids, Plain&& plain) const {
  std::size_t stretch = 0;  // start of the text not yet handed on
  std::size_t pos = 0;
  while (pos < text.size() && ids.size() < limit) {
    const AddedToken* best = nullptr;
    for (const AddedToken& t : added_) {
      // The length test also skips empty content, so a match moves `pos` forward and the loop
      // ends.
      if (t.normalized != normalized_kind || t.content.size() <= (best ? best->content.size() : 0)) continue;
      if (text.compare(pos, t.content.size(), t.content) != 0) continue;
      if (t.single_word) {
        std::size_t end = pos + t.content.size();
        // "cat" is refused inside "concat" because of the n before it, and inside "cats" because
        // of the s after it. The start and end of the text count as boundaries.
        if (pos > 0 && is_word_char(code_point_before(text, pos))) continue;
        // next_code_point advances its argument, so it works on a copy.
        std::size_t after = end;
        if (end < text.size() && is_word_char(common::next_code_point(text, after))) continue;
      }
      best = &t;
    }
    if (best == nullptr) {
      ++pos;
      continue;
    }
    std::size_t begin = pos, end = pos + best->content.size();
    // Stops at `stretch`, so white space already taken by the previous token is not handed out
    // twice. The dereference holds because a position with no code point before it reads as
    // U+FFFD, which is not white space.
    if (best->lstrip)
      while (begin > stretch && common::is_white_space(code_point_before(text, begin)))
        begin = *common::utf8_start_before(text, begin);
    if (best->rstrip) {
      std::size_t p = end;
      while (p < text.size()) {
        // `q` probes ahead and `p` follows only past white space, so the first other character
        // stays in the text.
        std::size_t q = p;
        if (!common::is_white_space(common::next_code_point(text, q))) break;
        p = q;
      }
      end = p;
    }
    // `plain` appends to the same `ids`, so it has to run before the token's id is pushed to keep
    // text order. It may also fill `ids`, hence the second limit check.
    if (begin > stretch) plain(text.substr(stretch, begin - stretch));
    if (ids.size() < limit) ids.push_back(best->id);
    stretch = pos = end;
  }
  // Without a match this hands on the whole text.
  if (stretch < text.size() && ids.size() < limit) plain(text.substr(stretch));
}

// `starts` holds the byte offset of each character, relative to its word. In "hi, you" the comma
// flushes "hi" with {0, 1, 2}, then itself with {0, 1}; the space flushes nothing, and the end
// flushes "you" with {0, 1, 2, 3}.
void Tokenizer::pre_tokenize(std::string_view text, std::size_t limit, std::vector<std::int32_t>& ids) const {
  std::vector<std::uint32_t> starts;
  std::size_t word_begin = 0;
  auto flush = [&](std::size_t word_end) {
    if (!starts.empty()) {
      // The closing offset gives the last character an end, so character i spans starts[i] to
      // starts[i + 1].
      starts.push_back(static_cast<std::uint32_t>(word_end - word_begin));
      word_piece(text.substr(word_begin, word_end - word_begin), starts, ids);
      starts.clear();
    }
  };
  std::size_t pos = 0;
  while (pos < text.size() && ids.size() < limit) {
    std::size_t at = pos;
    char32_t c = common::next_code_point(text, pos);
    if (common::is_white_space(c)) {
      flush(at);
    } else if (unicode::is_punctuation(c)) {
      // The pending word must go out before `word_begin` moves to the punctuation mark.
      flush(at);
      word_begin = at;
      starts.push_back(0);
      flush(pos);
    } else {
      if (starts.empty()) word_begin = at;
      starts.push_back(static_cast<std::uint32_t>(at - word_begin));
    }
  }
  if (ids.size() < limit) flush(pos);
  // One word may add several ids at once. With a limit of 3 and 2 ids held, a word of four pieces
  // makes 6, cut back to 3, so the text may end in mid-word.
  if (ids.size() > limit) ids.resize(limit);
}

// Greedy longest-match-first: each piece is the longest vocabulary entry
// that starts where the previous one ended (with the prefix after the
// first); a word with any unmatched stretch becomes one unknown token.
void Tokenizer::word_piece(std::string_view word, const std::vector<std::uint32_t>& starts,
                           std::vector<std::int32_t>& ids) const {
  // Needs the closing offset in `starts`; an empty vector would wrap around. The count is in code
  // points, not bytes.
  std::size_t chars = starts.size() - 1;
  if (chars > max_input_chars_) {
    ids.push_back(unk_id_);
    return;
  }
  // Marks where this word's ids begin, so a later failure can take them back.
  std::size_t first = ids.size();
  std::string key;
  std::size_t start = 0;
  while (start < chars) {
    // Stretches longer than the longest vocabulary entry are skipped without a lookup. The prefix
    // only lengthens the key, so the bound holds for continuations as well.
    std::size_t end = chars;
    while (end > start && starts[end] - starts[start] > max_token_bytes_) --end;
    std::optional<std::int32_t> found;
    for (; end > start; --end) {
      std::string_view piece = word.substr(starts[start], starts[end] - starts[start]);
      if (start == 0) {
        if (auto it = vocab_.find(piece); it != vocab_.end()) found = it->second;
      } else {
        // With "play" and "##ing" in the vocabulary, and no longer match, "playing" yields "play"
        // for characters 0 to 4, then "##ing" for 4 to 7.
        key.assign(prefix_).append(piece);
        if (auto it = vocab_.find(key); it != vocab_.end()) found = it->second;
      }
      // Leaves before `end` is lowered again, as the next piece starts there.
      if (found) break;
    }
    if (!found) {
      ids.resize(first);
      ids.push_back(unk_id_);
      return;
    }
    ids.push_back(*found);
    start = end;
  }
}

Encoding Tokenizer::encode(std::string_view text, std::size_t max_length) const {
  // The comparison keeps the unsigned subtraction from wrapping. 512 with two special tokens
  // leaves 510 for the text; at 0 the text is skipped and just the special tokens are written.
  std::size_t limit = max_length > special_count_ ? max_length - special_count_ : 0;
  std::vector<std::int32_t> content;
  auto words = [&](std::string_view normalized) { pre_tokenize(normalized, limit, content); };
  auto plain = [&](std::string_view raw) {
    std::string normalized = normalize(raw);
    // Normalised tokens are sought after normalize, within one stretch between raw tokens, so a
    // match cannot span a raw token.
    if (has_normalized_added_) {
      split_added(normalized, true, limit, content, words);
    } else {
      words(normalized);
    }
  };
  if (limit > 0) {
    if (has_raw_added_) {
      split_added(text, false, limit, content, plain);
    } else {
      plain(text);
    }
  }
  Encoding enc;
  enc.ids.reserve(content.size() + special_count_);
  enc.type_ids.reserve(content.size() + special_count_);
  for (const TemplatePiece& p : template_) {
    const std::vector<std::int32_t>& src = p.sequence ? content : p.ids;
    enc.ids.insert(enc.ids.end(), src.begin(), src.end());
    // One type id per token id keeps both vectors the same length.
    enc.type_ids.insert(enc.type_ids.end(), src.size(), p.type_id);
  }
  return enc;
}

}  // namespace velmora::ml::bge
