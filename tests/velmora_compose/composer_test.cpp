/*
 * Composes evidence from three layers and checks the resulting pack: hits, statuses, timings and
 * JSON. Scripted layers stand in for the real ones, so a test can decide what a layer returns,
 * whether it blocks, and what happens while its work runs. Latches and a counting clock take the
 * place of sleeps, which makes the concurrent cases depend on order and not on speed. A failing
 * layer shows up in its own status and leaves the others alone, while a stop request gives no pack
 * at all. The stored-result layer and the elapsed-time helper are tested directly.
 */
#include "velmora_compose/composer.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <thread>

#include "velmora_compose/semantic_layer.hpp"

namespace velmora::compose {
namespace {

using namespace std::chrono_literals;

// A layer whose operation is scripted by the test: its result, whether it
// runs blocking, and a hook that runs inside the work.
template <class H>
struct FakeLayer {
  using Hit = H;
  LayerResult<H> result;
  bool blocking = true;
  // May be empty, in which case the work goes straight to its result.
  std::function<void()> hook;
  // Not owned and may be null; the test keeps the log alive and can share one among layers.
  mutable std::vector<std::pair<std::string, std::size_t>>* calls = nullptr;

  LayerOp<H> query(std::string_view q, std::size_t k) const {
    // Logged when the query is made and not when its work runs, so a shared log needs no lock as
    // long as the queries are made from one thread.
    if (calls) calls->emplace_back(std::string(q), k);
    // The work holds copies of the result, the hook and k, with no pointer back to the layer.
    // Abandoned blocking work can therefore run on after the composer is gone.
    auto work = [r = result, hook = hook, k]() -> LayerResult<H> {
      if (hook) hook();
      if (!r) return r;
      // k is capped at the number of stored hits, so a larger k does not run past the end.
      return std::vector<H>(r->begin(), r->begin() + static_cast<std::ptrdiff_t>(std::min(k, r->size())));
    };
    // The blocking form ignores its stop token, so this work runs on after a stop, and it turns
    // the text of an escaped exception into a layer error.
    if (blocking)
      return LayerOp<H>::blocking([work](std::stop_token) { return work(); },
                                  [](std::string w) { return ComposeError::other(w); });
    return LayerOp<H>::run_inline(std::move(work));
  }
};

using FakeComposer = Composer<FakeLayer<SemanticHit>, FakeLayer<CodeHit>, FakeLayer<LeanHit>>;

SemanticHit sem(std::string id, float score = 0.5f) { return SemanticHit{std::move(id), "k", "", score, std::nullopt}; }
CodeHit code(std::string name) { return CodeHit{"", name, "velmora.code.fn", "src/lib.rs", 3, "fn " + name, std::nullopt}; }
LeanHit lean(std::string name) { return LeanHit{"proj", std::move(name), "theorem", std::nullopt, std::nullopt, std::nullopt, false}; }

// Sets or clears the variable for one scope and puts the earlier state back at the end. The
// environment is shared by the whole process, so the object is made before a composition starts
// its threads.
class DeterministicEnv {
 public:
  explicit DeterministicEnv(const char* value) {
    // Copied into a string at once, because the setenv below may invalidate the pointer.
    if (const char* old = ::getenv("VELMORA_DETERMINISTIC")) old_ = old;
    if (value) ::setenv("VELMORA_DETERMINISTIC", value, 1);
    else ::unsetenv("VELMORA_DETERMINISTIC");
  }
  ~DeterministicEnv() {
    if (old_) ::setenv("VELMORA_DETERMINISTIC", old_->c_str(), 1);
    else ::unsetenv("VELMORA_DETERMINISTIC");
  }

