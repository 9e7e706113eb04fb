// The stages between the guards and the upstream: redaction and
// compression, the cache keys, the exact and semantic response caches, the
// local verification model and the miss accounting.

#include <gtest/gtest.h>

#include "cache/tiny_model.hpp"
#include "json/json.hpp"
#include "road_fixture.hpp"

namespace {

using namespace zentu;
using namespace zentu::model_road;
using flight_recorder::FlightKind;
using model_road::testing::chat_body;
using model_road::testing::header;
using model_road::testing::messages_body;
using model_road::testing::RoadFixture;

const std::string kSecret = "AKIAIOSFODNN7EXAMPLE";

std::string text_of(const UnifiedRequest& view) { return models::unified::content_text(view.messages.back().content); }

// ---- token estimate, redaction, compression -------------------------------------

TEST(TokenEstimate, SystemTextAndEveryMessageInCharacters) {
  struct Case {
    std::string system;
    std::vector<std::string> messages;
    std::uint64_t tokens;
  };
  const Case cases[] = {
      {"", {}, 0},
      {"", {"abc"}, 1},          // at least one for a non-empty text
      {"", {"hello there"}, 2},  // 11 characters
      {"abcd", {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"}, 3},  // characters, not bytes
      {"", {"", "abcdefgh"}, 2},  // an empty message adds nothing
  };
  for (const auto& c : cases) {
    UnifiedRequest view;
    view.system = models::unified::SystemPrompt(c.system);
    for (const auto& m : c.messages) {
      models::unified::UnifiedMessage message;
      message.role = "user";
      message.content = json::Value(m);
      view.messages.push_back(std::move(message));
    }
    EXPECT_EQ(estimate_tokens(view), c.tokens) << c.system << " / " << c.messages.size();
  }
}

TEST(RedactionStage, KeyViewIsRedactedForwardViewIsAlsoCompressed) {
  struct Case {
    const char* name;
    bool redaction;
    bool compression;
    bool secret_forwarded;
    bool compressed;
  };
  const Case cases[] = {
      {"both on", true, true, false, true},
      {"redaction off", false, true, true, true},
      {"compression off", true, false, false, false},
  };
  const std::string text = "use " + kSecret + "   \n\n\n\n\nthen go on";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RoadFixture f;
    f.state().enable_redaction = c.redaction;
    f.state().enable_compression = c.compression;
    ModelCall call = f.working_call(kChatRoute, chat_body(text));
    EXPECT_FALSE(redact_and_compress(call).response);
    EXPECT_EQ(call.token_estimate, text.size() / 4);
    EXPECT_EQ(text_of(call.forward).find(kSecret) != std::string::npos, c.secret_forwarded);
    EXPECT_EQ(text_of(call.key_view).find(kSecret) != std::string::npos, c.secret_forwarded);
    EXPECT_EQ(call.redactions, c.redaction ? 1u : 0u);
    EXPECT_EQ(call.map != nullptr, c.redaction);
    EXPECT_EQ(text_of(call.forward) != text_of(call.key_view), c.compressed);
  }
}

TEST(RedactionStage, AnthropicSystemBlocksAreRedactedWhole) {
  RoadFixture f;
  const std::string body = R"({"model":"m","max_tokens":1,"system":[{"type":"text","text":"key )" + kSecret +
                           R"(","cache_control":{"type":"ephemeral"}}],"messages":[{"role":"user","content":"hi"}]})";
  ModelCall call = f.working_call(kMessagesRoute, body);
  redact_and_compress(call);
  ASSERT_EQ(call.forward.system.pieces.size(), 1u);
  const json::Value& block = call.forward.system.pieces[0].value;
  EXPECT_EQ(block["text"], "key [REDACTED_SECRET_1]");
  EXPECT_EQ(block["cache_control"]["type"], "ephemeral");
}

// ---- cache keys --------------------------------------------------------------------

TEST(CacheKeyStage, KeysOnlyWhenSomethingNeedsThem) {
  struct Case {
    bool cache;
    std::uint32_t breaker;
    std::uint64_t budget;
    bool stream;
    bool keyed;
    bool stored;
  };
  const Case cases[] = {
      {false, 0, 0, true, false, false}, {true, 0, 0, true, true, true},    {true, 0, 0, false, true, false},
      {false, 4, 0, true, true, false},  {false, 0, 10, true, true, false},
  };
  for (const auto& c : cases) {
    RoadFixture f;
    f.state().enable_cache = c.cache;
    f.state().circuit_breaker_threshold = c.breaker;
    f.state().budget =
        std::make_shared<budget::BudgetTracker>(c.budget, false, budget::BudgetTracker::kDefaultIdleWindow);
    ModelCall call = f.keyed_call(kChatRoute, chat_body("hi", c.stream));
    EXPECT_EQ(!call.cache_key.empty(), c.keyed) << c.cache << c.breaker << c.budget << c.stream;
    EXPECT_EQ(!call.store_key.empty(), c.stored) << c.cache << c.breaker << c.budget << c.stream;
    if (c.stored) {
      EXPECT_EQ(call.store_key, call.cache_key);
    }
  }
}

