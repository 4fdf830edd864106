#pragma once
// The model cache: where the embedding model's files live and how a missing
// one is downloaded from the model hub. Files present in the cache are used
// as they are, never checked or replaced.
#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "velmora_ml/ml_error.hpp"
#include "velmora_paths/paths.hpp"

namespace velmora::ml::bge {

inline constexpr std::string_view kBgeModelId = "BAAI/bge-small-en-v1.5";
inline constexpr std::string_view kDefaultHubUrl = "https://huggingface.co";
// The environment variables of the cache (velmora_paths's rule) and of the
// hub's base address.
inline constexpr const char* kModelCacheEnv = paths::kModelCacheEnv;
inline constexpr const char* kModelHubEnv = "VELMORA_MODEL_HUB_URL";
// A download fails after this long without a byte; there is no limit on the
// whole download, since the weights are large.
inline constexpr std::chrono::seconds kDownloadStallLimit{60};

// paths::model_cache_dir: $VELMORA_MODEL_CACHE when set (any value, used as
// a path), else velmora/models under the local application-data folder;
// Protocol "no cache dir available" when there is neither.
[[nodiscard]] std::expected<std::filesystem::path, MlError> model_cache_dir();

// The model directory's name: the identifier with every "/" and ":" written
// as "--" ("BAAI--bge-small-en-v1.5").
[[nodiscard]] std::string model_dir_name(std::string_view model_id);

// $VELMORA_MODEL_HUB_URL when set and not empty, else the public hub; without
// a trailing "/".
[[nodiscard]] std::string hub_base_url();

// The path of `file_name` in `model_dir` (created with its parents when
// missing; a failure is Io). When nothing is there yet, GETs
// "<hub>/<model_id>/resolve/main/<file_name>" (logging "downloading <file>"
// at INFO with the url) into a temporary sibling "<file>.<random>.tmp" that
// is renamed into place once complete and removed on any failure, so
// concurrent downloads never see each other's partial file. Errors:
// Protocol "hf download <url>: ..." when the request fails, "hf <url>
// returned <status> <reason>" for a status outside 2xx, "download chunk:
// ..." when the body breaks off or stalls; Io when the temporary file cannot
// be written or renamed. Thread-safe.
[[nodiscard]] std::expected<std::filesystem::path, MlError> fetch_bge_model_file(const std::filesystem::path& model_dir,
                                                                                std::string_view model_id,
                                                                                std::string_view file_name,
                                                                                std::string_view hub_url);

}  // namespace velmora::ml::bge
