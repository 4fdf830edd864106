/*
 * Fetches a PDF to a temporary file, checks it, and moves it over the target. A file scan supplies
 * the facts on which the download is accepted or refused, and the same scan yields the digest and
 * size handed back. Refusals come back as a value with a reason, while local file trouble comes
 * back as an error. Once the transport has delivered a file, each path that does not end in the
 * rename tries to remove it.
 */
#include "velmora_cite/pdf_download.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <memory>
#include <system_error>

#include "velmora_cite/internal/text.hpp"
#include "velmora_common/atomic_file.hpp"
#include "velmora_common/fs.hpp"
#include "velmora_common/hex.hpp"
#include "velmora_common/log.hpp"
#include "velmora_common/sha256.hpp"
#include "velmora_platform/env.hpp"

namespace velmora::cite {


namespace {

constexpr std::string_view kLogTarget = "velmora_cite::pdf_download";
constexpr std::string_view kPdfMagic = "%PDF-";

bool starts_with_ascii_ci(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// Closes the descriptor on each way out of the scan, including the read error in the middle of the
// loop.
struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

struct Scanned {
  bool pdf_magic = false;
  std::uint64_t size = 0;
  std::string sha256;
};

// One pass over the file: the magic test, the size and the digest.
std::expected<Scanned, CiteError> scan_file(const std::filesystem::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(internal::io_error("cannot open", p, errno));
  FdCloser closer{fd};
  common::Sha256Hasher hasher;
  Scanned out;
  std::string head;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal may interrupt the read before any data arrives; that is no fault of the file, so
      // the read is tried again.
      if (errno == EINTR) continue;
      return std::unexpected(internal::io_error("cannot read", p, errno));
    }
    if (n == 0) break;
    // A read may return fewer bytes than asked for, so the head is gathered across reads: after a
    // first read of 3 bytes, the next adds at most 2.
    if (head.size() < kPdfMagic.size())
      head.append(buf, std::min<std::size_t>(static_cast<std::size_t>(n), kPdfMagic.size() - head.size()));
    out.size += static_cast<std::uint64_t>(n);
    hasher.update(std::string_view(buf, static_cast<std::size_t>(n)));
  }
  out.sha256 = common::hex_lower(hasher.digest());
  // A file shorter than the magic leaves a shorter head, which compares unequal.
  out.pdf_magic = head == kPdfMagic;
  return out;
}

// The error_code overload reports failure without throwing, and the result is dropped so that the
// caller's own reason is what gets returned.
void remove_quietly(const std::filesystem::path& p) {
  std::error_code ec;
  std::filesystem::remove(p, ec);
}

}  // namespace

std::uint64_t pdf_max_bytes_setting() {
  auto text = platform::env_text(kPdfMaxBytesEnv);
  if (!text || text->empty()) return kDefaultPdfMaxBytes;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), v);
  // The whole text must be consumed: "200MB" stops at "M" and is refused, as are a leading space,
  // a sign and a number too large for 64 bits. Zero is refused too, since no body could pass such
  // a cap.
  if (ec != std::errc{} || end != text->data() + text->size() || v == 0) {
    VLOG_WARN(kLogTarget, "ignoring an unusable PDF size cap; using the default",
              log::Field{"value", *text}, log::num("default", kDefaultPdfMaxBytes));
    return kDefaultPdfMaxBytes;
  }
  return v;
}

std::expected<PdfDownload, CiteError> download_pdf(const http::HttpTransport& transport, std::string_view url,
                                                   const std::filesystem::path& target, std::uint64_t max_bytes,
                                                   std::stop_token stop) {
  if (!starts_with_ascii_ci(url, "http://") && !starts_with_ascii_ci(url, "https://"))
    return PdfNotLinked{"not an http or https URL"};

  // Placed beside the target so that the final step is a rename within one folder, not a copy
  // across file systems.
  const std::filesystem::path tmp = common::temp_sibling(target);
  http::Request req;
  req.url = std::string(url);
  req.body_to_file = tmp;
  req.stop = std::move(stop);
  auto resp = transport.send(req);
  if (!resp) {
    // The transport removes its file on failure; a local write failure is
    // the library's I/O error, anything else just means no PDF.
    if (resp.error().kind() == http::ErrorKind::File)
      return std::unexpected(CiteError::Io{InnerError{resp.error().message(), 0}});
    return PdfNotLinked{"download failed: " + resp.error().message()};
  }
  if (!resp->success()) {
    remove_quietly(tmp);
    return PdfNotLinked{"download answered status " + std::to_string(resp->status)};
  }
  // Scanned before the rename, so a body that fails a check never takes the target's place.
  auto scanned = scan_file(tmp);
  if (!scanned) {
    remove_quietly(tmp);
    return std::unexpected(std::move(scanned.error()));
  }
  // An empty reason means accepted. The size tests come first because an empty body would also
  // fail the magic test and be reported less exactly.
  PdfNotLinked refused;
  if (scanned->size == 0) refused.reason = "empty body";
  else if (scanned->size > max_bytes) refused.reason = "body above the size cap";
  else if (!scanned->pdf_magic) refused.reason = "body is not a PDF";
  if (!refused.reason.empty()) {
    remove_quietly(tmp);
    return refused;
  }
  // The transport synced the body; the rename and its folder are synced here.
  if (auto renamed = common::rename_durably(tmp, target); !renamed) {
    remove_quietly(tmp);
    return std::unexpected(internal::io_error("cannot rename into", target, renamed.error().err));
  }
  // Both values come from the bytes read back from disk, not from what the server declared.
  return DownloadedPdf{std::move(scanned->sha256), scanned->size};
}

}  // namespace velmora::cite
