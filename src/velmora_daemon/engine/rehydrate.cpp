#include "velmora_daemon/engine/rehydrate.hpp"

#include <system_error>
#include <unordered_map>

#include "velmora_claims/evidence_keys.hpp"
#include "velmora_common/log.hpp"
#include "velmora_rag/index_files.hpp"
#include "velmora_rag/persist.hpp"
#include "velmora_rag/workspace_reindex.hpp"
#include "velmora_retrieval/save_temporaries.hpp"

namespace velmora::daemon::engine {

namespace fs = std::filesystem;
using hypergraph_core::WorkspaceId;

bool reindex_registered(EngineState& state, WorkspaceId id, const hypergraph_core::HypergraphStore& store,
                        std::stop_token stop) {
  auto done = rag::reindex_workspace_units(state.unified, *engine_embedder(state), id, store, stop);
  if (done) {
    VLOG_INFO(kEngineLogTarget, "re-indexed workspace", log::disp("workspace", id.to_string()),
              log::num("units", static_cast<std::uint64_t>(done->units)),
              log::num("embedded", static_cast<std::uint64_t>(done->embedded)),
              log::num("rewritten", static_cast<std::uint64_t>(done->written)),
              log::num("removed", static_cast<std::uint64_t>(done->removed)));
    return true;
  }
  if (stop.stop_requested()) {
    VLOG_INFO(kEngineLogTarget, "re-index stopped; the next start indexes the rest",
              log::disp("workspace", id.to_string()));
    return false;
  }
  VLOG_WARN(kEngineLogTarget, "re-index failed; skipping", log::disp("workspace", id.to_string()),
            log::disp("error", done.error().flat()));
  return false;
}

void check_embedder_model(EngineState& state, std::stop_token stop) {
  if (state.model_checked.exchange(true)) return;
  const std::vector<std::string> text{rag::kModelCheckText};
  std::expected<rag::VectorsMake, ml::MlError> made = std::unexpected(ml::MlError::protocol("no reply"));
  if (state.embedder_override) {
    auto rows = state.embedder_override->embed_documents_rows(text, stop);
    if (rows)
      made = rag::VectorsMake{state.embedder_override->model_id(), std::vector<float>(rows->values)};
    else
      made = std::unexpected(std::move(rows.error()));
  } else {
    auto reply = state.ml_worker->embed_text_reply(text, stop);
    if (reply)
      made = rag::VectorsMake{std::move(reply->model), std::move(reply->vectors.values)};
    else
      made = std::unexpected(std::move(reply.error()));
  }
  if (!made) {
    if (!stop.stop_requested())
      VLOG_WARN(kEngineLogTarget, "the embedder's model could not be checked; the vectors keep their record",
                log::disp("error", made.error().message()));
    return;
  }
  const std::string now = made->model;
  const auto checked = rag::adopt_vectors_make(state.unified, std::move(*made));
  if (checked.outcome == rag::MakeCheck::Outcome::changed) {
    VLOG_INFO(kEngineLogTarget, "the embedder's model changed since the vectors were saved; every unit is embedded again",
              log::disp("was", checked.before->model), log::disp("now", now),
              log::num("vectors", static_cast<std::uint64_t>(checked.dropped)));
  }
}

void checkpoint_index_files(EngineState& state, std::string_view after) {
  if (auto done = rag::checkpoint_index_files(state.unified); !done) {
    VLOG_WARN(kEngineLogTarget, "checkpoint of the index files failed; continuing", log::disp("after", after),
              log::disp("error", done.error().flat()));
  }
}

namespace {

// A stop ends the wait at once: the worker's request is given up.
void warm_ml_worker(EngineState& state, std::stop_token stop) {
  auto warmed = state.ml_worker->warm(stop);
  if (warmed) {
    VLOG_INFO(kEngineLogTarget, "ml worker warmed", log::disp("resp", warmed->debug()));
  } else if (stop.stop_requested()) {
    VLOG_INFO(kEngineLogTarget, "ml worker warm-up stopped");
  } else {
    VLOG_WARN(kEngineLogTarget, "ml worker warm failed", log::disp("error", warmed.error().message()));
  }
}

// Whether <dir> holds a file named for workspace `id` (any spelling), as
// listed now; one that cannot be listed counts as holding it.
bool has_store_file(const fs::path& dir, WorkspaceId id) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return ec != std::errc::no_such_file_or_directory;
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const auto parsed = parse_workspace_file_name(it->path().filename().string());
    if (parsed.is_sqlite && parsed.id == id) return true;
  }
  return static_cast<bool>(ec);
}

