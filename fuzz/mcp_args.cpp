// A tools/call `arguments` text decoded as every tool's record: each decode
// either fails with a message or yields a record, never crashes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.hpp"
#include "velmora_daemon/mcp/args.hpp"

namespace mcp = velmora::daemon::mcp;

namespace {

// Args cannot be deduced from the parameter, so the caller lists the record types. The comma fold
// decodes them left to right, and a decode that fails with a message does not stop the ones after
// it.
template <class... Args>
void decode_all(const mcp::ToolArguments& arguments) {
  auto one = [&]<class A>() {
    auto r = mcp::decode_args<A>(arguments);
    if (!r) velmora::fuzz::check(!r.error().message.empty(), "decode failure without a message");
  };
  (one.template operator()<Args>(), ...);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto parsed = mcp::parse_json_text(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!parsed) return 0;
  mcp::ToolArguments arguments;
  // A text of null leaves the value as ToolArguments constructs it, so the decoders see that
  // default and not a JSON null.
  if (!parsed->value.is_null()) arguments.value = std::move(parsed->value);
  arguments.duplicates = std::move(parsed->duplicates);
  using namespace mcp;
  // One input goes to every listed type through the same const reference, so a record type missing
  // from this list is not exercised here.
  decode_all<EmptyArgs, LibraryListArgs, LibraryGetEntryArgs, LibraryOcrBlocksArgs, RetrieveArgs, GetProvenanceArgs,
             AuthorClaimArgs, CommitClaimArgs, ScoreFaithfulnessArgs, RegisterFindingArgs, RegisterNoFindingsArgs,
             ClaimVerifyArgs, CiteAddArgs, CiteSearchArgs, CiteSyncZoteroArgs, ClaimToCitationsArgs, RustFindSymbolArgs,
             RustFindImplsArgs, RustFindReferencesArgs, RustCitesArgs, RustSemanticSearchArgs, RustListCratesArgs,
             RustStatsArgs, RagQueryArgs, CodeFindSymbolArgs, CodeSearchArgs, ComposeArgs, ReportFeedbackArgs>(arguments);
  return 0;
}
