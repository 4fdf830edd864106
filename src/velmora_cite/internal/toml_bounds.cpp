/*
 * Walks raw TOML text once, without recursion and without building a tree, and works out how deep
 * its containers must sit. The mode says what comes next: the start of a line, a key or a value.
 * Headers set the depth from which later keys count, dotted keys add to it, and a stack of open
 * brackets adds the rest. The first place past the limit ends the walk and becomes the result;
 * broken syntax is stepped over, not reported.
 */
#include "velmora_cite/internal/toml_bounds.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include "velmora_common/json_read.hpp"

namespace velmora::cite::internal {

namespace {

constexpr std::size_t kLimit = common::kMaxNestingDepth;

class Scanner {
 public:
  explicit Scanner(std::string_view t) : t_(t) {}

  // Each step must move i_ on or, as begin_key does, change the mode, or this loop would not end.
  std::optional<TomlSyntaxError> run() {
    while (i_ < t_.size() && !fault_) {
      switch (mode_) {
        case Mode::LineStart: line_start(); break;
        case Mode::Key: key(); break;
        case Mode::Value: value(); break;
      }
    }
    return fault_;
  }

 private:
  enum class Mode { LineStart, Key, Value };
  struct Open {
    char kind;          // '[' array, '{' inline table
    std::size_t depth;  // of the container itself
  };

  // An escape at the very end of the text can leave i_ past it, so lookahead goes through this
  // check and gives NUL there.
  char at(std::size_t k) const { return k < t_.size() ? t_[k] : '\0'; }

  // A depth equal to kLimit still passes. The position is counted from the start of the text only
  // on failure, so the normal walk need not track it.
  bool fail_if_deep(std::size_t depth, std::size_t where) {
    if (depth <= kLimit) return false;
    std::uint32_t line = 1, column = 1;
    for (std::size_t k = 0; k < where && k < t_.size(); ++k) {
      if (t_[k] == '\n') {
        ++line;
        column = 1;
      } else {
        ++column;
      }
    }
    fault_ = TomlSyntaxError{toml_nesting_message(), TomlPos{line, column}};
    return true;
  }

  void skip_comment() {
    while (i_ < t_.size() && t_[i_] != '\n') ++i_;
  }

  // From a quote to just past the string's end (or the end of the line for
  // a broken one; the parser reports that).
  void skip_string() {
    const char q = t_[i_];
    const bool basic = q == '"';
    if (at(i_ + 1) == q && at(i_ + 2) == q) {
      i_ += 3;
      while (i_ < t_.size()) {
        // In basic strings an escaped quote must not end the string; in literal strings a
        // backslash is plain text.
        if (basic && t_[i_] == '\\') {
          i_ += 2;
          continue;
        }
        if (t_[i_] == q && at(i_ + 1) == q && at(i_ + 2) == q) {
          i_ += 3;
          while (at(i_) == q) ++i_;  // up to two quotes may end the content
          return;
        }
        ++i_;
      }
      return;
    }
    ++i_;
    while (i_ < t_.size() && t_[i_] != '\n') {
      if (basic && t_[i_] == '\\') {
        i_ += 2;
        continue;
      }
      if (t_[i_++] == q) return;
    }
  }

  void line_start() {
    const char c = t_[i_];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      ++i_;
    } else if (c == '#') {
      skip_comment();
    } else if (c == '[') {
      header();
    } else {
      begin_key(table_depth_);
    }
  }

  // [a.b.c] or [[a.b.c]]: the table sits one level per segment below the root.
  void header() {
    const std::size_t start = i_;
    ++i_;
    if (at(i_) == '[') ++i_;
    std::size_t segments = 1;
    while (i_ < t_.size() && t_[i_] != ']' && t_[i_] != '\n') {
      // Dots and brackets inside a quoted segment do not count: ["a.b".c] has two segments, so its
      // table is at depth 3.
      if (t_[i_] == '"' || t_[i_] == '\'') {
        skip_string();
        continue;
      }
      if (t_[i_] == '.') ++segments;
      ++i_;
    }
    table_depth_ = 1 + segments;
    if (fail_if_deep(table_depth_, start)) return;
    skip_comment();  // the rest of the line
  }

  void begin_key(std::size_t table_depth) {
    key_table_ = table_depth;
    segments_ = 1;
    key_start_ = i_;
    mode_ = Mode::Key;
  }

  // For a.b.c = [1] at the root the three segments give slot_ = 1 + 3 - 1 = 3 (root, a, b), and
  // the array opens at depth 4.
  void key() {
    const char c = t_[i_];
    if (c == '"' || c == '\'') {
      skip_string();
    } else if (c == '.') {
      ++segments_;
      ++i_;
    } else if (c == '=') {
      ++i_;
      // The value lives in the table its last dotted segment names.
      slot_ = key_table_ + segments_ - 1;
      if (!fail_if_deep(slot_, key_start_)) mode_ = Mode::Value;
    } else if (c == '}' && !open_.empty()) {
      // An empty inline table, {}, closes while a key is still expected.
      close(c);
    } else if (c == '\n') {
      ++i_;
      mode_ = open_.empty() ? Mode::LineStart : Mode::Key;  // a broken line; the parser reports it
    } else {
      ++i_;
    }
  }

  void value() {
    const char c = t_[i_];
    switch (c) {
      case '"':
      case '\'': skip_string(); return;
      case '#': skip_comment(); return;
      case '\n':
        ++i_;
        if (open_.empty()) mode_ = Mode::LineStart;
        return;
      case '[':
      case '{': {
        const std::size_t depth = slot_ + 1;
        if (fail_if_deep(depth, i_)) return;
        open_.push_back({c, depth});
        ++i_;
        if (c == '[') {
          slot_ = depth;
        } else {
          begin_key(depth);
        }
        return;
      }
      case ',':
        ++i_;
        if (!open_.empty()) {
          if (open_.back().kind == '[') slot_ = open_.back().depth;
          else begin_key(open_.back().depth);
        }
        return;
      case ']':
      case '}': close(c); return;
      default: ++i_; return;
    }
  }

  // Pops the innermost container whichever bracket was met, then returns to the depth of the one
  // around it, so in [[1], [2]] both inner arrays get the same depth.
  void close(char) {
    ++i_;
    if (!open_.empty()) open_.pop_back();
    if (open_.empty()) {
      mode_ = Mode::Value;  // the rest of the key's line
    } else {
      slot_ = open_.back().depth;
      mode_ = Mode::Value;
    }
  }

  std::string_view t_;
  std::size_t i_ = 0;
  Mode mode_ = Mode::LineStart;
  std::size_t table_depth_ = 1;  // the current header's table; the root is 1
  std::size_t key_table_ = 1;
  std::size_t segments_ = 1;
  std::size_t key_start_ = 0;
  // Depth of the table or array holding the value being read; a container opened there is at slot_
  // + 1.
  std::size_t slot_ = 1;
  std::vector<Open> open_;
  std::optional<TomlSyntaxError> fault_;
};

}  // namespace

std::string toml_nesting_message() {
  return "nesting deeper than " + std::to_string(kLimit) + " levels";
}

std::optional<TomlSyntaxError> toml_nesting_fault(std::string_view text) { return Scanner(text).run(); }

}  // namespace velmora::cite::internal
