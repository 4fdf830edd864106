// The listing and the status counts keep what they parsed of each entry
// file between calls; these cases change the files between two calls in
// every way a writer can and check that the second call sees the change.
#include "velmora_cite/entry_summaries.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <thread>

#include "support.hpp"
#include "support/file_changes.hpp"
#include "velmora_cite/citekey.hpp"
#include "velmora_cite/entry.hpp"
#include "velmora_cite/library.hpp"
#include "velmora_cite/library_listing.hpp"
#include "velmora_cite/library_search.hpp"
#include "velmora_common/file_identity.hpp"
#include "velmora_common/kept_state.hpp"

namespace velmora::cite {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

class EntrySummariesTest : public ::testing::Test {
 protected:
  EntrySummariesTest() { EXPECT_TRUE(open_library(root_)); }

  void add(const std::string& key, const std::string& title, AuditStatus status = AuditStatus::Verified) {
    Entry e;
    e.key = key;
    e.audit_status = status;
    e.metadata.title = title;
    e.metadata.authors = {"Doe, Jane"};
    ASSERT_TRUE(write_entry(root_, e));
  }
  fs::path file(const std::string& key) const { return entry_path(root_, key); }
  // The entry file's text with one title put in place of another of the
  // same length, written in place (same inode, same size).
  void retitle_in_place(const std::string& key, const std::string& from, const std::string& to) {
    ASSERT_EQ(from.size(), to.size());
    std::string text = testing::slurp(file(key));
    const auto at = text.find(from);
    ASSERT_NE(at, std::string::npos);
    text.replace(at, from.size(), to);
    write_file(file(key), text);
  }
  std::vector<std::string> titles() {
    auto rows = list_library(root_, std::nullopt);
    EXPECT_TRUE(rows) << (rows ? "" : rows.error().reason);
    std::vector<std::string> out;
    if (rows)
      for (const auto& r : *rows) out.push_back(r.key + "=" + r.title);
    return out;
  }
  static void settle() { std::this_thread::sleep_for(common::kSettleTime + std::chrono::milliseconds(200)); }

  TempDir dir_;
  fs::path root_ = dir_.path() / "lib";
};

// What every reader of the summaries answers now: the listing, the status
// counts and the duplicate test of a new entry.
std::string readers_now(const fs::path& root) {
  std::string out;
  auto rows = list_library(root, std::nullopt);
  if (!rows) out += "listing: " + rows.error().reason + "\n";
  else
    for (const auto& r : *rows) out += r.key + "=" + r.title + " " + r.doi.value_or("-") + "\n";
  auto status = library_status(root);
  if (!status) out += "status: " + status.error().message() + "\n";
  else
    out += "verified " + std::to_string(status->verified) + " no_doi " + std::to_string(status->no_doi) + "\n";
  for (const char* doi : {"10.1/old", "10.1/new"}) {
    auto key = generate_citekey(root, {"X", "", 0}, std::string(doi), std::nullopt);
    out += std::string(doi) + ": " +
           (!key ? key.error().message()
                 : std::holds_alternative<CitekeyExisting>(*key) ? "held by " + std::get<CitekeyExisting>(*key).key
                                                                 : "new " + std::get<CitekeyNew>(*key).key) +
           "\n";
  }
  return out;
}

// Each way of changing an entry file between two calls, on a summary the
// first call kept: the next call answers as a new daemon does.
TEST_F(EntrySummariesTest, EveryChangeOfAnEntryFileBetweenTwoCallsIsSeen) {
  Entry changed;
  changed.key = "a";
  changed.audit_status = AuditStatus::NoDoi;
  changed.metadata.title = "Omega";
  changed.metadata.doi = "10.1/new";
  const std::string bytes = *entry_to_toml(changed);
  for (const auto& change : test_support::file_changes()) {
    SCOPED_TRACE(std::string(change.name));
    for (const char* suffix : {"", ".swapped", ".old"}) fs::remove_all(root_.string() + "/entries" + suffix);
    ASSERT_TRUE(open_library(root_));
    Entry e;
    e.key = "a";
    e.audit_status = AuditStatus::Verified;
    e.metadata.title = "Alpha";
    e.metadata.doi = "10.1/old";
    ASSERT_TRUE(write_entry(root_, e));
    std::optional<common::ScopedFileClockShift> settled;
    if (!change.same_tick) settled.emplace(std::chrono::seconds(2));
    common::drop_all_kept_state();
    const std::string before = readers_now(root_);
    EXPECT_EQ(readers_now(root_), before);
    change.apply(file("a"), bytes);
    const std::string now = readers_now(root_);
    common::drop_all_kept_state();
    EXPECT_EQ(now, readers_now(root_));
    EXPECT_NE(now, before);
  }
}

// Entries removed and added between two calls.
TEST_F(EntrySummariesTest, EntriesRemovedAndAddedBetweenTwoCallsAreSeen) {
  add("c", "Charlie");
  add("d", "Delta");
  EXPECT_EQ(titles(), (std::vector<std::string>{"c=Charlie", "d=Delta"}));
  settle();
  EXPECT_EQ(titles().size(), 2u);  // this call keeps what it reads
  fs::remove(file("d"));
  add("e", "Echo");
  EXPECT_EQ(titles(), (std::vector<std::string>{"c=Charlie", "e=Echo"}));
}

TEST_F(EntrySummariesTest, AChangeRightAfterAReadIsSeen) {
  add("a", "Alpha");
  EXPECT_EQ(titles(), (std::vector<std::string>{"a=Alpha"}));
  // Within one time stamp of the write the summary was not kept.
  retitle_in_place("a", "Alpha", "Omega");
  EXPECT_EQ(titles(), (std::vector<std::string>{"a=Omega"}));
}

TEST_F(EntrySummariesTest, StatusCountsAndErrorsFollowTheFiles) {
  add("a", "Alpha", AuditStatus::Verified);
  add("b", "Beta", AuditStatus::NoDoi);
  settle();
  auto status = library_status(root_);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->verified, 1u);
  EXPECT_EQ(status->no_doi, 1u);
  EXPECT_EQ(status->missing_pdf, 2u);

