#include "velmora_daemon/engine/workspace.hpp"

#include <algorithm>
#include <system_error>

namespace velmora::daemon::engine {

namespace fs = std::filesystem;

std::expected<WorkspaceId, EngineError> create_workspace(const Engine& engine) {
  const WorkspaceId id = WorkspaceId::mint();
  const fs::path dir = engine.root / "workspaces";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(EngineError::io(ec));
  auto opened = hypergraph_core::open_hypergraph_store(dir / (id.to_string() + ".sqlite"));
  if (!opened) return std::unexpected(EngineError::substrate(std::move(opened.error())));
  auto store = std::make_shared<hypergraph_core::HypergraphStore>(std::move(*opened));
  {
    auto stores = engine.state->workspace_stores.write();
    stores->emplace(id, std::move(store));
  }
  {
    auto registries = engine.state->kind_registries.write();
    registries->emplace(id, hypergraph_core::kind_registry_new());
  }
  return id;
}

namespace {

common::ErrorChain from_engine_error(const EngineError& e) {
  common::ErrorChain chain(e.message());
  if (auto source = e.source()) chain.caused_by(*source);
  return chain;
}

// Before a new workspace is made over an empty registry: the workspace files
// on disk that did not make it in. A directory that cannot be listed is an
// error of its own, since it may hide the user's stores.
std::expected<void, common::ErrorChain> refuse_over_unregistered(const Engine& engine,
                                                                 const std::vector<UnregisteredWorkspace>& known) {
  const fs::path dir = engine.root / "workspaces";
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec == std::errc::no_such_file_or_directory) return {};
  std::vector<std::string> found;
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path file = it->path();
    if (!parse_workspace_file_name(file.filename().string()).id) continue;
    auto why = std::find_if(known.begin(), known.end(), [&](const auto& u) { return u.file == file; });
    found.push_back(file.string() + " (" + (why != known.end() ? why->reason : "not registered at start-up") + ")");
  }
  if (ec) {
    return std::unexpected(common::ErrorChain("cannot list " + dir.string() +
                                              " to check for stored workspaces; not creating a new workspace")
                               .caused_by(ec.message()));
  }
  if (found.empty()) return {};
  std::sort(found.begin(), found.end());
  std::string message = "no stored workspace could be opened; not creating a new one over them. Unregistered: ";
  for (std::size_t i = 0; i < found.size(); ++i) message += (i ? ", " : "") + found[i];
  return std::unexpected(common::ErrorChain(std::move(message)));
}

}  // namespace

std::expected<WorkspaceId, common::ErrorChain> select_workspace(const Engine& engine,
                                                                const std::optional<std::string>& requested,
                                                                const std::vector<UnregisteredWorkspace>& unregistered) {
  if (requested) {
    auto id = WorkspaceId::parse(*requested);
    if (!id) {
      return std::unexpected(common::ErrorChain("invalid --workspace id " + *requested + ": " +
                                                hypergraph_core::HypergraphError::invalid_ulid(id.error()).message()));
    }
    if (!engine.has_workspace(*id)) {
      return std::unexpected(common::ErrorChain("no workspace " + id->to_string() + " in this daemon root"));
    }
    return *id;
  }

  std::vector<WorkspaceId> ids;
  {
    auto stores = engine.state->workspace_stores.read();
    for (const auto& [id, store] : *stores) ids.push_back(id);
  }
  if (ids.size() == 1) return ids.front();
  if (ids.empty()) {
    if (auto refused = refuse_over_unregistered(engine, unregistered); !refused) {
      return std::unexpected(std::move(refused.error()));
    }
    auto created = create_workspace(engine);
    if (!created) return std::unexpected(from_engine_error(created.error()));
    return *created;
  }
  std::string message = std::to_string(ids.size()) + " workspaces present; pass --workspace <id>. Candidates: ";
  for (std::size_t i = 0; i < ids.size(); ++i) message += (i ? ", " : "") + ids[i].to_string();
  return std::unexpected(common::ErrorChain(std::move(message)));
}

}  // namespace velmora::daemon::engine
