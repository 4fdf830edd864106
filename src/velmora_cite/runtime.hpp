#pragma once
// The citation runtime: built once at start-up, then shared read-only by
// every citation tool call.
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "velmora_cite/config.hpp"
#include "velmora_cite/fetchers.hpp"
#include "velmora_common/error_chain.hpp"

namespace velmora::cite {

// Settings with built-in values (tests aim the base URLs at 127.0.0.1).
// Base URLs carry no trailing slash.
struct CiteSettings {
  // Sent to a service when the configuration names no address for it.
  std::string builtin_contact = "velmora-cite@example.org";
  std::string crossref_base_url = "https://api.crossref.org";
  std::string arxiv_base_url = "https://export.arxiv.org";
  std::string openlibrary_base_url = "https://openlibrary.org";
  std::string google_books_base_url = "https://www.googleapis.com";
};

// Immutable once built; held through std::shared_ptr<const CiteRuntime> and
// read by concurrent tool calls without a lock.
struct CiteRuntime {
  std::filesystem::path library_root;
  GlobalConfig global_config;
  std::shared_ptr<const CrossrefFetcher> crossref_fetcher;
  std::shared_ptr<const ArxivFetcher> arxiv_fetcher;
  std::shared_ptr<const IsbnChain> isbn_chain;
};

struct CiteRuntimeInit {
  std::filesystem::path library_dir;
  std::shared_ptr<const CiteRuntime> runtime;
};

// Resolves the library directory (velmora_paths::library_dir), loads the
// configuration at $VELMORA_CONFIG, else "config.toml" in the base
// directory, writing the default file first when there is none, and builds
// the four fetchers with their clients (Crossref 15 s, arXiv 20 s, Open
// Library and Google Books 5 s, each with its contact address). The error
// carries one text: "resolve library root: ...", "resolve config path: ...",
// "init cite runtime: <CiteError message>" or "init cite runtime: cannot
// build the <source> HTTP client: ..."; a malformed file is reported, never
// replaced. Reads the environment; call once, before serving.
[[nodiscard]] std::expected<CiteRuntimeInit, common::ErrorChain> init_cite_runtime(const CiteSettings& settings = {});

}  // namespace velmora::cite
