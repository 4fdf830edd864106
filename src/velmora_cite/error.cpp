/*
 * Turns the variant inside a CiteError into text: a message for people, a debug form that names
 * the kind and its fields, and a chain that adds the underlying cause. message(), source() and
 * debug() each visit the same value and change nothing, and the free functions only forward to
 * them. The debug form takes its name from a table indexed by Kind, so the variant, the enum and
 * the table must keep one order. A new kind therefore needs a place in all three, and a case in
 * message() and in debug().
 */
#include "velmora_cite/error.hpp"

#include <array>

#include "velmora_common/log.hpp"

namespace velmora::cite {

namespace {

// Merges several lambdas into one callable by inheriting each one's call operator, so that
// std::visit picks the lambda by the alternative's type. With no generic lambda among them, an
// alternative without a case does not compile.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
// Lets Overloaded{...} deduce its bases from the lambdas, whose types cannot be written out.
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

std::string str(std::uint64_t v) { return std::to_string(v); }

// Debug form of one named field.
std::string dbg_field(std::string_view name, std::string_view text) {
  // Text is quoted, whereas the overload for numbers writes bare digits. Both give "name: value"
  // without a comma; braces() puts those in.
  return std::string(name) + ": " + log::debug_quote(text);
}
std::string dbg_field(std::string_view name, std::uint64_t v) { return std::string(name) + ": " + str(v); }

// One field gives LibraryLocked { pid: 12 }, and further ones are parted by a comma and a blank.
// An empty list would leave two blanks between the braces, so kinds without fields return their
// bare name instead of calling this.
std::string braces(std::string_view name, std::initializer_list<std::string> fields) {
  std::string out(name);
  out += " { ";
  bool first = true;
  for (const auto& f : fields) {
    if (!first) out += ", ";
    out += f;
    first = false;
  }
  out += " }";
  return out;
}

// For kinds whose only content is an inner error: the name, then the quoted message in round
// brackets, as in Io("disk full").
std::string parens(std::string_view name, const InnerError& e) {
  return std::string(name) + "(" + log::debug_quote(e.message) + ")";
}

}  // namespace

// std::visit needs one return type from all the cases, so those with a fixed text wrap it in
// std::string; a bare literal would not compile beside the others. There is no catch-all, so a new
// kind cannot be left without a message. Kinds with an inner error end with its message.
std::string CiteError::message() const {
  return std::visit(
      Overloaded{
          [](const Io& e) { return "library I/O error: " + e.source.message; },
          [](const TomlParse& e) { return "TOML parse error in " + e.path.string() + ": " + e.source.message; },
          [](const TomlSerialise& e) { return "TOML serialise error: " + e.source.message; },
          [](const Sqlite& e) { return "SQLite error: " + e.source.message; },
          [](const Http& e) { return "HTTP error during " + e.operation + ": " + e.source.message; },
          [](const EntryNotFound& e) { return "entry not found: " + e.key; },
          [](const EntryExists& e) { return "entry already exists: " + e.key + " (use reconciliation policy)"; },
          [](const PdfAlreadyLinked& e) {
            return "entry already has a linked PDF: " + e.key + " (re-run with --force to overwrite)";
          },
          [](const SupplementAlreadyAttached& e) {
            return "entry " + e.key + " already has a supplement named " + e.filename +
                   " (re-run with --force to overwrite)";
          },
          [](const AuditFailed& e) { return "audit failed: " + e.verifier + " could not verify " + e.identifier; },
          [](const UpstreamUnavailable& e) {
            // With 3 attempts the middle part reads "after 3 attempt(s): ", followed by the detail
            // as given.
            return e.service + " upstream unavailable for " + e.identifier + " after " + str(e.attempts) +
                   " attempt(s): " + e.detail;
          },
          [](const InvalidCitekey& e) { return "invalid citekey: " + e.reason; },
          [](const LibraryLocked& e) { return "library locked by another process (PID " + str(e.pid) + ")"; },
          [](const NotImplementedYet& e) { return "not implemented yet (v1 stub): " + e.feature; },
          [](const ZoteroUnauthorised&) { return std::string("Zotero rejected the request (401 Unauthorised)"); },
          [](const ZoteroRateLimited& e) {
            return "Zotero rate-limited the request (retry after " + str(e.retry_after_seconds) + "s)";
          },
          [](const ArxivRateLimited& e) {
            // The two literals are joined by the compiler before any + is applied. A delay of 9
            // ends the text with "wait 9s and retry)".
            return "arXiv rate-limited the request (no Retry-After sent by arXiv; respect the 3 req/9s "
                   "polite-pool \u2014 wait " +
                   str(e.retry_after_seconds) + "s and retry)";
          },
          [](const ZoteroConflict& e) {
            return "Zotero push conflict: server is at version " + str(e.server_version) + ", refresh and retry";
          },
          [](const ZoteroMalformed& e) { return "Zotero response malformed: " + e.reason; },
          [](const Json& e) { return "JSON (de)serialise error: " + e.source.message; },
          [](const ZoteroCredentialsMissing& e) {
            return "Zotero credentials missing. Checked env vars " + e.api_key_env + " and " + e.user_id_env +
                   ", and secrets file " + e.secrets_path.string() +
                   ". Run `velmora cite zotero login` to set them, or export the env vars.";
          },
          [](const SecretsPermissionDenied& e) {
            return "permission denied reading " + e.path.string() + "; check the file mode (expected 0600)";
          },
          [](const CitationUnresolved& e) { return e.reason; },
          [](const NoBaseDirectory& e) { return "could not resolve secrets path: " + e.message; },
          [](const EmbedderLoadFailed& e) { return "bge load: " + e.message; },
          [](const ClaimEmbedFailed& e) { return "embed claim: " + e.message; },
          [](const ClaimEmbedEmpty&) { return std::string("embedder returned 0 vectors for claim"); },
          [](const Cancelled&) { return std::string("request cancelled"); },
          [](const OcrFileMissing& e) { return "ocr file " + e.path.string() + ": " + e.reason; },
          [](const OcrNotUtf8& e) { return "utf-8: " + e.reason; },
          [](const OcrBadLine& e) { return "ocr parse line " + str(e.line) + ": " + e.reason; },
      },
      v_);
}

// The pointer leads into this object's own variant, so it is valid only while the CiteError lives
// and is not assigned to. The return types are spelled out because &e.source and nullptr would
// otherwise deduce to different types. The exact cases win over the generic last one, which also
// means that a new kind with an inner error gives nullptr, without a build error, until it gets a
// case here.
const InnerError* CiteError::source() const noexcept {
  return std::visit(Overloaded{
                        [](const Io& e) -> const InnerError* { return &e.source; },
                        [](const TomlParse& e) -> const InnerError* { return &e.source; },
                        [](const TomlSerialise& e) -> const InnerError* { return &e.source; },
                        [](const Sqlite& e) -> const InnerError* { return &e.source; },
                        [](const Http& e) -> const InnerError* { return &e.source; },
                        [](const Json& e) -> const InnerError* { return &e.source; },
                        [](const auto&) -> const InnerError* { return nullptr; },
                    },
                    v_);
}

// Kinds that hold nothing but an inner error use parens(); TomlParse and Http carry a second field
// and so use braces(), with the inner message shown as `source`. As in message(), each kind needs
// its own case.
std::string CiteError::debug() const {
  auto name = kind_name(kind());
  return std::visit(
      Overloaded{
          [&](const Io& e) { return parens(name, e.source); },
          [&](const TomlSerialise& e) { return parens(name, e.source); },
          [&](const Sqlite& e) { return parens(name, e.source); },
          [&](const Json& e) { return parens(name, e.source); },
          [&](const TomlParse& e) {
            return braces(name, {dbg_field("path", e.path.string()), dbg_field("source", e.source.message)});
          },
          [&](const Http& e) {
            return braces(name, {dbg_field("operation", e.operation), dbg_field("source", e.source.message)});
          },
          [&](const EntryNotFound& e) { return braces(name, {dbg_field("key", e.key)}); },
          [&](const EntryExists& e) { return braces(name, {dbg_field("key", e.key)}); },
          [&](const PdfAlreadyLinked& e) { return braces(name, {dbg_field("key", e.key)}); },
          [&](const SupplementAlreadyAttached& e) {
            return braces(name, {dbg_field("key", e.key), dbg_field("filename", e.filename)});
          },
          [&](const AuditFailed& e) {
            return braces(name, {dbg_field("verifier", e.verifier), dbg_field("identifier", e.identifier)});
          },
          [&](const UpstreamUnavailable& e) {
            // `attempts` is a number and picks the overload that does not quote, so it shows as
            // attempts: 3 beside the quoted texts.
            return braces(name, {dbg_field("service", e.service), dbg_field("identifier", e.identifier),
                                 dbg_field("attempts", e.attempts), dbg_field("detail", e.detail)});
          },
          [&](const InvalidCitekey& e) { return braces(name, {dbg_field("reason", e.reason)}); },
          [&](const LibraryLocked& e) { return braces(name, {dbg_field("pid", e.pid)}); },
          [&](const NotImplementedYet& e) { return braces(name, {dbg_field("feature", e.feature)}); },
          [&](const ZoteroUnauthorised&) { return std::string(name); },
          [&](const ZoteroRateLimited& e) {
            return braces(name, {dbg_field("retry_after_seconds", e.retry_after_seconds)});
          },
          [&](const ArxivRateLimited& e) {
            return braces(name, {dbg_field("retry_after_seconds", e.retry_after_seconds)});
          },
          [&](const ZoteroConflict& e) { return braces(name, {dbg_field("server_version", e.server_version)}); },
          [&](const ZoteroMalformed& e) { return braces(name, {dbg_field("reason", e.reason)}); },
          [&](const ZoteroCredentialsMissing& e) {
            return braces(name, {dbg_field("api_key_env", e.api_key_env), dbg_field("user_id_env", e.user_id_env),
                                 dbg_field("secrets_path", e.secrets_path.string())});
          },
          [&](const SecretsPermissionDenied& e) { return braces(name, {dbg_field("path", e.path.string())}); },
          [&](const CitationUnresolved& e) { return braces(name, {dbg_field("reason", e.reason)}); },
          [&](const NoBaseDirectory& e) { return braces(name, {dbg_field("message", e.message)}); },
          [&](const EmbedderLoadFailed& e) { return braces(name, {dbg_field("message", e.message)}); },
          [&](const ClaimEmbedFailed& e) { return braces(name, {dbg_field("message", e.message)}); },
          [&](const ClaimEmbedEmpty&) { return std::string(name); },
          [&](const Cancelled&) { return std::string(name); },
          [&](const OcrFileMissing& e) {
            // The three Ocr kinds show their entry key here only; message() leaves it out, so a
            // log that needs to name the entry should use the debug form.
            return braces(name,
                          {dbg_field("key", e.key), dbg_field("path", e.path.string()), dbg_field("reason", e.reason)});
          },
          [&](const OcrNotUtf8& e) {
            return braces(name, {dbg_field("key", e.key), dbg_field("reason", e.reason)});
          },
          [&](const OcrBadLine& e) {
            return braces(name, {dbg_field("key", e.key), dbg_field("line", e.line), dbg_field("reason", e.reason)});
          },
      },
      v_);
}

// The message comes first, then the inner error's message as its cause, if there is one. Since
// message() already ends with that same text, it appears twice: "library I/O error: disk full",
// caused by "disk full".
common::ErrorChain CiteError::to_error_chain() const {
  common::ErrorChain chain(message());
  if (const auto* inner = source()) chain.caused_by(inner->message);
  return chain;
}

std::string format_cite_error(const CiteError& e) { return e.message(); }
// The result points into `e`, so it must not be kept after `e` is gone; calling this on a
// temporary leaves a dangling pointer once the statement ends.
const InnerError* cite_error_source(const CiteError& e) noexcept { return e.source(); }
std::string debug_cite_error(const CiteError& e) { return e.debug(); }

// The array's size comes from the variant, so a name too many does not compile. A name too few
// does, and leaves an empty name at the end; names in the wrong order are not caught either. The
// names are literals, so the returned view stays valid for the whole run.
std::string_view kind_name(CiteError::Kind kind) noexcept {
  static constexpr std::array<std::string_view, std::variant_size_v<CiteError::Variant>> kNames = {
      "Io",
      "TomlParse",
      "TomlSerialise",
      "Sqlite",
      "Http",
      "EntryNotFound",
      "EntryExists",
      "PdfAlreadyLinked",
      "SupplementAlreadyAttached",
      "AuditFailed",
      "UpstreamUnavailable",
      "InvalidCitekey",
      "LibraryLocked",
      "NotImplementedYet",
      "ZoteroUnauthorised",
      "ZoteroRateLimited",
      "ArxivRateLimited",
      "ZoteroConflict",
      "ZoteroMalformed",
      "Json",
      "ZoteroCredentialsMissing",
      "SecretsPermissionDenied",
      "CitationUnresolved",
      "NoBaseDirectory",
      "EmbedderLoadFailed",
      "ClaimEmbedFailed",
      "ClaimEmbedEmpty",
      "Cancelled",
      "OcrFileMissing",
      "OcrNotUtf8",
      "OcrBadLine",
  };
  // There is no range check: `kind` must be one of the enumerators, whose values start at 0 and
  // match the variant's indexes.
  return kNames[static_cast<std::size_t>(kind)];
}

// The store's 22 keep their places; Kind follows the variant to its end.
static_assert(std::variant_size_v<CiteError::Variant> == 31);
// Ties the enum to the variant at this place: an alternative put in before it in one but not in
// the other stops the build.
static_assert(std::is_same_v<std::variant_alternative_t<static_cast<std::size_t>(CiteError::Kind::SecretsPermissionDenied),
                                                        CiteError::Variant>,
                             CiteError::SecretsPermissionDenied>);
// Fixes the place itself, 21 counted from 0 and so the 22nd. Inserting a kind earlier in both
// lists would pass the check above but fail this one, so new kinds belong after it.
static_assert(static_cast<std::size_t>(CiteError::Kind::SecretsPermissionDenied) == 21);
// The same tie for the kind at index 30, the last of the 31. Two kinds swapped between these
// checked places in just one of the lists would go unnoticed, so compare the order by hand when
// changing them.
static_assert(std::is_same_v<std::variant_alternative_t<static_cast<std::size_t>(CiteError::Kind::OcrBadLine),
                                                        CiteError::Variant>,
                             CiteError::OcrBadLine>);

}  // namespace velmora::cite
