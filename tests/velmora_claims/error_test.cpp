/*
 * Pins the three textual forms of ClaimsError for each factory used in the table: the message for
 * users, the debug form that names the variant, and the source, meaning the message of a wrapped
 * error. Each row builds one error and states all three, so a change in wording shows up next to
 * the case it belongs to.
 */
#include <gtest/gtest.h>

#include "velmora_claims/error.hpp"

namespace vc = velmora::claims;
using velmora::hypergraph_core::HypergraphError;

TEST(ClaimsErrorTest, MessagesDebugFormsAndSources) {
  struct Row {
    const char* name;
    vc::ClaimsError error;
    std::string message, debug;
    // Set for the rows that wrap another error (substrate, io, sqlite) and nullopt for those that
    // carry only a text. For substrate, the message is "substrate error: " followed by exactly
    // this source.
    std::optional<std::string> source;
  };
  // The io row takes its code 2 and its wording from the system's own error for a missing file, so
  // those expected strings depend on the platform.
  const Row rows[] = {
      {"substrate", vc::ClaimsError::substrate(HypergraphError::append_only_violation("UNIQUE constraint failed: nodes.id")),
       "substrate error: append-only invariant violated: UNIQUE constraint failed: nodes.id",
       R"(Substrate(AppendOnlyViolation("UNIQUE constraint failed: nodes.id")))",
       "append-only invariant violated: UNIQUE constraint failed: nodes.id"},
      {"unresolved", vc::ClaimsError::unresolved_evidence("node X not found"), "evidence not found: node X not found",
       R"(UnresolvedEvidence("node X not found"))", std::nullopt},
      {"shape", vc::ClaimsError::invalid_shape("ASK returned non-boolean"),
       "invalid claim shape: ASK returned non-boolean", R"(InvalidShape("ASK returned non-boolean"))", std::nullopt},
      {"io", vc::ClaimsError::io("/a/b", std::make_error_code(std::errc::no_such_file_or_directory)),
       "io error at /a/b: No such file or directory",
       R"(Io { path: "/a/b", source: Os { code: 2, message: "No such file or directory" } })",
       "No such file or directory"},
      {"sqlite", vc::ClaimsError::sqlite({5, "database is locked"}), "sqlite error: database is locked",
       R"(Sqlite(SqliteFailure { code: 5, message: "database is locked" }))", "database is locked"},
      {"unavailable", vc::ClaimsError::unavailable("lean project `p` not ingested; run `cite lean-sync` first"),
       "evidence layer unavailable: lean project `p` not ingested; run `cite lean-sync` first",
       R"(Unavailable("lean project `p` not ingested; run `cite lean-sync` first"))", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.error.message(), row.message);
    EXPECT_EQ(row.error.debug(), row.debug);
    EXPECT_EQ(row.error.source(), row.source);
  }
}
