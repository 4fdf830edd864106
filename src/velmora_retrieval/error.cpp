/*
 * Builds the error values of the retrieval indexes and renders them as text. Format failures get
 * an error category of their own while errno values stay in the generic one, so callers test both
 * through the same std::error_code in an IoError. The RetrievalError factories store the kind and
 * the bare text; message() and debug() add the prefix or variant name only when asked, so text()
 * and source() stay free of it.
 */
#include "velmora_retrieval/error.hpp"

#include <cstring>

#include "velmora_common/log.hpp"

namespace velmora::retrieval {
namespace {

class TvimCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "tvim"; }
  std::string message(int code) const override {
    switch (static_cast<IoErrc>(code)) {
      case IoErrc::invalid_data: return "invalid data";
      case IoErrc::unexpected_eof: return "unexpected end of file";
    }
    // Reached when an error_code pairs this category with a number that is no IoErrc, such as 0 or
    // 3.
    return "unknown";
  }
};

}  // namespace

const std::error_category& io_category() {
  // Error categories compare by address, so every code must refer to this one object; the
  // function-local static is built once, even when several threads make the first call.
  static const TvimCategory category;
  return category;
}

// Together with the is_error_code_enum specialisation, this lets an IoErrc convert implicitly to
// std::error_code and be compared with one.
std::error_code make_error_code(IoErrc e) { return {static_cast<int>(e), io_category()}; }

// The generic category makes the code comparable with std::errc: ENOENT gives a value for which
// is_not_found() holds.
IoError IoError::from_errno(int err) { return {std::error_code(err, std::generic_category()), std::strerror(err)}; }

IoError IoError::invalid_data(std::string text) { return {make_error_code(IoErrc::invalid_data), std::move(text)}; }

IoError IoError::unexpected_eof(std::string text) {
  return {make_error_code(IoErrc::unexpected_eof), std::move(text)};
}

RetrievalError RetrievalError::substrate(std::string text, std::any cause) {
  return {Kind::Substrate, std::move(text), std::move(cause)};
}
RetrievalError RetrievalError::full_text(std::string text, std::any cause) {
  return {Kind::FullText, std::move(text), std::move(cause)};
}
RetrievalError RetrievalError::full_text_directory(std::string text, std::any cause) {
  return {Kind::FullTextDirectory, std::move(text), std::move(cause)};
}
RetrievalError RetrievalError::query_parse(std::string text, std::any cause) {
  return {Kind::QueryParse, std::move(text), std::move(cause)};
}
RetrievalError RetrievalError::sqlite(std::string text, std::any cause) {
  return {Kind::Sqlite, std::move(text), std::move(cause)};
}
RetrievalError RetrievalError::ml(std::string text, std::any cause) {
  return {Kind::Ml, std::move(text), std::move(cause)};
}
RetrievalError RetrievalError::io(IoError err) {
  // Copies the text before the next line moves `err` away; message() and source() read text_,
  // debug() reads io_. The cause stays empty, as io_error() hands out the typed value.
  RetrievalError e(Kind::Io, err.text, {});
  e.io_ = std::move(err);
  return e;
}
RetrievalError RetrievalError::invariant(std::string text) { return {Kind::Invariant, std::move(text), {}}; }

std::string RetrievalError::message() const {
  switch (kind_) {
    case Kind::Substrate: return "substrate: " + text_;
    case Kind::FullText: return std::string(kFullTextEngineName) + ": " + text_;
    case Kind::FullTextDirectory: return std::string(kFullTextEngineName) + " directory: " + text_;
    case Kind::QueryParse: return "query parser: " + text_;
    case Kind::Sqlite: return "sqlite: " + text_;
    case Kind::Ml: return "ml: " + text_;
    case Kind::Io: return "io: " + text_;
    case Kind::Invariant: return "invariant: " + text_;
  }
  // Only a kind_ outside the enumerators gets here, and its text is then returned without a
  // prefix.
  return text_;
}

std::string RetrievalError::debug() const {
  std::string out(kind_name(kind_));
  out += '(';
  // Io alone shows its code and category as well; ENOENT on Linux gives "code: 2, category:
  // generic".
  if (kind_ == Kind::Io) {
    out += "Io { code: " + std::to_string(io_.code.value()) + ", category: " + io_.code.category().name() +
           ", text: " + log::debug_quote(io_.text) + " }";
  } else {
    out += log::debug_quote(text_);
  }
  out += ')';
  return out;
}

std::optional<std::string> RetrievalError::source() const {
  if (kind_ == Kind::Invariant) return std::nullopt;
  return text_;
}

std::string_view kind_name(RetrievalError::Kind kind) {
  using K = RetrievalError::Kind;
  switch (kind) {
    case K::Substrate: return "Substrate";
    case K::FullText: return "FullText";
    case K::FullTextDirectory: return "FullTextDirectory";
    case K::QueryParse: return "QueryParse";
    case K::Sqlite: return "Sqlite";
    case K::Ml: return "Ml";
    case K::Io: return "Io";
    case K::Invariant: return "Invariant";
  }
  return "Unknown";
}

}  // namespace velmora::retrieval
