#pragma once
// The Crossref work record as read from the REST API, its mapping into a
// library record, and the retry wait shared with the arXiv fetcher.
#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "velmora_cite/metadata_fetcher.hpp"
#include "velmora_cite/records.hpp"

namespace velmora::cite {

struct CrossrefAuthor {
  std::string family;
  std::string given;
};

struct CrossrefIssued {
  std::vector<std::vector<std::optional<std::uint32_t>>> date_parts;
};

struct CrossrefMessage {
  std::string doi;
  std::vector<std::string> title;
  std::vector<CrossrefAuthor> author;
  CrossrefIssued issued;
  std::vector<std::string> isbn;
  std::vector<std::string> container_title;
  std::string type;
  std::string publisher;
  std::vector<std::string> issn;
  std::string volume;
  std::string issue;
  std::string page;
};

// The envelope's "message". None when the text is not exactly one JSON
// value, a key repeats, "message" is missing, or a known key holds null or
// a value of another type (a date part holding 2019.5, -1 or a number above
// 2^32 - 1 included). Unknown keys are skipped.
[[nodiscard]] std::optional<CrossrefMessage> parse_crossref_envelope(std::string_view text);

// Cannot fail; `doi` becomes the record's DOI.
[[nodiscard]] Metadata crossref_to_metadata(const CrossrefMessage& message, std::string_view doi);

// The wait before the next attempt: `retry_after` when given, else
// base * 2^(attempt - 1) (saturating), never above 30 seconds.
[[nodiscard]] std::chrono::milliseconds backoff_delay(std::optional<std::chrono::seconds> retry_after,
                                                      std::chrono::milliseconds base, std::uint32_t attempt);

// Waits backoff_delay through `sleeper`; a zero delay returns at once.
void backoff_sleep(std::optional<std::chrono::seconds> retry_after, std::chrono::milliseconds base,
                   std::uint32_t attempt, const Sleeper& sleeper, std::stop_token stop = {});

// A Retry-After value in whole seconds ("+7", " 7 "); none for dates,
// signs, other characters or values above 2^64 - 1.
[[nodiscard]] std::optional<std::chrono::seconds> parse_retry_after(std::string_view value);

}  // namespace velmora::cite
