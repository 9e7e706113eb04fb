#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "cache/store.hpp"
#include "cache/vector.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "store_fixture.hpp"
#include "support/env_guard.hpp"
#include "telemetry/log.hpp"
#include "tiny_model.hpp"

namespace zentu::cache::vector {
namespace {

namespace zlog = zentu::telemetry::log;
namespace fs = std::filesystem;
using test::TempDir;

struct Captured {
  zlog::Level level;
  std::string message;
  std::map<std::string, std::string> fields;
};

// Collects log events of the semantic cache while it lives.
class LogCapture {
 public:
  LogCapture() {
    zlog::set_sink([this](const zlog::Event& e) {
      if (e.target != "zentu_proxy::cache::vector") return;
      Captured c{e.level, std::string(e.message), {}};
      for (const auto& f : e.fields) c.fields[std::string(f.name)] = f.value;
      std::lock_guard lock(mu_);
      events_.push_back(std::move(c));
    });
  }
  ~LogCapture() { zlog::set_sink(nullptr); }
  std::vector<Captured> events() {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  std::mutex mu_;
  std::vector<Captured> events_;
};

constexpr const char* kLoadFailed =
    "failed to load semantic embedding model; vector cache disabled for this run, falling back to exact-match "
    "prompt-state cache only";

hub::HubSettings offline_settings(const fs::path& cache) {
  hub::HubSettings s;
  s.cache_dir = cache.string();
  s.offline = true;
  s.endpoint = "http://127.0.0.1:1";
  return s;
}

// Expects exactly the loading event and the load-failure warning, and
// returns the warning's error text.
std::string expect_load_failure(LogCapture& logs, const SemanticEncoder& enc) {
  EXPECT_FALSE(enc.loaded());
  EXPECT_FALSE(enc.embed("hello"));
  auto ev = logs.events();
  if (ev.size() != 2) {
    ADD_FAILURE() << "expected 2 events, got " << ev.size();
    return {};
  }
  EXPECT_EQ(ev[0].level, zlog::Level::Info);
  EXPECT_EQ(ev[0].message, "loading local semantic embedding model");
  EXPECT_EQ(ev[1].level, zlog::Level::Warn);
  EXPECT_EQ(ev[1].message, kLoadFailed);
  return ev[1].fields["error"];
}

// ---- the numpy reference ----------------------------------------------

std::string python_with_numpy() {
  for (const char* p : {"/usr/bin/python3", "python3"})
    if (std::system((std::string(p) + " -c 'import numpy' >/dev/null 2>&1").c_str()) == 0) return p;
  return {};
}

json::Value run_reference(const fs::path& dir, const test::ModelFiles& files, const std::vector<std::string>& texts) {
  test::write_file(dir / "config.json", files.config);
  test::write_file(dir / "tokenizer.json", files.tokenizer);
  test::write_file(dir / "model.safetensors", files.weights);
  json::Value list = json::Value::array();
  for (const auto& t : texts) list.push_back(t);
  test::write_file(dir / "texts.json", json::to_compact(list));
  test::write_file(dir / "reference.py", test::kReferencePy);
  const std::string py = python_with_numpy();
  if (py.empty()) {
    ADD_FAILURE() << "python3 with numpy (Debian python3-numpy) is needed for the reference";
    return {};
  }
  const std::string cmd = py + " " + (dir / "reference.py").string() + " " + dir.string();
  std::FILE* pipe = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  EXPECT_EQ(::pclose(pipe), 0) << cmd;
  auto parsed = json::parse(out);
  if (!parsed) {
    ADD_FAILURE() << "reference output: " << out.substr(0, 500);
    return {};
  }
  return parsed.value();
}

std::string long_text() {
  std::string s;
  for (int i = 0; i < 600; ++i) s += i % 2 ? "cat " : "the ";
  return s;
}

TEST(SemanticEncoder, MatchesTheNumpyReference) {
  TempDir tmp;
  const auto files = test::tiny_model_files();
  const auto repo = test::test_repo();
  test::prefill_cache(tmp.path() / "hub", repo, files);
  auto enc = SemanticEncoder::load(offline_settings(tmp.path() / "hub"), repo);
  ASSERT_TRUE(enc.loaded());

  const std::vector<std::string> texts = {
      "Hello, world!",
      "The cat sat on the mat.",
      "Unbelievable CAF\xC3\x89S na\xC3\xAFve r\xC3\xA9sum\xC3\xA9"
      "d",
      "\xE4\xB8\xAD\xE6\x96\x87x\tthe\ncat\x01 [MASK] the[SEP]",
      "zzz qqq abcabc it's x-x?",
      "\xC4\xB0i",
      "x",
      long_text(),
  };
  auto ref = run_reference(tmp.path() / "ref", files, texts);
  ASSERT_EQ(ref.size(), texts.size());
  for (std::size_t t = 0; t < texts.size(); ++t) {
    SCOPED_TRACE(texts[t].substr(0, 60));
    auto ids = enc.token_ids(texts[t]);
    ASSERT_TRUE(ids);
    EXPECT_EQ(json::Value(*ids), ref[t]["ids"]);
    auto e = enc.embed(texts[t]);
    ASSERT_TRUE(e);
    const auto& want = ref[t]["embedding"];
    ASSERT_EQ(e->size(), want.size());
    double sq = 0;
    for (std::size_t i = 0; i < e->size(); ++i) {
      EXPECT_NEAR((*e)[i], want[i].get<double>(), 1e-5) << "value " << i;
      sq += double((*e)[i]) * (*e)[i];
    }
    EXPECT_NEAR(sq, 1.0, 1e-5);
  }
}

TEST(SemanticEncoder, KeepsOnlyTheFirst512TokenIds) {
  TempDir tmp;
  const auto files = test::tiny_model_files();
  const auto repo = test::test_repo();
  test::prefill_cache(tmp.path(), repo, files);
  auto enc = SemanticEncoder::load(offline_settings(tmp.path()), repo);
  ASSERT_TRUE(enc.loaded());
  auto ids = enc.token_ids(long_text());
  ASSERT_TRUE(ids);
  ASSERT_EQ(ids->size(), 512u);
  EXPECT_EQ(ids->front(), 2u);  // [CLS]
  EXPECT_EQ(ids->back(), 5u);   // the 511th word, "the": the separator was cut off
  auto short_ids = enc.token_ids("the cat");
  EXPECT_EQ(*short_ids, (std::vector<std::uint32_t>{2, 5, 6, 3}));
  EXPECT_TRUE(enc.embed(long_text()));
}

TEST(SemanticEncoder, EmptyTextAndDisabledEncoderGiveNothingSilently) {
  TempDir tmp;
  const auto files = test::tiny_model_files();
  const auto repo = test::test_repo();
  test::prefill_cache(tmp.path(), repo, files);
  auto enc = SemanticEncoder::load(offline_settings(tmp.path()), repo);
  ASSERT_TRUE(enc.loaded());
  LogCapture logs;
  EXPECT_FALSE(enc.embed(""));
  auto off = SemanticEncoder::create(false);
  EXPECT_FALSE(off.loaded());
  EXPECT_FALSE(off.embed("hello"));
  EXPECT_TRUE(logs.events().empty());
}

TEST(SemanticEncoder, FailedEmbeddingIsLogged) {
  TempDir tmp;
  const auto files = test::tiny_model_files();
  const auto repo = test::test_repo();
  test::prefill_cache(tmp.path(), repo, files);
  auto enc = SemanticEncoder::load(offline_settings(tmp.path()), repo);
  LogCapture logs;
  EXPECT_FALSE(enc.embed("bad \xFF byte"));
  auto ev = logs.events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].level, zlog::Level::Warn);
  EXPECT_EQ(ev[0].message, "semantic embedding failed for this request");
  EXPECT_NE(ev[0].fields["error"], "");
}

TEST(SemanticEncoder, ReadsUnalignedTensorData) {
  TempDir tmp;
  auto files = test::tiny_model_files();
  auto odd = files;
  odd.weights = test::tiny_safetensors({}, 7, true);
  const auto repo = test::test_repo();
  test::prefill_cache(tmp.path() / "a", repo, files);
  test::prefill_cache(tmp.path() / "b", repo, odd);
  auto aligned = SemanticEncoder::load(offline_settings(tmp.path() / "a"), repo);
  auto unaligned = SemanticEncoder::load(offline_settings(tmp.path() / "b"), repo);
  ASSERT_TRUE(aligned.loaded());
  ASSERT_TRUE(unaligned.loaded());
  EXPECT_EQ(*aligned.embed("the cat sat"), *unaligned.embed("the cat sat"));
}

// The cache is trusted only as far as its blobs match their names: a
// tampered or misplaced file is refused, with the warning that names it.
TEST(SemanticEncoder, RefusesWhatTheCacheCannotVouchFor) {
  const auto files = test::tiny_model_files();
  const auto repo = test::test_repo();
  const auto stored = test::stored_files(files);
  struct Case {
    const char* label;
    std::function<void(const fs::path& dir)> change;
    std::string error;
  } cases[] = {
      {"tampered weights",
       [&](const fs::path& dir) {
         std::string bytes = files.weights;
         bytes.back() ^= 0x01;
         test::write_file(dir / "blobs" / stored[2].address, bytes);
       },
       "model.safetensors: blob " + stored[2].address + " does not match its content address"},
      {"tampered small file",
       [&](const fs::path& dir) { test::write_file(dir / "blobs" / stored[1].address, files.tokenizer + " "); },
       "tokenizer.json: blob " + stored[1].address + " does not match its content address"},
      {"no refs/main", [](const fs::path& dir) { fs::remove(dir / "refs" / "main"); },
       "config.json: not in the local hub cache and offline mode (HF_HUB_OFFLINE) is on"},
      {"refs/main without a commit", [](const fs::path& dir) { test::write_file(dir / "refs" / "main", "latest"); },
       "config.json: refs/main holds no commit id"},
      {"a copied file instead of a link",
       [&](const fs::path& dir) {
         const auto snap = dir / "snapshots" / test::kTestCommit / "config.json";
         fs::remove(snap);
         test::write_file(snap, files.config);
       },
       "config.json: "},
      {"a link out of the blobs",
       [&](const fs::path& dir) {
         const auto snap = dir / "snapshots" / test::kTestCommit / "config.json";
         fs::remove(snap);
         test::write_file(dir / "elsewhere" / stored[0].address, files.config);
         fs::create_symlink(fs::path("../../elsewhere") / stored[0].address, snap);
       },
       "config.json: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir tmp;
    test::prefill_cache(tmp.path(), repo, files);
    c.change(test::repo_folder(tmp.path(), repo));
    LogCapture logs;
    auto enc = SemanticEncoder::load(offline_settings(tmp.path()), repo);
    const std::string error = expect_load_failure(logs, enc);
    EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
  }
}

// The cache layout the hub's client writes: refs/main names the commit,
// blobs carry content addresses of both kinds.
TEST(SemanticEncoder, LoadsFromTheHubCacheLayout) {
  TempDir tmp;
  const auto files = test::tiny_model_files();
  const auto repo = test::test_repo();
  test::prefill_cache(tmp.path(), repo, files);
  auto enc = SemanticEncoder::load(offline_settings(tmp.path()), repo);
  ASSERT_TRUE(enc.loaded());
  // A commit id as the revision needs no ref.
  fs::remove(test::repo_folder(tmp.path(), repo) / "refs" / "main");
  auto pinned = SemanticEncoder::load(offline_settings(tmp.path()), hub::ModelRepo{repo.repo, test::kTestCommit});
  ASSERT_TRUE(pinned.loaded());
  EXPECT_EQ(*enc.embed("the cat"), *pinned.embed("the cat"));
}

TEST(SemanticEncoder, MissingModelDisablesOnlyTheSemanticCache) {
  TempDir tmp;
  std::optional<::zentu::test::EnvGuard> env(std::in_place);
  env->set("HF_HUB_CACHE", (tmp.path() / "hub").string());
  env->set("HF_HUB_OFFLINE", "1");
  LogCapture logs;
  auto enc = SemanticEncoder::create(true);
  env.reset();
  const std::string error = expect_load_failure(logs, enc);
  EXPECT_NE(error, "");
  EXPECT_EQ(logs.events()[0].fields["model"], "sentence-transformers/all-MiniLM-L6-v2");

  // The exact cache is untouched by it.
  auto store = store::LocalStore::open(tmp.file("cache.db"), util::Duration::from_secs(3600), true);
  ASSERT_TRUE(store);
  entry::Entry e{"cache:t:s:gpt-4o:" + std::string(64, 'a'), "data: hi\n\n", "gpt-4o", entry::now_unix_seconds()};
  ASSERT_TRUE(store.value().put(e));
  auto got = store.value().get(e.key);
  ASSERT_TRUE(got && got.value());
  EXPECT_EQ(got.value()->raw_sse, "data: hi\n\n");
}

TEST(SemanticEncoder, OfflineWithAnEmptyCacheFails) {
  TempDir tmp;
  LogCapture logs;
  auto enc = SemanticEncoder::load(offline_settings(tmp.path()), test::test_repo());
  EXPECT_EQ(expect_load_failure(logs, enc),
            "config.json: not in the local hub cache and offline mode (HF_HUB_OFFLINE) is on");
}

TEST(HubSettings, ReadsTheUsualVariables) {
  struct Case {
    std::vector<std::pair<const char*, const char*>> env;
    std::string endpoint, cache;
    bool offline;
  } cases[] = {
      {{{"HOME", "/h"}}, "https://huggingface.co", "/h/.cache/huggingface/hub", false},
      {{{"HOME", "/h"}, {"XDG_CACHE_HOME", "/x"}}, "https://huggingface.co", "/x/huggingface/hub", false},
      {{{"HOME", "/h"}, {"HF_HOME", "/hf"}, {"HF_HUB_OFFLINE", "true"}}, "https://huggingface.co", "/hf/hub", true},
      {{{"HF_HUB_CACHE", "/c"}, {"HF_HOME", "/hf"}, {"HF_ENDPOINT", "http://127.0.0.1:5/"}, {"HF_HUB_OFFLINE", "0"}},
       "http://127.0.0.1:5",
       "/c",
       false},
  };
  const char* names[] = {"HOME", "XDG_CACHE_HOME", "HF_HOME", "HF_HUB_CACHE", "HF_ENDPOINT", "HF_HUB_OFFLINE"};
  ::zentu::test::EnvGuard env;
  for (const auto& c : cases) {
    for (auto n : names) env.unset(n);
    for (auto [k, v] : c.env) env.set(k, v);
    auto s = hub::HubSettings::from_env();
    EXPECT_EQ(s.endpoint, c.endpoint);
    EXPECT_EQ(s.cache_dir, c.cache);
    EXPECT_EQ(s.offline, c.offline);
  }
}

// ---- the hub client against a mock hub on loopback ----------------------

// Answers the hub's resolve requests as the hub does: the commit of the
// revision in X-Repo-Commit, small files served with their git object id as
// ETag, large ones redirected elsewhere with their SHA-256 as X-Linked-Etag.
struct MockHub {
  struct Route {
    int status = 404;
    std::string body;  // or the location of a redirect
    std::vector<std::pair<std::string, std::string>> headers;
  };
  struct State {
    std::mutex mu;
    std::map<std::string, Route> routes;
    std::vector<std::string> requested;
  };
  std::shared_ptr<State> state = std::make_shared<State>();
  http::Runtime rt{2};
  std::shared_ptr<http::Server> server;
  std::thread runner;

  static http::Task<void> serve(std::shared_ptr<http::Server> s) { co_await s->serve(); }

  MockHub() {
    http::Router r;
    r.fallback([st = state](http::Request req) -> http::Task<http::Response> {
      Route hit;
      {
        std::lock_guard lock(st->mu);
        st->requested.push_back(std::string(req.path()));
        auto it = st->routes.find(std::string(req.path()));
        if (it != st->routes.end()) hit = it->second;
      }
      http::Response res = hit.status == 302 ? http::Response(302)
                                             : http::Response::bytes(static_cast<std::uint16_t>(hit.status), hit.body,
                                                                     "application/octet-stream");
      if (hit.status == 302) res.headers.set("location", hit.body);
      for (const auto& [k, v] : hit.headers) res.headers.set(k, v);
      co_return res;
    });
    server = http::Server::bind(rt.executor(), http::SocketAddress{"127.0.0.1", 0}, std::move(r)).value();
    runner = std::thread([this] { rt.block_on(serve(server)); });
  }
  ~MockHub() {
    server->stop();
    runner.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(server->local_address().port); }
  // `served` is what goes out; the addresses are those of `files`.
  void serve_model(const hub::ModelRepo& repo, const test::ModelFiles& files, const test::ModelFiles& served) {
    const std::string base = "/" + repo.repo + "/resolve/" + repo.revision + "/";
    const auto stored = test::stored_files(files);
    std::lock_guard lock(state->mu);
    state->routes[base + "config.json"] = {
        200, served.config, {{"x-repo-commit", test::kTestCommit}, {"etag", "\"" + stored[0].address + "\""}}};
    state->routes[base + "tokenizer.json"] = {
        200, served.tokenizer, {{"x-repo-commit", test::kTestCommit}, {"etag", "W/\"" + stored[1].address + "\""}}};
    state->routes[base + "model.safetensors"] = {302,
                                                 "/cdn/blob/weights",
                                                 {{"x-repo-commit", test::kTestCommit},
                                                  {"x-linked-etag", "\"" + stored[2].address + "\""},
                                                  {"etag", "\"other\""}}};
    state->routes["/cdn/blob/weights"] = {200, served.weights, {{"etag", "\"cdn-etag\""}}};
  }
  void serve_model(const hub::ModelRepo& repo, const test::ModelFiles& files) { serve_model(repo, files, files); }
  std::size_t requests() {
    std::lock_guard lock(state->mu);
    return state->requested.size();
  }
};

TEST(HubClient, FetchesIntoTheCacheLayoutThenWorksOffline) {
  TempDir tmp;
  const auto files = test::tiny_model_files();
  const auto repo = test::test_repo();
  MockHub mock;
  mock.serve_model(repo, files);
  hub::HubSettings s;
  s.endpoint = mock.url();
  s.cache_dir = (tmp.path() / "hub").string();

  auto enc = SemanticEncoder::load(s, repo);
  ASSERT_TRUE(enc.loaded());
  EXPECT_EQ(mock.requests(), 4u);  // three files, one of them through a redirect
  const fs::path dir = test::repo_folder(tmp.path() / "hub", repo);
  for (const auto& f : test::stored_files(files)) {
    const fs::path snap = dir / "snapshots" / test::kTestCommit / f.name;
    ASSERT_TRUE(fs::is_symlink(snap)) << f.name;
    EXPECT_EQ(fs::read_symlink(snap), fs::path("../../blobs") / f.address);
    EXPECT_TRUE(fs::is_regular_file(dir / "blobs" / f.address));
    EXPECT_FALSE(fs::exists(dir / "blobs" / (f.address + ".incomplete")));
  }
  std::ifstream ref(dir / "refs" / "main");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(ref), {}), test::kTestCommit);

