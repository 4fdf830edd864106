/*
 * Renders a ComposeError for display: two kinds put a prefix before the stored text, NoWorkspace
 * ignores it, Other returns it bare.
 */
#include "velmora_compose/compose_error.hpp"

namespace velmora::compose {

std::string ComposeError::message() const {
  switch (kind_) {
    case Kind::Unavailable:
      return "layer unavailable: " + text_;
    case Kind::QueryFailed:
      return "layer query failed: " + text_;
    case Kind::NoWorkspace:
      return "no Velmora workspace found";
    case Kind::Other:
      break;
  }
  return text_;
}

}  // namespace velmora::compose
