// The library's writing tools on large libraries, in this process against
// fakes of Zotero and Crossref on 127.0.0.1:
//  - cite_sync_zotero's pull (sync_zotero) of 2,000 items into an empty
//    library and of 10,000 items into a library of 10,000 entries, against a
//    floor that pulls the same pages through the same client, reads every
//    entry file once (on as many threads), answers the duplicate and citekey
//    tests with hash sets and writes the same entry files (checked equal);
//  - cite_add (add_citation) of a new DOI at 10,000 entries against the
//    fetch of a DOI from the same fake, and of a DOI the library holds.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "../bench_line.hpp"
#include "support/loopback_http.hpp"
#include "velmora_cite/add_citation.hpp"
#include "velmora_cite/citekey.hpp"
#include "velmora_cite/entry.hpp"
#include "velmora_cite/fetchers.hpp"
#include "velmora_cite/library.hpp"
#include "velmora_cite/zotero_client.hpp"
#include "velmora_cite/zotero_import.hpp"
#include "velmora_cite/zotero_item.hpp"
#include "velmora_cite/zotero_sync.hpp"
#include "velmora_common/cpu_pool.hpp"
#include "velmora_common/kept_state.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace velmora;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "bench_library_writes: %s\n", what.c_str());
  std::exit(1);
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

const char* const kSurnames[] = {"Lee",    "Quill", "Okafor", "Nakamura", "Silva", "Haddad", "Novak",
                                 "Moreau", "Rossi", "Kowalski", "Berg",  "Ivanova", "Chen", "Dubois"};
const char* const kTopics[] = {"Soil", "Graph", "Moisture", "Neural", "Sparse", "Ocean", "Lattice", "Protein",
                               "Market", "Quantum", "Glacier", "Cipher", "Forest", "Signal", "Crystal", "Urban"};

// Item `n` of a pull whose names start with `tag`: most with a DOI of their
// own, some books with an ISBN, one in 25 the DOI of a library entry in
// other letters, one in 40 the DOI of an earlier item of the pull, one in
// 50 the title, author and year of an earlier item without identifiers (a
// suffixed key).
json pull_item(const std::string& tag, std::size_t n, std::size_t library_size) {
  std::size_t like = n;
  if (n % 50 == 49) like = n - 7;
  const std::string surname = kSurnames[like % std::size(kSurnames)];
  const std::string title = std::string(kTopics[like % std::size(kTopics)]) + " " +
                            kTopics[(like / 16) % std::size(kTopics)] + " study " + std::to_string(like);
  json data = {{"itemType", n % 10 == 3 ? "book" : "journalArticle"},
               {"title", title},
               {"date", std::to_string(1990 + like % 34)},
               {"creators", json::array({{{"creatorType", "author"}, {"firstName", "Ann"}, {"lastName", surname}}})}};
  if (n % 50 != 49) {
    if (n % 25 == 7 && library_size > 0) data["DOI"] = "10.5555/LIB." + std::to_string((n * 7919) % library_size);
    else if (n % 40 == 11 && n > 20) data["DOI"] = "10.5555/" + tag + "." + std::to_string(n - 13);
    else if (n % 10 == 3) data["ISBN"] = "978-1-" + std::to_string(100000 + n % 90000) + "-" + tag.substr(0, 1);
    else data["DOI"] = "10.5555/" + tag + "." + std::to_string(n);
  }
  return {{"key", tag.substr(0, 1) + std::to_string(10000000 + n)}, {"version", std::uint64_t{n + 1}},
          {"data", std::move(data)}};
}