  // Filled: an online load only asks for the addresses, and offline loads work.
  auto again = SemanticEncoder::load(s, repo);
  ASSERT_TRUE(again.loaded());
  EXPECT_EQ(mock.requests(), 7u);
  s.offline = true;
  auto offline = SemanticEncoder::load(s, repo);
  ASSERT_TRUE(offline.loaded());
  EXPECT_EQ(mock.requests(), 7u);
  EXPECT_EQ(*enc.embed("hello world"), *offline.embed("hello world"));
}

TEST(HubClient, ServedBytesThatDoNotMatchTheirAddressAreRefusedAndNotKept) {
  const auto files = test::tiny_model_files();
  const auto repo = test::test_repo();
  const auto stored = test::stored_files(files);
  struct Case {
    const char* label;
    test::ModelFiles served;
    std::size_t file;
  } cases[] = {
      {"small file",
       [&] {
         auto f = files;
         f.tokenizer += " ";
         return f;
       }(),
       1},
      {"large file behind the redirect",
       [&] {
         auto f = files;
         f.weights[100] ^= 0x01;
         return f;
       }(),
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir tmp;
    MockHub mock;
    mock.serve_model(repo, files, c.served);
    hub::HubSettings s;
    s.endpoint = mock.url();
    s.cache_dir = tmp.path().string();
    LogCapture logs;
    auto enc = SemanticEncoder::load(s, repo);
    const auto& f = stored[c.file];
    EXPECT_EQ(expect_load_failure(logs, enc), std::string(f.name) +
                                                  ": download failed: the downloaded bytes do not match the content "
                                                  "address " +
                                                  f.address);
    const fs::path dir = test::repo_folder(tmp.path(), repo);
    EXPECT_FALSE(fs::exists(dir / "snapshots" / test::kTestCommit / f.name));
    EXPECT_FALSE(fs::exists(dir / "blobs" / f.address));
    EXPECT_FALSE(fs::exists(dir / "blobs" / (f.address + ".incomplete")));
  }
}

TEST(HubClient, ReportsHttpAndConnectionFailures) {
  TempDir tmp;
  const auto repo = test::test_repo();
  MockHub mock;  // serves nothing: every path is 404
  hub::HubSettings s;
  s.endpoint = mock.url();
  s.cache_dir = tmp.path().string();
  {
    LogCapture logs;
    auto enc = SemanticEncoder::load(s, repo);
    EXPECT_EQ(expect_load_failure(logs, enc), "config.json: download failed: HTTP status 404");
  }
  {
    // A file without the addresses the cache layout needs.
    std::lock_guard lock(mock.state->mu);
    mock.state->routes["/test-org/tiny-bert/resolve/main/config.json"] = {200, "{}", {{"etag", "\"abc\""}}};
  }
  {
    LogCapture logs;
    auto enc = SemanticEncoder::load(s, repo);
    EXPECT_EQ(expect_load_failure(logs, enc), "config.json: download failed: the hub named no commit for it");
  }
  s.endpoint = "http://127.0.0.1:1";
  {
    LogCapture logs;
    auto enc = SemanticEncoder::load(s, repo);
    const std::string error = expect_load_failure(logs, enc);
    EXPECT_TRUE(error.starts_with("config.json: download failed: ")) << error;
    EXPECT_TRUE(error.ends_with("; not in the local hub cache either")) << error;
  }
}

// Without the hub, the cache it filled before answers, as the hub's client
// does when it is offline.
TEST(HubClient, UnreachableHubFallsBackToTheCache) {
  TempDir tmp;
  const auto files = test::tiny_model_files();
  const auto repo = test::test_repo();
  test::prefill_cache(tmp.path(), repo, files);
  hub::HubSettings s;
  s.endpoint = "http://127.0.0.1:1";
  s.cache_dir = tmp.path().string();
  EXPECT_TRUE(SemanticEncoder::load(s, repo).loaded());
}

// ---- the index -----------------------------------------------------------

TEST(VectorIndex, KeepsTheNewest1000EntriesPerNamespace) {
  VectorIndex idx;
  for (int i = 0; i <= 1000; ++i) idx.insert("t:s:m:openai", "k" + std::to_string(i), "text", {1.0f, 0.0f});
  auto entries = idx.entries("t:s:m:openai");
  ASSERT_EQ(entries.size(), 1000u);
  EXPECT_EQ(entries.front().key, "k1");
  EXPECT_EQ(entries.back().key, "k1000");
  // The same key may be inserted again; nothing is merged.
  idx.insert("t:s:m:openai", "k1000", "text", {1.0f, 0.0f});
  EXPECT_EQ(idx.entries("t:s:m:openai").back().key, "k1000");
  EXPECT_EQ(idx.entries("t:s:m:openai").front().key, "k2");
}

TEST(VectorIndex, OlderEntryWinsATieAndThresholdIsInclusive) {
  VectorIndex idx;
  const std::string ns = "t:s:m:openai";
  idx.insert(ns, "low", "a", {0.25f, 0.0f});
  idx.insert(ns, "first", "b", {0.5f, 0.0f});
  idx.insert(ns, "second", "c", {0.5f, 0.0f});
  LogCapture logs;
  EXPECT_EQ(idx.find_closest(ns, {1.0f, 0.0f}, 0.5f), "first");
  auto ev = logs.events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].level, zlog::Level::Info);
  EXPECT_EQ(ev[0].message, "Semantic cache hit! Score: 0.500");

  EXPECT_EQ(idx.find_closest(ns, {1.0f, 0.0f}, std::nextafter(0.5f, 1.0f)), std::nullopt);
  EXPECT_EQ(logs.events().size(), 1u);  // a miss is silent
  idx.insert(ns, "third", "d", {0.5000001f, 0.0f});
  EXPECT_EQ(idx.find_closest(ns, {1.0f, 0.0f}, 0.5f), "third");
}

