/*
 * Drives `MlHandle` against a scripted worker that takes the place of `uv` on PATH. A test writes
 * a scenario of behaviours into a temporary directory, makes requests through the handle, then
 * reads back from that directory what the worker recorded: how often it was spawned, which
 * requests it got and its arguments. Together the tests fix when a worker is started, which
 * failures replace it and which keep it, how timeouts and stop requests end an exchange, and how
 * threads share one worker.
 */
#include "velmora_ml/ml_handle.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/scripted_worker.hpp"
#include "support/temp_dir.hpp"

namespace velmora::ml {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The scripted worker answers as `uv`, found first on PATH.
class FakeUvOnPath : public ::testing::Environment {
 public:
  void SetUp() override {
    const std::string bin = VELMORA_FAKE_UV_DIR;
    // The old PATH is kept behind the new directory so that other programs are still found; the
    // fallback applies when PATH is unset, since `getenv` then returns null.
    const char* old = std::getenv("PATH");
    ::setenv("PATH", (bin + ":" + (old ? old : "/usr/bin:/bin")).c_str(), 1);
  }
};
// Registered during static initialisation, so `SetUp` changes PATH before the first test runs.
// GoogleTest takes ownership of the environment, which therefore must not be deleted here.
const auto* const kFakeUv = ::testing::AddGlobalTestEnvironment(new FakeUvOnPath);

// Gives each test its own directory, which is both the worker directory passed to the handle and
// the place where scenario and records are exchanged with the worker.
class MlHandleTest : public ::testing::Test {
 protected:

  // One behaviour per request, the last one sticky.
  void scenario(const std::string& steps) const { test_support::scripted_worker::write_scenario(dir_, steps); }
  int spawns() const { return test_support::scripted_worker::spawns(dir_); }
  std::vector<std::string> requests() const { return test_support::scripted_worker::requests(dir_); }
  std::unique_ptr<MlHandle> handle(MlTimeouts t = {}) const { return std::make_unique<MlHandle>(dir_, t); }

  // Must stay declared before `dir_`, which is initialised from it.
  test_support::TempDir tmp_{"ml"};
  fs::path dir_ = tmp_.path();
};

TEST_F(MlHandleTest, StartsUvOnFirstRequestAndSendsTheWireForm) {
  auto ml = handle();
  EXPECT_FALSE(fs::exists(dir_ / "spawns"));  // making the handle starts nothing

  auto warmed = ml->warm();
  ASSERT_TRUE(warmed) << warmed.error().message();
  EXPECT_EQ(warmed->warmed_ms, 12);
  EXPECT_EQ(warmed->debug(), "WarmResponse { warmed_ms: 12 }");

  auto vectors = ml->embed_text({"a", "b\"c\n"});
  ASSERT_TRUE(vectors) << vectors.error().message();
  ASSERT_EQ(vectors->size(), 2u);
  // The scripted worker fills a vector with the text's length plus 0.5: "a" gives 1.5, and the
  // second text, four characters once unescaped, gives 4.5. Later tests use this to tell whose
  // reply they received.
  EXPECT_EQ((*vectors)[0], Embedding(384, 1.5f));
  EXPECT_EQ((*vectors)[1], Embedding(384, 4.5f));

  auto scores = ml->score_nli({{"premise one", "hypothesis one"}, {"", "h"}});
  ASSERT_TRUE(scores) << scores.error().message();
  ASSERT_EQ(scores->size(), 2u);
  EXPECT_EQ((*scores)[0], (NliScore{0.75f, 0.125f, 0.125f, "entailment"}));
  EXPECT_EQ((*scores)[1].label, "neutral");

  // An empty list is still sent to the worker, as request 4 below shows, and is not answered
  // locally.
  auto none = ml->embed_text({});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // Ids run on across methods. The members of a pair come out in alphabetical order, hypothesis
  // before premise, although the call gives the premise first.
  EXPECT_EQ(requests(), (std::vector<std::string>{
                            R"({"id":1,"method":"warm","params":{}})",
                            R"({"id":2,"method":"embed_text","params":{"texts":["a","b\"c\n"]}})",
                            R"({"id":3,"method":"score_nli","params":{"pairs":[{"hypothesis":"hypothesis one","premise":"premise one"},{"hypothesis":"h","premise":""}]}})",
                            R"({"id":4,"method":"embed_text","params":{"texts":[]}})",
                        }));
  std::ifstream argv(dir_ / "argv.json");
  EXPECT_EQ(nlohmann::json::parse(argv),
            nlohmann::json({"run", "--frozen", "--directory", dir_.string(), "python", "-m", "velmora_ml_worker"}));
  EXPECT_EQ(spawns(), 1);
}

