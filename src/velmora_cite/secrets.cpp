/*
 * Finds the two Zotero values by overlaying environment variables on a TOML file. The environment
 * is read first, then the file is parsed if it exists, and its values fill whichever gaps remain.
 * A file that cannot be read or parsed ends the call even when both variables are set.
 */
#include "velmora_cite/secrets.hpp"

#include <sys/stat.h>

#include <optional>

#include "velmora_cite/internal/text.hpp"
#include "velmora_cite/internal/toml_read.hpp"
#include "velmora_common/log.hpp"
#include "velmora_platform/env.hpp"

namespace velmora::cite {

namespace {

struct ZoteroSecret {
  std::string api_key;
  std::string user_id;
};

// The `zotero` table of the file, absent when the file has none. Values are
// kept out of every message the reader produces.
std::expected<std::optional<ZoteroSecret>, CiteError> read_secrets(std::string_view text,
                                                                   const std::filesystem::path& path) {
  auto root = internal::parse_toml_document(text, path, /*redact=*/true);
  if (!root) return std::unexpected(std::move(root.error()));
  // The same context serves both table readers, so a problem in either one is seen by the final
  // check.
  internal::ReadContext ctx{.redact = true};
  internal::TableReader r(ctx, *root, "");
  auto schema_version = r.u32("schema_version");
  std::optional<ZoteroSecret> secret;
  if (const auto* z = r.table("zotero")) {
    internal::TableReader zr(ctx, *z, "zotero");
    auto api_key = zr.str("api_key");
    auto user_id = zr.str("user_id");
    zr.require(api_key.has_value(), "api_key");
    zr.require(user_id.has_value(), "user_id");
    // Both optionals are dereferenced here, which relies on the two require calls above having
    // marked the context as failed for a missing value.
    if (!ctx.failed()) secret = ZoteroSecret{std::move(*api_key), std::move(*user_id)};
  }
  // Required even when there is no zotero table; its value is not compared with anything.
  r.require(schema_version.has_value(), "schema_version");
  if (ctx.failed()) return std::unexpected(internal::toml_parse_error(path, std::move(*ctx.error)));
  return secret;
}

}  // namespace

std::expected<ZoteroCredentials, CiteError> resolve_zotero_credentials(const std::filesystem::path& secrets_path) {
  std::optional<std::string> api_key = platform::env_nonempty(kZoteroApiKeyEnv);
  std::optional<std::string> user_id = platform::env_nonempty(kZoteroUserIdEnv);

  struct stat st {};
  if (::stat(secrets_path.c_str(), &st) == 0) {
    // Tests the read bits alone: mode 0640 gives a warning, 0600 and 0620 do not. The file is
    // still used after the warning.
    if ((st.st_mode & (S_IRGRP | S_IROTH)) != 0) {
      VLOG_WARN("velmora_cite::secrets", "secrets file is readable by group or others; restrict it with chmod 600",
                log::path("path", secrets_path), log::disp("fix", "chmod 600 " + secrets_path.string()));
    }
    auto text = internal::read_text_file(secrets_path);
    if (!text) return std::unexpected(std::move(text.error()));
    auto secret = read_secrets(*text, secrets_path);
    if (!secret) return std::unexpected(std::move(secret.error()));
    // Each value falls back on its own, so with just ZOTERO_API_KEY set, the key comes from the
    // environment and the user id from the file.
    if (*secret) {
      if (!api_key) api_key = std::move((*secret)->api_key);
      if (!user_id) user_id = std::move((*secret)->user_id);
    }
  }

  if (api_key && user_id) return ZoteroCredentials{std::move(*api_key), std::move(*user_id)};
  // Carries the variable names and the file path, so the message can say where to put the values
  // without showing one.
  return std::unexpected(CiteError::ZoteroCredentialsMissing{kZoteroApiKeyEnv, kZoteroUserIdEnv, secrets_path});
}

}  // namespace velmora::cite
