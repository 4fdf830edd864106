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
  causes_.insert(causes_.begin(), std::move(message_));
  message_ = std::move(outer);
  return std::move(*this);
}

std::string ErrorChain::report() const {
  std::string out = "Error: " + message_;
  if (!causes_.empty()) {
    out += "\n\nCaused by:";
    if (causes_.size() == 1) {
      out += "\n    " + causes_[0];
    } else {
      for (std::size_t i = 0; i < causes_.size(); ++i) out += "\n    " + std::to_string(i) + ": " + causes_[i];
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
