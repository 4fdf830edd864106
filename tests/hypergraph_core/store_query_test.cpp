/*
 * Damaged or bulk rows are written as SQL on the raw connection, then read through the store, and
 * the outcome is checked against what the SQL wrote or against a second way of reading the same
 * rows. Rows written by hand belong to the workspace ws() returns, while records built with node()
 * and edge() start in the fixture's ws_, so a query has to name the matching one. Failures are
 * told apart by kind and by whether the database or the row's content is at fault. The larger
 * tests fill the tables in one transaction and commit before the store reads.
 */
#include "store_fixture.hpp"

#include <functional>
#include <optional>

#include "hypergraph_core/busy_reads.hpp"
#include "hypergraph_core/store_reader.hpp"

namespace hgtest {

using Kind = hc::HypergraphError::Kind;

namespace {
// All three are 26-character ULIDs. kBy comes directly after kWs in ULID order (RZ carries to S0),
// and the second workspace used further down, ending in S1, comes after both.
constexpr const char* kId = "01ARZ3NDEKTSV4RRFFQ69G5FAV";
constexpr const char* kWs = "01BX5ZZKBKACTAV9WEVGEMMVRZ";
constexpr const char* kBy = "01BX5ZZKBKACTAV9WEVGEMMVS0";
}  // namespace

class StoreQueryTest : public StoreTest {
 protected:
  // Inserts a node row by hand; each argument is an SQL expression.
  void insert_node_row(const std::string& id, const std::string& attrs, const std::string& i18n = "'{}'",
                       const std::string& kind = "'x.y'", const std::string& version = "'0.1'",
                       const std::string& created_at = "1", const std::string& created_by = std::string("'") + kBy + "'") {
    // There is no column list, so the values must follow the table's column order. Arguments go in
    // unquoted, which lets a caller pass a blob literal or a CAST; plain text must bring its own
    // quotes.
    auto sql = "INSERT INTO nodes VALUES (" + id + ", '" + kWs + "', " + kind + ", " + version + ", " + attrs + ", " +
               i18n + ", 'h', " + created_at + ", " + created_by + ")";
    // A fatal assertion in a helper leaves the helper alone, so the calling test goes on after a
    // failed insert.
    ASSERT_EQ(raw_exec(sql), "") << sql;
  }
  // Querying with ws_ instead would find none of the rows inserted by hand.
  hc::WorkspaceId ws() const { return *hc::WorkspaceId::parse(kWs); }
};

TEST_F(StoreQueryTest, AbsentAndEmpty) {
  auto id = hc::NodeId::mint();
  auto got = store().get_node(id);
  // There are two layers: the outer result says the read worked, the inner optional says whether
  // the node exists. An absent node is a success with an empty optional, not an error.
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->has_value());
  EXPECT_TRUE(store().edges_from(id)->empty());
  EXPECT_TRUE(store().edges_to(id)->empty());
  EXPECT_TRUE(store().nodes_by_kind(ws_, kind("x.y"))->empty());
  EXPECT_EQ(*store().count_nodes(ws_), 0u);
  EXPECT_EQ(*store().count_edges(ws_), 0u);
}

