// What the Lean layer keeps of a store (its names and statements) against
// every way another program or a user changes the store between two calls:
// the call after the change answers as a new daemon does (the same call
// after every kept thing is dropped) and as the one SPARQL query does, and
// the other program's operation succeeds.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "lean_one_query.hpp"
#include "support/file_changes.hpp"
#include "support/sqlite_changes.hpp"
#include "support/temp_dir.hpp"
#include "velmora_common/fs.hpp"
#include "velmora_common/kept_state.hpp"
#include "velmora_compose/lean_layer.hpp"
#include "velmora_ontology/lean_store_fixture.hpp"

namespace velmora::compose {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ontology::testing::FixtureDecl;
using ontology::testing::write_lean_store;

const std::string kNs(ontology::kTessaranNamespaceIri);

// Every declaration is a Theorem whose signature is "T " and its name, so two stores differ only
// in subjects, names and locations.
FixtureDecl decl(const std::string& local, const std::string& name, const char* loc = nullptr) {
  return FixtureDecl{kNs + local, name, kNs + "Theorem", "T " + name,
                     loc ? std::optional<std::string>(loc) : std::nullopt, std::nullopt, std::nullopt};
}

// The rows of the one SPARQL query, as the layer gives them.
std::vector<LeanHit> oracle(const fs::path& store_dir, const std::string& key, std::string_view q, std::size_t k) {
  return testing::one_query_hits(store_dir, key, q, k);
}

}  // namespace

// Stands outside the unnamed namespace so that GoogleTest finds it by argument-dependent lookup
// and prints readable hits when a comparison fails.
void PrintTo(const LeanHit& h, std::ostream* os) {
  *os << "{" << h.project_key << " " << h.decl_name << " " << h.decl_kind << " " << h.file.value_or("-") << " "
      << h.statement.value_or("-") << " " << h.has_sorry << "}";
}

namespace {

// A failed call gives an empty list, the same as no hits, so callers that need the difference
// check the result first. The order of the hits is kept.
std::vector<std::string> names_of(const LayerResult<LeanHit>& r) {
  std::vector<std::string> out;
  if (r)
    for (const auto& h : *r) out.push_back(h.decl_name);
  return out;
}

// Descriptors of this process open on a file under `dir`.
std::vector<std::string> open_under(const fs::path& dir) {
  std::vector<std::string> out;
  // The links under /proc/self/fd hold resolved paths, so the directory is resolved as well before
  // the prefixes are compared.
  const std::string prefix = fs::weakly_canonical(dir).string();
  std::error_code ec;
  for (const auto& fd : fs::directory_iterator("/proc/self/fd", ec)) {
    auto target = fs::read_symlink(fd.path(), ec);
    // A descriptor can be gone by the time its link is read, as the one used for this listing may
    // be; such an entry is passed over. Files named LOCK are left out of the count.
    if (!ec && target.string().starts_with(prefix) && !target.string().ends_with("/LOCK"))
      out.push_back(target.string());
  }
  return out;
}

// Gives the number of entries under the first kept state whose name has this prefix, or 0 when
// none is listed.
std::size_t kept_lean_stores() {
  for (const auto& kept : common::kept_state_list())
    if (kept.name.starts_with("Lean store names")) return kept.entries;
  return 0;
}

class LeanKeptTest : public ::testing::Test {
 protected:
  // Kept state belongs to the process, so without this a test could start with what an earlier one
  // left behind.
  void SetUp() override { common::drop_all_kept_state(); }
  fs::path store_dir() const { return root_ / "p" / "store.oxi"; }
  fs::path db() const { return store_dir() / std::string(ontology::kLeanStoreDbName); }
  void fresh_store(const std::vector<FixtureDecl>& decls) {
    std::error_code ec;
    // Also clears siblings with these two suffixes, so one row of a table cannot affect the next.
    for (const char* s : {"", ".swapped", ".old"}) fs::remove_all(store_dir().string() + s, ec);
    ASSERT_TRUE(write_lean_store(store_dir(), decls));
  }
  LayerResult<LeanHit> call(std::string_view q, std::size_t k = 10) { return scan_lean_projects(root_, q, k); }
  // The call now, a call after every kept thing is dropped (a new daemon)
  // and the one query must agree.
  void expect_as_new(std::string_view q, const std::vector<std::string>& want) {
    // Has to come before the drop: this is the call that may still use what earlier calls kept.
    // Dropping first would turn both calls into fresh reads and the comparison would show nothing.
    auto now = call(q);
    ASSERT_TRUE(now) << now.error().message();
    common::drop_all_kept_state();
    auto fresh = call(q);
    ASSERT_TRUE(fresh) << fresh.error().message();
    EXPECT_EQ(*now, *fresh);
    EXPECT_EQ(*now, oracle(store_dir(), "p", q, 10));
    // The expected names are checked as well, because the three answers could agree with each
    // other and still be wrong.
    EXPECT_EQ(names_of(now), want);
  }