  // A kept entry whose file stops parsing is an error at once, and again at
  // the next call; mended, it counts again.
  const std::string good = testing::slurp(file("b"));
  write_file(file("b"), good + "[broken\n");
  for (int call = 0; call < 2; ++call) {
    auto broken = library_status(root_);
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().kind(), CiteError::Kind::TomlParse) << broken.error().message();
  }
  write_file(file("b"), good);
  add("a", "Alpha", AuditStatus::DriftDetected);
  status = library_status(root_);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->verified, 0u);
  EXPECT_EQ(status->drifted, 1u);
  EXPECT_EQ(status->no_doi, 1u);
}

TEST_F(EntrySummariesTest, SideFilesCountWhenTheirMetadataCanBeRead) {
  struct Row {
    const char* key;
    std::function<void(const fs::path& ocr, const fs::path& emb)> make;
    bool has_ocr, has_embedding;
  };
  const std::vector<Row> rows = {
      {"empty-files", [](auto& o, auto& e) { write_file(o, ""); write_file(e, ""); }, true, true},
      {"folders", [](auto& o, auto& e) { fs::create_directories(o); fs::create_directories(e); }, true, true},
      {"links-to-files",
       [&](auto& o, auto& e) {
         write_file(dir_.path() / "target", "x");
         fs::create_symlink(dir_.path() / "target", o);
         fs::create_symlink(dir_.path() / "target", e);
       },
       true, true},
      {"dangling-links",
       [&](auto& o, auto& e) {
         fs::create_symlink(dir_.path() / "nowhere", o);
         fs::create_symlink(dir_.path() / "nowhere", e);
       },
       false, false},
      {"nothing", [](auto&, auto&) {}, false, false},
  };
  fs::create_directories(root_ / "ocr");
  for (const auto& row : rows) {
    add(row.key, row.key);
    row.make(root_ / "ocr" / (std::string(row.key) + ".jsonl"), root_ / "embeddings" / (std::string(row.key) + ".bin"));
  }
  auto listed = list_library(root_, std::nullopt);
  ASSERT_TRUE(listed) << listed.error().reason;
  ASSERT_EQ(listed->size(), rows.size());
  for (const auto& got : *listed) {
    const auto row = std::find_if(rows.begin(), rows.end(), [&](const Row& r) { return got.key == r.key; });
    ASSERT_NE(row, rows.end());
    SCOPED_TRACE(row->key);
    EXPECT_EQ(got.has_ocr, row->has_ocr);
    EXPECT_EQ(got.has_embedding, row->has_embedding);
  }
  // No OCR folder at all, or a file in its place: nothing has OCR.
  fs::remove_all(root_ / "ocr");
  write_file(root_ / "ocr", "not a folder");
  listed = list_library(root_, std::nullopt);
  ASSERT_TRUE(listed) << listed.error().reason;
  for (const auto& got : *listed) EXPECT_FALSE(got.has_ocr) << got.key;
}

TEST_F(EntrySummariesTest, ResultsKeepTheKeysOrderAndReadEntrysErrors) {
  add("a", "Alpha");
  fs::create_directories(root_ / "entries" / "dir.toml");
  const std::vector<std::string> keys = {"a", "missing", "dir", "x/y"};
  auto out = read_entry_summaries(root_, keys);
  ASSERT_EQ(out.size(), 4u);
  ASSERT_TRUE(out[0]);
  EXPECT_EQ((*out[0])->title, "Alpha");
  EXPECT_EQ((*out[0])->text_head, "Alpha Doe, Jane ");
  for (std::size_t i = 1; i < 4; ++i) {
    SCOPED_TRACE(keys[i]);
    ASSERT_FALSE(out[i]);
    auto direct = read_entry(root_, keys[i]);
    ASSERT_FALSE(direct);
    EXPECT_EQ(out[i].error().message(), direct.error().message());
  }
}

}  // namespace
}  // namespace velmora::cite
