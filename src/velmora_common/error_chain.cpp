/*
 * Builds an error as a message over causes kept outermost first, then renders it as text. Both
 * context overloads put the old message in front of the existing causes, and report and flat rely
 * on that order.
 */
#include "velmora_common/error_chain.hpp"

namespace velmora::common {

ErrorChain ErrorChain::context(std::string outer) const& {
  ErrorChain e(std::move(outer));
  e.causes_.reserve(causes_.size() + 1);
  e.causes_.push_back(message_);
  e.causes_.insert(e.causes_.end(), causes_.begin(), causes_.end());
  return e;
}

ErrorChain ErrorChain::context(std::string outer) && {
  // The old message has to move into the causes before the next line overwrites it.
  causes_.insert(causes_.begin(), std::move(message_));
  message_ = std::move(outer);
  return std::move(*this);
}

namespace {
// Continuation lines of a multi-line text line up under its first line.
std::string indent_continuations(const std::string& text, std::size_t width) {
  std::string out;
  for (char c : text) {
    out.push_back(c);
    if (c == '\n') out.append(width, ' ');
  }
  return out;
}
}  // namespace

std::string ErrorChain::report() const {
  std::string out = "Error: " + message_;
  if (!causes_.empty()) {
    out += "\n\nCaused by:";
    if (causes_.size() == 1) {
      out += "\n    " + indent_continuations(causes_[0], 4);
    } else {
      // Numbers are right-aligned so the texts start in one column.
      std::size_t digits = std::to_string(causes_.size() - 1).size();
      // Numbering starts at 0, so the width comes from the last index: 11 causes end at 10, two
      // digits, and continuation lines indent by 4 + 2 + 2 = 8.
      for (std::size_t i = 0; i < causes_.size(); ++i) {
        auto n = std::to_string(i);
        out += "\n    " + std::string(digits - n.size(), ' ') + n + ": " +
               indent_continuations(causes_[i], 4 + digits + 2);
      }
    }
  }
  return out;
}

std::string ErrorChain::flat() const {
  std::string out = message_;
  for (const auto& c : causes_) out += ": " + c;
  return out;
}

}  // namespace velmora::common