 private:
  // Empty when the variable was not set before, which the destructor must tell apart from set but
  // empty.
  std::optional<std::string> old_;
};

TEST(Composer, LayersRunConcurrently) {
  // Each layer's work waits until all three are running: only a concurrent
  // composition gets past this.
  std::latch all_running(3);
  // The semantic work runs inline and holds its thread here, so the two blocking layers must
  // already have been started. A composition that ran them in turn would hang on the latch, not
  // fail an expectation.
  auto meet = [&] { all_running.arrive_and_wait(); };
  FakeComposer c{{std::vector{sem("n1")}, false, meet}, {std::vector{code("parse")}, true, meet},
                 {std::vector{lean("foo")}, true, meet}};
  auto pack = c.compose("q", std::nullopt);
  EXPECT_EQ(pack.query, "q");
  EXPECT_EQ(pack.semantic.hits, std::vector{sem("n1")});
  EXPECT_EQ(pack.code.hits, std::vector{code("parse")});
  EXPECT_EQ(pack.lean.hits, std::vector{lean("foo")});
  for (const auto* s : {&pack.semantic.status, &pack.code.status, &pack.lean.status}) EXPECT_EQ(*s, LayerStatus{});
}

TEST(Composer, StatusesFollowTheErrorVariant) {
  struct Row {
    const char* name;
    ComposeError error;
    LayerStatus status;
  };
  const std::vector<Row> rows = {
      {"unavailable keeps the bare reason", ComposeError::unavailable("T"), {LayerStatus::Kind::Unavailable, "T"}},
      {"query failed is prefixed", ComposeError::query_failed("T"), {LayerStatus::Kind::Errored, "layer query failed: T"}},
      {"no workspace", ComposeError::no_workspace(), {LayerStatus::Kind::Errored, "no Velmora workspace found"}},
      {"other is the message alone", ComposeError::other("read lean root: x"),
       {LayerStatus::Kind::Errored, "read lean root: x"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The layers stand in the order semantic, code, lean. Those given just a result block and have
    // no hook.
    FakeComposer c{{std::vector{sem("a"), sem("b")}}, {std::unexpected(row.error)}, {std::vector{lean("x")}}};
    auto pack = c.compose("q", std::nullopt);
    EXPECT_TRUE(pack.code.hits.empty());
    EXPECT_EQ(pack.code.status, row.status);
    // The other layers are not affected.
    EXPECT_EQ(pack.semantic.hits.size(), 2u);
    EXPECT_EQ(pack.lean.status, LayerStatus{});
  }
}

TEST(Composer, TopKPassesUnchangedOrDefaults) {
  std::vector<std::pair<std::string, std::size_t>> calls;
  FakeComposer c{{std::vector{sem("a"), sem("b")}}, {std::vector{code("x")}}, {std::unexpected(ComposeError::unavailable("none"))}};
  // One log for all three, so its entries show that each layer got the same query and limit.
  c.semantic.calls = c.code.calls = c.lean.calls = &calls;
  c.default_top_k = 5;
  auto pack = c.compose("", std::nullopt);
  EXPECT_EQ(calls, (std::vector<std::pair<std::string, std::size_t>>{{"", 5}, {"", 5}, {"", 5}}));
  calls.clear();
  // Zero is a real limit and must not be taken for "not given", which would bring back the default
  // of 5.
  pack = c.compose("q", 0);
  EXPECT_EQ(calls.front().second, 0u);
  EXPECT_TRUE(pack.semantic.hits.empty());
  EXPECT_TRUE(pack.code.hits.empty());
  // Statuses are still computed with top_k 0.
  EXPECT_EQ(pack.lean.status, (LayerStatus{LayerStatus::Kind::Unavailable, "none"}));
}

TEST(Composer, EscapedExceptionOfBlockingWorkIsTheLayersFailure) {
  // The exception is thrown inside the blocking work; compose still returns a pack, with the
  // exception's text as that layer's status.
  FakeComposer c{{std::vector<SemanticHit>{}}, {std::vector<CodeHit>{}, true, [] { throw std::runtime_error("boom"); }},
                 {std::vector<LeanHit>{}}};
  auto pack = c.compose("q", 1);
  EXPECT_EQ(pack.code.status, (LayerStatus{LayerStatus::Kind::Errored, "boom"}));
}

// A monotonic clock the test moves. Each read is counted so layer work can
// wait until the composer has taken the instants it needs.
class ScriptedClock {
 public:
  // Counting, waking and reading happen under one lock. A waiter woken by this read cannot move
  // the time until the read has its value, so read 5 still sees 5 ms although it lets the code
  // work set 30.
  std::chrono::steady_clock::time_point now() {
    std::lock_guard lock(m_);
    ++reads_;
    cv_.notify_all();
    return std::chrono::steady_clock::time_point(ms_);
  }
  void wait_reads_then_set(int reads, std::chrono::milliseconds to) {
    std::unique_lock lock(m_);
    // At least, not exactly: more reads may have been counted by the time the waiter gets the
    // lock.
    cv_.wait(lock, [&] { return reads_ >= reads; });
    ms_ = to;
  }
  SteadyNow fn() {
    // Holds a bare pointer to the clock, which must outlive the composer that uses it.
    return [this] { return now(); };
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int reads_ = 0;
  std::chrono::milliseconds ms_{0};
};

TEST(Composer, PerLayerTimingAndDeterministicMode) {
  struct Row {
    const char* env;
    bool total;
  };
  // Just the exact text "1" turns deterministic mode on; " 1", "01" and "true" leave the total in
  // place.
  for (const Row row : {Row{"1", false}, Row{"true", true}, Row{" 1", true}, Row{"01", true}, Row{nullptr, true}}) {
    SCOPED_TRACE(row.env ? row.env : "(unset)");
    DeterministicEnv env(row.env);
    ScriptedClock clock;
    // Reads 1-4: the composition's start and the three layer starts. The
    // semantic work (inline) sets 5 ms; its end is read 5. The code work
    // then sets 30 ms (its end is read 6), the Lean work 70 ms (read 7);
    // read 8 is the total.
    FakeComposer c{{std::vector{sem("a")}, false, [&] { clock.wait_reads_then_set(4, 5ms); }},
                   {std::vector{code("b")}, true, [&] { clock.wait_reads_then_set(5, 30ms); }},
                   {std::vector{lean("c")}, true, [&] { clock.wait_reads_then_set(6, 70ms); }}};
    c.now = clock.fn();
    auto pack = c.compose("q", std::nullopt);
    // Time stands at 0 until the fourth read, so all three layers start at 0 and each figure
    // equals the time at its end.
    EXPECT_EQ(pack.meta.elapsed_ms_per_layer, (ElapsedPerLayer{5, 30, 70}));
    EXPECT_EQ(pack.meta.total_elapsed_ms.has_value(), row.total);
    if (row.total) {
      // The layers overlap, so the total is the last end, 70, and not the sum, 105.
      EXPECT_EQ(*pack.meta.total_elapsed_ms, 70u);
    }
    auto json = common::json_text(pack);
    ASSERT_TRUE(json);
    EXPECT_NE(json->find(R"("elapsed_ms_per_layer":{"semantic":5,"code":30,"lean":70})"), std::string::npos);
    // Without a total the member is left out of the JSON, not written as null.
    EXPECT_EQ(json->find("total_elapsed_ms") != std::string::npos, row.total);
  }
}

TEST(Composer, StopAbandonsBlockingWorkThatRunsOn) {
  // Shared with the abandoned work, which outlives this test's frame.
  auto release = std::make_shared<std::latch>(1);
  // Would turn true if the work got past the latch, which stays shut until the last line of the
  // test.
  auto ran = std::make_shared<std::atomic<bool>>(false);
  FakeComposer c{{std::vector<SemanticHit>{}},
                 {std::vector{code("slow")}, true, [release, ran] { release->wait(); ran->store(true); }},
                 {std::vector<LeanHit>{}}};
  std::stop_source stop;
  std::optional<EvidencePack> pack;
  std::thread t([&] { pack = c.compose("q", 1, stop.get_token()); });
  // May come before compose has begun or while it waits; in both cases it has to return without a
  // pack, for the slow work cannot finish yet.
  stop.request_stop();
  t.join();
  EXPECT_FALSE(pack.has_value());
  EXPECT_FALSE(ran->load());
  // Lets the abandoned work end, so that it does not stay blocked for the rest of the run.
  release->count_down();
}

TEST(ElapsedMs, TruncatesAndNeverGoesNegative) {
  const auto t0 = std::chrono::steady_clock::time_point(1000ms);
  // 1.999 ms counts as 1.
  EXPECT_EQ(elapsed_ms(t0, t0 + 1999us), 1u);
  EXPECT_EQ(elapsed_ms(t0, t0), 0u);
  // An end before the start gives 0, where an unsigned difference would wrap to a huge number.
  EXPECT_EQ(elapsed_ms(t0 + 5ms, t0), 0u);
}

TEST(SourceLayer, ServesItsStoredResult) {
  SourceLayer four{std::vector{sem("1"), sem("2"), sem("3"), sem("4")}};
  for (auto [k, n] : {std::pair<std::size_t, std::size_t>{2, 2}, {0, 0}, {9, 4}}) {
    SCOPED_TRACE(k);
    auto op = four.query("ignored", k);
    op.start(system_steady_now());
    auto r = op.await(system_steady_now());
    // Two questions in one: whether the operation gave an outcome at all, and whether that outcome
    // holds hits and not an error.
    ASSERT_TRUE(r && r->first);
    EXPECT_EQ(r->first->size(), n);
    if (n >= 2) {
      EXPECT_EQ((*r->first)[1].node_id, "2");
    }
  }
  for (const auto& e : {ComposeError::other("m"), ComposeError::unavailable("u"), ComposeError::no_workspace()}) {
    SourceLayer failing{std::unexpected(e)};
    auto op = failing.query("q", 3);
    op.start(system_steady_now());
    auto r = op.await(system_steady_now());
    ASSERT_TRUE(r && !r->first);
    EXPECT_EQ(r->first.error(), e);
  }
}

TEST(PackJson, MembersInOrderNullScoreAndAbsentMembers) {
  EvidencePack p;
  p.query = "q \"x\"";
  // JSON has no NaN, so this score is written as null and the member stays.
  p.semantic.hits = {SemanticHit{"N1", "unknown", "", std::numeric_limits<float>::quiet_NaN(), std::nullopt},
                     SemanticHit{"N2", "k", "", 0.9f, "key"}};
  p.code.status = {LayerStatus::Kind::Unavailable, "no index"};
  p.lean.hits = {LeanHit{"p", "n", "", "F.lean", std::nullopt, "s", true}};
  p.meta = {{1, 2, 3}, 7};
  auto json = common::json_text(p);
  ASSERT_TRUE(json);
  EXPECT_EQ(*json,
            R"({"query":"q \"x\"","semantic":{"hits":[{"node_id":"N1","kind":"unknown","text":"","score":null},)"
            R"({"node_id":"N2","kind":"k","text":"","score":0.9,"source_cite_key":"key"}],"status":{"kind":"ok"}},)"
            R"("code":{"hits":[],"status":{"kind":"unavailable","reason":"no index"}},)"
            R"("lean":{"hits":[{"project_key":"p","decl_name":"n","decl_kind":"","file":"F.lean","statement":"s",)"
            R"("has_sorry":true}],"status":{"kind":"ok"}},)"
            R"("meta":{"elapsed_ms_per_layer":{"semantic":1,"code":2,"lean":3},"total_elapsed_ms":7}})");
  // FF is not UTF-8. Writing the pack fails as a whole and does not put a replacement character in
  // its place.
  p.code.hits = {CodeHit{"", "\xff", "k", "", 0, "", std::nullopt}};
  EXPECT_FALSE(common::json_text(p).has_value());
}

}  // namespace
}  // namespace velmora::compose