TEST(VectorIndex, ComparesOverTheShorterLength) {
  VectorIndex idx;
  idx.insert("ns", "k", "t", {0.6f, 0.8f, 100.0f});
  EXPECT_EQ(idx.find_closest("ns", {0.6f, 0.8f}, 0.99f), "k");
  EXPECT_EQ(idx.find_closest("ns", {0.6f, 0.8f, 0.0f, 5.0f}, 0.99f), "k");
  EXPECT_EQ(idx.find_closest("ns", {0.0f, 0.0f, 1.0f}, 0.99f), "k");
  EXPECT_EQ(idx.find_closest("ns", {}, 0.5f), std::nullopt);  // an empty query scores 0
}

TEST(VectorIndex, NamespacesNeverSeeEachOther) {
  VectorIndex idx;
  const std::string base = "tenant:session:gpt-4o:openai";
  idx.insert(base, "k", "t", {1.0f});
  const char* others[] = {"other:session:gpt-4o:openai",     "tenant:other:gpt-4o:openai",
                          "tenant:session:GPT-4o:openai",    "tenant:session:gpt-4o-2024-08-06:openai",
                          "tenant:session:gpt-4o:anthropic", "missing"};
  for (const char* ns : others) EXPECT_EQ(idx.find_closest(ns, {1.0f}, 0.5f), std::nullopt) << ns;
  EXPECT_EQ(idx.find_closest(base, {1.0f}, 0.5f), "k");
}

