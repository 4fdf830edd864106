#pragma once
// cite_add: adding a work to the citation library by DOI, arXiv identifier
// or ISBN, with the open-access PDF when Unpaywall names one.
#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>

#include "velmora_cite/pdf_download.hpp"
#include "velmora_cite/runtime.hpp"
#include "velmora_cite/unpaywall.hpp"
#include "velmora_daemon/mcp/args.hpp"
#include "velmora_daemon/mcp/tool_result.hpp"

namespace velmora::daemon::mcp {

// What the tool reads beside the citation runtime; tests aim the base URL
// at 127.0.0.1.
struct CiteAddSettings {
  std::string unpaywall_base_url{cite::kUnpaywallBaseUrl};
  std::chrono::milliseconds unpaywall_timeout = cite::kUnpaywallTimeout;
  std::uint64_t pdf_max_bytes = cite::kDefaultPdfMaxBytes;
};

// The built-in values, with the PDF cap from VELMORA_PDF_MAX_BYTES.
[[nodiscard]] CiteAddSettings cite_add_settings();

// The whole tool, under the library lock from before the identifier is
// looked at until the answer is built; the lock goes with the handle on
// every return, a cancelled call's included. Answers
// {"audit_status", "key", "pdf_acquired"}; "existing" for an identifier the
// library holds already (found before any request is sent). Errors: the
// library's through cite_error_to_mcp (a held lock is LibraryLocked at
// once), -32603 kind "cite_add_unresolved" for an identifier that does not
// normalise or that the service does not know, -32603 "request cancelled"
// when `stop` fires. Lookup and download problems only leave the PDF out.
[[nodiscard]] ToolOutcome run_cite_add(const cite::CiteRuntime& runtime, const CiteAddSettings& settings,
                                       const CiteAddArgs& args, std::stop_token stop = {});

}  // namespace velmora::daemon::mcp