// A fake Zotero serving `items` in pages of 100.
class FakeZotero {
 public:
  explicit FakeZotero(const json& items)
      : server_([this](const test_support::HttpRequest& r) {
          std::size_t start = 0;
          if (auto at = r.target.find("start="); at != std::string::npos) start = std::stoul(r.target.substr(at + 6));
          json page = json::array();
          for (std::size_t i = start; i < std::min(items_.size(), start + cite::kZoteroPageSize); ++i)
            page.push_back(items_[i]);
          return test_support::HttpReply{200,
                                         page.dump(),
                                         {{"Content-Type", "application/json"},
                                          {"Last-Modified-Version", "77"},
                                          {"Total-Results", std::to_string(items_.size())}}};
        }),
        items_(items) {}
  [[nodiscard]] std::string base() const { return server_.base(); }

 private:
  test_support::LoopbackHttpServer server_;
  json items_;
};

// The library of `n` entries, made once by importing a pull of its own.
fs::path library_of(std::size_t n) {
  const fs::path root = fs::path(VELMORA_BENCH_DATA_DIR) / ("zotero-library-" + std::to_string(n));
  if (fs::exists(root / "made")) return root;
  fs::remove_all(root);
  if (!cite::open_library(root)) fail("cannot make " + root.string());
  auto scan = cite::CitekeyScan::of(root);
  for (std::size_t i = 0; i < n; ++i) {
    json item = pull_item("lib", i, 0);
    item["data"]["DOI"] = "10.5555/lib." + std::to_string(i);
    auto raw = cite::raw_item_from_json(item);
    if (!raw) fail("item: " + raw.error());
    auto imported = cite::import_zotero_item(root, scan, cite::parse_zotero_item(*raw));
    if (!imported) fail("library import: " + imported.error().message());
  }
  std::ofstream(root / "made") << "ok\n";
  return root;
}

fs::path fresh_copy(const fs::path& from, const fs::path& to) {
  fs::remove_all(to);
  if (!fs::exists(from)) {
    if (!cite::open_library(to)) fail("cannot make " + to.string());
    ::sync();
    return to;
  }
  fs::copy(from, to, fs::copy_options::recursive);
  fs::remove(to / "made");
  // The copy's own writes reach the disk now, not inside the timed run's
  // first sync.
  ::sync();
  return to;
}

std::string ascii_folded(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}
std::string isbn_form(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c >= 'a' && c <= 'z') out.push_back(static_cast<char>(c - 'a' + 'A'));
    else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) out.push_back(c);
  }
  return out;
}

struct Counts {
  std::uint64_t pulled = 0, conflicts = 0;
};

// The floor: the same pull, the library read once, the tests with sets, the
// same entry files written.
Counts floor_pull(const fs::path& root, const std::string& base) {
  auto lib = cite::open_library_locked(root);
  if (!lib) fail("floor lock: " + lib.error().message());
  const auto client = cite::new_zotero_client(base, "4242", "bench-key");
  auto pulled = cite::zotero_pull(client, std::nullopt);
  if (!pulled) fail("floor pull: " + pulled.error().message());
  auto keys = cite::list_entry_keys(root);
  if (!keys) fail("floor list");
  std::unordered_set<std::string> taken(keys->begin(), keys->end()), dois, isbns;
  // Every entry file read and parsed once, on several threads.
  std::vector<std::optional<cite::Metadata>> read(keys->size());
  common::CpuPool::shared().parallel_for(keys->size(), std::max<std::size_t>(1, keys->size() / 64), [&](std::size_t i) {
    if (auto e = cite::read_entry(root, (*keys)[i])) read[i] = std::move(e->metadata);
  });
  for (const auto& m : read) {
    if (!m) fail("floor read");
    if (m->doi) dois.insert(ascii_folded(*m->doi));
    if (m->isbn) isbns.insert(isbn_form(*m->isbn));
  }
  Counts counts;
  for (const auto& item : pulled->items) {
    cite::Metadata m = cite::zotero_item_to_metadata(item);
    if ((m.doi && dois.contains(ascii_folded(*m.doi))) || (m.isbn && isbns.contains(isbn_form(*m.isbn)))) {
      ++counts.conflicts;
      continue;
    }
    const cite::CitekeyInput in = cite::citekey_input(m);
    std::string key = cite::surname_token(in.surname);
    auto push = [&](const std::string& token) {
      if (token.empty()) return;
      if (!key.empty()) key += "-";
      key += token;
    };
    if (in.year != 0) push(std::to_string(in.year));
    cite::TitleTokenizer titles(in.title);
    while (auto t = titles.next_title_token()) push(*t);
    if (taken.contains(key)) {
      const std::string stem = key;
      char letter = 'a';
      while (taken.contains(key = stem + "-" + letter)) ++letter;
    }
    const auto now = common::SystemClock{}.now();
    cite::Entry entry;
    entry.schema_version = 1;
    entry.key = key;
    entry.audit_status = cite::AuditStatus::PendingDoi;
    entry.created_at = entry.updated_at = now;
    entry.metadata = std::move(m);
    entry.provenance = cite::Provenance{cite::DiscoveredBy::Zotero, now, cite::SourceOfTruth::Zotero};
    entry.zotero = cite::ZoteroLink{true, item.key, std::nullopt, item.version};
    entry.citekey_algorithm_version = cite::kCitekeyAlgorithmVersion;
    if (auto w = cite::write_entry(root, entry); !w) fail("floor write: " + w.error().message());
    taken.insert(key);
    if (entry.metadata.doi) dois.insert(ascii_folded(*entry.metadata.doi));
    if (entry.metadata.isbn) isbns.insert(isbn_form(*entry.metadata.isbn));
    ++counts.pulled;
  }
  return counts;
}