TEST_F(StoreQueryTest, BadNodeRows) {
  struct Row {
    const char* name;
    std::string attrs, i18n, kind, version, created_at, created_by;
    Kind expected;
    std::string message;  // exact when not empty
  };
  const std::string by = std::string("'") + kBy + "'";
  // SQLite keeps a value it cannot convert: 'soon' stays TEXT and 1.5 stays REAL even where an
  // integer is expected, and a blob literal stays a blob. CAST(... AS TEXT) puts arbitrary bytes
  // under the TEXT class, so that row passes a check of the class and has to be caught by a check
  // of the encoding.
  const Row rows[] = {
      {"attrs not JSON", "'{nope'", "'{}'", "'x.y'", "'0.1'", "1", by, Kind::Json, ""},
      {"attrs trailing text", "'{} x'", "'{}'", "'x.y'", "'0.1'", "1", by, Kind::Json, ""},
      {"attrs with blanks", "'  {\"a\":1}  '", "'{}'", "'x.y'", "'0.1'", "1", by, Kind::Storage /*unused*/, "ok"},
      {"i18n array", "'{}'", "'[]'", "'x.y'", "'0.1'", "1", by, Kind::Json, ""},
      {"i18n null", "'{}'", "'null'", "'x.y'", "'0.1'", "1", by, Kind::Json, ""},
      {"i18n empty text", "'{}'", "''", "'x.y'", "'0.1'", "1", by, Kind::Json, ""},
      {"kind ends at its dot", "'{}'", "'{}'", "'ab.'", "'0.1'", "1", by, Kind::MalformedSchemaKind,
       "schema kind 'ab.' is malformed; expected 'namespace.local-name'"},
      {"kind starts with dot", "'{}'", "'{}'", "'.ab'", "'0.1'", "1", by, Kind::MalformedSchemaKind, ""},
      {"version with two dots", "'{}'", "'{}'", "'x.y'", "'1.2.3'", "1", by, Kind::Storage,
       "storage error: invalid schema_version: 1.2.3"},
      {"created_by not a ULID", "'{}'", "'{}'", "'x.y'", "'0.1'", "1", "'nope'", Kind::InvalidUlid,
       "invalid ULID: invalid length"},
      {"created_at text", "'{}'", "'{}'", "'x.y'", "'0.1'", "'soon'", by, Kind::Storage, ""},
      {"created_at fraction", "'{}'", "'{}'", "'x.y'", "'0.1'", "1.5", by, Kind::Storage, ""},
      {"attrs as blob", "X'7B7D'", "'{}'", "'x.y'", "'0.1'", "1", by, Kind::Storage, ""},
      {"kind not UTF-8", "'{}'", "'{}'", "CAST(X'782EFF' AS TEXT)", "'0.1'", "1", by, Kind::Storage, ""},
      // attrs are checked before everything else.
      {"attrs and kind bad", "'{nope'", "'{}'", "'ab'", "'x'", "1", "'nope'", Kind::Json, ""},
      {"i18n before ids", "'{}'", "'[]'", "'x.y'", "'0.1'", "1", "'nope'", Kind::Json, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh id per row; the kind may be invalid, so look rows up by id.
    auto id = hc::NodeId::mint();
    insert_node_row("'" + id.to_string() + "'", row.attrs, row.i18n, row.kind, row.version, row.created_at,
                    row.created_by);
    auto got = store().get_node(id);
    // The message "ok" marks a row that must read successfully; its expected kind is ignored.
    // Blanks around the JSON are allowed, while other trailing text is not.
    if (row.message == "ok") {
      ASSERT_TRUE(got && *got) << got.error().message();
      EXPECT_EQ((*got)->attrs, json::parse(R"({"a":1})"));
      continue;
    }
    // A bad row must not pass as an absent one, so the failure text says which of the two came
    // back.
    ASSERT_FALSE(got) << "row read as " << (got && *got ? "present" : "absent");
    EXPECT_EQ(got.error().kind(), row.expected) << got.error().message();
    // The row is there: its content is at fault, not the database.
    EXPECT_FALSE(got.error().is_database_failure());
    if (!row.message.empty()) {
      EXPECT_EQ(got.error().message(), row.message);
    }
  }
}

// A file held by another writer is a database failure, never an absent node
// or an empty list, whichever operation meets it.
TEST_F(StoreQueryTest, HeldFileIsADatabaseFailure) {
  auto id = hc::NodeId::mint();
  insert_node_row("'" + id.to_string() + "'", "'{}'");
  // The reads return different result types. Reducing each to an optional error lets one table
  // hold them all.
  auto err = [](const auto& r) -> std::optional<hc::HypergraphError> {
    if (r) return std::nullopt;
    return r.error();
  };
  struct Case {
    const char* name;
    const char* needle;
    std::function<std::optional<hc::HypergraphError>()> run;
  } cases[] = {
      {"get_node", "FROM nodes WHERE id", [&] { return err(store().get_node(id)); }},
      {"nodes_by_kind", "FROM nodes WHERE workspace_id", [&] { return err(store().nodes_by_kind(ws(), kind("x.y"))); }},
      {"edges_from", "FROM edges WHERE source", [&] { return err(store().edges_from(id)); }},
      {"count_nodes", "COUNT(*) FROM nodes", [&] { return err(store().count_nodes(ws())); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Lives for one iteration, so the file is free again before the next case and before the read
    // after the loop. The needle is a piece of the SQL of the read under test.
    hc::testing::BusyAfter busy(store(), path_, c.needle);
    auto e = c.run();
    // Checked first, so that a needle matching no statement is reported as such and not as a read
    // that wrongly succeeded.
    ASSERT_TRUE(busy.fired());
    ASSERT_TRUE(e.has_value());
    // Storage is also the kind for some bad rows, such as a malformed version. is_database_failure
    // and the SQLite code are what set a lock apart from those.
    EXPECT_EQ(e->kind(), Kind::Storage);
    EXPECT_TRUE(e->is_database_failure());
    EXPECT_EQ(e->sqlite_code(), SQLITE_BUSY);
    EXPECT_EQ(e->message(), "storage error: database is locked");
  }
  // Released: the same reads succeed again.
  auto got = store().get_node(id);
  ASSERT_TRUE(got && *got);
}

TEST_F(StoreQueryTest, ListQueryFailsWholeOnLastBadRow) {
  auto good = hc::NodeId::mint();
  insert_node_row("'" + good.to_string() + "'", "'{}'");
  // Inserted after the good row, so the failure comes once a valid node has already been read. The
  // result must still be an error and not a list of one.
  insert_node_row("'not-a-ulid'", "'{}'");
  auto r = store().nodes_by_kind(ws(), kind("x.y"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Kind::InvalidUlid);
}

// Every node or edge of a kind is read in pages (no read may hold the file
// for long); the list is still whole and in append order across pages, and
// a bad row in a later page still fails the whole list.
TEST_F(StoreQueryTest, KindListsReadPastManyPagesInAppendOrder) {
  std::vector<hc::NodeId> ids;
  // One transaction spares a file sync per insert. It also holds the write lock, so it is
  // committed before the store reads.
  ASSERT_EQ(raw_exec("BEGIN"), "");
  for (int i = 0; i < 9000; ++i) {
    ids.push_back(hc::NodeId::mint());
    insert_node_row("'" + ids.back().to_string() + "'", "'{\"i\":" + std::to_string(i) + "}'");
  }
  ASSERT_EQ(raw_exec("COMMIT"), "");
  auto nodes = store().nodes_by_kind(ws(), kind("x.y"));
  ASSERT_TRUE(nodes) << nodes.error().message();
  ASSERT_EQ(nodes->size(), ids.size());
  // Samples seven positions, 0, 1499, 2998 and so on up to 8994; the last element is checked
  // separately below. Attribute i was written from the loop counter, so it must equal the position
  // in the list.
  for (std::size_t i = 0; i < ids.size(); i += 1499) {
    SCOPED_TRACE(i);
    EXPECT_EQ((*nodes)[i].id, ids[i]);
    EXPECT_EQ((*nodes)[i].attrs["i"], static_cast<int>(i));
  }
  EXPECT_EQ(nodes->back().id, ids.back());

  // Appended last, this row lies behind all 9000 good ones, so the pages before it have been read
  // by the time it fails.
  insert_node_row("'not-a-ulid'", "'{}'");
  auto failed = store().nodes_by_kind(ws(), kind("x.y"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), Kind::InvalidUlid);
}

TEST_F(StoreQueryTest, CreatedAtTextFailsListAndGet) {
  auto id = hc::NodeId::mint();
  insert_node_row("'" + id.to_string() + "'", "'{}'", "'{}'", "'x.y'", "'0.1'", "'later'");
  auto listed = store().nodes_by_kind(ws(), kind("x.y"));
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().kind(), Kind::Storage);
  // The index counts from 0 in table order: id, workspace, kind, version, attrs, i18n and hash
  // take 0 to 6, which puts created_at at 7.
  EXPECT_EQ(listed.error().message(), "storage error: column created_at (index 7) holds TEXT, expected INTEGER");
  auto got = store().get_node(id);
  ASSERT_FALSE(got);
  // Both routes must describe the same bad row with equal errors, not just with the same kind.
  EXPECT_EQ(got.error(), listed.error());
}

// Two faults of different kinds show the order of work. Converting edge by edge would meet the
// first edge's attrs and give Json. Getting InvalidUlid means the second edge's target was read
// before the first edge's attrs were parsed.
TEST_F(StoreQueryTest, EdgeRowsAreAllReadBeforeAnyIsConverted) {
  // First edge: attrs not JSON. Second edge: a target that is not a ULID.
  const std::string src = kId;
  ASSERT_EQ(raw_exec("INSERT INTO edges VALUES ('" + hc::EdgeId::mint().to_string() + "', '" + kWs + "', 'x.y', '0.1', '" +
                     src + "', '{nope', 'h', 1, '" + kBy + "')"),
            "");
  auto second = hc::EdgeId::mint().to_string();
  ASSERT_EQ(raw_exec("INSERT INTO edges VALUES ('" + second + "', '" + kWs + "', 'x.y', '0.1', '" + src + "', '{}', 'h', 1, '" +
                     kBy + "')"),
            "");
  ASSERT_EQ(raw_exec("INSERT INTO edge_targets VALUES ('" + second + "', 'bogus', 0)"), "");
  auto r = store().edges_from(nid(kId));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Kind::InvalidUlid);
  auto k = store().edges_by_kind(ws(), kind("x.y"));
  ASSERT_FALSE(k);
  EXPECT_EQ(k.error().kind(), Kind::InvalidUlid);
}

TEST_F(StoreQueryTest, EdgeTargetOfWrongStorageClass) {
  auto e = hc::EdgeId::mint().to_string();
  ASSERT_EQ(raw_exec("INSERT INTO edges VALUES ('" + e + "', '" + kWs + "', 'x.y', '0.1', '" + kId + "', '{}', 'h', 1, '" + kBy +
                     "')"),
            "");
  // TEXT affinity turns a number into text; a blob stays a blob.
  ASSERT_EQ(raw_exec("INSERT INTO edge_targets VALUES ('" + e + "', X'3432', 0)"), "");
  auto from = store().edges_from(nid(kId));
  ASSERT_FALSE(from);
  // Storage here, against InvalidUlid for the text target 'bogus' in the test above: the storage
  // class is checked before the value is parsed as an id.
  EXPECT_EQ(from.error().kind(), Kind::Storage);
}

TEST_F(StoreQueryTest, WorkspaceScoping) {
  auto mine = append(node());
  auto other_ws = hc::WorkspaceId::mint();
  auto theirs = node();
  theirs.workspace_id = other_ws;
  append(theirs);
  // The edge starts at a node of ws_ but is itself filed under other_ws. Scoped queries must go by
  // the edge's own workspace and not by that of its endpoints.
  auto e = edge(mine.id, {theirs.id});
  e.workspace_id = other_ws;
  append(e);

  auto by_kind = store().nodes_by_kind(ws_, mine.kind);
  ASSERT_TRUE(by_kind);
  ASSERT_EQ(by_kind->size(), 1u);
  EXPECT_EQ((*by_kind)[0].id, mine.id);
  EXPECT_TRUE(store().edges_by_kind(ws_, e.kind)->empty());
  EXPECT_EQ(*store().count_nodes(ws_), 1u);
  EXPECT_EQ(*store().count_edges(ws_), 0u);
  EXPECT_EQ(*store().count_edges(other_ws), 1u);
  // Lookups by id and by endpoint see every workspace.
  EXPECT_TRUE(*store().get_node(theirs.id));
  EXPECT_EQ(store().edges_from(mine.id)->size(), 1u);
  EXPECT_EQ(store().edges_to(theirs.id)->size(), 1u);
}

TEST_F(StoreQueryTest, RecordsRoundTrip) {
  // The value of big is 2^64 - 1, which fits an unsigned 64-bit integer but neither a signed one
  // nor, exactly, a double.
  auto n = node("x.y", json::parse(R"({"f":1.5,"i":-3,"big":18446744073709551615,"s":"é\t","n":null})"));
  n.i18n["de"] = json::parse(R"({"text":"ja"})");
  n.i18n["fr"] = json("oui");
  append(n);
  auto got = store().get_node(n.id);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, n);
  // JSON equality compares numbers by value across types, so big read back as a double could still
  // equal the original. The types are therefore checked on their own.
  EXPECT_TRUE((*got)->attrs["f"].is_number_float());
  EXPECT_TRUE((*got)->attrs["big"].is_number_unsigned());

  // A stored hash that does not match is returned as stored.
  insert_node_row("'" + std::string(kId) + "'", "'{}'");
  auto raw_node = store().get_node(nid(kId));
  ASSERT_TRUE(raw_node && *raw_node);
  EXPECT_EQ((*raw_node)->content_hash, "h");
}

// A scan cut into parts read at once gives, part after part, what the reads
// kind by kind give: the same rows in the same order, none twice, none lost
// at the cuts.
TEST_F(StoreQueryTest, ScansInPartsReadEveryRowOnceInRowidOrder) {
  constexpr int kRows = 140000;  // enough for three parts
  ASSERT_EQ(raw_exec("BEGIN"), "");
  // The CTE counts i from 1 to kRows. A 14-character prefix plus 12 zero-padded digits makes a
  // 26-character ULID, so i = 7 gives 01ARZ3NDEKTSV4000000000007, and ids ascend with i. Kinds
  // rotate by i % 3, which mixes the three throughout the table instead of leaving them in blocks.
  ASSERT_EQ(raw_exec(std::string("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ") +
                     std::to_string(kRows) +
                     ") INSERT INTO nodes SELECT printf('01ARZ3NDEKTSV4%012d', i), '" + kWs +
                     "', CASE i % 3 WHEN 0 THEN 'a.x' WHEN 1 THEN 'b.y' ELSE 'c.z' END, '0.1', "
                     "'{\"i\":' || i || '}', '{}', 'h', 1, '" + kBy + "' FROM n"),
            "");
  // Makes one edge per node, with that node as its source and the node's workspace copied over.
  ASSERT_EQ(raw_exec(std::string("INSERT INTO edges SELECT printf('01BRZ3NDEKTSV4%012d', rowid), workspace_id, 'r.e', "
                                 "'0.1', id, '{}', 'h', 1, created_by FROM nodes")),
            "");
  // Gives every edge one target at index 0, the node with the same rowid. The calls to
  // targets.front() below need at least one target.
  ASSERT_EQ(raw_exec("INSERT INTO edge_targets SELECT e.id, n.id, 0 FROM edges e JOIN nodes n ON n.rowid = e.rowid"), "");
  ASSERT_EQ(raw_exec("COMMIT"), "");

  // Deliberately not in alphabetical order: the callback's k is a position in this array, so 0
  // means b.y. Rows of c.z are in the table but must not be visited.
  const hc::SchemaKind kinds[] = {kind("b.y"), kind("a.x")};
  // Sized before the visit, with one vector per part. Parts read at the same time then append to
  // separate vectors and need no lock.
  std::vector<std::vector<std::pair<std::size_t, std::string>>> parts(3);
  auto visited = store().visit_node_texts_of_kinds(
      ws(), kinds, 3, [&](std::size_t part, std::size_t k, const hc::HypergraphStore::NodeText& n) {
        parts.at(part).emplace_back(k, n.id.to_string() + std::string(n.attrs));
        return true;
      });
  ASSERT_TRUE(visited) << visited.error().message();
  std::vector<std::string> got[2];
  // Joining the parts by number must restore rowid order within each kind. An empty part would
  // mean the scan was not really cut in three.
  for (const auto& part : parts) {
    EXPECT_FALSE(part.empty());
    for (const auto& [k, text] : part) got[k].push_back(text);
  }
  for (std::size_t k = 0; k < 2; ++k) {
    SCOPED_TRACE(kinds[k].str());
    auto nodes = store().nodes_by_kind(ws(), kinds[k]);
    ASSERT_TRUE(nodes);
    std::vector<std::string> want;
    // The SQL wrote the attributes without blanks, as in {"i":7}, which is also how dump() prints
    // them, so stored text and re-serialised JSON can be compared directly.
    for (const auto& n : *nodes) want.push_back(n.id.to_string() + n.attrs.dump());
    EXPECT_EQ(got[k], want);
  }

  std::vector<std::vector<std::string>> edge_parts(3);
  auto edges_visited = store().visit_edge_texts_of_kind(kind("r.e"), 3, [&](std::size_t part, const hc::HypergraphStore::EdgeText& e) {
    edge_parts.at(part).push_back(std::string(e.id) + e.source.to_string() + e.targets.front().to_string());
    return true;
  });
  ASSERT_TRUE(edges_visited) << edges_visited.error().message();
  std::vector<std::string> edges_got;
  for (const auto& part : edge_parts) {
    EXPECT_FALSE(part.empty());
    edges_got.insert(edges_got.end(), part.begin(), part.end());
  }
  // The visit above took no workspace while this read does. They agree because all edges here
  // carry kWs.
  auto edges = store().edges_by_kind(ws(), kind("r.e"));
  ASSERT_TRUE(edges);
  std::vector<std::string> edges_want;
  for (const auto& e : *edges) edges_want.push_back(e.id.to_string() + e.source.to_string() + e.targets.front().to_string());
  EXPECT_EQ(edges_got, edges_want);
}

// The edge and target rows one pass gives, part after part, against the
// reads by kind: every row once, in rowid order, the kind and workspace
// filter selecting what edges_by_kind selects.
TEST_F(StoreQueryTest, EdgeAndTargetRowsInPartsAreTheTablesRows) {
  constexpr int kRows = 40000;  // enough for several parts
  ASSERT_EQ(raw_exec("BEGIN"), "");
  // The workspace follows i % 5 and the kind i % 3. As 3 and 5 share no factor, all six pairings
  // occur: 5, 10 and 15 fall in the second workspace with kinds c.z, b.y and a.x.
  ASSERT_EQ(raw_exec(std::string("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ") +
                     std::to_string(kRows) +
                     ") INSERT INTO edges SELECT printf('01BRZ3NDEKTSV4%012d', i), CASE i % 5 WHEN 0 THEN "
                     "'01BX5ZZKBKACTAV9WEVGEMMVS1' ELSE '" +
                     kWs +
                     "' END, CASE i % 3 WHEN 0 THEN 'a.x' WHEN 1 THEN "
                     "'b.y' ELSE 'c.z' END, '0.1', printf('01ARZ3NDEKTSV4%012d', i), '{}', 'h', 1, '" +
                     kBy + "' FROM n"),
            "");
  ASSERT_EQ(raw_exec("INSERT INTO edge_targets SELECT id, printf('01CRZ3NDEKTSV4%012d', rowid), 0 FROM edges"), "");
  // Second targets go in as a separate batch, for even edges only. Edge 2 therefore has its first
  // target in row 2 and its second in row 40001, so a pass in rowid order does not keep an edge's
  // targets together.
  ASSERT_EQ(raw_exec("INSERT INTO edge_targets SELECT id, printf('01DRZ3NDEKTSV4%012d', rowid), 1 FROM edges "
                     "WHERE rowid % 2 = 0"),
            "");
  ASSERT_EQ(raw_exec("COMMIT"), "");

  struct Filter {
    const char* name;
    std::optional<hc::WorkspaceId> workspace;
    std::vector<hc::SchemaKind> kinds;
  };
  // No workspace and an empty kind list each mean no restriction.
  const Filter filters[] = {{"every row", std::nullopt, {}},
                            {"two kinds of one workspace", ws(), {kind("b.y"), kind("a.x")}},
                            {"one kind of every workspace", std::nullopt, {kind("c.z")}}};
  for (const auto& f : filters) {
    SCOPED_TRACE(f.name);
    std::vector<std::vector<std::string>> parts(6);
    auto visited = store().visit_edge_rows(f.workspace, f.kinds, 6,
                                           [&](std::size_t part, const hc::HypergraphStore::EdgeRowText& e) {
                                             EXPECT_TRUE(e.converts);
                                             parts.at(part).push_back(std::string(e.id) + std::string(e.workspace) +
                                                                      std::string(e.kind) + e.source_id.to_string());
                                             return true;
                                           });
    ASSERT_TRUE(visited) << visited.error().message();
    std::vector<std::string> got;
    std::size_t filled = 0;
    for (const auto& part : parts) {
      filled += part.empty() ? 0 : 1;
      got.insert(got.end(), part.begin(), part.end());
    }
    // Reading everything in one part would still give the right rows, so the split is checked
    // separately. Six parts are an upper bound here; some may stay empty.
    EXPECT_GT(filled, 1u);
    std::vector<std::string> want;
    for (const char* table_ws : {kWs, "01BX5ZZKBKACTAV9WEVGEMMVS1"}) {
      const auto w = *hc::WorkspaceId::parse(table_ws);
      if (f.workspace && *f.workspace != w) continue;
      for (const char* k : {"a.x", "b.y", "c.z"}) {
        // Repeats the filter by hand on top of edges_by_kind, treating an empty list as all kinds.
        if (!f.kinds.empty() && std::find(f.kinds.begin(), f.kinds.end(), kind(k)) == f.kinds.end()) continue;
        auto edges = store().edges_by_kind(w, kind(k));
        ASSERT_TRUE(edges);
        for (const auto& e : *edges) want.push_back(e.id.to_string() + table_ws + k + e.source.to_string());
      }
    }
    // The list was gathered by workspace and kind, not in table order. Sorting restores that order
    // because each string begins with a unique edge id of fixed width.
    std::sort(want.begin(), want.end());  // the ids ascend with the rowids
    EXPECT_EQ(got, want);
  }

  std::vector<std::vector<std::string>> target_parts(6);
  auto targets =
      store().visit_edge_target_rows(6, [&](std::size_t part, const hc::HypergraphStore::EdgeTargetRowText& t) {
        // An EXPECT does not stop the callback, so the fallbacks below keep the string well
        // defined if a value is missing.
        EXPECT_TRUE(t.target_id && t.target_index);
        target_parts.at(part).push_back(std::string(t.edge_id) + std::string(t.target_id.value_or("")) +
                                        std::to_string(t.target_index.value_or(-1)));
        return true;
      });
  ASSERT_TRUE(targets) << targets.error().message();
  std::vector<std::string> targets_got;
  for (const auto& part : target_parts) targets_got.insert(targets_got.end(), part.begin(), part.end());
  std::vector<std::string> targets_want;
  // Expected rows follow the two inserts: index 0 for all edges, then index 1 for the even ones.
  // For i = 2 the second loop gives the edge id ending in 2, the 01D target ending in 2, then "1".
  for (int i = 1; i <= kRows; ++i) {
    char id[32], a[32];
    std::snprintf(id, sizeof id, "01BRZ3NDEKTSV4%012d", i);
    std::snprintf(a, sizeof a, "01CRZ3NDEKTSV4%012d", i);
    targets_want.push_back(std::string(id) + a + "0");
  }
  for (int i = 2; i <= kRows; i += 2) {
    char id[32], b[32];
    std::snprintf(id, sizeof id, "01BRZ3NDEKTSV4%012d", i);
    std::snprintf(b, sizeof b, "01DRZ3NDEKTSV4%012d", i);
    targets_want.push_back(std::string(id) + b + "1");
  }
  EXPECT_EQ(targets_got, targets_want);
}

// An edge row converts as the pass says exactly when the edge reads do not
// fail on it (its attributes aside), whatever column is wrong.
TEST_F(StoreQueryTest, EdgeRowsConvertAsTheEdgeReadsDo) {
  struct Row {
    const char* name;
    const char* column;
    const char* value;  // an SQL expression
  };
  // The table names no expected outcome. Whether a damaged value still converts is decided by the
  // store's own read, and the pass has to agree with it.
  const Row rows[] = {
      {"as written", "kind", "'a.x'"},
      {"id not a ULID", "id", "'nope'"},
      {"id in lower case", "id", "lower(id)"},
      {"id an integer", "id", "7"},
      {"workspace not a ULID", "workspace_id", "'nope'"},
      {"kind malformed", "kind", "'ab.'"},
      {"kind not UTF-8", "kind", "CAST(X'612EFF' AS TEXT)"},
      {"version malformed", "schema_version", "'1.2.3'"},
      {"source not a ULID", "source", "'nope'"},
      {"source a blob", "source", "X'00'"},
      {"hash a blob", "content_hash", "X'00'"},
      {"hash not UTF-8", "content_hash", "CAST(X'FF' AS TEXT)"},
      {"created_at text", "created_at", "'soon'"},
      {"created_by not a ULID", "created_by", "'nope'"},
      {"attrs not UTF-8", "attrs", "CAST(X'FF' AS TEXT)"},
  };
  const auto target = hc::NodeId::mint();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto id = hc::EdgeId::mint().to_string();
    ASSERT_EQ(raw_exec("INSERT INTO edges VALUES ('" + id + "', '" + kWs + "', 'a.x', '0.1', '" + kId +
                       "', '{}', 'h', 1, '" + kBy + "')"),
              "");
    ASSERT_EQ(raw_exec("INSERT INTO edge_targets VALUES ('" + id + "', '" + target.to_string() + "', 0)"), "");
    // A valid edge is inserted first and then one column is damaged, so a failure can come from
    // that column alone. IF EXISTS lets the statement run again once an earlier row has dropped
    // the trigger.
    ASSERT_EQ(raw_exec(std::string("DROP TRIGGER IF EXISTS edges_no_update; UPDATE edges SET ") + row.column + " = " +
                       row.value + " WHERE id = '" + id + "'"),
              "");
    // The row's own read: edges_to finds it by its target (when its id
    // still joins its target row), edges_from by its source.
    std::optional<bool> converts;
    auto visited =
        store().visit_edge_rows(std::nullopt, {}, 1, [&](std::size_t, const hc::HypergraphStore::EdgeRowText& e) {
          converts = e.converts;
          return true;
        });
    ASSERT_TRUE(visited);
    ASSERT_TRUE(converts);
    // The read has to reach the damaged row. With source set to 'nope', edges_from(kId) would
    // match nothing and succeed with an empty list, so that case goes through the target. With a
    // changed id the target row no longer joins, so the other cases go through the source.
    const bool reads = std::string_view(row.column) == "source"
                           ? store().edges_to(target).has_value()
                           : store().edges_from(*hc::NodeId::parse(kId)).has_value();
    EXPECT_EQ(*converts, reads);
    // Leaves the table with a single edge per iteration. Both the visit and edges_from(kId) would
    // otherwise meet the damaged rows of earlier cases.
    ASSERT_EQ(raw_exec("DROP TRIGGER IF EXISTS edges_no_delete; DELETE FROM edges"), "");
  }
}