  // Declared before root_, whose initialiser uses it; members are initialised in declaration
  // order.
  test_support::TempDir scratch_{"lean-kept"};
  fs::path root_ = scratch_ / "lean";
};

const std::vector<FixtureDecl> kBefore = {decl("a", "alpha", "A.lean:1"), decl("b", "beta")};
// alpha stays but moves from A.lean:1 to A.lean:2, so a stale location is noticed even where the
// name is right. beta disappears, and gamma and delta are new.
const std::vector<FixtureDecl> kAfter = {decl("a", "alpha", "A.lean:2"), decl("g", "gamma"), decl("d", "delta")};

TEST_F(LeanKeptTest, EveryChangeOfTheStoreFileBetweenTwoCallsIsSeen) {
  // The other store's file, as a user would copy it over this one.
  const fs::path other = scratch_ / "other.oxi";
  ASSERT_TRUE(write_lean_store(other, kAfter));
  const std::string bytes = *common::read_file(other / std::string(ontology::kLeanStoreDbName));
  for (const auto& change : test_support::file_changes()) {
    SCOPED_TRACE(change.name);
    fresh_store(kBefore);
    // Lives to the end of the row, so the shift also covers the change and the calls after it.
    // Rows with same_tick go without it, and their store is still too recently written to be kept.
    std::optional<common::ScopedFileClockShift> settled;
    if (!change.same_tick) settled.emplace(2s);
    EXPECT_EQ(names_of(call("a")), (std::vector<std::string>{"alpha", "beta"}));
    // Repeated so that one call can be answered from what the call before it kept.
    EXPECT_EQ(names_of(call("a")), (std::vector<std::string>{"alpha", "beta"}));
    // Confirms that the row tests what it is meant to: one kept store when settled, none within
    // the same tick. Otherwise a change could be seen merely because nothing had been kept.
    EXPECT_EQ(kept_lean_stores(), change.same_tick ? 0u : 1u);
    change.apply(db(), bytes);
    // All three names of the new store contain an "a", and beta, which also does, has to be gone.
    expect_as_new("a", {"alpha", "gamma", "delta"});
  }
}

// A new declaration written with SQL, as the exporter's sqlite storage
// writes it.
std::string add_declaration(const std::string& local, const std::string& name) {
  // Both arguments go into the SQL unescaped, so a quote in them has to be doubled by the caller.
  // The IRI and the name are inserted first because the triple finds their ids by text; the
  // declName IRI is only looked up, so the store must already hold it.
  const std::string s = kNs + local;
  return "BEGIN; INSERT INTO uris(uri) VALUES('" + s + "'); INSERT INTO literals(text) VALUES('" + name +
         "'); INSERT INTO triples(subjectUri, predicateUri, objectLiteral) VALUES((SELECT id FROM uris WHERE uri='" +
         s + "'), (SELECT id FROM uris WHERE uri='" + kNs + "declName'), (SELECT id FROM literals WHERE text='" + name +
         "')); COMMIT;";
}

TEST_F(LeanKeptTest, EverySqliteWriteBetweenTwoCallsIsSeenAndNeverRefused) {
  for (const auto& change : test_support::sqlite_changes()) {
    SCOPED_TRACE(change.name);
    fresh_store(kBefore);
    {
      // The setup steps finish before the clock shift below, so their writes count as settled too.
      test_support::SqliteWriter setup(VELMORA_SQLITE_WRITER, db(), change.setup);
      ASSERT_EQ(setup.finish(), 0);
    }
    common::ScopedFileClockShift settled(2s);
    EXPECT_EQ(names_of(call("a")), (std::vector<std::string>{"alpha", "beta"}));
    EXPECT_EQ(names_of(call("a")), (std::vector<std::string>{"alpha", "beta"}));
    EXPECT_EQ(kept_lean_stores(), 1u);
    EXPECT_EQ(open_under(store_dir()), std::vector<std::string>{}) << "nothing of the store stays open after a call";
    // A call answered from what was kept leaves the files as they were.
    const auto look = common::FilesLook::of_sqlite(db());
    // Taken between two looks at the files, so a read that changed the database or its companions
    // would show up.
    EXPECT_EQ(names_of(call("a")), (std::vector<std::string>{"alpha", "beta"}));
    EXPECT_TRUE(look.same_as(common::FilesLook::of_sqlite(db())));
    // Stays alive through the next check, and finish() is called only after it, so the calls are
    // made while the other program may still have the database open.
    test_support::SqliteWriter writer(VELMORA_SQLITE_WRITER, db(), change.steps, add_declaration("z", "zeta_a"));
    expect_as_new("a", {"alpha", "beta", "zeta_a"});
    // A zero status shows that the reads did not make the writer's steps fail.
    EXPECT_EQ(writer.finish(), 0);
    EXPECT_EQ(open_under(store_dir()), std::vector<std::string>{});
    // And once the writer is gone.
    expect_as_new("a", {"alpha", "beta", "zeta_a"});
  }
}

// Stores the direct read leaves to Redland, or reads in another loop than
// Redland's: the answers are still those of the one query, in its order.
TEST_F(LeanKeptTest, StoresTheDirectReadLeavesToRedlandAnswerAsTheQuery) {
  struct Row {
    const char* name;
    std::string sql;
  };
  // A subquery pasted into each statement as the predicate's id, since ids are assigned by the
  // store and are not known here.
  const std::string declname = "(SELECT id FROM uris WHERE uri='" + kNs + "declName')";
  // Each statement is applied to a new store holding alpha, beta, alpha_c and alpha_e under the
  // subjects a, b, c and e, which is why the SQL refers to those names and subjects. The rows that
  // add an index change no data; they can only change the order in which triples are walked, and
  // so which hits a small limit keeps.
  const std::vector<Row> rows = {
      {"a name in a named graph",
       "INSERT INTO uris(uri) VALUES('https://example.org/graph'); INSERT INTO literals(text) VALUES('alpha_g');"
       "INSERT INTO triples(subjectUri, predicateUri, objectLiteral, contextUri) VALUES((SELECT id FROM uris WHERE "
       "uri='" + kNs + "b'), " + declname + ", (SELECT id FROM literals WHERE text='alpha_g'), (SELECT id FROM uris "
       "WHERE uri='https://example.org/graph'));"},
      {"a name whose literal is missing",
       "INSERT INTO triples(subjectUri, predicateUri, objectLiteral) VALUES((SELECT id FROM uris WHERE uri='" + kNs +
           "b'), " + declname + ", 99999);"},
      {"an index on the predicate that walks in another order",
       "CREATE INDEX by_object ON triples(predicateUri, objectLiteral DESC);"},
      {"a covering index for the names walk only",
       "CREATE INDEX by_p ON triples(predicateUri); CREATE INDEX names_walk ON triples(predicateUri, subjectUri, "
       "subjectBlank, objectUri, objectBlank, objectLiteral DESC, contextUri);"},
      {"a subject with a quote in its IRI", add_declaration("it''s", "alpha_q")},
      {"a name of a blank node subject",
       "INSERT INTO blanks(blank) VALUES('b1'); INSERT INTO literals(text) VALUES('alpha_b');"
       "INSERT INTO triples(subjectBlank, predicateUri, objectLiteral) VALUES((SELECT id FROM blanks WHERE "
       "blank='b1'), " + declname + ", (SELECT id FROM literals WHERE text='alpha_b'));"},
      {"a name that is an IRI",
       "INSERT INTO uris(uri) VALUES('https://example.org/alpha_iri');"
       "INSERT INTO triples(subjectUri, predicateUri, objectUri) VALUES((SELECT id FROM uris WHERE uri='" + kNs +
           "c'), " + declname + ", (SELECT id FROM uris WHERE uri='https://example.org/alpha_iri'));"},
      {"a name that is a blank node",
       "INSERT INTO blanks(blank) VALUES('alpha_blank');"
       "INSERT INTO triples(subjectUri, predicateUri, objectBlank) VALUES((SELECT id FROM uris WHERE uri='" + kNs +
           "c'), " + declname + ", (SELECT id FROM blanks WHERE blank='alpha_blank'));"},
      {"a name held as a blob", "UPDATE literals SET text = CAST(text AS BLOB) WHERE text = 'alpha_c';"},
      {"a name with a NUL in it", "UPDATE literals SET text = 'alpha' || char(0) || 'x' WHERE text = 'alpha_e';"},
      {"a subject id held as text",
       "UPDATE triples SET subjectUri = CAST(subjectUri AS TEXT) || 'x' WHERE objectLiteral = (SELECT id FROM "
       "literals WHERE text = 'beta');"},
      {"a statement with both kinds of subject",
       "UPDATE triples SET subjectBlank = 1 WHERE objectLiteral = (SELECT id FROM literals WHERE text = 'beta');"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fresh_store({decl("a", "alpha", "A.lean:1"), decl("b", "beta"), decl("c", "alpha_c"), decl("e", "alpha_e")});
    test_support::SqliteWriter writer(VELMORA_SQLITE_WRITER, db(), {"sql:" + row.sql});
    ASSERT_EQ(writer.finish(), 0);
    // The empty text matches every name, "alpha" leaves out beta, "a" takes it in again, and
    // "nothing" matches none.
    for (const std::string q : {"", "alpha", "a", "nothing"}) {
      // The small limits cut inside the matches, so a different walking order shows as different
      // hits and not just as a different sequence.
      for (std::size_t k : {1u, 2u, 3u, 10u}) {
        SCOPED_TRACE("query '" + q + "' top_k " + std::to_string(k));
        auto r = call(q, k);
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(*r, oracle(store_dir(), "p", q, k));
      }
    }
  }
}

}  // namespace
}  // namespace velmora::compose
