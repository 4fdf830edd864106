#include "velmora_rust_indexer/code_index_store.hpp"

#include <sys/stat.h>

#include <system_error>

#include "velmora_common/blake3.hpp"
#include "velmora_common/fs.hpp"
#include "velmora_platform/known_folders.hpp"
#include "velmora_platform/text.hpp"

namespace velmora::rust_indexer {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

}  // namespace

std::string path_text_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  const std::size_t n = s.size();
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  while (i < n) {
    const unsigned char b = byte(i);
    if (b < 0x80) {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    // Length of the sequence and the allowed range of its second byte; later
    // bytes are always 80..BF. A bad byte ends the maximal subpart before it.
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) len = 2;
    else if (b == 0xE0) len = 3, lo = 0xA0;
    else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) len = 3;
    else if (b == 0xED) len = 3, hi = 0x9F;
    else if (b == 0xF0) len = 4, lo = 0x90;
    else if (b >= 0xF1 && b <= 0xF3) len = 4;
    else if (b == 0xF4) len = 4, hi = 0x8F;
    if (len == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    std::size_t k = i + 1;
    bool ok = true;
    for (std::size_t step = 1; step < len; ++step, ++k) {
      const unsigned char lo_k = step == 1 ? lo : 0x80, hi_k = step == 1 ? hi : 0xBF;
      if (k >= n || byte(k) < lo_k || byte(k) > hi_k) {
        ok = false;
        break;
      }
    }
    if (ok) {
      out.append(s.substr(i, len));
    } else {
      out += kReplacement;
    }
    i = k;
  }
  return out;
}

std::filesystem::path code_index_store_path(std::string_view workspace_root) {
  std::filesystem::path base = platform::user_profile_dir().value_or(std::filesystem::path("/root"));
  base /= ".velmora/rust";
  std::error_code ec;
  std::filesystem::path canonical = std::filesystem::canonical(std::filesystem::path(workspace_root), ec);
  const std::string text = ec ? path_text_lossy(workspace_root) : path_text_lossy(canonical.native());
  const std::string digest = common::blake3_hex(text).substr(0, 16);
  return base / digest / "store.sqlite";
}

std::expected<CodeIndexStore, IndexerError> open_code_index_store(std::string_view workspace_root) {
  const std::filesystem::path store_path = code_index_store_path(workspace_root);
  struct stat st {};
  if (::stat(store_path.c_str(), &st) != 0)
    return std::unexpected(IndexerError::no_index(std::filesystem::path(workspace_root)));

  const std::filesystem::path sidecar = store_path.parent_path() / "workspace_id.txt";
  auto text = common::read_file(sidecar);
  if (!text || !platform::is_utf8(*text))
    return std::unexpected(IndexerError::missing_workspace_id_sidecar(sidecar));
  auto id = hypergraph_core::WorkspaceId::parse(platform::trim_white_space(*text));
  if (!id)
    return std::unexpected(
        IndexerError::invalid_workspace_id(sidecar, hypergraph_core::HypergraphError::invalid_ulid(id.error()).message()));

  auto store = hypergraph_core::HypergraphStore::open(store_path);
  if (!store) return std::unexpected(IndexerError::substrate(std::move(store.error())));
  return CodeIndexStore{std::move(*store), *id, store_path};
}

}  // namespace velmora::rust_indexer
