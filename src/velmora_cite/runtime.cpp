#include "velmora_cite/runtime.hpp"

#include "velmora_paths/paths.hpp"
#include "velmora_platform/env.hpp"

namespace velmora::cite {

std::expected<CiteRuntimeInit, common::ErrorChain> init_cite_runtime(const CiteSettings& settings) {
  auto library = paths::library_dir();
  if (!library) return std::unexpected(common::ErrorChain("resolve library root: " + library.error().message()));

  // The base directory is asked for even when VELMORA_CONFIG names the file,
  // so an undeterminable root fails start-up the same way in every case.
  auto config_env = platform::env_nonempty("VELMORA_CONFIG");
  auto root = paths::root_dir();
  if (!root) return std::unexpected(common::ErrorChain("resolve config path: " + root.error().message()));
  std::filesystem::path config_path = config_env ? std::filesystem::path(*config_env) : *root / "config.toml";

  auto config = load_or_create_config(config_path);
  if (!config) return std::unexpected(common::ErrorChain("init cite runtime: " + config.error().message()));

  auto runtime = std::make_shared<CiteRuntime>();
  runtime->library_root = *library;
  runtime->global_config = std::move(*config);
  runtime->contacts = choose_fetcher_contacts(runtime->global_config.user.email, settings.builtin_contact);
  return CiteRuntimeInit{*library, std::move(runtime)};
}

}  // namespace velmora::cite