// The units of workspaces whose store is no longer in the root (deleted, or
// a rag/ copied from another root) go: their nodes are nowhere to be read.
// A store file there, opened or not, keeps its units; one that appears
// while they go keeps what is left. Run once the registered workspaces are
// re-indexed.
void remove_units_of_gone_stores(EngineState& state, const WorkspaceStores& stores, const fs::path& dir,
                                 std::stop_token stop) {
  auto projects = rag::indexed_projects(state.unified);
  if (!projects) {
    VLOG_WARN(kEngineLogTarget, "cannot list the workspaces the index holds units of",
              log::disp("error", projects.error().flat()));
    return;
  }
  for (const auto& project : *projects) {
    if (stop.stop_requested()) return;
    const auto id = WorkspaceId::parse(project);
    // A project that is no workspace id is no store's: not ours to judge.
    if (!id || id->to_string() != project || stores.contains(*id) || has_store_file(dir, *id)) continue;
    auto removed = rag::remove_project_units(
        state.unified, project, [&] { return !has_store_file(dir, *id); }, stop);
    if (removed) {
      VLOG_INFO(kEngineLogTarget, "removed the units of a workspace whose store is gone",
                log::disp("workspace", project), log::num("units", static_cast<std::uint64_t>(*removed)));
    } else if (!stop.stop_requested()) {
      VLOG_WARN(kEngineLogTarget, "cannot remove the units of a workspace whose store is gone",
                log::disp("workspace", project), log::disp("error", removed.error().flat()));
    }
  }
}

void remove_abandoned_saves(const EngineState& state) {
  for (const std::string file : {"unified.tvim", "unified.content"}) {
    const auto sweep = retrieval::remove_abandoned_save_temporaries(state.unified.root() / file);
    for (const auto& gone : sweep.removed) {
      VLOG_INFO(kEngineLogTarget, "removed the temporary file of an unfinished " + file + " save",
                log::path("file", gone.path), log::num("bytes", static_cast<std::uint64_t>(gone.bytes)));
    }
    for (const auto& failure : sweep.failures) {
      VLOG_WARN(kEngineLogTarget, "cannot remove the temporary file of an unfinished " + file + " save",
                log::disp("error", failure));
    }
  }
}

}  // namespace