// The keys and everything but the times of every entry.
std::vector<std::string> contents(const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& key : cite::list_entry_keys(root).value_or(std::vector<std::string>{})) {
    auto e = cite::read_entry(root, key);
    if (!e) fail("read back " + key);
    e->created_at = e->updated_at = {};
    e->provenance.discovered_at = {};
    out.push_back(key + *cite::entry_to_toml(*e));
  }
  return out;
}

void bench_pull(std::size_t items, std::size_t library, const fs::path& scratch) {
  json pull = json::array();
  for (std::size_t i = 0; i < items; ++i) pull.push_back(pull_item("pull", i, library));
  FakeZotero zotero(pull);
  const fs::path source = library > 0 ? library_of(library) : fs::path();
  const std::string label = std::to_string(items) + " items into " + std::to_string(library) + " entries";
  std::vector<double> ours, floor;
  std::vector<std::string> our_files, floor_files;
  cite::ZoteroSyncReport report;
  Counts floor_counts;
  for (int rep = 0; rep < 3; ++rep) {
    {
      const fs::path root = fresh_copy(source, scratch / "ours");
      common::drop_all_kept_state();  // as a daemon's first sync
      const auto t = Clock::now();
      auto r = cite::sync_zotero(root, cite::ZoteroSyncDirection::Pull, zotero.base());
      ours.push_back(seconds_since(t));
      if (!r) fail("sync failed");
      report = *r;
      if (rep == 0) our_files = contents(root);
    }
    {
      const fs::path root = fresh_copy(source, scratch / "floor");
      const auto t = Clock::now();
      floor_counts = floor_pull(root, zotero.base());
      floor.push_back(seconds_since(t));
      if (rep == 0) floor_files = contents(root);
    }
  }
  if (report.pulled != floor_counts.pulled || report.conflicts != floor_counts.conflicts)
    fail(label + ": counts differ from the floor's");
  if (our_files != floor_files) fail(label + ": the entries written differ from the floor's");
  std::printf("zotero pull, %s: %.2f s (%llu written, %llu duplicates), floor %.2f s\n", label.c_str(), median(ours),
              static_cast<unsigned long long>(report.pulled), static_cast<unsigned long long>(report.conflicts),
              median(floor));
  bench::print_bench_line("library_writes", "cite_sync_zotero pull, " + label + " (s)", median(ours), median(floor),
                          "one read of the library, sets, the same files written", false, 1.5);
}

