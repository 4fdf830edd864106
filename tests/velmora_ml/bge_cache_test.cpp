#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <fstream>

#include "bge_fixture.hpp"
#include "support/file_changes.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_http.hpp"
#include "velmora_common/file_identity.hpp"
#include "velmora_common/kept_state.hpp"
#include "velmora_common/log.hpp"
#include "velmora_ml/bge/bge_embedder.hpp"
#include "velmora_ml/bge/model_cache.hpp"
#include "velmora_platform/testing_env.hpp"

namespace velmora::ml::bge {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

// A model hub serving the tiny model's files on the loopback HTTP fixture,
// with per-file faults on demand.
class FakeHub {
 public:
  enum class Fault { None, NotFound, AbortBody };

  explicit FakeHub(const testing::TinyBert& m) {
    files_["tokenizer.json"] = testing::tokenizer_json(m);
    files_["config.json"] = testing::config_json(m);
    files_["model.safetensors"] = testing::safetensors_bytes(m.weights);
  }
  ~FakeHub() {
    std::lock_guard lock(mutex_);
    gather_count_ = 0;  // lets a gathered answer go
    gathered_cv_.notify_all();
  }

  std::string url() const { return server_.base(); }
  const std::string& file(const std::string& name) { return files_.at(name); }
  void set_fault(const std::string& name, Fault f) {
    std::lock_guard lock(mutex_);
    faults_[name] = f;
  }
  // Holds answers for `name` until `n` requests for it are waiting.
  void gather(const std::string& name, int n) {
    std::lock_guard lock(mutex_);
    gather_name_ = name;
    gather_count_ = n;
  }
  int requests() const { return static_cast<int>(server_.request_count()); }

 private:
  void serve(const test_support::HttpRequest& request, test_support::HttpConnection& c) {
    const std::string prefix = "/BAAI/bge-small-en-v1.5/resolve/main/";
    std::string name;
    if (request.method == "GET" && request.path.starts_with(prefix)) name = request.path.substr(prefix.size());
    Fault fault = Fault::None;
    {
      std::unique_lock lock(mutex_);
      if (auto it = faults_.find(name); it != faults_.end()) fault = it->second;
      if (name == gather_name_) {
        ++gathered_;
        gathered_cv_.notify_all();
        // Bounded so a client that never sends the second request fails the
        // test instead of hanging it.
        gathered_cv_.wait_for(lock, std::chrono::seconds(20), [&] { return gathered_ >= gather_count_; });
      }
    }
    auto it = files_.find(name);
    if (it == files_.end() || fault == Fault::NotFound) {
      c.send(test_support::HttpReply{404, "Entry not found", {}}.bytes());
      return;
    }
    const std::string& body = it->second;
    c.send("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n");
    // An aborted body promises every byte and closes the connection halfway.
    c.send(fault == Fault::AbortBody ? std::string_view(body).substr(0, body.size() / 2) : body);
  }

  std::map<std::string, std::string> files_;
  std::map<std::string, Fault> faults_;
  std::mutex mutex_;
  std::condition_variable gathered_cv_;
  std::string gather_name_;
  int gather_count_ = 0;
  int gathered_ = 0;
  // Last, so it goes first: its threads end before the state they read.
  test_support::LoopbackHttpServer server_{
      [this](const test_support::HttpRequest& r, test_support::HttpConnection& c) { serve(r, c); }};
};

class ModelCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set(kModelCacheEnv, cache_.path().string()).set(kModelHubEnv, hub_.url()).unset("VELMORA_FAKE_EMBEDDER");
  }

  fs::path model_dir() const { return cache_.path() / "BAAI--bge-small-en-v1.5"; }
  std::vector<std::string> files_in_model_dir() const {
    std::vector<std::string> names;
    if (fs::exists(model_dir()))
      for (const auto& e : fs::directory_iterator(model_dir())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  std::string url_of(const std::string& file) const {
    return hub_.url() + "/BAAI/bge-small-en-v1.5/resolve/main/" + file;
  }

  testing::TinyBert model_ = testing::make_tiny_bert();
  TempDir cache_;
  FakeHub hub_{model_};
  velmora::testing::ScopedEnv env_;
};

TEST_F(ModelCacheTest, DownloadsMissingFilesOnceAndLogsEach) {
  test_support::ScopedLogCapture logs;
  auto first = BgeEmbedder::load();
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(hub_.requests(), 3);
  EXPECT_EQ(files_in_model_dir(), (std::vector<std::string>{"config.json", "model.safetensors", "tokenizer.json"}));
  std::ifstream f(model_dir() / "model.safetensors", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(f), {}), hub_.file("model.safetensors"));
  EXPECT_EQ(logs->lines(),
            (std::vector<std::string>{"INFO velmora_ml::bge: downloading tokenizer.json url=" + url_of("tokenizer.json"),
                                      "INFO velmora_ml::bge: downloading config.json url=" + url_of("config.json"),
                                      "INFO velmora_ml::bge: downloading model.safetensors url=" +
                                          url_of("model.safetensors")}));
  EXPECT_EQ((*first)->embed({"hello"})->front().size(), model_.hidden);

  auto second = BgeEmbedder::load();
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_EQ(hub_.requests(), 3);
}