TEST(CacheKeyStage, ScopeFormAndForwardedSettingsKeepKeysApart) {
  RoadFixture f;
  http::Headers alice;
  alice.add("authorization", "Bearer alice");
  const std::string base = f.keyed_call(kChatRoute, chat_body("hi")).cache_key;
  EXPECT_EQ(f.keyed_call(kChatRoute, chat_body("hi")).cache_key, base);
  EXPECT_NE(f.keyed_call(kChatRoute, chat_body("hi"), alice).cache_key, base);
  EXPECT_NE(f.keyed_call(kChatRoute, chat_body("hi", true, "gpt-4o", R"(,"temperature":0)")).cache_key, base);
  EXPECT_NE(f.keyed_call(kMessagesRoute, messages_body("hi", true, "gpt-4o")).cache_key, base);
  // The key is taken before compression, which remembers what it saw.
  EXPECT_EQ(f.keyed_call(kChatRoute, chat_body("hi")).cache_key, base);
}

// ---- exact cache -------------------------------------------------------------------

const std::string kStoredAnswer =
    "data: {\"choices\":[{\"delta\":{\"content\":\"key [REDACTED_SECRET_1]\"},\"index\":0}]}\n\ndata: [DONE]\n\n";

TEST(ExactCacheStage, AHitIsReplayedWithThisRequestsSecrets) {
  RoadFixture f;
  f.state().cache_hit_delay = {};
  f.state().budget = std::make_shared<budget::BudgetTracker>(1000, false, budget::BudgetTracker::kDefaultIdleWindow);
  f.state().budget->record("default:default", 40);
  ModelCall call = f.keyed_call(kChatRoute, chat_body("tell me the key " + kSecret));
  ASSERT_FALSE(call.store_key.empty());

  // Nothing stored: a miss, and the road goes on without a flight event.
  EXPECT_FALSE(f.run(look_up_exact(call)).response);
  EXPECT_TRUE(f.events().empty());

  ASSERT_TRUE(f.store().put(cache::entry::Entry{call.store_key, kStoredAnswer, "gpt-4o", 1}));
  Verdict v = f.run(look_up_exact(call));
  ASSERT_TRUE(v.response.has_value());
  EXPECT_EQ(v.response->status, 200);
  EXPECT_EQ(header(*v.response, "x-zentu-cache"), "HIT");
  EXPECT_EQ(header(*v.response, "x-zentu-redacted"), "1");
  EXPECT_EQ(header(*v.response, "x-zentu-tokens-used"), "40");  // nothing added for a hit
  EXPECT_EQ(header(*v.response, "x-zentu-budget-remaining"), "960");
  const std::string body = f.body(*v.response);
  EXPECT_NE(body.find("key " + kSecret), std::string::npos) << body;
  EXPECT_EQ(f.metrics().cache_hits_total->with_label_values({"openai"}).get(), 1);
  ASSERT_EQ(f.events().size(), 1u);
  EXPECT_EQ(f.events()[0].kind, FlightKind::CacheHit);
  EXPECT_EQ(f.events()[0].redaction_count, 1u);
  // Counted once, when the replay ended.
  EXPECT_EQ(f.metrics().requests_total->with_label_values({"openai", "/v1/chat/completions", "true"}).get(), 1);
}

TEST(ExactCacheStage, RequestsThatAreNotStoredAreNotLookedUp) {
  RoadFixture f;
  ModelCall call = f.keyed_call(kChatRoute, chat_body("hi", false));
  ASSERT_FALSE(call.cache_key.empty());
  ASSERT_TRUE(f.store().put(cache::entry::Entry{call.cache_key, kStoredAnswer, "gpt-4o", 1}));
  EXPECT_FALSE(f.run(look_up_exact(call)).response);
}

// ---- local verification ------------------------------------------------------------

TEST(LocalVerifyStage, StoresTheCannedAnswerSoTheNextCallIsAHit) {
  RoadFixture f;
  f.state().cache_hit_delay = {};
  ModelCall other = f.keyed_call(kChatRoute, chat_body("hi"));
  EXPECT_FALSE(f.run(serve_local_verify(other)).response);

  ModelCall call = f.keyed_call(kChatRoute, chat_body("hi", true, std::string(kLocalVerifyModel)));
  ModelCall unstreamed = f.keyed_call(kChatRoute, chat_body("hi", false, std::string(kLocalVerifyModel)));
  EXPECT_FALSE(f.run(serve_local_verify(unstreamed)).response);

  Verdict v = f.run(serve_local_verify(call));
  ASSERT_TRUE(v.response.has_value());
  EXPECT_EQ(header(*v.response, "x-zentu-cache"), "<absent>");
  EXPECT_EQ(header(*v.response, "x-zentu-mode"), "enforce");
  EXPECT_EQ(f.body(*v.response), std::string(proxy::pipeline::kBootstrapComment) + std::string(kLocalVerifyStream));
  EXPECT_EQ(f.metrics().cache_entries->get(), 1);

  ModelCall again = f.keyed_call(kChatRoute, chat_body("hi", true, std::string(kLocalVerifyModel)));
  Verdict hit = f.run(look_up_exact(again));
  ASSERT_TRUE(hit.response.has_value());
  EXPECT_EQ(header(*hit.response, "x-zentu-cache"), "HIT");
}

