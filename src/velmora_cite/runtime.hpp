#pragma once
// The citation runtime: built once at start-up, then shared read-only by
// every citation tool call.
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "velmora_cite/config.hpp"
#include "velmora_common/error_chain.hpp"

namespace velmora::cite {

// Settings with built-in values (tests and deployments may change them).
struct CiteSettings {
  // Sent to a service when the configuration names no address for it.
  std::string builtin_contact = "velmora-cite@example.org";
};

// Immutable once built; held through std::shared_ptr<const CiteRuntime>.
// The metadata fetchers join it once the shared HTTP client exists.
struct CiteRuntime {
  std::filesystem::path library_root;
  GlobalConfig global_config;
  // The address each fetcher's user agent will carry, chosen at start-up.
  FetcherContacts contacts;
};

// Where the base and library directories come from: the host's path
// functions, whose error text is passed on.
struct BaseDirectories {
  std::function<std::expected<std::filesystem::path, std::string>()> root_dir;
  std::function<std::expected<std::filesystem::path, std::string>()> library_dir;
};

struct CiteRuntimeInit {
  std::filesystem::path library_dir;
  std::shared_ptr<const CiteRuntime> runtime;
};

// Resolves the library directory, loads (or first writes) the configuration
// at `VELMORA_CONFIG`, else "config.toml" in the base directory, and builds
// the runtime. Errors carry one text: "resolve library root: ...",
// "resolve config path: ..." or "init cite runtime: <CiteError message>".
// Reads the environment; call once, before serving.
[[nodiscard]] std::expected<CiteRuntimeInit, common::ErrorChain> init_cite_runtime(
    const BaseDirectories& dirs, const CiteSettings& settings = {});

}  // namespace velmora::cite