// The kept model is handed out again only while its files are unchanged;
// a file rewritten (even with the same bytes) or missing loads it afresh,
// and a missing one is downloaded first.
TEST_F(ModelCacheTest, TheKeptModelFollowsItsFiles) {
  auto fresh = BgeEmbedder::load_kept();  // downloads; the files are too new to keep it
  ASSERT_TRUE(fresh.has_value()) << fresh.error().message();
  auto settle = [] { std::this_thread::sleep_for(common::kSettleTime + std::chrono::milliseconds(200)); };
  settle();
  auto kept = BgeEmbedder::load_kept();
  ASSERT_TRUE(kept.has_value()) << kept.error().message();
  EXPECT_NE(kept->get(), fresh->get());
  auto again = BgeEmbedder::load_kept();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->get(), kept->get());
  EXPECT_EQ(hub_.requests(), 3);

  // The same bytes written again in place: the file's times moved.
  testing::write_file(model_dir() / "tokenizer.json", hub_.file("tokenizer.json"));
  auto rewritten = BgeEmbedder::load_kept();
  ASSERT_TRUE(rewritten.has_value()) << rewritten.error().message();
  EXPECT_NE(rewritten->get(), kept->get());

  settle();
  auto kept2 = BgeEmbedder::load_kept();
  ASSERT_TRUE(kept2.has_value());
  fs::remove(model_dir() / "model.safetensors");
  auto downloaded = BgeEmbedder::load_kept();
  ASSERT_TRUE(downloaded.has_value()) << downloaded.error().message();
  EXPECT_EQ(hub_.requests(), 4);
  EXPECT_NE(downloaded->get(), kept2->get());
  EXPECT_EQ((*downloaded)->embed({"hello"})->front(), (*kept2)->embed({"hello"})->front());
}

// The kept model against every way of changing each of its files between
// two calls: the call after the change embeds as a new daemon would (the
// same call after every kept thing is dropped), not as the model before.
TEST_F(ModelCacheTest, EveryChangeOfAModelFileBetweenTwoCallsIsSeen) {
  testing::TinyBert other = model_;
  other.weights = testing::make_tiny_bert(8).weights;
  testing::TinyBert swapped = model_;
  std::swap(swapped.tokens[15], swapped.tokens[16]);  // "hello" and "world" trade ids
  testing::TinyBert looser = model_;
  looser.eps = 0.5;
  const std::pair<const char*, std::string> files[] = {
      {"model.safetensors", testing::safetensors_bytes(other.weights)},
      {"tokenizer.json", testing::tokenizer_json(swapped)},
      {"config.json", testing::config_json(looser)},
  };
  auto vector_now = [] {
    auto model = BgeEmbedder::load_kept();
    EXPECT_TRUE(model.has_value()) << model.error().message();
    if (!model) return Embedding{};
    auto v = (*model)->embed({"hello world"});
    return v ? v->front() : Embedding{};
  };
  for (const auto& [file, bytes] : files) {
    for (const auto& change : test_support::file_changes()) {
      SCOPED_TRACE(std::string(file) + ": " + std::string(change.name));
      for (const char* suffix : {"", ".swapped", ".old"}) fs::remove_all(model_dir().string() + suffix);
      testing::write_model_dir(model_dir(), model_);
      std::optional<common::ScopedFileClockShift> settled;
      if (!change.same_tick) settled.emplace(std::chrono::seconds(2));
      const Embedding before = vector_now();
      if (!change.same_tick) {
        auto a = BgeEmbedder::load_kept(), b = BgeEmbedder::load_kept();
        ASSERT_TRUE(a && b);
        EXPECT_EQ(a->get(), b->get()) << "a settled model is kept";
      }
      change.apply(model_dir() / file, bytes);
      const Embedding after = vector_now();
      common::drop_all_kept_state();
      const Embedding fresh = vector_now();
      EXPECT_EQ(after, fresh);
      EXPECT_NE(after, before);
    }
  }
  EXPECT_EQ(hub_.requests(), 0);
}

