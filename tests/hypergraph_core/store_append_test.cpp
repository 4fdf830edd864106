#include <thread>

#include "store_fixture.hpp"

namespace hgtest {

using Kind = hc::HypergraphError::Kind;

TEST_F(StoreTest, OpenCreatesSchemaAndReopenKeepsRows) {
  // nodes, edges and edge_targets: the label table comes with the first label.
  EXPECT_EQ(raw_count("SELECT COUNT(*) FROM sqlite_master WHERE type='table'"), 3);
  EXPECT_EQ(raw_count("SELECT COUNT(*) FROM sqlite_master WHERE type='index' AND name LIKE 'idx_%'"), 8);
  EXPECT_EQ(raw_count("SELECT COUNT(*) FROM sqlite_master WHERE type='trigger'"), 6);

  auto n = append(node());
  store_.reset();
  auto again = hc::HypergraphStore::open(path_);
  ASSERT_TRUE(again);
  auto got = again->get_node(n.id);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, n);
  // Applying the schema again changes nothing.
  EXPECT_TRUE(hc::apply_hypergraph_schema(*again));
  EXPECT_EQ(raw_count("SELECT COUNT(*) FROM sqlite_master"),
            3 + 8 + 6 + 3 /* primary-key autoindexes */);
}

TEST_F(StoreTest, OpenFailures) {
  auto missing_dir = dir_ / "no-such-dir" / "ws.sqlite";
  auto r = hc::HypergraphStore::open(missing_dir);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Kind::Storage);
  EXPECT_EQ(r.error().message(), "storage error: unable to open database file: " + missing_dir.string());

  auto bad = hc::HypergraphStore::open(dir_ / "bad\xff.sqlite");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), Kind::Storage);
}

TEST_F(StoreTest, TriggersRefuseUpdateAndDeleteFromAnyConnection) {
  auto n = append(node());
  append(edge(n.id, {n.id}));
  struct Row {
    const char* sql;
    const char* message;
  };
  const Row rows[] = {
      {"UPDATE nodes SET kind = 'a.b'", "append-only: nodes cannot be updated"},
      {"DELETE FROM nodes", "append-only: nodes cannot be deleted"},
      {"UPDATE edges SET attrs = '{}'", "append-only: edges cannot be updated"},
      {"DELETE FROM edges", "append-only: edges cannot be deleted"},
      {"UPDATE edge_targets SET target_index = 7", "append-only: edge_targets cannot be updated"},
      {"DELETE FROM edge_targets", "append-only: edge_targets cannot be deleted"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.sql);
    EXPECT_EQ(raw_exec(row.sql), row.message);
  }
  EXPECT_EQ(raw_count("SELECT COUNT(*) FROM nodes"), 1);
  EXPECT_EQ(raw_count("SELECT COUNT(*) FROM edge_targets WHERE target_index = 0"), 1);
}

TEST_F(StoreTest, DuplicateIdsAreAppendOnlyViolations) {
  auto n = append(node());
  auto twin = node("velmora.claim.assertion", json::parse(R"({"text":"changed"})"));
  twin.id = n.id;
  auto r = store().append_node(twin);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Kind::AppendOnlyViolation);
  EXPECT_EQ(r.error().message(), "append-only invariant violated: UNIQUE constraint failed: nodes.id");
  EXPECT_EQ(raw_count("SELECT COUNT(*) FROM nodes"), 1);
  auto kept = store().get_node(n.id);
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ((*kept)->attrs, n.attrs);

  auto e = append(edge(n.id, {n.id}));
  auto e2 = edge(n.id, {n.id, n.id, n.id});
  e2.id = e.id;
  auto re = store().append_edge(e2);
  ASSERT_FALSE(re);
  EXPECT_EQ(re.error().message(), "append-only invariant violated: UNIQUE constraint failed: edges.id");
  EXPECT_EQ(raw_count("SELECT COUNT(*) FROM edge_targets"), 1);
  // The failed edge left no transaction open: the next append works.
  append(edge(n.id, {}));
}