TEST(ParseSchemaVersionTest, Table) {
  struct Row {
    const char* text;
    std::optional<hc::SchemaVersion> expected;
  };
  // Each part takes an optional plus sign and leading zeros, so 007.01 is 7.1, but needs at least
  // one digit. 4294967295 is the largest 32-bit value; one more is refused instead of wrapping to
  // 0. Blanks and a minus sign are refused too.
  const Row rows[] = {
      {"1.0", hc::SchemaVersion{1, 0}},       {"+1.+2", hc::SchemaVersion{1, 2}},
      {"007.01", hc::SchemaVersion{7, 1}},    {"4294967295.0", hc::SchemaVersion{4294967295u, 0}},
      {"1", std::nullopt},                    {"1.", std::nullopt},
      {".1", std::nullopt},                   {"1.2.3", std::nullopt},
      {"-1.0", std::nullopt},                 {"1.x", std::nullopt},
      {"4294967296.0", std::nullopt},         {"+.1", std::nullopt},
      {"1.+", std::nullopt},                  {"", std::nullopt},
      {" 1.0", std::nullopt},                 {"1.0 ", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    auto v = hc::parse_schema_version(row.text);
    if (row.expected) {
      ASSERT_TRUE(v);
      EXPECT_EQ(*v, *row.expected);
    } else {
      ASSERT_FALSE(v);
      EXPECT_EQ(v.error().message(), std::string("storage error: invalid schema_version: ") + row.text);
    }
  }
}


// A reader keeps its statements from one read to the next; each read still
// answers as the store's own: the same records, the same failures, and what
// was appended since the last read.
TEST_F(StoreQueryTest, ReaderAnswersAsTheStore) {
  // Compares values when both reads succeeded, and the debug text and row id when both failed. The
  // first check keeps either side from being dereferenced in the wrong state.
  auto same = [](const auto& a, const auto& b) {
    if (a.has_value() != b.has_value()) return false;
    if (!a) return a.error().debug() == b.error().debug() && a.error().row_id() == b.error().row_id();
    return *a == *b;
  };
  const auto good = append(node());
  const auto not_json = hc::NodeId::mint(), text_time = hc::NodeId::mint();
  insert_node_row("'" + not_json.to_string() + "'", "'{nope'");
  insert_node_row("'" + text_time.to_string() + "'", "'{}'", "'{}'", "'x.y'", "'0.1'", "'soon'");
  // Repeats good.id among the targets, so the comparison also covers a duplicate and its position.
  const auto fine = append(edge(good.id, {good.id, not_json, good.id}));
  const auto bad_target = append(node());
  const auto e = append(edge(bad_target.id, {good.id}));
  // Added behind the store's back: the node bad_target still reads, but its edges now fail on this
  // second target.
  ASSERT_EQ(raw_exec("INSERT INTO edge_targets VALUES ('" + e.id.to_string() + "', 'nope', 1)"), "");
  // In order: a good node with an edge, a node failing on attrs, one failing on created_at, an id
  // that is absent, and a good node whose edges fail.
  const std::vector<hc::NodeId> ids{good.id, not_json, text_time, hc::NodeId::mint(), bad_target.id};

  hc::StoreReader reader(store());
  // The second round runs statements that have already been used, some of which ended in an error,
  // so leftovers from an earlier read would show as a difference.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "first reads" : "the statements again");
    for (const auto& id : ids) {
      SCOPED_TRACE(id.to_string());
      // The store's own reads wait for a run the reader holds: end it first.
      auto node = reader.get_node(id);
      reader.release();
      EXPECT_TRUE(same(node, store().get_node(id)));
      auto edges = reader.edges_from(id);
      reader.release();
      EXPECT_TRUE(same(edges, store().edges_from(id)));
    }
  }
  EXPECT_EQ(reader.edges_from(good.id)->front().id, fine.id);
  reader.release();
  const auto later = append(edge(good.id, {bad_target.id}));
  // Two edges are fine and later. The second was appended after this reader's statements had run,
  // so seeing it shows the reader does not answer from an old view.
  EXPECT_EQ(reader.edges_from(good.id)->size(), 2u) << later.id.to_string();
  reader.release();
  {
    hc::testing::BusyAfter busy(store(), path_, "FROM nodes WHERE id");
    auto held = reader.get_node(good.id);
    // Released after a failed read as well, before the lock is lifted at the end of the block.
    reader.release();
    ASSERT_TRUE(busy.fired());
    ASSERT_FALSE(held);
    EXPECT_TRUE(held.error().is_database_failure());
  }
  // The same reader must recover once the file is free. value() unwraps the result, and the
  // optional inside must hold the node.
  EXPECT_TRUE(reader.get_node(good.id).value());
}

}  // namespace hgtest
