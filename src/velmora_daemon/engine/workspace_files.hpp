#pragma once
// Which files under <root>/workspaces are workspace stores.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "hypergraph_core/ids.hpp"

namespace velmora::daemon::engine {

// A name `<stem>.sqlite` (extension exactly "sqlite", both parts UTF-8) whose
// stem is a workspace id in either case: the id. Absent for every other name;
// `is_sqlite` tells whether the name had the sqlite form at all.
struct WorkspaceFileName {
  bool is_sqlite = false;
  std::optional<hypergraph_core::WorkspaceId> id;
};
[[nodiscard]] WorkspaceFileName parse_workspace_file_name(std::string_view file_name);

// A workspace file that was not registered, and why.
struct UnregisteredWorkspace {
  std::filesystem::path file;
  std::string reason;
};

}  // namespace velmora::daemon::engine
