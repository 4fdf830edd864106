#pragma once
// The citation configuration file (config.toml): contact addresses for the
// public metadata services and a few citation defaults.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmora_cite/error.hpp"

namespace velmora::cite {

// Table `user.email`. An address counts as set when it is not empty; it is
// never trimmed or checked.
struct EmailOverrides {
  std::string default_;  // key `default`: the fallback for the others
  std::string crossref;
  std::string openalex;
  std::string arxiv;
  std::string unpaywall;
  std::string zotero;
  std::string openlibrary;
  std::string google_books;
  friend bool operator==(const EmailOverrides&, const EmailOverrides&) = default;
};

// Table `user.defaults`.
struct Defaults {
  bool auto_push_agent_finds_to_zotero = false;
  std::vector<std::string> audit_required_sources{"crossref"};
  std::uint32_t audit_freshness_window_days = 90;
  friend bool operator==(const Defaults&, const Defaults&) = default;
};

// Table `user`.
struct User {
  std::string name;
  EmailOverrides email;
  Defaults defaults;
  friend bool operator==(const User&, const User&) = default;
};

// The whole file. Every key may be absent (its default then holds); unknown
// keys are ignored at every level.
struct GlobalConfig {
  std::uint32_t schema_version = 1;
  User user;
  friend bool operator==(const GlobalConfig&, const GlobalConfig&) = default;
};

// Reads a configuration document. TomlParse (naming `path`) on a syntax
// error, a value of the wrong type or an integer out of range.
[[nodiscard]] std::expected<GlobalConfig, CiteError> parse_global_config(std::string_view text,
                                                                         const std::filesystem::path& path);

// The file form: "key = value" lines, table headers `[user]`, `[user.email]`,
// `[user.defaults]` each after a blank line, LF endings. TomlSerialise when a
// string is not valid UTF-8.
[[nodiscard]] std::expected<std::string, CiteError> global_config_toml(const GlobalConfig& config);

// Reads the file at `path` when it exists and never rewrites it. When there
// is none, creates its parent directories, writes the default file (without
// ever replacing a file that appears meanwhile) and returns the defaults.
// Io when the file cannot be read, is not UTF-8, or cannot be created;
// TomlParse when it cannot be parsed. Not for concurrent use on one path.
[[nodiscard]] std::expected<GlobalConfig, CiteError> load_or_create_config(const std::filesystem::path& path);

// Contact addresses of the four fetchers: the source's own address, else
// `default`, else `builtin`.
struct FetcherContacts {
  std::string crossref;
  std::string arxiv;
  std::string openlibrary;
  std::string google_books;
  friend bool operator==(const FetcherContacts&, const FetcherContacts&) = default;
};
[[nodiscard]] FetcherContacts choose_fetcher_contacts(const EmailOverrides& email, std::string_view builtin);

// The address for the open-access lookup: `unpaywall`, else `default`, else
// none (the lookup is then skipped).
[[nodiscard]] std::optional<std::string> unpaywall_contact(const EmailOverrides& email);

// "velmora-cite/0.1 (mailto:<contact>)"; the address travels only here.
[[nodiscard]] std::string contact_user_agent(std::string_view contact);

}  // namespace velmora::cite
