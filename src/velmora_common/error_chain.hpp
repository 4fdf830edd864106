#pragma once
// A dynamic error: a message and the chain of causes under it, outermost
// first. Used where a component's failures are reported rather than matched.
#include <string>
#include <utility>
#include <vector>

namespace velmora::common {

class ErrorChain {
 public:
  ErrorChain() = default;
  explicit ErrorChain(std::string message) : message_(std::move(message)) {}

  // Wraps this error under a new context message; the old message becomes
  // the first cause.
  [[nodiscard]] ErrorChain context(std::string outer) const&;
  [[nodiscard]] ErrorChain context(std::string outer) &&;
  ErrorChain& caused_by(std::string cause) {
    causes_.push_back(std::move(cause));
    return *this;
  }

  [[nodiscard]] const std::string& message() const { return message_; }
  [[nodiscard]] const std::vector<std::string>& causes() const { return causes_; }

  // "Error: <message>" and, when there are causes, "\n\nCaused by:" with one
  // indented, numbered line per cause (the report main writes to stderr).
  [[nodiscard]] std::string report() const;
  // Message and causes joined by ": ".
  [[nodiscard]] std::string flat() const;

 private:
  std::string message_;
  std::vector<std::string> causes_;
};

}  // namespace velmora::common
