/*
 * Runs PdfWorkerClient against a scripted worker and checks the decoded lines, the error messages
 * and when the process is replaced. A test writes a scenario with one behaviour per line, sends
 * requests, and then reads back from its folder how often the worker was started. That count tells
 * the failures apart: a broken exchange, a timeout or an error reply costs the worker and the next
 * request starts another, while a result that merely cannot be decoded leaves it running. The
 * scenario has to be written before the request that is to meet it.
 */
#include "velmora_pdf/pdf_worker_client.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>

#include "support/scripted_worker.hpp"
#include "support/temp_dir.hpp"

namespace velmora::pdf {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class PdfWorkerTest : public ::testing::Test {
 protected:
  // The client is given a link in the test's own folder, the same folder where the scenario is
  // written and the starts are counted.
  void SetUp() override { fs::create_symlink(VELMORA_FAKE_PDF_WORKER, worker()); }

  fs::path worker() const { return dir_ / "velmora-pdf-worker"; }
  void scenario(const std::string& steps) const { test_support::scripted_worker::write_scenario(dir_, steps); }
  int spawns() const { return test_support::scripted_worker::spawns(dir_); }

  test_support::TempDir tmp_{"pdf"};
  // Declared after tmp_ because members are initialized in that order and this one reads
  // tmp_.path().
  fs::path dir_ = tmp_.path();
};

TEST_F(PdfWorkerTest, ExtractsLinesFromObjectsAndArrays) {
  PdfWorkerClient client(worker());
  // Building a client starts no process; the first request does.
  EXPECT_FALSE(fs::exists(dir_ / "spawns"));
  auto lines = client.extract_lines("papers/a b.pdf", 10s);
  ASSERT_TRUE(lines) << lines.error().message();
  EXPECT_EQ(*lines, (std::vector<LineBbox>{{1, 0.5f, 1, 2.25f, 3, "papers/a b.pdf"}, {2, 0, 0, 1, 1, "second"}}));
  ASSERT_TRUE(client.extract_lines("/x/\xff.pdf", 10s));
  // The byte \xFF is not valid UTF-8 and cannot stand in JSON text, so the second request carries
  // U+FFFD, the bytes EF BF BD, in its place. The ids count up from 1 on the same worker.
  EXPECT_EQ(test_support::scripted_worker::requests(dir_),
            (std::vector<std::string>{R"({"id":1,"method":"extract_lines","params":{"path":"papers/a b.pdf"}})",
                                      "{\"id\":2,\"method\":\"extract_lines\",\"params\":{\"path\":\"/x/\xEF\xBF\xBD.pdf\"}}"}));
  EXPECT_EQ(spawns(), 1);
}

TEST_F(PdfWorkerTest, FailuresOfAFreshWorker) {
  struct Row {
    const char* behaviour;
    std::string message;
    // Only the slow row shortens this. The others keep 10s, so a busy machine does not turn the
    // failure they expect into a timeout.
    std::chrono::nanoseconds timeout = 10s;
  };
  // For error_big_code and error_string_code the reported code is 0, but the worker's message is
  // still passed on.
  const Row rows[] = {
      {"non_json",
       "worker protocol violation: non-JSON response: syntax error while parsing value - invalid literal; last read: "
       "'th' at line 1 column 2: this is not json\n"},
      {"wrong_id", "worker protocol violation: id mismatch: sent 1, got Some(2)"},
      {"no_id", "worker protocol violation: id mismatch: sent 1, got None"},
      {"missing_result", "worker protocol violation: missing result field"},
      {"eof", "worker protocol violation: worker closed stdout"},
      {"error_code", "worker returned error code 7: bad pdf"},
      {"error_big_code", "worker returned error code 0: bad pdf"},
      {"error_string_code", "worker returned error code 0: bad pdf"},
      {"slow", "worker request timed out after 250ms", 250ms},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.behaviour);
    // Starts the count afresh for this row. Removing a file that is not there is no error, which
    // the first row relies on.
    fs::remove(dir_ / "spawns");
    // The second step answers the retry, which must succeed on a new worker.
    scenario(std::string(r.behaviour) + "\nok");
    PdfWorkerClient client(worker());
    auto failed = client.extract_lines("a.pdf", r.timeout);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), r.message);
    ASSERT_TRUE(client.extract_lines("a.pdf", 10s));
    EXPECT_EQ(spawns(), 2);
  }
}

