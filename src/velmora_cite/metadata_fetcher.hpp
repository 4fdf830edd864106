#pragma once
// The one interface behind which every public metadata service is asked.
// Implementations are immutable once built and may serve any number of
// fetches at once from any thread.
#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <stop_token>
#include <string_view>

#include "velmora_cite/error.hpp"
#include "velmora_cite/identifiers.hpp"
#include "velmora_cite/records.hpp"

namespace velmora::cite {

// A record together with the service that supplied it.
struct FetchedRecord {
  Metadata metadata;
  SourceOfTruth source = SourceOfTruth::Manual;
  friend bool operator==(const FetchedRecord&, const FetchedRecord&) = default;
};

// Failure, no record (nothing for the identifier, or a kind the fetcher does
// not serve), or a record.
using FetchOutcome = std::expected<std::optional<FetchedRecord>, CiteError>;

class MetadataFetcher {
 public:
  virtual ~MetadataFetcher() = default;
  // The fetcher's service; a stored record takes the source it carries.
  [[nodiscard]] virtual SourceOfTruth source() const noexcept = 0;
  [[nodiscard]] virtual bool supports(IdentifierKind kind) const noexcept = 0;
  // Runs the fetch on the calling thread. Pass the normal form; it is used
  // exactly as given. A kind other than the fetcher's own gives no record at
  // once, without a request. A stop ends requests and waits in flight.
  [[nodiscard]] virtual FetchOutcome fetch(IdentifierKind kind, std::string_view identifier,
                                           std::stop_token stop = {}) const = 0;
};

// Waits between retries; returns early when `stop` fires. Injected so tests
// record the waits instead of sleeping.
using Sleeper = std::function<void(std::chrono::milliseconds, std::stop_token)>;

// Sleeps for real, interruptibly.
[[nodiscard]] Sleeper real_sleeper();

}  // namespace velmora::cite
