#pragma once
// ComposeError: what one layer query can fail with. The variant decides the
// layer's status in the pack: Unavailable (nothing to search) against the
// three others (the search itself failed). Plain value; safe to copy.
#include <cstdint>
#include <string>

namespace velmora::compose {

class ComposeError {
 public:
  enum class Kind : std::uint8_t { Unavailable, QueryFailed, NoWorkspace, Other };

  [[nodiscard]] static ComposeError unavailable(std::string reason) { return {Kind::Unavailable, std::move(reason)}; }
  [[nodiscard]] static ComposeError query_failed(std::string text) { return {Kind::QueryFailed, std::move(text)}; }
  [[nodiscard]] static ComposeError no_workspace() { return {Kind::NoWorkspace, {}}; }
  // A failure described by its message alone.
  [[nodiscard]] static ComposeError other(std::string message) { return {Kind::Other, std::move(message)}; }

  [[nodiscard]] Kind kind() const { return kind_; }
  // The reason of Unavailable, the text of QueryFailed, the message of Other.
  [[nodiscard]] const std::string& text() const { return text_; }
  // "layer unavailable: {}", "layer query failed: {}", "no Velmora workspace
  // found", or Other's message unchanged.
  [[nodiscard]] std::string message() const;

  friend bool operator==(const ComposeError&, const ComposeError&) = default;

 private:
  ComposeError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

}  // namespace velmora::compose