// The same failures as on a fresh worker are reported differently once the worker has answered a
// request: protocol faults and a closed stdout become Restarted, while an error reply and a
// timeout keep their own kinds.
TEST_F(PdfWorkerTest, IoAndProtocolFailuresOfAServingWorkerAreRestarted) {
  struct Row {
    const char* behaviour;
    WorkerError::Kind kind;
    std::chrono::nanoseconds timeout = 10s;
  };
  const Row rows[] = {
      {"non_json", WorkerError::Kind::Restarted},     {"wrong_id", WorkerError::Kind::Restarted},
      {"eof", WorkerError::Kind::Restarted},          {"missing_result", WorkerError::Kind::Restarted},
      {"error_code", WorkerError::Kind::Remote},      {"slow", WorkerError::Kind::Timeout, 250ms},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.behaviour);
    fs::remove(dir_ / "spawns");
    scenario(std::string("ok\n") + r.behaviour + "\nok");
    PdfWorkerClient client(worker());
    ASSERT_TRUE(client.extract_lines("a.pdf", 10s));
    auto failed = client.extract_lines("a.pdf", r.timeout);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), r.kind) << failed.error().message();
    ASSERT_TRUE(client.extract_lines("a.pdf", 10s));
    // The first worker gave the good answer and then the failure; the second served the retry.
    EXPECT_EQ(spawns(), 2);
  }
}

TEST_F(PdfWorkerTest, UndecodableResultsKeepTheWorker) {
  const std::string line = R"({"page":1,"x0":0,"y0":0,"x1":1,"y1":1,"text":"a"})";
  struct Row {
    std::string behaviour;
    std::string message;
  };
  const Row rows[] = {
      {"no_lines", "worker protocol violation: missing `lines` field"},
      {"bad_lines", "worker protocol violation: decode lines: line 0: invalid length 5, expected 6 elements"},
      // A member given twice is not taken as its last value.
      {R"(raw {"lines":[)" + line + R"(,{"page":1,"page":2,"x0":0,"y0":0,"x1":1,"y1":1,"text":"b"}]})",
       "worker protocol violation: decode lines: line 1: duplicate field `page`"},
      {R"(raw {"lines":[{"text":"a","page":1,"x0":0,"y0":0,"x1":1,"y1":1,"text":"b"}]})",
       "worker protocol violation: decode lines: line 0: duplicate field `text`"},
      {R"(raw {"lines":[)" + line + R"(],"lines":[]})", "worker protocol violation: duplicate `lines` field"},
  };
  // One client serves all the rows, unlike in the tests above, so the count of 1 at the end covers
  // every request made here.
  PdfWorkerClient client(worker());
  for (const auto& r : rows) {
    SCOPED_TRACE(r.behaviour);
    scenario(r.behaviour + "\nok");
    EXPECT_EQ(client.extract_lines("a.pdf", 10s).error().message(), r.message);
  }
  // Members a line does not name may repeat; a coordinate is the nearest float.
  scenario(R"(raw {"lines":[{"font":"a","font":"b","page":3,"x0":3.4028235e38,"y0":-3.4028236e38,"x1":0.1,"y1":2,"text":"t"}]})"
           "\nok");
  auto lines = client.extract_lines("a.pdf", 10s);
  ASSERT_TRUE(lines) << lines.error().message();
  // The border between the largest float and infinity lies near 3.40282357e38. The value
  // 3.4028235e38 is below it and rounds to the largest float; -3.4028236e38 is past it and becomes
  // negative infinity.
  EXPECT_EQ(*lines, (std::vector<LineBbox>{{3, std::numeric_limits<float>::max(),
                                            -std::numeric_limits<float>::infinity(), 0.1f, 2, "t"}}));
  ASSERT_TRUE(client.extract_lines("a.pdf", 10s));
  EXPECT_EQ(spawns(), 1);
}

TEST_F(PdfWorkerTest, WorkerThatCannotStart) {
  PdfWorkerClient client(dir_ / "missing-worker");
  // The second round shows that a failed start is tried again by the next request and reported in
  // the same words.
  for (int i = 0; i < 2; ++i) {
    auto failed = client.extract_lines("a.pdf", 10s);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(),
              "failed to spawn worker at " + (dir_ / "missing-worker").string() + ": No such file or directory");
  }
}

}  // namespace
}  // namespace velmora::pdf