// ---- semantic cache ----------------------------------------------------------------

class SemanticCacheStage : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto repo = cache::test::test_repo();
    cache::test::prefill_cache(hub.path(), repo, cache::test::tiny_model_files());
    cache::hub::HubSettings settings;
    settings.cache_dir = hub.string();
    settings.offline = true;
    encoder =
        std::make_shared<const cache::vector::SemanticEncoder>(cache::vector::SemanticEncoder::load(settings, repo));
    ASSERT_TRUE(encoder->loaded());
  }

  // A conversation whose earlier turn changes the exact key but not the
  // prompt the semantic cache embeds.
  static std::string conversation(const std::string& earlier, const std::string& extra = "") {
    return R"({"model":"gpt-4o","stream":true,"messages":[{"role":"user","content":")" + earlier +
           R"("},{"role":"user","content":"the cat sat on the mat"}])" + extra + "}";
  }

  test::TempDir hub{"zentu-road-hub"};
  std::shared_ptr<const cache::vector::SemanticEncoder> encoder;
};

TEST_F(SemanticCacheStage, ASimilarPromptOfTheSameSettingsIsAnsweredFromTheCache) {
  RoadFixture f;
  f.state().cache_hit_delay = {};
  f.state().semantic_encoder = encoder;

  ModelCall first = f.keyed_call(kChatRoute, conversation("earlier turn"));
  EXPECT_FALSE(f.run(look_up_semantic(first)).response);
  ASSERT_TRUE(f.store().put(cache::entry::Entry{first.store_key, kStoredAnswer, "gpt-4o", 1}));
  const std::string ns = semantic_namespace(first.scope_key, "gpt-4o", "openai", "");
  ASSERT_EQ(f.state().vector_index->entries(ns).size(), 1u);

  ModelCall other_settings = f.keyed_call(kChatRoute, conversation("another turn", R"(,"temperature":0)"));
  EXPECT_FALSE(f.run(look_up_semantic(other_settings)).response);

  ModelCall similar = f.keyed_call(kChatRoute, conversation("another turn"));
  ASSERT_NE(similar.store_key, first.store_key);
  Verdict v = f.run(look_up_semantic(similar));
  ASSERT_TRUE(v.response.has_value());
  EXPECT_EQ(header(*v.response, "x-zentu-cache"), "SEMANTIC");
  EXPECT_TRUE(f.events().empty());  // a semantic hit writes no flight event
}

TEST_F(SemanticCacheStage, NothingIsEmbeddedWithoutTheEncoderOrAStoreKey) {
  RoadFixture f;
  ModelCall off = f.keyed_call(kChatRoute, conversation("earlier"));
  EXPECT_FALSE(f.run(look_up_semantic(off)).response);
  EXPECT_TRUE(f.state().vector_index->entries(semantic_namespace(off.scope_key, "gpt-4o", "openai", "")).empty());

  f.state().semantic_encoder = encoder;
  ModelCall unstreamed = f.keyed_call(kChatRoute, chat_body("the cat sat on the mat", false));
  EXPECT_FALSE(f.run(look_up_semantic(unstreamed)).response);
  EXPECT_TRUE(
      f.state().vector_index->entries(semantic_namespace(unstreamed.scope_key, "gpt-4o", "openai", "")).empty());
}

// ---- miss accounting ----------------------------------------------------------------

TEST(CacheMissStage, EveryKeyedRequestThatGoesOnIsAMiss) {
  for (bool keyed : {false, true}) {
    RoadFixture f;
    f.state().enable_cache = keyed;
    f.state().circuit_breaker_threshold = 0;
    ModelCall call = f.keyed_call(kMessagesRoute, messages_body("a key " + kSecret, false));
    EXPECT_FALSE(count_cache_miss(call).response);
    EXPECT_EQ(f.metrics().cache_misses_total->with_label_values({"anthropic"}).get(), keyed ? 1 : 0);
    ASSERT_EQ(f.events().size(), keyed ? 1u : 0u);
    if (!keyed) continue;
    EXPECT_EQ(f.events()[0].kind, FlightKind::CacheMiss);
    EXPECT_EQ(f.events()[0].estimated_tokens, call.token_estimate);
    EXPECT_EQ(f.events()[0].redaction_count, 1u);
    EXPECT_EQ(f.events()[0].detail, "cache miss \xE2\x80\x94 forwarding upstream");
  }
}

}  // namespace