std::expected<Rehydration, EngineError> rehydrate_and_warm(EngineState& state, std::stop_token stop) {
  // Before this start's own save; another daemon's save under way is kept.
  remove_abandoned_saves(state);
  // A root of an earlier version: its full text moves over before the
  // re-index, which then finds those documents written already.
  if (rag::move_over_earlier_full_text(state.unified, stop).stopped) {
    VLOG_INFO(kEngineLogTarget, "moving the earlier full-text index over stopped; the next start goes on");
    Rehydration stopped;
    stopped.stopped = true;
    return stopped;
  }
  const fs::path dir = state.root / "workspaces";
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec == std::errc::no_such_file_or_directory) return Rehydration{};
  if (ec) return std::unexpected(EngineError::io(ec));

  // Before any unit is looked at: vectors of another model are of no use.
  check_embedder_model(state, stop);

  auto stores = state.workspace_stores.write();
  auto registries = state.kind_registries.write();

  Rehydration out;
  std::size_t failed = 0;
  // Which file each id came from, so a second file for it can be named.
  std::unordered_map<WorkspaceId, fs::path> origin;
  // An entry that cannot be read ends the listing; what came before stays.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path file = it->path();
    const std::string name = file.filename().string();
    const auto parsed = parse_workspace_file_name(name);
    if (!parsed.is_sqlite) continue;
    if (!parsed.id) {
      VLOG_WARN(kEngineLogTarget, "ignoring non-workspace sqlite file", log::path("file", file));
      continue;
    }
    const WorkspaceId id = *parsed.id;

    // Two spellings of one id (upper and lower case): keep the first rather
    // than let a later file silently take its place.
    if (stores->contains(id)) {
      const auto first = origin.find(id);
      VLOG_WARN(kEngineLogTarget, "duplicate workspace sqlite file; skipping", log::path("file", file),
                log::disp("workspace", id.to_string()),
                log::path("registered", first != origin.end() ? first->second : fs::path()));
      out.unregistered.push_back({file, "another file is registered as workspace " + id.to_string()});
      continue;
    }

    auto opened = hypergraph_core::open_hypergraph_store(file);
    if (!opened) {
      VLOG_WARN(kEngineLogTarget, "failed to open workspace sqlite; skipping", log::path("file", file),
                log::disp("error", opened.error().message()));
      out.unregistered.push_back({file, opened.error().message()});
      continue;
    }
    auto store = std::make_shared<hypergraph_core::HypergraphStore>(std::move(*opened));
    // Keyed now, once for what the store gained since, rather than at the
    // first claim whose evidence names a span, doc block or code item; a
    // failure leaves that claim to key it or read the kind whole.
    if (!stop.stop_requested()) {
      if (auto keyed = claims::update_evidence_keys(*store, stop); !keyed)
        VLOG_WARN(kEngineLogTarget, "cannot key the workspace's evidence nodes", log::path("file", file),
                  log::disp("error", keyed.error().message()));
    }
    stores->emplace(id, store);
    (*registries)[id] = hypergraph_core::kind_registry_new();
    origin.emplace(id, file);

    if (stop.stop_requested()) {
      if (!out.stopped)
        VLOG_INFO(kEngineLogTarget, "re-index stopped; the next start indexes the rest",
                  log::disp("workspace", id.to_string()));
      out.stopped = true;
    } else if (reindex_registered(state, id, *store, stop)) {
      ++out.count;
    } else if (stop.stop_requested()) {
      out.stopped = true;
    } else {
      ++failed;
    }
  }

  if (!out.stopped && !stop.stop_requested()) remove_units_of_gone_stores(state, *stores, dir, stop);
  if (stop.stop_requested()) out.stopped = true;

  // The rows read at the open served these re-indexes; free them.
  rag::drop_rows_at_open(state.unified);

  // A failed re-index takes back the vectors whose rows did not land; saving
  // then would leave fewer on disk than this start found there, and the
  // next start embeds what it lacks anyway.
  const std::size_t held = rag::vector_count(state.unified);
  const std::size_t loaded = rag::vector_count_at_open(state.unified);
  if (failed != 0 && held < loaded) {
    VLOG_WARN(kEngineLogTarget, "not saving unified.tvim after a failed re-index; it keeps the vectors it has",
              log::num("vectors", static_cast<std::uint64_t>(held)),
              log::num("on_disk", static_cast<std::uint64_t>(loaded)));
  } else if (auto persisted = rag::persist_unified_index(state.unified); !persisted) {
    VLOG_WARN(kEngineLogTarget, "persist unified index after rehydrate failed",
              log::disp("error", persisted.error().flat()));
  }
  checkpoint_index_files(state, "rehydrate");

  if (!state.embedder_override && !out.stopped) warm_ml_worker(state, stop);
  return out;
}

}  // namespace velmora::daemon::engine
