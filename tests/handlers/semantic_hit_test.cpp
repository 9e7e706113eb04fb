// The semantic cache on the chat road, with a tiny generated embedding model:
// a conversation whose exact key differs but whose last question is the same
// is answered from the cache as SEMANTIC, without an upstream call.

#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "cache/tiny_model.hpp"
#include "cache/vector.hpp"
#include "config/config.hpp"
#include "model_road/state.hpp"
#include "router/routes.hpp"
#include "server/wiring.hpp"
#include "support/proxy_fixture.hpp"
#include "support/temp_dir.hpp"

using namespace zentu;
namespace fs = std::filesystem;

namespace {

// Checks that a chat request can be answered from the cache by the meaning of its last question,
// first by calling the route handler in process and then through the real binary. Both tests place
// a tiny model in a hub cache directory, send one conversation to fill the cache, then send
// another with a different earlier turn and the same last question. The x-zentu-cache header and
// the upstream count show which path answered. The first request must finish before the second is
// sent, since its stored answer is what the second finds.
struct Answer {
  int status = 0;
  std::string cache;
  std::string body;
};

// Runs the handler on the runtime's executor and blocks the calling thread until it is done. State
// and body are coroutine parameters rather than captures, so they live in the coroutine frame even
// after the lambda object is gone. The answer and the promise are passed as pointers to locals of
// this function, which stay alive because it waits below.
Answer call(test::BackgroundRuntime& rt, std::shared_ptr<const model_road::RoadState> state, const std::string& body) {
  Answer out;
  std::promise<void> done;
  http::spawn_detached(rt.executor(),
                       [](std::shared_ptr<const model_road::RoadState> state, std::string body, Answer* out,
                          std::promise<void>* done) -> boost::asio::awaitable<void> {
                         http::Request req;
                         req.method = "POST";
                         req.target = "/v1/chat/completions";
                         req.body = std::move(body);
                         req.peer = {"127.0.0.1", 5000};
                         req.headers.add("content-type", "application/json");
                         http::Response resp = co_await router::handle_chat_completions(state, std::move(req));
                         out->status = resp.status;
                         out->cache = std::string(resp.headers.get("x-zentu-cache").value_or(""));
                         // A streamed answer has no complete body yet, so it is read to its end
                         // here. If that read fails, the body stays empty and the caller's text
                         // check fails.
                         if (resp.stream) {
                           auto all = co_await http::read_to_end(*resp.stream);
                           if (all) out->body = std::move(*all);
                         } else {
                           out->body = resp.body;
                         }
                         // This must come after the writes to out: it releases the waiting thread,
                         // which returns that object at once.
                         done->set_value();
                       }(state, body, &out, &done));
  done.get_future().wait();
  return out;
}

}  // namespace

TEST(SemanticCache, SimilarQuestionIsAnsweredFromTheCache) {
  // The process id keeps test processes running side by side out of each other's directories.
  // Leftovers under the same id are removed first, because an old cache.db could turn the expected
  // miss into a hit.
  fs::path dir = fs::path(::testing::TempDir()) / ("zentu-semantic-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  test::BackgroundRuntime rt{2};
  test::MockUpstream upstream{rt};

  config::Config cfg = config::Config::defaults();
  cfg.cache_db = (dir / "cache.db").string();
  cfg.state_dir = (dir / "state").string();
  cfg.upstream_url = upstream.url();
  cfg.cache_hit_delay = {};
  auto store = server::open_store(cfg);
  ASSERT_TRUE(store.has_value());
  auto client = http::Client::create(rt.executor());
  ASSERT_TRUE(client.has_value());
  auto wiring = server::build_wiring(cfg, *store, *client, metrics::MetricsRegistry());
  // A mutable view of the road state, needed to put the encoder in before the state is handed to
  // the handler as const.
  model_road::RoadState& st = *wiring.road;

  const auto files = cache::test::tiny_model_files();
  const auto repo = cache::test::test_repo();
  cache::test::prefill_cache(dir / "hub", repo, files);
  cache::hub::HubSettings settings;
  settings.cache_dir = (dir / "hub").string();
  // The files were just placed in the hub directory, so loading has to succeed from there without
  // the network.
  settings.offline = true;
  st.semantic_encoder =
      std::make_shared<const cache::vector::SemanticEncoder>(cache::vector::SemanticEncoder::load(settings, repo));
  // Without a loaded encoder the second request would simply miss, so the test stops here, where
  // the cause is plain.
  ASSERT_TRUE(st.semantic_encoder->loaded());
  std::shared_ptr<const model_road::RoadState> state = wiring.road;

  const std::string first =
      R"({"model":"gpt-4o","stream":true,"messages":[{"role":"user","content":"earlier turn"},{"role":"user","content":"the cat sat on the mat"}]})";
  // Only the earlier turn differs. That changes the exact key, while the last question, which the
  // semantic lookup compares, is the same text.
  const std::string similar =
      R"({"model":"gpt-4o","stream":true,"messages":[{"role":"user","content":"another earlier turn"},{"role":"user","content":"the cat sat on the mat"}]})";
  auto a = call(rt, state, first);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.cache, "");
  EXPECT_EQ(upstream.count(), 1u);
  auto b = call(rt, state, similar);
  EXPECT_EQ(b.status, 200);
  EXPECT_EQ(b.cache, "SEMANTIC");
  EXPECT_NE(b.body.find("\" there\""), std::string::npos) << b.body;
  // Still 1: the second answer came from what the first request stored.
  EXPECT_EQ(upstream.count(), 1u);
  fs::remove_all(dir);
}

