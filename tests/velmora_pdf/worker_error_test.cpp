/*
 * Checks the message and the underlying cause of WorkerError values built by its factory
 * functions, and the debug form of one of them.
 */
#include "velmora_pdf/worker_error.hpp"

#include <gtest/gtest.h>

namespace velmora::pdf {
namespace {

using namespace std::chrono_literals;

TEST(WorkerError, MessagesAndSources) {
  // The cause's text is the system's wording for the errno value, here "Permission denied", and it
  // also ends the spawn message.
  const common::IoError eacces = common::IoError::from_errno(EACCES);
  struct Row {
    const char* name;
    WorkerError error;
    std::string message;
    // Absent for errors that wrap no other failure, such as a timeout or a remote error. For
    // base64 it is the detail text passed in.
    std::optional<std::string> source;
  };
  // A timeout is shown in the unit that fits it: 5s stays "5s", and 250ms is not written as a
  // fraction of a second.
  const Row rows[] = {
      {"spawn shows the path as it is", WorkerError::spawn("/opt/pdf worker", eacces),
       "failed to spawn worker at /opt/pdf worker: Permission denied", "Permission denied"},
      {"io", WorkerError::io(common::IoError::from_errno(EPIPE)), "worker i/o error: Broken pipe", "Broken pipe"},
      {"timeout 5s", WorkerError::timeout(5s), "worker request timed out after 5s", std::nullopt},
      {"timeout 250ms", WorkerError::timeout(250ms), "worker request timed out after 250ms", std::nullopt},
      {"restarted", WorkerError::restarted(),
       "worker process died mid-request and was reaped; retry will respawn", std::nullopt},
      {"remote", WorkerError::remote(7, "bad pdf"), "worker returned error code 7: bad pdf", std::nullopt},
      {"protocol", WorkerError::protocol("missing result field"),
       "worker protocol violation: missing result field", std::nullopt},
      {"base64", WorkerError::base64("invalid byte 33"), "base64 decode failed: invalid byte 33", "invalid byte 33"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.error.message(), r.message);
    EXPECT_EQ(r.error.source(), r.source);
  }
  // The debug form puts the message in quotes, unlike message().
  EXPECT_EQ(WorkerError::remote(7, "bad pdf").debug(), "Remote { code: 7, message: \"bad pdf\" }");
}

}  // namespace
}  // namespace velmora::pdf