TEST_F(StoreTest, StoredRowForms) {
  auto n = node("velmora.claim.assertion", json::parse(R"({"b":1,"a":2})"));
  append(n);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(raw(), "SELECT attrs, i18n, schema_version, typeof(created_at), id FROM nodes", -1, &st, nullptr);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  auto col = [&](int i) { return std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, i))); };
  EXPECT_EQ(col(0), R"({"a":2,"b":1})");
  EXPECT_EQ(col(1), "{}");
  EXPECT_EQ(col(2), "0.1");
  EXPECT_EQ(col(3), "integer");
  EXPECT_EQ(col(4), n.id.to_string());
  sqlite3_finalize(st);

  auto local = node();
  local.i18n["fr"] = json::parse(R"({"z":1,"text":"y"})");
  append(local);
  EXPECT_EQ(raw_count(("SELECT COUNT(*) FROM nodes WHERE i18n = '{\"fr\":{\"text\":\"y\",\"z\":1}}' AND id = '" +
                       local.id.to_string() + "'")),
            1);
}

TEST_F(StoreTest, TargetsAreStoredAndReadInOrder) {
  auto a = append(node()), b = append(node());
  auto e = append(edge(a.id, {b.id, a.id, b.id}));
  auto empty = append(edge(a.id, {}, "x.empty"));
  EXPECT_EQ(raw_count("SELECT COUNT(*) FROM edge_targets WHERE edge_id = '" + e.id.to_string() + "'"), 3);
  EXPECT_EQ(raw_count("SELECT target_index FROM edge_targets WHERE edge_id = '" + e.id.to_string() +
                      "' AND target_id = '" + a.id.to_string() + "'"),
            1);
  EXPECT_EQ(raw_count("SELECT COUNT(*) FROM edge_targets WHERE edge_id = '" + empty.id.to_string() + "'"), 0);

  const std::vector<hc::NodeId> expected{b.id, a.id, b.id};
  auto from = store().edges_from(a.id);
  ASSERT_TRUE(from);
  ASSERT_EQ(from->size(), 2u);
  for (const auto& got : *from) EXPECT_EQ(got, got.id == e.id ? e : empty);

  auto to = store().edges_to(b.id);
  ASSERT_TRUE(to);
  ASSERT_EQ(to->size(), 1u);  // once, although b is two of its targets
  EXPECT_EQ((*to)[0].targets, expected);

  auto by_kind = store().edges_by_kind(ws_, kind("velmora.claim.evidenced_by"));
  ASSERT_TRUE(by_kind);
  ASSERT_EQ(by_kind->size(), 1u);
  EXPECT_EQ((*by_kind)[0], e);
}

TEST_F(StoreTest, FailedTargetRowRollsTheEdgeBack) {
  // Another writer's trigger refuses the second target row: a constraint
  // failure of edge_targets is a storage fault, and nothing of the edge stays.
  ASSERT_EQ(raw_exec("CREATE TRIGGER refuse_second BEFORE INSERT ON edge_targets WHEN NEW.target_index = 1 "
                     "BEGIN SELECT RAISE(ABORT, 'boom'); END"),
            "");
  auto n = append(node());
  auto r = store().append_edge(edge(n.id, {n.id, n.id}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Kind::Storage);
  EXPECT_EQ(r.error().message(), "storage error: boom");
  EXPECT_EQ(raw_count("SELECT COUNT(*) FROM edges"), 0);
  EXPECT_EQ(raw_count("SELECT COUNT(*) FROM edge_targets"), 0);
  append(edge(n.id, {n.id}));
}

TEST_F(StoreTest, AppendRecordsSkipsOnlyIdsAlreadyStored) {
  auto stored = append(node());
  auto stored_edge = append(edge(stored.id, {stored.id}));
  auto fresh = node();
  auto bound = edge(fresh.id, {stored.id, fresh.id});
  const std::vector<hc::Node> nodes = {stored, fresh, fresh};
  const std::vector<hc::Edge> edges = {stored_edge, bound, bound};

  auto r = store().append_records(nodes, edges);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->nodes, (std::vector<bool>{false, true, false}));
  EXPECT_EQ(r->edges, (std::vector<bool>{false, true, false}));
  EXPECT_EQ(raw_count("SELECT COUNT(*) FROM nodes"), 2);
  EXPECT_EQ(raw_count("SELECT COUNT(*) FROM edges"), 2);
  EXPECT_EQ(raw_count("SELECT COUNT(*) FROM edge_targets WHERE edge_id = '" + bound.id.to_string() + "'"), 2);

  auto none = store().append_records({}, {});
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_TRUE(none->nodes.empty() && none->edges.empty());
}