// The second request meets a worker that closes its output, so the third needs a new process. That
// process is sent id 3 and not 1, because the count belongs to the handle and outlives the worker.
TEST_F(MlHandleTest, CrashedWorkerIsReplacedAndIdsKeepCounting) {
  scenario("ok\neof\nok");
  auto ml = handle();
  ASSERT_TRUE(ml->warm());
  auto failed = ml->warm();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "protocol violation: worker closed stdout");
  ASSERT_TRUE(ml->warm());
  EXPECT_EQ(spawns(), 2);
  const auto sent = requests();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_TRUE(sent[1].starts_with(R"({"id":2,)"));
  EXPECT_TRUE(sent[2].starts_with(R"({"id":3,)"));
}

// Each row runs three requests: one that succeeds, one that fails as scripted, and one that
// succeeds again. Two spawns show that the failure ended the first worker and that the next
// request started another by itself.
TEST_F(MlHandleTest, FailedExchangesKillTheWorker) {
  struct Row {
    const char* behaviour;
    std::string message;
    std::chrono::nanoseconds timeout = 60s;
  };
  // Ids that are fractional, strings or absent read as `None`, while an integer that differs is
  // quoted. An `error` member that is a number, an empty string or false still counts as a worker
  // error, with an empty text.
  const Row rows[] = {
      {"non_json",
       "protocol violation: non-JSON response: syntax error while parsing value - invalid literal; last read: 'th' "
       "at line 1 column 2: \"this is not json\\n\""},
      {"wrong_id", "protocol violation: id mismatch: sent 2, got Some(3)"},
      {"float_id", "protocol violation: id mismatch: sent 2, got None"},
      {"string_id", "protocol violation: id mismatch: sent 2, got None"},
      {"no_id", "protocol violation: id mismatch: sent 2, got None"},
      {"error_string", "worker returned an error: out of memory"},
      {"error_number", "worker returned an error: "},
      {"error_empty", "worker returned an error: "},
      {"error_false", "worker returned an error: "},
      {"missing_result", "protocol violation: missing result field"},
      {"eof", "protocol violation: worker closed stdout"},
      {"slow", "worker timed out after 300ms", 300ms},
      {"invalid_utf8", "io: stream did not contain valid UTF-8"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.behaviour);
    // The rows share one directory, so the record is removed to let every row count its spawns
    // from zero.
    fs::remove(dir_ / "spawns");
    scenario(std::string("ok\n") + r.behaviour + "\nok");
    auto ml = handle(MlTimeouts{.embed = r.timeout});
    // Started first, so the deadline covers the exchange and not python's start.
    ASSERT_TRUE(ml->request("warm", nlohmann::json::object(), 60s));
    // This is the handle's second request, hence "sent 2" in the expected id messages.
    auto failed = ml->embed_text({"x"});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), r.message);
    ASSERT_TRUE(ml->request("warm", nlohmann::json::object(), 60s));
    EXPECT_EQ(spawns(), 2);
  }
}

// Replies that differ from the usual form but are accepted: a null `error` counts as no error, the
// result may be an array in place of an object, and vectors of 768 values pass although `dim()`
// says 384.
TEST_F(MlHandleTest, RepliesTakenAsTheyCome) {
  struct Row {
    const char* behaviour;
    std::size_t dim;
  };
  const Row rows[] = {{"padded", 384}, {"error_null", 384}, {"array_result", 384}, {"dim768", 768}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.behaviour);
    scenario(r.behaviour);
    auto ml = handle();
    auto vectors = ml->embed_text({"ab", "c"});
    ASSERT_TRUE(vectors) << vectors.error().message();
    ASSERT_EQ(vectors->size(), 2u);
    EXPECT_EQ((*vectors)[0], Embedding(r.dim, 2.5f));
    EXPECT_EQ(ml->dim(), 384u);  // a constant, whatever the worker sends
  }
  scenario("fewer_scores");
  auto ml = handle();
  // Two pairs go out and one score comes back without an error, so a caller cannot count on one
  // score per pair.
  auto scores = ml->score_nli({{"p1", "h1"}, {"p2", "h2"}});
  ASSERT_TRUE(scores);
  EXPECT_EQ(scores->size(), 1u);
}

