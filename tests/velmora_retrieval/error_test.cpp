/*
 * Checks the text, kind and cause that RetrievalError reports. A table builds errors through the
 * different factories and compares message(), kind() and source(). The other tests look at what a
 * wrapped cause still offers afterwards: the OS error through io_error(), and the original object
 * through cause().
 */
#include "velmora_retrieval/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

namespace velmora::retrieval {
namespace {

// Stands in for an ML failure. Its message() supplies the text after "ml: ", and code lets a later
// test prove that the object itself was kept, not just its text.
struct FakeMlError {
  int code = 7;
  std::string message() const { return "worker exited"; }
};

TEST(RetrievalError, DisplaysEveryVariantWithItsPrefix) {
  struct Row {
    const char* name;
    RetrievalError err;
    std::string display;
    RetrievalError::Kind kind;
  };
  std::vector<Row> rows = {
      {"substrate", RetrievalError::substrate("storage error: x"), "substrate: storage error: x",
       RetrievalError::Kind::Substrate},
      {"full text", RetrievalError::full_text("index busy"), "fts5: index busy", RetrievalError::Kind::FullText},
      {"directory", RetrievalError::full_text_directory("missing"), "fts5 directory: missing",
       RetrievalError::Kind::FullTextDirectory},
      {"query", RetrievalError::query_parse("bad token"), "query parser: bad token", RetrievalError::Kind::QueryParse},
      {"sqlite", RetrievalError::sqlite("database is locked"), "sqlite: database is locked",
       RetrievalError::Kind::Sqlite},
      {"ml", RetrievalError::ml(FakeMlError{}), "ml: worker exited", RetrievalError::Kind::Ml},
      {"io", RetrievalError::io(IoError::from_errno(ENOENT)), "io: No such file or directory",
       RetrievalError::Kind::Io},
      {"invariant", RetrievalError::invariant("dense maps lock poisoned"), "invariant: dense maps lock poisoned",
       RetrievalError::Kind::Invariant},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.err.message(), row.display);
    EXPECT_EQ(row.err.kind(), row.kind);
    // An invariant error wraps nothing, so source() is empty. For the others the display is a
    // prefix, then ": ", then the source, as in "io" and "No such file or directory".
    if (row.kind == RetrievalError::Kind::Invariant) {
      EXPECT_FALSE(row.err.source().has_value());
    } else {
      ASSERT_TRUE(row.err.source().has_value());
      EXPECT_TRUE(row.display.ends_with(": " + *row.err.source()));
    }
  }
}

TEST(RetrievalError, IoKeepsTheOsErrorForCallersToTest) {
  auto err = RetrievalError::io(IoError::from_errno(ENOENT));
  ASSERT_NE(err.io_error(), nullptr);
  EXPECT_TRUE(err.io_error()->is_not_found());
  EXPECT_EQ(err.source(), "No such file or directory");
  EXPECT_EQ(RetrievalError::invariant("x").io_error(), nullptr);
}

TEST(RetrievalError, KeepsTheTypedCauseAndDebugForm) {
  auto err = RetrievalError::ml(FakeMlError{});
  // The pointer form of any_cast gives null on a type mismatch instead of throwing, so a wrong
  // type fails the next assertion.
  const auto* cause = std::any_cast<FakeMlError>(&err.cause());
  ASSERT_NE(cause, nullptr);
  EXPECT_EQ(cause->code, 7);
  EXPECT_EQ(RetrievalError::invariant("a \"b\"").debug(), "Invariant(\"a \\\"b\\\"\")");
}

}  // namespace
}  // namespace velmora::retrieval
