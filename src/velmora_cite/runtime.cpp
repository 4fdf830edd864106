/*
 * Builds the objects that citation calls share, in one pass at start-up that stops at the first
 * error. The library root and the config path are resolved first, because loading the config may
 * write a default file at that path. The contact addresses come out of the loaded config and go
 * into four HTTP clients, and each client is then moved into its fetcher. No fetcher is made until
 * the four clients exist, so a failed start leaves no half-built runtime behind.
 */
#include "velmora_cite/runtime.hpp"

#include "velmora_paths/paths.hpp"
#include "velmora_platform/env.hpp"

namespace velmora::cite {

using std::chrono::milliseconds;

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

  // This must read the email before the config is moved into the runtime below.
  auto contacts = choose_fetcher_contacts(config->user.email, settings.builtin_contact);
  std::optional<common::ErrorChain> failure;
  // Keeps the first failure and turns later calls into no-ops, so the four calls below can run in
  // a row with one check after them. If arXiv fails, the two after it return null at once and the
  // error still names arXiv.
  auto client = [&](std::string_view source, const std::string& contact, milliseconds timeout) -> HttpClient {
    if (failure) return nullptr;
    auto made = make_fetcher_client(contact, timeout);
    if (made) return std::move(*made);
    failure = common::ErrorChain("init cite runtime: cannot build the " + std::string(source) +
                                 " HTTP client: " + made.error());
    return nullptr;
  };
  auto crossref = client("Crossref", contacts.crossref, milliseconds(15'000));
  auto arxiv = client("arXiv", contacts.arxiv, milliseconds(20'000));
  auto openlibrary = client("Open Library", contacts.openlibrary, milliseconds(5'000));
  auto google_books = client("Google Books", contacts.google_books, milliseconds(5'000));
  // Past this check no client came from the failure branch, so the null pointers returned there do
  // not reach a fetcher.
  if (failure) return std::unexpected(std::move(*failure));

  auto runtime = std::make_shared<CiteRuntime>();
  runtime->library_root = *library;
  runtime->global_config = std::move(*config);
  runtime->crossref_fetcher =
      std::make_shared<const CrossrefFetcher>(settings.crossref_base_url, std::move(crossref), milliseconds(200), 2);
  runtime->arxiv_fetcher = std::make_shared<const ArxivFetcher>(settings.arxiv_base_url, milliseconds(200),
                                                                milliseconds(3'100), std::move(arxiv), 2);
  runtime->isbn_chain = std::make_shared<const IsbnChain>(
      std::make_shared<const OpenLibraryFetcher>(settings.openlibrary_base_url, std::move(openlibrary)),
      std::make_shared<const GoogleBooksFetcher>(settings.google_books_base_url, std::move(google_books)));
  // The pointer becomes one to const here, which ends the time in which the fields can be
  // assigned.
  return CiteRuntimeInit{*library, std::move(runtime)};
}

}  // namespace velmora::cite