// A record whose title differs with the DOI's last part, as its key does.
std::string crossref_record(const std::string& path) {
  return json{{"message",
               {{"title", {"Record " + path.substr(path.rfind('.') + 1) + " of the bench"}},
                {"author", {{{"family", "Novak"}, {"given", "Jo"}}}},
                {"issued", {{"date-parts", {{2024}}}}}}}}
      .dump();
}

void bench_add(std::size_t library, const fs::path& scratch) {
  test_support::LoopbackHttpServer crossref([](const test_support::HttpRequest& r) {
    return test_support::HttpReply{200, crossref_record(r.path), {{"Content-Type", "application/json"}}};
  });
  auto client = cite::make_fetcher_client("bench@example.org", std::chrono::seconds(10));
  if (!client) fail("fetcher client");
  cite::CiteRuntime runtime;
  runtime.library_root = fresh_copy(library_of(library), scratch / "add");
  runtime.crossref_fetcher = std::make_shared<const cite::CrossrefFetcher>(
      crossref.base(), *client, std::chrono::milliseconds(1), 0, [](std::chrono::milliseconds, std::stop_token) {});
  const cite::AddCitationSettings settings;
  // Entry files written less than a second ago are read afresh at every
  // call; a library in use is older than that.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  common::drop_all_kept_state();
  auto add = [&](const std::string& doi) {
    const auto t = Clock::now();
    auto r = cite::add_citation(runtime, settings, cite::IdentifierKind::Doi, doi);
    if (!r) fail("cite_add " + doi);
    return seconds_since(t) * 1000;
  };
  const double first = add("10.7777/new.first");
  std::vector<double> ours, fetch, held;
  for (int rep = 0; rep < 15; ++rep) {
    ours.push_back(add("10.7777/new." + std::to_string(rep)));
    const auto t = Clock::now();
    auto f = runtime.crossref_fetcher->fetch(cite::IdentifierKind::Doi, "10.7777/other." + std::to_string(rep));
    fetch.push_back(seconds_since(t) * 1000);
    if (!f || !*f) fail("fetch");
    held.push_back(add("10.5555/LIB." + std::to_string(rep * 613 % library)));
  }
  const std::string size = std::to_string(library) + " entries";
  std::printf("cite_add, %s: new DOI %.1f ms (first after start %.1f ms), its fetch %.1f ms, DOI held %.1f ms\n",
              size.c_str(), median(ours), first, median(fetch), median(held));
  bench::print_bench_line("library_writes", "cite_add of a new DOI, " + size + ", beyond its fetch (ms)",
                          median(ours) - median(fetch), 50, "50 ms", false, 1.0);
  bench::print_bench_line("library_writes", "cite_add of a DOI held, " + size + " (ms)", median(held), 50, "50 ms",
                          false, 1.0);
}

}  // namespace

int main() {
  // The sync's secrets come from the environment; nothing is read from the
  // user's own base directory.
  // BENCH_LIBRARY_WRITES_DIR puts the libraries written elsewhere (a tmpfs
  // leaves the disk's syncs out of both sides).
  const char* dir = std::getenv("BENCH_LIBRARY_WRITES_DIR");
  const fs::path scratch = (dir ? fs::path(dir) : fs::path(VELMORA_BENCH_DATA_DIR)) /
                           ("library-writes-" + std::to_string(::getpid()));
  fs::create_directories(scratch);
  ::setenv("VELMORA_ROOT", scratch.c_str(), 1);
  ::setenv("ZOTERO_API_KEY", "bench-key", 1);
  ::setenv("ZOTERO_USER_ID", "4242", 1);
  const char* only = std::getenv("BENCH_LIBRARY_WRITES_ONLY");
  const std::string which = only ? only : "";
  if (which.empty() || which == "small") bench_pull(2000, 0, scratch);
  if (which.empty() || which == "large") bench_pull(10000, 10000, scratch);
  if (which.empty() || which == "add") bench_add(10000, scratch);
  fs::remove_all(scratch);
  return 0;
}