TEST(VectorIndex, KeepsTheRedactedText) {
  VectorIndex idx;
  idx.insert("ns", "k", "my key is AKIAIOSFODNN7EXAMPLE ok", {1.0f});
  auto e = idx.entries("ns");
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].text.find("AKIAIOSFODNN7EXAMPLE"), std::string::npos);
  EXPECT_NE(e[0].text.find("[REDACTED_SECRET_1]"), std::string::npos);
  EXPECT_EQ(e[0].key, "k");
}

TEST(VectorIndex, BoundsTheNumberOfNamespaces) {
  VectorIndex idx(2);
  idx.insert("a", "ka", "t", {1.0f});
  idx.insert("b", "kb", "t", {1.0f});
  idx.insert("c", "kc", "t", {1.0f});
  int found = 0;
  for (const char* ns : {"a", "b", "c"}) found += idx.find_closest(ns, {1.0f}, 0.5f).has_value();
  EXPECT_EQ(found, 2);
  EXPECT_EQ(idx.find_closest("c", {1.0f}, 0.5f), "kc");
}

TEST(VectorIndex, ConcurrentInsertsAndLookupsStayConsistent) {
  VectorIndex idx;
  LogCapture logs;  // hits are logged from every thread
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&idx, t] {
      for (int i = 0; i < 500; ++i) {
        idx.insert("ns" + std::to_string(i % 3), "k", "t", {1.0f, float(t)});
        (void)idx.find_closest("ns" + std::to_string((i + 1) % 3), {1.0f, 0.0f}, 0.5f);
      }
    });
  for (auto& th : threads) th.join();
  std::size_t total = 0;
  for (int n = 0; n < 3; ++n) total += idx.entries("ns" + std::to_string(n)).size();
  EXPECT_EQ(total, 2000u);
}

}  // namespace
}  // namespace zentu::cache::vector
