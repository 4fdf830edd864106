#pragma once
// Zotero credentials from the environment or the secrets file. The key is a
// secret: nothing here puts it, or any value of the file, in a log line or
// an error text.
#include <expected>
#include <filesystem>
#include <string>

#include "velmora_cite/error.hpp"

namespace velmora::cite {

inline constexpr const char* kZoteroApiKeyEnv = "ZOTERO_API_KEY";
inline constexpr const char* kZoteroUserIdEnv = "ZOTERO_USER_ID";

struct ZoteroCredentials {
  std::string api_key;  // secret: never log or return it
  std::string user_id;
};

// Each of the two from its environment variable when that is set, valid
// UTF-8 and not empty, else from the `zotero` table of the secrets file. The
// file is read on every call when it exists (a file whose status cannot be
// queried counts as absent); a file readable by group or others is warned
// about. Io when it cannot be read or is not UTF-8; TomlParse when it does
// not parse (missing `schema_version`, a `zotero` table without `api_key` or
// `user_id`, wrong types, repeated keys); ZoteroCredentialsMissing when
// either value is found nowhere. Thread-safe.
[[nodiscard]] std::expected<ZoteroCredentials, CiteError> resolve_zotero_credentials(
    const std::filesystem::path& secrets_path);

}  // namespace velmora::cite