// A write that fails anywhere leaves none of its records, also those that
// went in before the failing row.
TEST_F(StoreTest, AppendRecordsStoresAllOrNothing) {
  struct Case {
    const char* name;
    std::string sql;  // run on a second connection before the write
    std::string message;
  } cases[] = {
      {"a target row of the last edge refused",
       "CREATE TRIGGER refuse BEFORE INSERT ON edge_targets WHEN NEW.target_index = 1 "
       "BEGIN SELECT RAISE(ABORT, 'boom'); END",
       "storage error: boom"},
      {"an edge refused by another program's trigger",
       "CREATE TRIGGER refuse BEFORE INSERT ON edges WHEN NEW.kind = 'x.last' "
       "BEGIN SELECT RAISE(ABORT, 'not this one'); END",
       "storage error: not this one"},
      {"a node refused by another program's trigger",
       "CREATE TRIGGER refuse BEFORE INSERT ON nodes WHEN json_extract(NEW.attrs, '$.text') = 'second' "
       "BEGIN SELECT RAISE(ABORT, 'no second node'); END",
       "storage error: no second node"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(raw_exec("DROP TRIGGER IF EXISTS refuse"), "");
    ASSERT_EQ(raw_exec(c.sql), "");
    const auto nodes_before = raw_count("SELECT COUNT(*) FROM nodes");
    const auto edges_before = raw_count("SELECT COUNT(*) FROM edges");
    const auto targets_before = raw_count("SELECT COUNT(*) FROM edge_targets");

    auto first = node(), second = node("velmora.claim.assertion", json::parse(R"({"text":"second"})"));
    const std::vector<hc::Node> nodes = {first, second};
    const std::vector<hc::Edge> edges = {edge(first.id, {second.id}), edge(second.id, {first.id, second.id}, "x.last")};
    auto r = store().append_records(nodes, edges);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Kind::Storage);
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(raw_count("SELECT COUNT(*) FROM nodes"), nodes_before);
    EXPECT_EQ(raw_count("SELECT COUNT(*) FROM edges"), edges_before);
    EXPECT_EQ(raw_count("SELECT COUNT(*) FROM edge_targets"), targets_before);
  }
  // No transaction was left open: the next write goes in.
  ASSERT_EQ(raw_exec("DROP TRIGGER refuse"), "");
  auto n = node();
  auto ok = store().append_records(std::vector<hc::Node>{n}, std::vector<hc::Edge>{edge(n.id, {n.id})});
  ASSERT_TRUE(ok) << ok.error().message();
}

TEST_F(StoreTest, LockedDatabaseIsAStorageErrorNotAbsent) {
  auto n = append(node());
  // Wrap a connection without a busy wait so the lock is met at once.
  auto db = velmora::sqlite::Connection::open(path_, {.busy_wait = std::chrono::milliseconds(0)});
  ASSERT_TRUE(db) << db.error().message();
  auto quick = hc::HypergraphStore::from_connection(std::move(*db));
  ASSERT_EQ(raw_exec("BEGIN EXCLUSIVE"), "");

  auto got = quick.get_node(n.id);
  ASSERT_FALSE(got) << "a locked database read as " << (got && *got ? "present" : "absent");
  EXPECT_EQ(got.error().kind(), Kind::Storage);
  EXPECT_EQ(got.error().message(), "storage error: database is locked");

  auto listed = quick.nodes_by_kind(ws_, n.kind);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().kind(), Kind::Storage);
  auto appended = quick.append_node(node());
  ASSERT_FALSE(appended);
  EXPECT_EQ(appended.error().kind(), Kind::Storage);
  auto n2 = node();
  auto batch = quick.append_records(std::vector<hc::Node>{n2}, std::vector<hc::Edge>{edge(n2.id, {n.id})});
  ASSERT_FALSE(batch);
  EXPECT_EQ(batch.error().kind(), Kind::Storage);
  EXPECT_EQ(batch.error().message(), "storage error: database is locked");
  auto counted = quick.count_nodes(ws_);
  ASSERT_FALSE(counted);

  ASSERT_EQ(raw_exec("COMMIT"), "");
  auto after = quick.get_node(n.id);
  ASSERT_TRUE(after && *after);
}

TEST_F(StoreTest, SharedStoreAcrossThreads) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        auto n = node();
        ASSERT_TRUE(store().append_node(n));
        ASSERT_TRUE(store().append_edge(edge(n.id, {n.id, n.id})));
        auto back = store().get_node(n.id);
        ASSERT_TRUE(back && *back);
        ASSERT_TRUE(store().edges_to(n.id));
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(*store().count_nodes(ws_), 100u);
  EXPECT_EQ(*store().count_edges(ws_), 100u);
}

}  // namespace hgtest
