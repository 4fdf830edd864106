/*
 * Checks the wording, the source and the debug form of `MlError` values. Each table row builds one
 * error through a factory function and states the message and source expected of it. Errors that
 * wrap another one, as spawn, io and decode do, give the inner text as their source, while
 * timeout, remote and protocol errors have none.
 */
#include "velmora_ml/ml_error.hpp"

#include <gtest/gtest.h>

namespace velmora::ml {
namespace {

using namespace std::chrono_literals;

TEST(MlError, MessagesAndSources) {
  // Shared by the spawn checks: its text ends their message, and its code appears as 2 in the
  // debug form.
  const common::IoError enoent = common::IoError::from_errno(ENOENT);
  struct Row {
    const char* name;
    MlError error;
    std::string message;
    std::optional<std::string> source;
  };
  const Row rows[] = {
      {"spawn quotes the directory", MlError::spawn("C:\\w \"x\"", enoent),
       "failed to spawn ml worker at \"C:\\\\w \\\"x\\\"\": No such file or directory", "No such file or directory"},
      {"io", MlError::io(common::IoError::other("stream did not contain valid UTF-8")),
       "io: stream did not contain valid UTF-8", "stream did not contain valid UTF-8"},
      {"timeout 60s", MlError::timeout(60s), "worker timed out after 60s", std::nullopt},
      {"timeout 240s", MlError::timeout(240s), "worker timed out after 240s", std::nullopt},
      {"remote", MlError::remote("out of memory"), "worker returned an error: out of memory", std::nullopt},
      {"protocol", MlError::protocol("worker closed stdout"), "protocol violation: worker closed stdout", std::nullopt},
      {"decode", MlError::decode("expected value at line 1 column 1"), "json: expected value at line 1 column 1",
       "expected value at line 1 column 1"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.error.message(), r.message);
    EXPECT_EQ(r.error.source(), r.source);
  }
  // The debug form names the kind and its fields, and unlike the message it shows the error code.
  EXPECT_EQ(MlError::timeout(60s).debug(), "Timeout(60s)");
  EXPECT_EQ(MlError::spawn("/w", enoent).debug(),
            "Spawn { path: \"/w\", source: IoError { code: 2, text: \"No such file or directory\" } }");
}

}  // namespace
}  // namespace velmora::ml
