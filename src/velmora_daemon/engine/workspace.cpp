/*
 * Decides which workspace the process serves, and creates one when the root holds none. An
 * explicit id only has to be registered; otherwise a single registered workspace wins and several
 * are an error. With none registered, the folder is searched again under a file lock, and what
 * opens there is registered and re-indexed before it is bound. Stores live in two maps of the
 * engine state, each with its own lock, and no registry lock is held while stores are opened or
 * re-indexed.
 */
#include "velmora_daemon/engine/workspace.hpp"

#include <algorithm>
#include <system_error>

#include "velmora_daemon/engine/rehydrate.hpp"
#include "velmora_daemon/engine/workspace_files.hpp"
#include "velmora_platform/file_lock.hpp"

namespace velmora::daemon::engine {

namespace fs = std::filesystem;

namespace {

using StorePtr = std::shared_ptr<hypergraph_core::HypergraphStore>;

// Into both maps, `workspace_stores` first, never both locks at once.
void register_store(const Engine& engine, WorkspaceId id, StorePtr store) {
  {
    auto stores = engine.state->workspace_stores.write();
    stores->emplace(id, std::move(store));
  }
  {
    auto registries = engine.state->kind_registries.write();
    registries->emplace(id, hypergraph_core::kind_registry_new());
  }
}

// Expects `dir` to exist. The store is opened before anything is registered, so a failed open
// leaves both maps as they were. Takes no file lock itself: `bind_or_create` calls it with the
// lock held, `create_workspace` without.
std::expected<WorkspaceId, EngineError> create_in(const Engine& engine, const fs::path& dir) {
  const WorkspaceId id = WorkspaceId::mint();
  auto opened = hypergraph_core::open_hypergraph_store(dir / (id.to_string() + ".sqlite"));
  if (!opened) return std::unexpected(EngineError::substrate(std::move(opened.error())));
  register_store(engine, id, std::make_shared<hypergraph_core::HypergraphStore>(std::move(*opened)));
  return id;
}

// Keeps the engine error's source as the cause, so the text shown to the user still holds the
// underlying reason.
common::ErrorChain from_engine_error(const EngineError& e) {
  common::ErrorChain chain(e.message());
  if (auto source = e.source()) chain.caused_by(*source);
  return chain;
}

common::ErrorChain cannot_list(const fs::path& dir, const std::error_code& ec) {
  return common::ErrorChain("cannot list " + dir.string() +
                            " to check for stored workspaces; not creating a new workspace")
      .caused_by(ec.message());
}

common::ErrorChain several_present(const std::vector<WorkspaceId>& ids) {
  std::string message = std::to_string(ids.size()) + " workspaces present; pass --workspace <id>. Candidates: ";
  for (std::size_t i = 0; i < ids.size(); ++i) message += (i ? ", " : "") + ids[i].to_string();
  return common::ErrorChain(std::move(message));
}

// What the second look found in <root>/workspaces.
struct SecondLook {
  std::vector<std::pair<WorkspaceId, StorePtr>> opened;
  std::vector<std::string> refused;  // "<file> (<why>)"
};

// Opens every workspace store in `dir`. Run under the creation lock, so a
// store another daemon made is complete by now: whatever fails here fails
// for a reason of its own, and that reason is what gets reported.
std::expected<SecondLook, common::ErrorChain> look_again(const fs::path& dir) {
  SecondLook out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  // Steps with `increment(ec)` because a range-for would throw on a listing error. A failing step
  // ends the loop, and the check of `ec` below then turns the whole look into an error rather than
  // returning a partial list that could pass for an empty folder.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path file = it->path();
    const auto id = parse_workspace_file_name(file.filename().string()).id;
    if (!id) continue;
    // Ids parse in either letter case, so two file names can give the same id. The first one
    // opened keeps it, and the other is refused without being opened.
    if (std::any_of(out.opened.begin(), out.opened.end(), [&](const auto& o) { return o.first == *id; })) {
      out.refused.push_back(file.string() + " (another file is registered as workspace " + id->to_string() + ")");
      continue;
    }
    auto opened = hypergraph_core::open_hypergraph_store(file);
    if (!opened) {
      out.refused.push_back(file.string() + " (" + opened.error().message() + ")");
      continue;
    }
    out.opened.emplace_back(*id, std::make_shared<hypergraph_core::HypergraphStore>(std::move(*opened)));
  }
  if (ec) return std::unexpected(cannot_list(dir, ec));
  // Directory order is unspecified; sorting gives the same message for the same files.
  std::sort(out.refused.begin(), out.refused.end());
  return out;
}

// With nothing registered at start-up: under an exclusive lock on
// <root>/workspaces/.lock, look at the folder again and bind what another
// process stored meanwhile, or create the first workspace when it holds
// none. Two daemons starting at once on a new root so serve one workspace.
std::expected<WorkspaceId, common::ErrorChain> bind_or_create(const Engine& engine) {
  const fs::path dir = engine.root / "workspaces";
  std::error_code ec;
  // `create_directories` also returns false when the folder is already there, so only false
  // together with an error code is a failure.
  if (!fs::create_directories(dir, ec) && ec) {
    // Something that is not a folder stands where the stores should be.
    if (fs::exists(dir)) return std::unexpected(cannot_list(dir, ec));
    return std::unexpected(from_engine_error(EngineError::io(ec)));
  }
  // Declared outside the locked block so that the result outlives the lock: registering and the
  // possibly long re-index below run after other daemons may proceed.
  std::expected<SecondLook, common::ErrorChain> look;
  {
    auto lock = platform::FileLock::acquire_waiting(dir / ".lock");
    if (!lock) {
      return std::unexpected(common::ErrorChain("cannot lock " + (dir / ".lock").string() +
                                                " to look for stored workspaces; not creating a new workspace")
                                 .caused_by(lock.error().message));
    }
    look = look_again(dir);
    if (!look) return std::unexpected(std::move(look.error()));
    // A refused file counts as present, so creation needs both lists empty. Creating before the
    // lock is released means a second daemon waiting on it finds this store in its own look and
    // binds it instead of making another.
    if (look->opened.empty() && look->refused.empty()) {
      auto created = create_in(engine, dir);
      if (!created) return std::unexpected(from_engine_error(created.error()));
      return *created;
    }
  }

  // Refused files are reported only when nothing opened; with one opened and one refused, the
  // opened one is bound.
  if (look->opened.empty()) {
    std::string message = "no stored workspace could be opened; not creating a new one over them. Unregistered: ";
    for (std::size_t i = 0; i < look->refused.size(); ++i) message += (i ? ", " : "") + look->refused[i];
    return std::unexpected(common::ErrorChain(std::move(message)));
  }
  std::vector<WorkspaceId> ids;
  // Every opened store is registered, even when there turn out to be several and the call ends in
  // an error. The re-index result is dropped because its failure is already logged and does not
  // prevent binding.
  for (const auto& [id, store] : look->opened) {
    register_store(engine, id, store);
    (void)reindex_registered(*engine.state, id, *store);
    ids.push_back(id);
  }
  if (ids.size() == 1) return ids.front();
  return std::unexpected(several_present(ids));
}

}  // namespace

std::expected<WorkspaceId, EngineError> create_workspace(const Engine& engine) {
  const fs::path dir = engine.root / "workspaces";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(EngineError::io(ec));
  return create_in(engine, dir);
}

std::expected<WorkspaceId, common::ErrorChain> select_workspace(const Engine& engine,
                                                                const std::optional<std::string>& requested) {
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
    // The read lock ends with this block. `bind_or_create` reaches `register_store`, which takes
    // the write lock of the same map and would deadlock if this one were still held.
    auto stores = engine.state->workspace_stores.read();
    for (const auto& [id, store] : *stores) ids.push_back(id);
  }
  if (ids.size() == 1) return ids.front();
  if (ids.empty()) return bind_or_create(engine);
  return std::unexpected(several_present(ids));
}

}  // namespace velmora::daemon::engine
