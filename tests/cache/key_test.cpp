/*
 * Checks the steps that turn a chat request into a cache key: text and tool-call normalization,
 * folding of model names, the material drawn from messages and settings under each strategy, and
 * the final hashed key. Where only messages matter, small helpers fill a UnifiedRequest by hand;
 * the settings test parses OpenAI and Anthropic JSON, so the conversion to the unified form takes
 * part. Many expectations are exact strings, so a changed separator or trimming rule fails here
 * even if it would still tell requests apart. Such a change would give the same request a
 * different key.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cache/key_material.hpp"
#include "cache/normalize.hpp"
#include "cache/semantic.hpp"
#include "models/anthropic.hpp"
#include "models/openai.hpp"
#include "util/crypto.hpp"

using namespace zentu;
using cache::key_material::extract_cache_key_material;
using cache::semantic::CacheKeyStrategy;
using models::unified::UnifiedMessage;
using models::unified::UnifiedRequest;
namespace norm = cache::normalize;
using json::Value;

namespace {

// Content is a JSON value, so callers pass a plain string, null or an array of parts. Name, tool
// calls and extra members keep their defaults until a test sets them.
UnifiedMessage msg(std::string role, Value content) {
  UnifiedMessage m;
  m.role = std::move(role);
  m.content = std::move(content);
  return m;
}

// The model is a constant because it does not appear in the material expected below; it joins the
// key later, in generate_cache_key.
UnifiedRequest request(std::string system, std::vector<UnifiedMessage> messages) {
  UnifiedRequest r;
  r.model = "m";
  r.system = models::unified::SystemPrompt(std::move(system));
  r.messages = std::move(messages);
  return r;
}

}  // namespace

// Line endings are unified first, then white space is cut from the end of the whole text. In
// "a\r\r\nb" the lone \r and the \r\n pair each become one \n, which leaves an empty line between
// a and b. Leading spaces and spaces before an inner newline survive, and multi-byte white space
// at the end is trimmed like ASCII.
TEST(Normalize, Text) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"", ""},
               {"a\r\nb", "a\nb"},
               {"a\rb", "a\nb"},
               {"a\r\r\nb", "a\n\nb"},
               {"  a  \n", "  a"},
               {"a  \nb", "a  \nb"},
               {" \t\r\n ", ""},
               {"x\xC2\xA0", "x"},
               {"x\xE3\x80\x80", "x"},
               {"x\xE2\x80\x8B", "x\xE2\x80\x8B"}};  // zero-width space is not white space
  for (const auto& c : cases) EXPECT_EQ(norm::normalize_text(c.in), c.out) << c.in;
}

TEST(Normalize, ValuesAndToolCalls) {
  // Strings are normalized at any depth shown here, the array element included, while numbers,
  // null and member names pass unchanged: " k " keeps its spaces although " x \r\n" becomes " x".
  EXPECT_EQ(norm::normalize_value(Value::parse(R"({"b":" x \r\n","a":[1,"y\r"]," k ":null})")),
            Value::parse(R"({"a":[1,"y"],"b":" x"," k ":null})"));

  // The extra member n lets two calls agree on name and id and still differ, which exercises the
  // last tie-break.
  auto call = [](const char* name, const char* id, int extra) {
    return Value{{"function", {{"name", name}, {"arguments", "{}"}}}, {"id", id}, {"n", extra}};
  };
  // Calls sort by name, then id, then what remains: b/1 and a/2 swap although a has the larger id,
  // and with equal name and id the call with n=1 goes before n=2. In the row with the numeric
  // name, using the top-level "a" would put "0" ahead of it and swap the pair, so an unchanged
  // order proves there is no fallback. A value that is not an array just has its strings
  // normalized.
  struct Case {
    Value in;
    Value out;
  } cases[] = {
      {Value::array({call("b", "1", 0), call("a", "2", 0)}), Value::array({call("a", "2", 0), call("b", "1", 0)})},
      {Value::array({call("a", "2", 0), call("a", "1", 0)}), Value::array({call("a", "1", 0), call("a", "2", 0)})},
      {Value::array({call("a", "1", 2), call("a", "1", 1)}), Value::array({call("a", "1", 1), call("a", "1", 2)})},
      {Value::array({Value{{"name", "z"}}, Value{{"name", "y"}}}),
       Value::array({Value{{"name", "y"}}, Value{{"name", "z"}}})},
      // A non-string function name does not fall back to the top-level one.
      {Value::array({Value{{"function", {{"name", 5}}}, {"name", "a"}}, Value{{"name", "0"}}}),
       Value::array({Value{{"function", {{"name", 5}}}, {"name", "a"}}, Value{{"name", "0"}}})},
      {Value::array({call("b", "1", 0)}), Value::array({call("b", "1", 0)})},
      {Value::parse(R"({"x":"y \n"})"), Value::parse(R"({"x":"y"})")},
  };
  for (const auto& c : cases) EXPECT_EQ(norm::normalize_tool_calls(c.in), c.out) << c.in.dump();
  // The first part of the sort key is the name, taken from the top level when the call has no
  // function member.
  EXPECT_EQ(std::get<0>(norm::tool_call_sort_key(Value::parse(R"({"name":"top"})"))), "top");
}

// Names are trimmed and ASCII letters lowered, then a date suffix goes, then "-latest", each at
// most once and in that order. So "model-latest-2024-01-01" loses both and ends as "model", while
// "x-20240101-latest" loses only "-latest" because the date step has already passed. The dashed
// form accepts the year 1999, the compact form does not. Nothing guards against an empty result:
// "-latest" alone becomes "".
TEST(Normalize, CanonicalModel) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"GPT-4o-2024-08-06", "gpt-4o"},
               {"  claude-3-5-sonnet-20241022 ", "claude-3-5-sonnet"},
               {"claude-3-5-sonnet-latest", "claude-3-5-sonnet"},
               {"model-latest-2024-01-01", "model"},
               {"x-20240101-latest", "x-20240101"},
               {"name-19990101", "name-19990101"},
               {"m-1999-01-01", "m"},
               {"-latest", ""},
               {"o1", "o1"},
               {" \xC3\x84-GPT ", "\xC3\x84-gpt"}};
  for (const auto& c : cases) EXPECT_EQ(norm::canonicalize_model(c.in), c.out) << c.in;
}

TEST(KeyMaterial, Shapes) {
  auto r = request("Be brief.", {msg("user", "hi"), msg("assistant", "hello"), msg("user", "more")});
  // Only the system text and the last user message count, joined by "||"; the earlier "hi" and
  // "hello" leave no trace.
  EXPECT_EQ(extract_cache_key_material(r, CacheKeyStrategy::LatestOnly, 4), "Be brief.||more");
  // A window of 2 takes the last two messages of either role and keeps them in conversation order.
  EXPECT_EQ(
      extract_cache_key_material(r, CacheKeyStrategy::WindowN, 2),
      R"({"system":"Be brief.","window":[{"role":"assistant","content":"hello"},{"role":"user","content":"more"}]})");
  // The window size has no effect here: 2 is passed, yet all three messages are written.
  EXPECT_EQ(
      extract_cache_key_material(r, CacheKeyStrategy::FullDigest, 2),
      R"({"system":"Be brief.","messages":[{"role":"user","content":"hi"},{"role":"assistant","content":"hello"},{"role":"user","content":"more"}]})");
  // Zero means an empty window, not an unlimited one, and the system text is still kept.
  EXPECT_EQ(extract_cache_key_material(r, CacheKeyStrategy::WindowN, 0), R"({"system":"Be brief.","window":[]})");
  // A window longer than the history takes what there is, so sizes 10 and 3 agree on three
  // messages.
  EXPECT_EQ(extract_cache_key_material(r, CacheKeyStrategy::WindowN, 10), extract_cache_key_material(
                                                                              [&] {
                                                                                // Returns a separate copy of r, so the two sides
                                                                                // come from equal but distinct requests.
                                                                                auto f = r;
                                                                                return f;
                                                                              }(),
                                                                              CacheKeyStrategy::WindowN, 3));

  // With no user message the last part is empty, but the separator stays.
  auto none = request("S", {msg("assistant", "x")});
  EXPECT_EQ(extract_cache_key_material(none, CacheKeyStrategy::LatestOnly, 4), "S||");
  // Both halves are normalized: the system text loses its trailing space and line ending, and the
  // message has its inner \r\n unified and its tab trimmed.
  auto crlf = request("A \r\n", {msg("user", "x\r\ny\t")});
  EXPECT_EQ(extract_cache_key_material(crlf, CacheKeyStrategy::LatestOnly, 4), "A||x\ny");
  // A part of type input_text adds nothing to the latest-message text, even though it has a text
  // member.
  auto parts = request("", {msg("user", Value::parse(R"([{"type":"input_text","text":"q"}])"))});
  EXPECT_EQ(extract_cache_key_material(parts, CacheKeyStrategy::LatestOnly, 4), "||");

  // Null content is written as null rather than left out, whereas name appears only when set, as
  // the earlier expected strings without it show.
  auto named = request("", {msg("user", nullptr)});
  named.messages[0].name = "bob";
  EXPECT_EQ(extract_cache_key_material(named, CacheKeyStrategy::FullDigest, 4),
            R"({"system":"","messages":[{"role":"user","content":null,"name":"bob"}]})");
}

TEST(KeyMaterial, CosmeticDifferencesShareMaterial) {
  // Both results hold the same two calls, ids included, so order is the only difference.
  auto calls = [](bool swapped) {
    Value a = {{"id", "1"}, {"function", {{"name", "a"}, {"arguments", "{}"}}}};
    Value b = {{"id", "2"}, {"function", {{"name", "b"}, {"arguments", "{}"}}}};
    return swapped ? Value::array({b, a}) : Value::array({a, b});
  };
  // The history is fixed apart from the last user text and the order of the assistant's tool
  // calls, the two things a cosmetic change may touch.
  auto make = [&](const char* text, bool swapped) {
    auto r = request("sys", {msg("user", "first"), msg("assistant", nullptr), msg("user", text)});
    r.messages[1].tool_calls = calls(swapped);
    return r;
  };
  // A window of 4 covers all three messages, so the swapped tool calls are really inside the
  // material for WindowN as well as FullDigest.
  for (auto s : {CacheKeyStrategy::LatestOnly, CacheKeyStrategy::WindowN, CacheKeyStrategy::FullDigest}) {
    EXPECT_EQ(extract_cache_key_material(make("go on", false), s, 4),
              extract_cache_key_material(make("go on  \r\n", true), s, 4));
  }
  // Only the oldest message changes. It lies outside LatestOnly and outside a window of 2, so
  // those materials stay equal, while FullDigest must notice it.
  auto earlier = make("go on", false);
  earlier.messages[0].content = "different first";
  EXPECT_EQ(extract_cache_key_material(earlier, CacheKeyStrategy::LatestOnly, 4),
            extract_cache_key_material(make("go on", false), CacheKeyStrategy::LatestOnly, 4));
  EXPECT_EQ(extract_cache_key_material(earlier, CacheKeyStrategy::WindowN, 2),
            extract_cache_key_material(make("go on", false), CacheKeyStrategy::WindowN, 2));
  EXPECT_NE(extract_cache_key_material(earlier, CacheKeyStrategy::FullDigest, 4),
            extract_cache_key_material(make("go on", false), CacheKeyStrategy::FullDigest, 4));
}

// What else goes upstream and shapes the answer keys the request too; only
// stream, metadata and user stay out, and member order never counts.
TEST(KeyMaterial, ForwardedSettingsCount) {
  using cache::key_material::settings_material;
  using models::unified::from_anthropic;
  using models::unified::from_openai;
  // The extra text is spliced in before the closing brace, so it must start with a comma or be
  // empty.
  auto chat = [](const std::string& extra) {
    auto r = models::openai::ChatCompletionRequest::from_text(
        R"({"model":"gpt-4o","messages":[{"role":"user","content":"q"}])" + extra + "}");
    EXPECT_TRUE(r.has_value()) << extra;
    return from_openai(std::move(*r));
  };
  // The base body leaves out max_tokens, so rows that need it supply it themselves.
  auto messages = [](const std::string& extra) {
    auto r = models::anthropic::MessagesRequest::from_text(
        R"({"model":"claude","messages":[{"role":"user","content":"q"}])" + extra + "}");
    EXPECT_TRUE(r.has_value()) << extra;
    return from_anthropic(std::move(*r));
  };
  // The flag same says whether a and b must give equal material; the label names the row when a
  // check fails.
  struct Case {
    const char* label;
    UnifiedRequest a, b;
    bool same;
  };
  const Case cases[] = {
      {"tools", chat(""), chat(R"(,"tools":[{"type":"function","function":{"name":"f"}}])"), false},
      {"temperature", chat(R"(,"temperature":0)"), chat(R"(,"temperature":1)"), false},
      {"response_format", chat(""), chat(R"(,"response_format":{"type":"json_object"})"), false},
      {"max_completion_tokens", chat(""), chat(R"(,"max_completion_tokens":5)"), false},
      {"stop", chat(""), chat(R"(,"stop":["x"])"), false},
      {"anthropic max_tokens", messages(R"(,"max_tokens":5)"), messages(R"(,"max_tokens":6)"), false},
      {"anthropic thinking", messages(R"(,"max_tokens":5)"),
       messages(R"(,"max_tokens":5,"thinking":{"type":"adaptive"})"), false},
      {"anthropic tool_choice", messages(R"(,"tool_choice":{"type":"auto"})"),
       messages(R"(,"tool_choice":{"type":"any"})"), false},
      {"stream", chat(R"(,"stream":true)"), chat(""), true},
      {"metadata and user", chat(R"(,"metadata":{"a":"1"},"user":"u1")"), chat(R"(,"user":"u2")"), true},
      {"anthropic metadata", messages(R"(,"metadata":{"user_id":"a"})"), messages(""), true},
      {"member order",
       chat(R"(,"tools":[{"function":{"name":"f","parameters":{"b":1,"a":2}},"type":"function"}],"top_p":1)"),
       chat(R"(,"top_p":1,"tools":[{"type":"function","function":{"parameters":{"a":2,"b":1},"name":"f"}}])"), true},
  };
  // Each row runs under all three strategies, because settings must count even where most of the
  // conversation is ignored.
  for (const auto& c : cases) {
    for (auto s : {CacheKeyStrategy::LatestOnly, CacheKeyStrategy::WindowN, CacheKeyStrategy::FullDigest}) {
      const auto ma = extract_cache_key_material(c.a, s, 4);
      const auto mb = extract_cache_key_material(c.b, s, 4);
      // Comparing the equality with the flag lets one check serve both kinds of row, and the
      // message prints both materials.
      EXPECT_EQ(ma == mb, c.same) << c.label << "\n" << ma << "\n" << mb;
      // The handlers compute the settings once and pass them in.
      EXPECT_EQ(extract_cache_key_material(c.a, s, 4, settings_material(c.a)), ma) << c.label;
    }
  }
  // A message's extra members go upstream with it: they count wherever the
  // strategy takes the message whole.
  auto hinted = chat("");
  hinted.messages[0].extra["name_hint"] = "x";
  EXPECT_NE(extract_cache_key_material(hinted, CacheKeyStrategy::WindowN, 4),
            extract_cache_key_material(chat(""), CacheKeyStrategy::WindowN, 4));
  EXPECT_NE(extract_cache_key_material(hinted, CacheKeyStrategy::FullDigest, 4),
            extract_cache_key_material(chat(""), CacheKeyStrategy::FullDigest, 4));
  // Without settings the material keeps its plain shape; with them they follow.
  EXPECT_EQ(settings_material(chat("")), "");
  // The plain-text form adds another "||" and the settings as JSON: an empty system text, then q,
  // then the settings. A temperature of 0 is a value that was set, so it is not dropped.
  EXPECT_EQ(extract_cache_key_material(chat(R"(,"temperature":0)"), CacheKeyStrategy::LatestOnly, 4),
            R"(||q||{"temperature":0})");
  // The JSON forms carry the settings as a last member instead of appending text.
  EXPECT_EQ(extract_cache_key_material(messages(R"(,"max_tokens":5)"), CacheKeyStrategy::WindowN, 4),
            R"({"system":"","window":[{"role":"user","content":"q"}],"settings":{"max_tokens":5}})");
}

TEST(CacheKey, Text) {
  using cache::semantic::generate_cache_key;
  auto k = generate_cache_key("t:s", "GPT-4o", "openai", "material");
  // The provider and the material are hashed with a NUL between them, so "ab" with "c" and "a"
  // with "bc" cannot give the same input. Adding the NUL as a char keeps it in the string; inside
  // a literal it would end the text.
  std::string expected_digest = util::crypto::sha256_hex(std::string("openai") + '\0' + "material");
  EXPECT_EQ(k, "cache:t:s:gpt-4o:" + expected_digest);
  // The model is canonicalized before it enters the key, so a dated name and its differently cased
  // base name share entries.
  EXPECT_EQ(generate_cache_key("t:s", "GPT-4o", "openai", "material"),
            generate_cache_key("t:s", "gpt-4o-2024-08-06", "openai", "material"));
  // The provider is not in the readable part of the key, so here only the digest separates the
  // two.
  EXPECT_NE(generate_cache_key("t:s", "m", "openai", "x"), generate_cache_key("t:s", "m", "anthropic", "x"));
  EXPECT_NE(generate_cache_key("a:s", "m", "openai", "x"), generate_cache_key("b:s", "m", "openai", "x"));
  EXPECT_NE(generate_cache_key("a:s1", "m", "openai", "x"), generate_cache_key("a:s2", "m", "openai", "x"));
  // Empty material gets no special case: the provider and the NUL are still hashed.
  EXPECT_EQ(generate_cache_key("a:b", "m", "openai", ""),
            "cache:a:b:m:" + util::crypto::sha256_hex(std::string("openai") + '\0'));
}