// The real binary finds the model where the hub's client left it: HF_HOME
// in the cache layout, offline. A tampered blob is refused with a warning
// that names it, and the exact cache keeps working.
TEST(SemanticCache, BinaryLoadsTheModelFromTheHubCacheAndRefusesATamperedBlob) {
  const auto files = cache::test::tiny_model_files();
  // The proxy below is given no model name, so this must be the repository it looks for by itself.
  const auto repo = cache::test::test_repo("sentence-transformers/all-MiniLM-L6-v2");
  const auto stored = cache::test::stored_files(files);
  test::BackgroundRuntime rt{2};
  test::MockUpstream upstream{rt};
  const std::string first =
      R"({"model":"gpt-4o","stream":true,"messages":[{"role":"user","content":"earlier turn"},{"role":"user","content":"the cat sat on the mat"}]})";
  const std::string similar =
      R"({"model":"gpt-4o","stream":true,"messages":[{"role":"user","content":"another earlier turn"},{"role":"user","content":"the cat sat on the mat"}]})";
  struct Case {
    const char* label;
    bool tamper;
    const char* second_cache;  // x-zentu-cache of the similar request
  } cases[] = {{"intact", false, "SEMANTIC"}, {"tampered weights", true, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    test::TempDir home;
    cache::test::prefill_cache(home.path() / "hub", repo, files);
    if (c.tamper) {
      std::string bytes = files.weights;
      // Flipping one bit of the middle byte keeps the file's size and name but changes its
      // content, so only a check of the content against the address can notice it. The write
      // happens before the proxy starts, since the model is loaded during startup.
      bytes[bytes.size() / 2] ^= 0x01;
      cache::test::write_file(cache::test::repo_folder(home.path() / "hub", repo) / "blobs" / stored[2].address, bytes);
    }
    // Both cases share the upstream, so each one counts from where the previous one ended.
    const std::size_t before = upstream.count();
    // HF_HUB_CACHE is unset because a value inherited from the developer's environment would take
    // precedence over the directory under HF_HOME.
    test::Proxy proxy(upstream.url(), {{"ZENTU_ENABLE_VECTOR_CACHE", "true"},
                                       {"HF_HOME", home.string()},
                                       {"HF_HUB_CACHE", std::nullopt},
                                       {"HF_HUB_OFFLINE", "1"}});
    ASSERT_TRUE(proxy.ready()) << proxy.log();
    if (c.tamper) {
      EXPECT_NE(proxy.log().find("WARN zentu_proxy::cache::vector: failed to load semantic embedding model"),
                std::string::npos)
          << proxy.log();
      EXPECT_NE(proxy.log().find("model.safetensors: blob " + stored[2].address +
                                 " does not match its content address"),
                std::string::npos)
          << proxy.log();
    } else {
      EXPECT_NE(proxy.log().find("semantic embedding model ready"), std::string::npos) << proxy.log();
    }
    auto a = test::send(rt, "POST", proxy.url() + "/v1/chat/completions", first);
    EXPECT_EQ(a.status, 200);
    auto b = test::send(rt, "POST", proxy.url() + "/v1/chat/completions", similar);
    EXPECT_EQ(b.status, 200);
    EXPECT_EQ(std::string(b.headers.get("x-zentu-cache").value_or("")), c.second_cache);
    auto exact = test::send(rt, "POST", proxy.url() + "/v1/chat/completions", first);
    EXPECT_EQ(std::string(exact.headers.get("x-zentu-cache").value_or("")), "HIT");
    // With the intact model only the first request goes upstream. With the tampered one the
    // similar request misses and goes too, which makes 2. The exact repeat is a hit in both cases
    // and adds nothing.
    EXPECT_EQ(upstream.count(), before + (c.tamper ? 2u : 1u));
  }
}
