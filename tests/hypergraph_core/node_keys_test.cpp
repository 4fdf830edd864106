// Node keys: the tables a store keeps beside its own, their updates and
// what a lookup reads, through a rule that keys x.item nodes by "k".
#include <stop_token>

#include "store_fixture.hpp"

namespace hgtest {

namespace {

hc::NodeKeyRule rule_of(std::uint32_t version) {
  hc::NodeKeyRule rule;
  rule.version = version;
  rule.kinds = {kind("x.item")};
  rule.keys = [](std::size_t, const json& attrs, std::vector<std::string>& out) {
    if (attrs.is_object() && attrs.contains("k") && attrs["k"].is_string()) out.push_back(attrs["k"]);
  };
  return rule;
}

}  // namespace

class NodeKeysTest : public StoreTest {
 protected:
  hc::Node item(const std::string& k) { return append(node("x.item", {{"k", k}})); }
  std::vector<hc::NodeId> look(const hc::NodeKeyRule& rule, const std::string& k) {
    const std::size_t kinds[] = {0};
    auto found = store().nodes_by_key(rule, ws_, kinds, k);
    EXPECT_TRUE(found) << found.error().message();
    std::vector<hc::NodeId> ids;
    if (found)
      for (const auto& n : found->front().nodes) ids.push_back(n.id);
    return ids;
  }
  long long through(std::uint32_t version) {
    return raw_count("SELECT through FROM node_keys_state WHERE rule = " + std::to_string(version));
  }
  const hc::NodeKeyRule rule_ = rule_of(1);
};

TEST_F(NodeKeysTest, TablesComeWithTheFirstUpdateNotTheOpen) {
  // The store class opens files other programs own (code indexes), which
  // must not gain tables by being read.
  ASSERT_TRUE(store().apply_schema());
  EXPECT_EQ(raw_count("SELECT count(*) FROM sqlite_master WHERE name LIKE 'node_keys%'"), 0);
  item("a");
  ASSERT_TRUE(store().update_node_keys(rule_));
  EXPECT_EQ(raw_count("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name LIKE 'node_keys%'"), 2);
  EXPECT_EQ(through(1), raw_count("SELECT max(rowid) FROM nodes"));
}

TEST_F(NodeKeysTest, EachVersionKeepsItsOwnKeys) {
  const auto a = item("a");
  ASSERT_TRUE(store().update_node_keys(rule_));
  // A rule of another version (another build of the daemon on the same
  // file) keys the nodes afresh and changes nothing of version 1's.
  auto other = rule_of(2);
  other.keys = [](std::size_t, const json& attrs, std::vector<std::string>& out) {
    out.push_back("other-" + attrs["k"].get<std::string>());
  };
  EXPECT_EQ(look(other, "other-a"), std::vector<hc::NodeId>{a.id});
  EXPECT_TRUE(look(other, "a").empty());
  EXPECT_EQ(look(rule_, "a"), std::vector<hc::NodeId>{a.id});
  EXPECT_EQ(through(1), through(2));
}

TEST_F(NodeKeysTest, ALookupReadsWhatCameAfterTheKeysAndCatchesUpPastTheTail) {
  const auto a = item("a");
  ASSERT_TRUE(store().update_node_keys(rule_));
  const long long keyed = through(1);
  const auto b = item("a");
  EXPECT_EQ(look(rule_, "a"), (std::vector<hc::NodeId>{a.id, b.id}));
  EXPECT_EQ(through(1), keyed) << "a short tail is read, not keyed";

  // Nodes of other kinds cost a lookup nothing, however many.
  std::vector<hc::Node> more;
  for (std::size_t i = 0; i < hc::kNodeKeyTail; ++i) more.push_back(node("x.other"));
  ASSERT_TRUE(store().append_records(more, {}));
  EXPECT_EQ(look(rule_, "a"), (std::vector<hc::NodeId>{a.id, b.id}));
  EXPECT_EQ(through(1), keyed);

  // More of the kind than a lookup reads: the keys catch up first.
  more.clear();
  for (std::size_t i = 0; i < hc::kNodeKeyTail; ++i) more.push_back(node("x.item", {{"k", "b"}}));
  ASSERT_TRUE(store().append_records(more, {}));
  const auto c = item("a");
  EXPECT_EQ(look(rule_, "a"), (std::vector<hc::NodeId>{a.id, b.id, c.id}));
  EXPECT_EQ(through(1), raw_count("SELECT max(rowid) FROM nodes"));
}

TEST_F(NodeKeysTest, AStoppedUpdateLeavesTheRestToTheNext) {
  for (int i = 0; i < 3; ++i) item("a");
  std::stop_source stop;
  stop.request_stop();
  ASSERT_TRUE(store().update_node_keys(rule_, stop.get_token()));
  EXPECT_EQ(raw_count("SELECT count(*) FROM node_keys"), 0);
  EXPECT_EQ(through(1), -1) << "no state row yet";
  ASSERT_TRUE(store().update_node_keys(rule_));
  EXPECT_EQ(raw_count("SELECT count(*) FROM node_keys"), 3);
}

TEST_F(NodeKeysTest, TwoStoresOnOneFileShareTheKeys) {
  const auto a = item("a");
  auto second = hc::HypergraphStore::open(path_);
  ASSERT_TRUE(second);
  ASSERT_TRUE(second->update_node_keys(rule_));
  ASSERT_TRUE(store().update_node_keys(rule_));
  const auto b = item("a");
  ASSERT_TRUE(second->update_node_keys(rule_));
  EXPECT_EQ(raw_count("SELECT count(*) FROM node_keys"), 2);
  EXPECT_EQ(look(rule_, "a"), (std::vector<hc::NodeId>{a.id, b.id}));
}

TEST_F(NodeKeysTest, AReadOnlyFileGivesStorage) {
  item("a");
  store_.reset();
  auto db = velmora::sqlite::Connection::open(path_, {.read_only = true});
  ASSERT_TRUE(db);
  const auto read_only = hc::HypergraphStore::from_connection(std::move(*db));
  const std::size_t kinds[] = {0};
  auto found = read_only.nodes_by_key(rule_, ws_, kinds, "a");
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().kind(), hc::HypergraphError::Kind::Storage);
}

}  // namespace hgtest
