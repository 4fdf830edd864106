#pragma once
// The citation runtime: built once at start-up, then shared read-only by
// every citation tool call.
#include <expected>
#include <filesystem>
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

struct CiteRuntimeInit {
  std::filesystem::path library_dir;
  std::shared_ptr<const CiteRuntime> runtime;
};

// Resolves the library directory (velmora_paths::library_dir), loads the
// configuration at $VELMORA_CONFIG, else "config.toml" in the base
// directory, writing the default file first when there is none, and builds
// the runtime. The error carries one text: "resolve library root: ...",
// "resolve config path: ..." or "init cite runtime: <CiteError message>"; a
// malformed file is reported, never replaced. Reads the environment; call
// once, before serving.
[[nodiscard]] std::expected<CiteRuntimeInit, common::ErrorChain> init_cite_runtime(const CiteSettings& settings = {});

}  // namespace velmora::cite
