#pragma once
// Errors of the retrieval indexes: the I/O error value shared by the vector
// file code, and `RetrievalError`, the error of the node-keyed dense index and
// the workspace retriever. All types here are plain values: safe to copy and
// read from several threads.
#include <any>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace velmora::retrieval {

// An I/O failure: the OS (or format) error code callers can test, e.g. for
// `std::errc::no_such_file_or_directory`, and the error's own text.
struct IoError {
  std::error_code code;
  std::string text;

  // The text of errno `err` as the OS words it ("No such file or directory").
  [[nodiscard]] static IoError from_errno(int err);
  // A malformed file: code `IoErrc::invalid_data`, the given text.
  [[nodiscard]] static IoError invalid_data(std::string text);
  // A file shorter than its own header says: code `IoErrc::unexpected_eof`.
  [[nodiscard]] static IoError unexpected_eof(std::string text);

  [[nodiscard]] bool is_not_found() const { return code == std::errc::no_such_file_or_directory; }
};

// Codes of format errors; their category is named "tvim".
enum class IoErrc { invalid_data = 1, unexpected_eof = 2 };
[[nodiscard]] const std::error_category& io_category();
[[nodiscard]] std::error_code make_error_code(IoErrc e);

// The word naming the full-text engine in `FullText` and `FullTextDirectory`
// texts (and in the retriever's missing-directory message).
inline constexpr std::string_view kFullTextEngineName = "fts5";

// Lock-poisoning texts of the dense index. C++ locks cannot be poisoned (a
// panic ends the process), so no path produces them; they stay here so the
// texts live in one place.
inline constexpr std::string_view kDenseMapsPoisoned = "dense maps lock poisoned";
inline constexpr std::string_view kDenseBackendPoisoned = "dense backend lock poisoned";

class RetrievalError {
 public:
  // Declaration order of the variants.
  enum class Kind : std::uint8_t { Substrate, FullText, FullTextDirectory, QueryParse, Sqlite, Ml, Io, Invariant };

  // Each factory takes the carried error's own display text and, optionally,
  // the carried error value itself (kept as `cause()`). The template forms
  // accept any error type with a `message()` text, e.g. a store error or the
  // ML client's error, and keep the typed value.
  [[nodiscard]] static RetrievalError substrate(std::string text, std::any cause = {});
  [[nodiscard]] static RetrievalError full_text(std::string text, std::any cause = {});
  [[nodiscard]] static RetrievalError full_text_directory(std::string text, std::any cause = {});
  [[nodiscard]] static RetrievalError query_parse(std::string text, std::any cause = {});
  [[nodiscard]] static RetrievalError sqlite(std::string text, std::any cause = {});
  [[nodiscard]] static RetrievalError ml(std::string text, std::any cause = {});
  [[nodiscard]] static RetrievalError io(IoError err);
  [[nodiscard]] static RetrievalError invariant(std::string text);

  template <class E>
    requires requires(const E& e) {
      { e.message() } -> std::convertible_to<std::string>;
    }
  [[nodiscard]] static RetrievalError substrate(E err) {
    std::string t = err.message();
    return substrate(std::move(t), std::any(std::move(err)));
  }
  template <class E>
    requires requires(const E& e) {
      { e.message() } -> std::convertible_to<std::string>;
    }
  [[nodiscard]] static RetrievalError ml(E err) {
    std::string t = err.message();
    return ml(std::move(t), std::any(std::move(err)));
  }

  [[nodiscard]] Kind kind() const { return kind_; }
  // The display: "substrate: {}", "fts5: {}", "fts5 directory: {}",
  // "query parser: {}", "sqlite: {}", "ml: {}", "io: {}", "invariant: {}".
  [[nodiscard]] std::string message() const;
  // The variant name with the carried value, e.g. `Invariant("text")`.
  [[nodiscard]] std::string debug() const;
  // The carried error's text: the source of every variant but `Invariant`,
  // which has none.
  [[nodiscard]] std::optional<std::string> source() const;
  // For `Io`, the carried I/O error (code and text); null otherwise.
  [[nodiscard]] const IoError* io_error() const { return kind_ == Kind::Io ? &io_ : nullptr; }
  // The typed carried error when the producer supplied one; empty otherwise.
  [[nodiscard]] const std::any& cause() const { return cause_; }
  // The carried text (for `Invariant` the text itself).
  [[nodiscard]] const std::string& text() const { return text_; }

 private:
  RetrievalError(Kind kind, std::string text, std::any cause)
      : kind_(kind), text_(std::move(text)), cause_(std::move(cause)) {}

  Kind kind_;
  std::string text_;
  std::any cause_;
  IoError io_;
};

[[nodiscard]] std::string_view kind_name(RetrievalError::Kind kind);

}  // namespace velmora::retrieval

template <>
struct std::is_error_code_enum<velmora::retrieval::IoErrc> : std::true_type {};
