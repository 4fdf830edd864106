#pragma once
// Client of the PDF worker executable, which answers JSON lines on
// stdin/stdout with one method, "extract_lines": the text lines of a PDF
// with their page and box.
//
// The worker starts on the first request, not when the client is made, and
// serves every later request; any failed exchange kills it and the next
// request starts a fresh one. Requests are served one at a time; the client
// is shared and thread-safe. It never logs.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "velmora_common/json_lines_channel.hpp"
#include "velmora_pdf/worker_error.hpp"

namespace velmora::pdf {

inline constexpr std::string_view kDefaultPdfWorkerPath = "/usr/local/lib/velmora/velmora-pdf-worker";

// One text line of a page, as the worker numbers pages and places boxes.
struct LineBbox {
  std::uint32_t page = 0;
  float x0 = 0;
  float y0 = 0;
  float x1 = 0;
  float y1 = 0;
  std::string text;
  friend bool operator==(const LineBbox&, const LineBbox&) = default;
};

class PdfWorkerClient {
 public:
  // The worker runs with no arguments; a path without "/" is looked up on
  // PATH. Starts nothing; cannot fail.
  explicit PdfWorkerClient(std::filesystem::path worker_path);

  [[nodiscard]] const std::filesystem::path& worker_path() const { return worker_path_; }

  // The lines of `pdf` in the worker's order. `pdf` is sent as given (bytes
  // that are not UTF-8 become U+FFFD), so a relative path is resolved by the
  // worker against the working directory it inherited. `timeout` covers
  // the exchange, not the wait for the lock or the start.
  //
  // Errors: Spawn; Timeout, Remote, Io and Protocol from the exchange, all
  // of which kill the worker, with Io and Protocol reported as Restarted
  // when the worker had served an earlier request; Protocol "missing `lines`
  // field", "duplicate `lines` field" and "decode lines: ..." (a repeated
  // member of a line among them) for a result that does not decode, which
  // keep the worker. Abandoning the request through `stop` kills the worker
  // and gives Io.
  [[nodiscard]] std::expected<std::vector<LineBbox>, WorkerError> extract_lines(const std::filesystem::path& pdf,
                                                                                std::chrono::nanoseconds timeout,
                                                                                std::stop_token stop = {});

 private:
  std::filesystem::path worker_path_;
  common::JsonLinesChannel channel_;
};

}  // namespace velmora::pdf
