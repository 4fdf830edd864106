#pragma once
// Downloading an open-access PDF into the library. The file is only ever
// replaced whole: the body goes to a unique temporary sibling, is checked,
// hashed, and renamed over the target, so a reader never sees half a PDF
// and a refused download leaves the old file (if any) alone.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>

#include "velmora_cite/error.hpp"
#include "velmora_http/http.hpp"

namespace velmora::cite {

inline constexpr std::uint64_t kDefaultPdfMaxBytes = 200ull * 1024 * 1024;
// Overrides the cap with a positive decimal number of bytes.
inline constexpr const char* kPdfMaxBytesEnv = "VELMORA_PDF_MAX_BYTES";

// The cap from VELMORA_PDF_MAX_BYTES, else (absent, empty, not a positive
// decimal number; the last two with a warning) the default. Reads the
// environment on every call.
[[nodiscard]] std::uint64_t pdf_max_bytes_setting();

struct DownloadedPdf {
  std::string sha256;  // 64 lower-case hexadecimal characters
  std::uint64_t size_bytes = 0;
  friend bool operator==(const DownloadedPdf&, const DownloadedPdf&) = default;
};
// Why nothing was linked; for the log.
struct PdfNotLinked {
  std::string reason;
};
using PdfDownload = std::variant<DownloadedPdf, PdfNotLinked>;

// GET `url` with `http` (whose options bound the redirects and the body
// size) and, when the answer is a 2xx body of 1 to `max_bytes` bytes that
// starts with "%PDF-", renames it over `target`. PdfNotLinked, with nothing
// left on disk, for a URL that is not http or https, a failed or cancelled
// request, another status, an empty, oversized or non-PDF body. Io when the
// temporary file cannot be written, read back or renamed (it is removed).
[[nodiscard]] std::expected<PdfDownload, CiteError> download_pdf(const http::HttpTransport& http,
                                                                 std::string_view url,
                                                                 const std::filesystem::path& target,
                                                                 std::uint64_t max_bytes, std::stop_token stop = {});

}  // namespace velmora::cite