// A model's weights live in memory of its own: its file cut short, rewritten,
// renamed over or deleted while it embeds cannot fault it (a mapped file cut
// short kills the process with SIGBUS). A load that meets the change fails
// with a message or reads the file again.
TEST_F(ModelCacheTest, AModelFileChangedWhileTheModelEmbedsCannotStopIt) {
  testing::write_model_dir(model_dir(), model_);
  const fs::path weights = model_dir() / "model.safetensors";
  const std::string bytes = hub_.file("model.safetensors");
  auto loaded = BgeEmbedder::load_from(model_dir());
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  const std::vector<std::string> texts(64, "the quick brown fox jumps over the lazy dog");
  const auto reference = (*loaded)->embed(texts);
  ASSERT_TRUE(reference.has_value());

  // Loaded, then the file cut to nothing: the model embeds as before.
  fs::resize_file(weights, 0);
  EXPECT_EQ(*(*loaded)->embed(texts), *reference);

  // Calls on one thread while another keeps changing the file.
  testing::write_file(weights, bytes);
  std::atomic<bool> done{false};
  std::thread changer([&] {
    for (int round = 0; !done; ++round) {
      switch (round % 4) {
        case 0: fs::resize_file(weights, bytes.size() / 3); break;
        case 1: testing::write_file(weights, bytes); break;
        case 2: test_support::file_changes_detail::rename_over(weights, bytes); break;
        default: fs::remove(weights); testing::write_file(weights, bytes); break;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  int finished = 0, refused = 0;
  for (int call = 0; call < 200; ++call) {
    auto model = BgeEmbedder::load_from(model_dir());
    if (!model) {
      ++refused;
      const std::string& m = model.error().message();
      EXPECT_TRUE(m.starts_with("protocol violation: safetensors load: ") ||
                  m.starts_with("protocol violation: bert load: "))
          << m;
      continue;
    }
    auto v = (*model)->embed(texts);
    ASSERT_TRUE(v.has_value()) << v.error().message();
    EXPECT_EQ(*v, *reference);
    ++finished;
  }
  done = true;
  changer.join();
  EXPECT_GT(finished, 0);
  std::printf("%d calls finished, %d refused\n", finished, refused);

  // The kept model's load reads a file that changed under it again, so
  // what it hands out is always whole.
  testing::write_file(weights, bytes);
  for (int call = 0; call < 20; ++call) {
    std::thread cut([&] { fs::resize_file(weights, bytes.size() / 2); testing::write_file(weights, bytes); });
    auto model = BgeEmbedder::load_kept();
    cut.join();
    if (model) {
      EXPECT_EQ(*(*model)->embed(texts), *reference);
    } else {
      EXPECT_EQ(model.error().message().rfind("protocol violation: ", 0), 0u) << model.error().message();
    }
  }
}

TEST_F(ModelCacheTest, AHubErrorLeavesNoFileUnderEitherName) {
  hub_.set_fault("config.json", FakeHub::Fault::NotFound);
  auto e = BgeEmbedder::load();
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().kind(), MlError::Kind::Protocol);
  EXPECT_EQ(e.error().message(), "protocol violation: hf " + url_of("config.json") + " returned 404 Not Found");
  // The tokenizer came first and stays; nothing of the config.
  EXPECT_EQ(files_in_model_dir(), (std::vector<std::string>{"tokenizer.json"}));
}

TEST_F(ModelCacheTest, ABrokenDownloadLeavesNothingAndTheNextLoadRetries) {
  hub_.set_fault("model.safetensors", FakeHub::Fault::AbortBody);
  auto broken = BgeEmbedder::load();
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().kind(), MlError::Kind::Protocol);
  EXPECT_EQ(broken.error().message().rfind("protocol violation: download chunk: ", 0), 0u) << broken.error().message();
  EXPECT_EQ(files_in_model_dir(), (std::vector<std::string>{"config.json", "tokenizer.json"}));

  hub_.set_fault("model.safetensors", FakeHub::Fault::None);
  auto retried = BgeEmbedder::load();
  ASSERT_TRUE(retried.has_value()) << retried.error().message();
  EXPECT_EQ(hub_.requests(), 4);  // only the broken file is fetched again
}

TEST_F(ModelCacheTest, ConcurrentDownloadsOfOneFileDoNotShareATemporary) {
  hub_.gather("model.safetensors", 2);
  std::expected<fs::path, MlError> a = fs::path(), b = fs::path();
  std::thread t1([&] { a = fetch_bge_model_file(model_dir(), kBgeModelId, "model.safetensors", hub_.url()); });
  std::thread t2([&] { b = fetch_bge_model_file(model_dir(), kBgeModelId, "model.safetensors", hub_.url()); });
  t1.join();
  t2.join();
  ASSERT_TRUE(a.has_value()) << a.error().message();
  ASSERT_TRUE(b.has_value()) << b.error().message();
  EXPECT_EQ(hub_.requests(), 2);
  std::ifstream f(model_dir() / "model.safetensors", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(f), {}), hub_.file("model.safetensors"));
  EXPECT_EQ(files_in_model_dir(), (std::vector<std::string>{"model.safetensors"}));
}

TEST_F(ModelCacheTest, AnUnreachableHubIsAProtocolError) {
  env_.set(kModelHubEnv, "http://127.0.0.1:1");
  auto e = BgeEmbedder::load();
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().message().rfind("protocol violation: hf download http://127.0.0.1:1/BAAI/bge-small-en-v1.5/resolve/main/tokenizer.json: ", 0),
            0u)
      << e.error().message();
}