// Here the reply itself is well formed and only its result fails to decode. Request and reply are
// still in step, so the worker is kept: one handle serves all rows, and the spawn count at the end
// is 1. Compare `FailedExchangesKillTheWorker`, where the exchange itself breaks.
TEST_F(MlHandleTest, UndecodableResultsKeepTheWorker) {
  struct Row {
    const char* behaviour;
    std::string message;
  };
  const Row rows[] = {
      {"no_dim", "protocol violation: decode EmbedResponse: missing field `dim`"},
      {"negative_dim",
       "protocol violation: decode EmbedResponse: invalid value for `dim`: -1, expected an unsigned 32-bit integer"},
      {"fractional_dim",
       "protocol violation: decode EmbedResponse: invalid value for `dim`: 1.5, expected an unsigned 32-bit integer"},
      {"array_result_short", "protocol violation: decode EmbedResponse: invalid length 2, expected 3 elements"},
      {"bad_scores", "protocol violation: decode NliResponse: `scores[0]`: missing field `neutral`"},
      {"bad_warm", "protocol violation: decode WarmResponse: missing field `warmed_ms`"},
      // A member given twice is not taken as its last value.
      {R"(raw {"embeddings":[[1]],"embeddings":[[2,3]],"model":"m","dim":2})",
       "protocol violation: decode EmbedResponse: duplicate field `embeddings`"},
      {R"(raw {"embeddings":[[1]],"model":"m","dim":1,"model":"n"})",
       "protocol violation: decode EmbedResponse: duplicate field `model`"},
      {R"(raw {"dim":384,"embeddings":[[1]],"model":"m","dim":1})",
       "protocol violation: decode EmbedResponse: duplicate field `dim`"},
      {R"(raw {"scores":[{"entailment":1,"neutral":0,"contradiction":0,"label":"a","label":"b"}],"model":"m"})",
       "protocol violation: decode NliResponse: `scores[0]`: duplicate field `label`"},
      {R"(raw {"scores":[],"model":"m","scores":[]})", "protocol violation: decode NliResponse: duplicate field `scores`"},
      {R"(raw {"warmed_ms":1,"warmed_ms":2})", "protocol violation: decode WarmResponse: duplicate field `warmed_ms`"},
  };
  auto ml = handle();
  for (const auto& r : rows) {
    SCOPED_TRACE(r.behaviour);
    scenario(std::string(r.behaviour) + "\nok");
    const std::string_view b = r.behaviour;
    // The method to call is derived from the row: by scripted name, or for raw replies by a quoted
    // member name. A row matching neither test goes to `embed_text`, so a new NLI or warm row must
    // match one of them.
    const bool nli = b == "bad_scores" || b.find("\"scores\"") != std::string_view::npos;
    const bool warm = b == "bad_warm" || b.find("\"warmed_ms\"") != std::string_view::npos;
    const auto error = nli ? ml->score_nli({{"p", "h"}}).error()
                       : warm ? ml->warm().error()
                              : ml->embed_text({"x"}).error();
    EXPECT_EQ(error.message(), r.message);
  }
  ASSERT_TRUE(ml->warm());
  EXPECT_EQ(spawns(), 1);
}

// The three limits differ so that the number in each message shows which one was applied.
TEST_F(MlHandleTest, EachMethodHasItsOwnTimeout) {
  scenario("ok\nslow\nok\nslow\nok\nslow");
  auto ml = handle(MlTimeouts{.embed = 100ms, .score = 150ms, .warm = 250ms});
  // Each timeout kills the worker, so a new one is brought up before the next timed call. It goes
  // through `request` with 60 s because `warm()` would be held to the 250 ms set above, which
  // process start could exceed.
  auto start = [&] { ASSERT_TRUE(ml->request("warm", nlohmann::json::object(), 60s)); };
  start();
  EXPECT_EQ(ml->embed_text({"x"}).error().message(), "worker timed out after 100ms");
  start();
  EXPECT_EQ(ml->score_nli({}).error().message(), "worker timed out after 150ms");
  start();
  EXPECT_EQ(ml->warm().error().message(), "worker timed out after 250ms");
  EXPECT_EQ(spawns(), 3);
}

