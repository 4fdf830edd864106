/*
 * Builds a throw-away Xapian database from texts and times bare top-k searches over it. Documents
 * go in through a writer; searches go through a separate reader, which sees them only after a
 * commit, so the order is create, add, commit, then query. Documents and queries are split by the
 * same caller-supplied function, which keeps their terms comparable. Xapian exceptions from
 * opening, adding, committing and searching come back as error strings.
 */
#include "xapian_peer.hpp"

#include <xapian.h>

#include <algorithm>
#include <optional>
#include <system_error>

namespace velmora::bench {

namespace {

using Clock = std::chrono::steady_clock;

// Bytes from 0x80 up count as word bytes, so a multi-byte UTF-8 character is never split.
bool ascii_word_byte(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c >= 0x80;
}

// Xapian refuses terms longer than this many bytes.
constexpr std::size_t kMaxTermBytes = 245;

std::string error_text(const Xapian::Error& e) { return e.get_type() + std::string(": ") + e.get_msg(); }

// Takes the vector by value, so sorting leaves the caller's samples in run order. The rank is
// truncated: with 2000 samples, p 0.99 gives 0.99 * 1999 = 1979.01, hence index 1979; p 1 gives
// the largest.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

}  // namespace

// Lower-cases only A to Z; "Foo, BAR!" gives "foo" and "bar". Repeated words stay repeated.
std::vector<std::string> split_ascii_terms(std::string_view text) {
  std::vector<std::string> terms;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && !ascii_word_byte(static_cast<unsigned char>(text[i]))) ++i;
    // Stays empty when only separators were left, as after the "!" in "BAR!"; the check below then
    // drops it.
    std::string term;
    while (i < text.size() && ascii_word_byte(static_cast<unsigned char>(text[i]))) {
      const char c = text[i++];
      term += c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
    }
    if (!term.empty()) terms.push_back(std::move(term));
  }
  return terms;
}

struct XapianPeer::Impl {
  std::filesystem::path dir;
  Terms terms;
  std::optional<Xapian::WritableDatabase> writer;
  std::optional<Xapian::Database> reader;
  std::size_t added = 0;

  // Joins the words with OR, so a document holding any one of them can match.
  Xapian::Query query_of(std::string_view text) const {
    std::vector<std::string> words = terms(text);
    return Xapian::Query(Xapian::Query::OP_OR, words.begin(), words.end());
  }
};

XapianPeer::XapianPeer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
XapianPeer::XapianPeer(XapianPeer&&) noexcept = default;
XapianPeer& XapianPeer::operator=(XapianPeer&&) noexcept = default;

XapianPeer::~XapianPeer() {
  // A moved-from peer has no Impl and so no folder to remove.
  if (!impl_) return;
  // Both database handles are closed before their files are deleted.
  impl_->reader.reset();
  impl_->writer.reset();
  std::error_code ec;
  std::filesystem::remove_all(impl_->dir, ec);
}

std::expected<XapianPeer, std::string> XapianPeer::create(const std::filesystem::path& dir, Terms terms) {
  auto impl = std::make_unique<Impl>();
  impl->dir = dir;
  impl->terms = std::move(terms);
  std::error_code ec;
  // The folder is removed with the peer: never one that holds anything else.
  if (std::filesystem::exists(dir, ec) && !std::filesystem::is_empty(dir, ec))
    return std::unexpected(dir.string() + " is not empty");
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected("cannot make " + dir.string() + ": " + ec.message());
  try {
    // A bench's throw-away copy: no fsync.
    impl->writer.emplace(dir.string(), Xapian::DB_CREATE | Xapian::DB_NO_SYNC);
  } catch (const Xapian::Error& e) {
    return std::unexpected(error_text(e));
  }
  return XapianPeer(std::move(impl));
}

std::expected<void, std::string> XapianPeer::add(std::string_view text) {
  try {
    Xapian::Document doc;
    for (std::string& t : impl_->terms(text)) {
      // Cut by bytes, so long words that share their first 245 bytes become one term.
      if (t.size() > kMaxTermBytes) t.resize(kMaxTermBytes);
      doc.add_term(t);  // wdf 1 per occurrence; the document's length is their sum
    }
    impl_->writer->add_document(doc);
    ++impl_->added;
  } catch (const Xapian::Error& e) {
    return std::unexpected(error_text(e));
  }
  return {};
}

std::expected<void, std::string> XapianPeer::commit() {
  try {
    impl_->writer->commit();
    // An open reader keeps to the revision it opened; reopen moves it to the newest one.
    if (impl_->reader) {
      impl_->reader->reopen();
    } else {
      impl_->reader.emplace(impl_->dir.string());
    }
  } catch (const Xapian::Error& e) {
    return std::unexpected(error_text(e));
  }
  return {};
}

std::size_t XapianPeer::size() const { return impl_->added; }

std::expected<std::vector<std::size_t>, std::string> XapianPeer::top_k(std::string_view query, std::size_t k) {
  if (!impl_->reader) return std::unexpected("nothing committed yet");
  try {
    Xapian::Enquire enquire(*impl_->reader);
    enquire.set_query(impl_->query_of(query));
    // In order: k1, k2, k3, b and the minimum normalised length.
    enquire.set_weighting_scheme(Xapian::BM25Weight(1.2, 0, 1, 0.75, 0.5));
    const Xapian::MSet mset = enquire.get_mset(0, static_cast<Xapian::doccount>(k));
    std::vector<std::size_t> out;
    out.reserve(mset.size());
    // Ids follow the order of adding, so a result is the zero-based position of its add call.
    for (auto it = mset.begin(); it != mset.end(); ++it) out.push_back(*it - 1);  // docids start at 1
    return out;
  } catch (const Xapian::Error& e) {
    return std::unexpected(error_text(e));
  }
}

// Cycles through the queries: with 4 of them, run 5 repeats query 1. Warm-up runs go untimed, and
// the first failed search ends the whole run.
std::expected<QueryTimes, std::string> XapianPeer::time_queries(std::span<const std::string> queries,
                                                                 std::size_t iterations, std::size_t warmup,
                                                                 std::size_t k) {
  QueryTimes out;
  if (queries.empty()) return out;
  for (std::size_t i = 0; i < warmup; ++i)
    if (auto r = top_k(queries[i % queries.size()], k); !r) return std::unexpected(r.error());
  out.micros.reserve(iterations);
  for (std::size_t i = 0; i < iterations; ++i) {
    const auto t0 = Clock::now();
    // The timed span covers splitting the query and copying out the ids as well as the search.
    auto r = top_k(queries[i % queries.size()], k);
    out.micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    if (!r) return std::unexpected(r.error());
  }
  out.p50_us = percentile(out.micros, 0.5);
  out.p99_us = percentile(out.micros, 0.99);
  out.max_us = percentile(out.micros, 1);
  return out;
}

}  // namespace velmora::bench