TEST_F(ModelCacheTest, FakeEmbedderOnlyForExactlyOne) {
  struct Case {
    std::optional<std::string> value;
    const char* model;
  };
  const Case cases[] = {{"1", "fake-embedder"},       {"true", "bge-small-en-v1.5"}, {"0", "bge-small-en-v1.5"},
                        {"1 ", "bge-small-en-v1.5"},  {"", "bge-small-en-v1.5"},     {std::nullopt, "bge-small-en-v1.5"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    env_.put("VELMORA_FAKE_EMBEDDER", c.value);
    auto e = load_embedder();
    ASSERT_TRUE(e.has_value()) << e.error().message();
    EXPECT_EQ((*e)->model_id(), c.model);
  }
  // The first case ran before anything was cached and touched nothing.
  EXPECT_EQ(hub_.requests(), 3);
}

TEST(ModelCacheDir, FollowsTheSettingThenTheApplicationDataFolder) {
  struct Case {
    const char* name;
    std::optional<std::string> cache, local, xdg, home;
    std::optional<std::string> want;  // absent: no cache dir
  };
  const Case cases[] = {
      {"setting wins", "/c", "/l", "/x", "/h", "/c"},
      {"local application data", std::nullopt, "/l", "/x", "/h", "/l/velmora/models"},
      {"absolute XDG data home", std::nullopt, std::nullopt, "/x", "/h", "/x/velmora/models"},
      {"relative XDG data home is ignored", std::nullopt, std::nullopt, "x", "/h", "/h/.local/share/velmora/models"},
      // The folder variables count only as well-formed UTF-8, as the
      // platform's own do: an overlong or surrogate form is skipped.
      {"overlong application data folder", std::nullopt, "/l\xC0\xAF", "/x", "/h", "/x/velmora/models"},
      {"surrogate in the XDG data home", std::nullopt, std::nullopt, "/x\xED\xA0\x80", "/h",
       "/h/.local/share/velmora/models"},
      {"the setting is a path of any bytes", "/c\xC0\xAF", "/l", "/x", "/h", "/c\xC0\xAF"},
      {"nothing to go on", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    velmora::testing::ScopedEnv env;
    env.put(kModelCacheEnv, c.cache).put("LOCALAPPDATA", c.local).put("XDG_DATA_HOME", c.xdg).put("HOME", c.home);
    auto dir = model_cache_dir();
    if (c.want) {
      ASSERT_TRUE(dir.has_value()) << dir.error().message();
      EXPECT_EQ(dir->string(), *c.want);
    } else {
      ASSERT_FALSE(dir.has_value());
      EXPECT_EQ(dir.error().message(), "protocol violation: no cache dir available");
    }
  }
  EXPECT_EQ(model_dir_name("BAAI/bge-small-en-v1.5"), "BAAI--bge-small-en-v1.5");
  EXPECT_EQ(model_dir_name("org/name:rev"), "org--name--rev");
}

}  // namespace
}  // namespace velmora::ml::bge