// The second round shows that a failed spawn is not remembered: the handle tries again and reports
// the same error.
TEST_F(MlHandleTest, MissingProgramIsSpawnAndIsTriedAgain) {
  MlHandle ml(dir_, common::Command{"velmora-no-such-uv", {}});
  for (int i = 0; i < 2; ++i) {
    auto failed = ml.warm();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), MlError::Kind::Spawn);
    EXPECT_EQ(failed.error().message(),
              "failed to spawn ml worker at \"" + dir_.string() + "\": velmora-no-such-uv: not found on PATH");
  }
  // The failed requests still used ids 1 and 2.
  scenario("ok");
  // A new handle counts for itself, so its first request has id 1 whatever the other handle has
  // used.
  MlHandle real(dir_);
  ASSERT_TRUE(real.warm());
  EXPECT_EQ(requests().at(0), R"({"id":1,"method":"warm","params":{}})");
}

TEST_F(MlHandleTest, AbandonedRequestKillsTheWorkerSoItsLateReplyIsLost) {
  // The pipe is the signal that the request has arrived. It has to exist before the worker runs,
  // and opening it for reading blocks until the other side opens it for writing, so no sleep is
  // needed.
  ASSERT_EQ(::mkfifo((dir_ / "received").c_str(), 0600), 0);
  scenario("late\nok");
  auto ml = handle();
  std::stop_source stop;
  std::optional<EmbedResult> abandoned;
  // `abandoned` is written on this thread and read by the test only after `join`, so it needs no
  // lock.
  std::jthread caller([&] { abandoned = ml->embed_text({"first"}, stop.get_token()); });
  {
    std::ifstream received(dir_ / "received");  // opens once the worker holds the request
    std::string l;
    std::getline(received, l);
  }
  stop.request_stop();
  caller.join();
  ASSERT_FALSE(*abandoned);
  // A stopped request is reported as an Io error and not as a timeout.
  EXPECT_EQ(abandoned->error().kind(), MlError::Kind::Io);

  // Left alive, the first worker would answer this one with id 1.
  auto next = ml->embed_text({"second"});
  ASSERT_TRUE(next) << next.error().message();
  // 6.5 is the value for the six letters of "second"; a late reply to "first" would have carried
  // 5.5.
  EXPECT_EQ((*next)[0], Embedding(384, 6.5f));
  EXPECT_EQ(spawns(), 2);
}

// Six threads send five requests each through one handle, seen through both of its interfaces. The
// worker must be spawned once and receive all 30.
TEST_F(MlHandleTest, ServesManyCallersThroughOneWorker) {
  auto ml = std::shared_ptr<MlHandle>(handle());
  std::shared_ptr<Embedder> embedder = ml;
  std::shared_ptr<NliScorer> scorer = ml;
  EXPECT_EQ(embedder->model_id(), "all-MiniLM-L6-v2");
  EXPECT_EQ(scorer->model_id(), "cross-encoder/nli-deberta-v3-large");
  // One slot per thread, so the increments do not race; the threads are joined at the end of the
  // block below, before the slots are read.
  std::vector<int> failures(6);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 6; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 5; ++i) {
          // Each thread uses its own text length, so a reply handed to the wrong caller shows up
          // as a wrong first value: thread 2 sends "xxx" and expects 3.5.
          const std::string text(static_cast<std::size_t>(t + 1), 'x');
          auto v = t % 2 ? embedder->embed_query({text}) : embedder->embed_documents({text});
          if (!v || v->size() != 1 || (*v)[0][0] != static_cast<float>(t + 1) + 0.5f) ++failures[t];
        }
      });
    }
  }
  EXPECT_EQ(failures, std::vector<int>(6, 0));
  EXPECT_EQ(spawns(), 1);
  EXPECT_EQ(requests().size(), 30u);
}

TEST(MlWorkerDir, FromTheEnvironmentWhenSet) {
  ::setenv("VELMORA_ML_WORKER_CRATE", "/opt/worker dir", 1);
  EXPECT_EQ(ml_worker_dir_from_env(), fs::path("/opt/worker dir"));
  ::setenv("VELMORA_ML_WORKER_CRATE", "/opt/\xff", 1);
  // The byte 0xff cannot occur in UTF-8, and such a value is passed over as if the variable were
  // unset.
  EXPECT_EQ(ml_worker_dir_from_env(), default_ml_worker_dir());
  ::unsetenv("VELMORA_ML_WORKER_CRATE");
  EXPECT_EQ(ml_worker_dir_from_env(), default_ml_worker_dir());
  EXPECT_TRUE(default_ml_worker_dir().string().ends_with("/../velmora-ml-worker"));
}

}  // namespace
}  // namespace velmora::ml
