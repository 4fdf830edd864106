#include "velmora_daemon/engine/workspace_files.hpp"

#include "velmora_common/utf8.hpp"

namespace velmora::daemon::engine {

using hypergraph_core::WorkspaceId;

WorkspaceFileName parse_workspace_file_name(std::string_view name) {
  // The extension is what follows the last dot; a name whose only dot leads
  // (".sqlite") has none.
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  const auto stem = name.substr(0, dot);
  const auto ext = name.substr(dot + 1);
  if (ext != "sqlite" || !common::is_valid_utf8(stem)) return {};
  WorkspaceFileName out{.is_sqlite = true};
  if (auto id = WorkspaceId::parse(stem)) out.id = *id;
  return out;
}

}  // namespace velmora::daemon::engine
