/*
 * Tests the Lean ontology store: opening it for writing or reading, running SPARQL queries on it,
 * escaping literals and wording errors. The fixture writes a small store with Redland, and the
 * tests then open it through `lean_store_open` or `lean_store_open_read` and query the result. An
 * open store holds a lock until it is destroyed, so the lifetime of the handles in a test decides
 * whether another open succeeds.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <latch>
#include <thread>

#include "lean_store_fixture.hpp"
#include "support/temp_dir.hpp"
#include "velmora_ontology/lean_store.hpp"

namespace vo = velmora::ontology;
namespace fs = std::filesystem;
using vo::testing::FixtureDecl;
using vo::testing::FixtureLiteral;

class LeanStoreTest : public ::testing::Test {
 protected:
  // The first declaration has a type, a signature and a sorry flag; the second has only a name, so
  // queries can show what a missing property does. That name contains a quote and a backslash to
  // exercise the escaping.
  void SetUp() override {
    ASSERT_TRUE(vo::testing::write_lean_store(
        store_, {
                    {.subject = "https://x.test/d/1",
                     .name = "Foo.bar",
                     .kind_iri = std::string(vo::kTessaranNamespaceIri) + "Theorem",
                     .signature = "1 = 1",
                     .has_sorry = FixtureLiteral{"true", vo::testing::kXsdBoolean}},
                    {.subject = "https://x.test/d/2", .name = "Quote\"and\\slash"},
                }));
  }

  // Puts the prefix line before the query, so bodies can use `tsr:`. A failed query is recorded as
  // a test failure and an empty result is returned, which lets the caller go on without
  // dereferencing an error.
  vo::QueryResults ask_ok(vo::LeanStore& s, const std::string& body) {
    auto r = vo::lean_store_query(s, vo::tessaran_prefix_line() + body);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : vo::QueryResults{};
  }

  // The order of these members matters: `root_` is initialised from `tmp_`, and `store_` from
  // `root_`.
  velmora::test_support::TempDir tmp_{"lean-store"};
  fs::path root_ = tmp_.path();
  fs::path store_ = root_ / "proj" / "store.oxi";
};

TEST_F(LeanStoreTest, AskAnswersTrueAndFalse) {
  auto s = vo::lean_store_open(store_);
  ASSERT_TRUE(s) << s.error().message();
  struct Row {
    std::string body;
    bool expected;
  };
  // The fourth row matches only if the escaped name parses back to the stored one. The fifth asks
  // the same declaration for a sorry flag, which it lacks, so the answer is false and not an
  // error.
  const Row rows[] = {
      {R"(ASK { ?d tsr:declName "Foo.bar" })", true},
      {R"(ASK { ?d tsr:declName "Foo.baz" })", false},
      {R"(ASK { ?d tsr:declName "Foo.bar" ; tsr:hasSorry true })", true},
      {"ASK { ?d tsr:declName \"" + vo::escape_sparql_literal("Quote\"and\\slash") + "\" }", true},
      {"ASK { ?d tsr:declName \"" + vo::escape_sparql_literal("Quote\"and\\slash") + "\" ; tsr:hasSorry true }", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.body);
    auto r = ask_ok(*s, row.body);
    EXPECT_EQ(r.form, vo::QueryResults::Form::Boolean);
    EXPECT_EQ(r.boolean, row.expected);
  }
}

TEST_F(LeanStoreTest, SelectGivesSolutionsWithTerms) {
  auto s = vo::lean_store_open(store_);
  ASSERT_TRUE(s);
  // The filter leaves out the second declaration, whose name lacks "Foo", so one solution remains,
  // well under the limit of 5.
  auto r = ask_ok(*s,
                  "SELECT ?name ?kind ?sorry WHERE { ?d tsr:declName ?name . OPTIONAL { ?d a ?kind . } "
                  "OPTIONAL { ?d tsr:hasSorry ?sorry . } FILTER(CONTAINS(STR(?name), \"Foo\")) } LIMIT 5");
  ASSERT_EQ(r.form, vo::QueryResults::Form::Solutions);
  ASSERT_EQ(r.solutions.size(), 1u);
  const auto& sol = r.solutions[0];
  EXPECT_EQ(sol.at("name").value, "Foo.bar");
  EXPECT_EQ(sol.at("name").type, vo::RdfTerm::Type::Literal);
  EXPECT_EQ(sol.at("kind").type, vo::RdfTerm::Type::Iri);
  EXPECT_EQ(sol.at("kind").value, std::string(vo::kTessaranNamespaceIri) + "Theorem");
  EXPECT_EQ(sol.at("sorry").value, "true");
  EXPECT_EQ(sol.at("sorry").datatype, vo::testing::kXsdBoolean);

  // An unbound OPTIONAL variable is absent from the solution.
  auto all = ask_ok(*s, "SELECT ?name ?kind WHERE { ?d tsr:declName ?name . OPTIONAL { ?d a ?kind . } }");
  ASSERT_EQ(all.solutions.size(), 2u);
  int without_kind = 0;
  // Adds 1 for every solution without `kind`; only the declaration that was stored without a type
  // should count.
  for (const auto& x : all.solutions) without_kind += x.count("kind") == 0;
  EXPECT_EQ(without_kind, 1);
}

TEST_F(LeanStoreTest, QueryErrors) {
  auto s = vo::lean_store_open(store_);
  ASSERT_TRUE(s);
  struct Row {
    const char* name;
    std::string query;
  };
  // The last query is built with an explicit length because construction from a plain C string
  // would stop at the NUL and lose the rest.
  const Row rows[] = {
      {"line feed in a literal", vo::tessaran_prefix_line() + "ASK { ?d tsr:declName \"a\nb\" }"},
      {"not SPARQL", "this is not a query"},
      {"embedded NUL", std::string("ASK { ?d ?p \"a\0\" }", 19)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = vo::lean_store_query(*s, row.query);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), vo::OntologyError::Kind::Sparql);
    // Only the prefix is compared, so the detail after it may vary.
    EXPECT_EQ(r.error().message().rfind("redland sparql evaluation error: ", 0), 0u) << r.error().message();
  }
  // The store stays usable after a failed query.
  EXPECT_TRUE(ask_ok(*s, R"(ASK { ?d tsr:declName "Foo.bar" })").boolean);
}

TEST_F(LeanStoreTest, ExclusiveWhileOpen) {
  auto first = vo::lean_store_open(store_);
  ASSERT_TRUE(first);
  auto second = vo::lean_store_open(store_);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind(), vo::OntologyError::Kind::Store);
  // Assigning an error destroys the store held in `first` and so releases its lock, which the
  // third open depends on.
  first = std::unexpected(vo::OntologyError::store("dropped"));
  auto third = vo::lean_store_open(store_);
  EXPECT_TRUE(third);
}

// Read opens share the store with each other; a writer's exclusive open and
// a reader's open keep each other out.
TEST_F(LeanStoreTest, ReadersShareAndWritersExclude) {
  struct Case {
    const char* name;
    bool first_reads, second_reads, second_opens;
  } cases[] = {
      {"reader beside reader", true, true, true},
      {"reader while a writer holds it", false, true, false},
      {"writer while a reader holds it", true, false, false},
      {"writer while a writer holds it", false, false, false},
  };
  auto open = [&](bool reads) { return reads ? vo::lean_store_open_read(store_) : vo::lean_store_open(store_); };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto first = open(c.first_reads);
    ASSERT_TRUE(first) << first.error().message();
    // Both handles live until the end of the iteration, so the opens overlap within a case and the
    // store is free again for the next one.
    auto second = open(c.second_reads);
    ASSERT_EQ(second.has_value(), c.second_opens) << (second ? "" : second.error().message());
    if (second) {
      EXPECT_TRUE(ask_ok(*second, R"(ASK { ?d tsr:declName "Foo.bar" })").boolean);
      // The first reader is asked after the second, to show that a later open does not disturb an
      // earlier one.
      EXPECT_TRUE(ask_ok(*first, R"(ASK { ?d tsr:declName "Foo.bar" })").boolean);
    } else {
      EXPECT_EQ(second.error().kind(), vo::OntologyError::Kind::Store);
    }
  }
}

TEST_F(LeanStoreTest, ManyThreadsReadOneStoreAtOnce) {
  constexpr int kThreads = 16;
  // Holds every thread until all 16 have arrived, so that their opens are likely to overlap.
  std::latch start(kThreads);
  std::atomic<int> answered{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&] {
      start.arrive_and_wait();
      for (int round = 0; round < 5; ++round) {
        auto s = vo::lean_store_open_read(store_);
        // A refused open is not retried. It leaves the total short of 16 * 5 = 80, and the check
        // after the joins fails.
        if (!s) continue;
        auto r = vo::lean_store_query(*s, vo::tessaran_prefix_line() + R"(SELECT ?d WHERE { ?d tsr:declName "Foo.bar" })");
        if (r && r->solutions.size() == 1) ++answered;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(answered.load(), kThreads * 5);
}

// A read open creates the missing directory but no database file, and queries then see an empty
// store. The file is looked for after the query, so the query must not create it either.
TEST_F(LeanStoreTest, ReadOpenOfAnEmptyDirectoryWritesNoStore) {
  auto fresh = root_ / "new" / "store.oxi";
  auto s = vo::lean_store_open_read(fresh);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_TRUE(fs::is_directory(fresh));
  EXPECT_FALSE(ask_ok(*s, R"(ASK { ?d tsr:declName "Foo.bar" })").boolean);
  EXPECT_FALSE(fs::exists(fresh / std::string(vo::kLeanStoreDbName)));

  // A plain file stands where the directory should be; this is reported as Io, whereas a store
  // held by someone else gives Store.
  auto file = root_ / "plain-file";
  std::ofstream(file) << "x";
  auto bad = vo::lean_store_open_read(file);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), vo::OntologyError::Kind::Io);
}

// The writing open also makes a missing directory and starts out empty, and it refuses a plain
// file with the same error kind as the read open.
TEST_F(LeanStoreTest, OpenCreatesMissingStoreAndRefusesAFile) {
  auto fresh = root_ / "new" / "store.oxi";
  auto s = vo::lean_store_open(fresh);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_TRUE(fs::is_directory(fresh));
  EXPECT_FALSE(ask_ok(*s, R"(ASK { ?d tsr:declName "Foo.bar" })").boolean);

  auto file = root_ / "plain-file";
  std::ofstream(file) << "x";
  auto bad = vo::lean_store_open(file);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), vo::OntologyError::Kind::Io);
  EXPECT_EQ(bad.error().message().rfind("io: ", 0), 0u);
}

// Backslashes have to be doubled before quotes are escaped; the other way round, the backslash put
// before a quote would itself be doubled. A backslash followed by a quote thus becomes three
// backslashes and a quote.
TEST(SparqlEscapeTest, BackslashesThenQuotes) {
  EXPECT_EQ(vo::escape_sparql_literal(R"(a"b\c)"), R"(a\"b\\c)");
  EXPECT_EQ(vo::escape_sparql_literal("\\\""), "\\\\\\\"");
  // Line feeds and single quotes pass unchanged, so escaping does not make a text with a line feed
  // usable in a quoted literal: `QueryErrors` shows such a query refused.
  EXPECT_EQ(vo::escape_sparql_literal("line\nfeed'"), "line\nfeed'");
  EXPECT_EQ(vo::tessaran_prefix_line(), "PREFIX tsr: <https://tessaran.dev/ontology#>\n");
}

TEST(OntologyErrorTest, Messages) {
  using E = vo::OntologyError;
  using X = vo::ExportError;
  struct Row {
    const char* name;
    E error;
    std::string message;
  };
  // Pins the full wording for each factory. Errors made by `export_failed` show the export error's
  // own text with nothing added, and the list of script paths is printed with its quotes escaped.
  const Row rows[] = {
      {"io", E::io(std::make_error_code(std::errc::permission_denied)), "io: Permission denied"},
      {"turtle parse", E::turtle_parse(3, "bad"), "turtle parse error at line 3: bad"},
      {"class", E::unknown_declaration_class("X"), "unknown declaration class: X"},
      {"predicate", E::missing_predicate("tsr:declName", "<s>"), "missing required predicate `tsr:declName` on <s>"},
      {"malformed", E::malformed_iri("x"), "malformed IRI: x"},
      {"invalid", E::invalid_iri("y"), "invalid IRI: y"},
      {"version", E::unsupported_version("0.3.0"),
       "unsupported ontology version: found 0.3.0, this consumer supports 0.1.x and 0.2.x"},
      {"store", E::store("locked"), "redland store error: locked"},
      {"sparql", E::sparql("syntax"), "redland sparql evaluation error: syntax"},
      {"turtle load", E::turtle_load("t"), "redland turtle load error: t"},
      {"schema", E::schema("a", "b"), "schema error: a: b"},
      {"spawn", E::export_failed(X::spawn("lake", std::make_error_code(std::errc::no_such_file_or_directory))),
       "failed to spawn `lake`: No such file or directory"},
      {"exit", E::export_failed(X::exit(2, "boom")), "lake exited with code 2; stderr:\nboom"},
      {"timeout", E::export_failed(X::timeout(30)),
       "lake exe did not exit within 30s wall clock; process group SIGKILLed"},
      {"toolchain", E::export_failed(X::toolchain_mismatch("a", "b")), "toolchain mismatch: expected a, found b"},
      {"not built", E::export_failed(X::not_built("/p", "M")),
       "host project at /p is not built (missing module `M`); run `lake build` in the project before retrying"},
      {"script", E::export_failed(X::script_not_found({"/a", "/b \"c\""})),
       R"(export script not found in any of: ["/a", "/b \"c\""])"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.error.message(), row.message);
  }
  // The source is the inner text without the message's prefix; an IRI error has no underlying
  // cause to give.
  EXPECT_EQ(E::store("locked").source(), "locked");
  EXPECT_EQ(E::malformed_iri("x").source(), std::nullopt);
}
