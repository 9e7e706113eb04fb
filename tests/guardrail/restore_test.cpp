#include "guardrail/restore.hpp"
#include "guardrail/redact.hpp"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zentu::guardrail::redaction_map {
namespace {

using redactor::redact_text;

// A map with a nested pair and a secret that needs JSON escapes:
// 1 = the AWS key id, 2 = "pwd: [REDACTED_SECRET_1]",
// 3 = PASSWORD="hunter2\x" (quotes and a backslash).
std::shared_ptr<RedactionMap> sample_map() {
  auto map = std::make_shared<RedactionMap>();
  EXPECT_EQ(redact_text("pwd: AKIAIOSFODNN7EXAMPLE", *map), "[REDACTED_SECRET_2]");
  EXPECT_EQ(redact_text("export PASSWORD=\"hunter2\\x\"", *map), "export [REDACTED_SECRET_3]");
  return map;
}

const std::string kNested = "pwd: AKIAIOSFODNN7EXAMPLE";
const std::string kEscaped = "PASSWORD=\"hunter2\\x\"";

TEST(RestoreTextCounted, Table) {
  auto map = sample_map();
  struct Case {
    std::string text;
    std::string expected;
    std::uint64_t count;
  };
  const std::vector<Case> cases = {
      {"no placeholder [x]", "no placeholder [x]", 0},
      {"k=[REDACTED_SECRET_1]", "k=AKIAIOSFODNN7EXAMPLE", 1},
      {"[REDACTED_SECRET_1][REDACTED_SECRET_1] [REDACTED_SECRET_1]",
       "AKIAIOSFODNN7EXAMPLEAKIAIOSFODNN7EXAMPLE AKIAIOSFODNN7EXAMPLE", 3},
      // The outer pair first, then the inner one it brought back.
      {"[REDACTED_SECRET_2]", kNested, 2},
      {"[REDACTED_SECRET_3]", kEscaped, 1},
      {"[REDACTED_SECRET_99] [REDACTED_SECRET_01] [REDACTED_SECRET_]",
       "[REDACTED_SECRET_99] [REDACTED_SECRET_01] [REDACTED_SECRET_]", 0},
      {"[[REDACTED_SECRET_1]]", "[AKIAIOSFODNN7EXAMPLE]", 1},
  };
  for (const auto& c : cases) {
    Restored r = restore_text_counted(*map, c.text);
    EXPECT_EQ(r.text, c.expected) << c.text;
    EXPECT_EQ(r.count, c.count) << c.text;
  }
  RedactionMap empty;
  EXPECT_EQ(restore_text_counted(empty, "[REDACTED_SECRET_1]").text, "[REDACTED_SECRET_1]");
}

TEST(RestorePayloadCounted, OneEventByItself) {
  auto map = sample_map();
  RedactionMap empty;
  EXPECT_EQ(restore_payload_counted(empty, "not json {", false).text, "not json {");
  EXPECT_EQ(restore_payload_counted(*map, "not json {", false).text, "not json {");

  Restored r =
      restore_payload_counted(*map, R"({"id":"x","choices":[{"index":0,"delta":{"content":"k [REDACTED_SECRET_1]"}}]})",
                              false);
  EXPECT_EQ(r.text, R"({"choices":[{"delta":{"content":"k AKIAIOSFODNN7EXAMPLE"},"index":0}],"id":"x"})");
  EXPECT_EQ(r.count, 1u);

  r = restore_payload_counted(
      *map, R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"[REDACTED_SECRET_3]"}})",
      true);
  EXPECT_EQ(
      r.text,
      R"({"delta":{"text":"PASSWORD=\"hunter2\\x\"","type":"text_delta"},"index":0,"type":"content_block_delta"})");
  EXPECT_EQ(r.count, 1u);

  // The other form's payload is normalised and left alone.
  r = restore_payload_counted(*map, R"({"type":"content_block_delta", "delta":{"text":"[REDACTED_SECRET_1]"}})", false);
  EXPECT_EQ(r.text, R"({"delta":{"text":"[REDACTED_SECRET_1]"},"type":"content_block_delta"})");
  EXPECT_EQ(r.count, 0u);
}

// ---- streams ---------------------------------------------------------------

std::string quoted(const std::string& text) { return json::to_compact(json::Value(text)); }

std::string openai_chunk(const std::string& text, int index = 0) {
  return "data: {\"id\":\"chatcmpl-1\",\"object\":\"chat.completion.chunk\",\"created\":1,"
         "\"model\":\"m\",\"choices\":[{\"index\":" +
         std::to_string(index) + ",\"delta\":{\"content\":" + quoted(text) +
         "},\"logprobs\":null,\"finish_reason\":null}]}\n\n";
}
const std::string kOpenAiHead =
    "data: {\"id\":\"chatcmpl-1\",\"object\":\"chat.completion.chunk\",\"created\":1,\"model\":\"m\","
    "\"choices\":[{\"index\":0,\"delta\":{\"role\":\"assistant\",\"content\":\"\"},\"finish_reason\":null}]}\n\n";
const std::string kOpenAiTail =
    "data: {\"id\":\"chatcmpl-1\",\"object\":\"chat.completion.chunk\",\"created\":1,\"model\":\"m\","
    "\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"stop\"}]}\n\n"
    "data: {\"id\":\"chatcmpl-1\",\"choices\":[],\"usage\":{\"total_tokens\":9}}\n\n"
    "data: [DONE]\n\n";

std::string anthropic_delta(const std::string& text, int index = 0) {
  return "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":" + std::to_string(index) +
         ",\"delta\":{\"type\":\"text_delta\",\"text\":" + quoted(text) + "}}\n\n";
}
const std::string kAnthropicHead =
    "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"id\":\"msg_1\","
    "\"content\":[],\"model\":\"c\",\"usage\":{\"input_tokens\":3}}}\n\n"
    "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":0,"
    "\"content_block\":{\"type\":\"text\",\"text\":\"\"}}\n\n"
    "event: ping\ndata: {\"type\": \"ping\"}\n\n";
const std::string kAnthropicTail =
    "event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":0}\n\n"
    "event: message_delta\ndata: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"end_turn\"},"
    "\"usage\":{\"output_tokens\":5}}\n\n"
    "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";

// Splits a recorded stream at its blank lines, as the frame parser does.
std::vector<std::string> split_events(const std::string& stream) {
  std::vector<std::string> events;
  std::size_t start = 0;
  for (std::size_t p; (p = stream.find("\n\n", start)) != std::string::npos; start = p + 2)
    events.push_back(stream.substr(start, p + 2 - start));
  if (start < stream.size()) events.push_back(stream.substr(start));
  return events;
}

struct Replay {
  std::string bytes;
  std::uint64_t restored = 0;
};

Replay replay(std::shared_ptr<const RedactionMap> map, bool anthropic, const std::string& stream) {
  StreamRestorer restorer(std::move(map), anthropic);
  Replay r;
  for (const auto& event : split_events(stream)) {
    auto out = restorer.restore_event(event);
    r.bytes += out.bytes ? *out.bytes : event;
    r.restored += out.restored;
  }
  r.bytes += restorer.finish();
  return r;
}

struct Form {
  bool anthropic;
  std::string head, tail;
  std::string (*delta)(const std::string&, int);
};
const Form kForms[] = {{false, kOpenAiHead, kOpenAiTail, openai_chunk},
                       {true, kAnthropicHead, kAnthropicTail, anthropic_delta}};

// The placeholder is cut into three deltas at every pair of byte positions.
// Its secret must appear, whole, in the delta where its last byte arrived;
// every other byte of the stream must stay as recorded.
TEST(StreamRestorer, PlaceholderSplitAtEveryBytePosition) {
  auto map = sample_map();
  const std::vector<std::pair<std::string, std::string>> targets = {{"[REDACTED_SECRET_2]", kNested},
                                                                    {"[REDACTED_SECRET_3]", kEscaped}};
  for (const Form& form : kForms) {
    for (const auto& [ph, secret] : targets) {
      for (std::size_t i = 0; i <= ph.size(); ++i) {
        for (std::size_t j = i; j <= ph.size(); ++j) {
          const std::string pieces[3] = {ph.substr(0, i), ph.substr(i, j - i), ph.substr(j)};
          const std::string before[3] = {"pre [x] ", "", ""};
          const std::string after[3] = {"", "", " post ["};
          const std::string after_out[3] = {"", "", " post "};
          int last = pieces[2].empty() ? (pieces[1].empty() ? 0 : 1) : 2;
          std::string input = form.head, expected = form.head;
          for (int e = 0; e < 3; ++e) {
            input += form.delta(before[e] + pieces[e] + after[e], 0);
            expected += form.delta(before[e] + (e == last ? secret : "") + after_out[e], 0);
          }
          input += form.tail;
          // The trailing "[" of the last delta is held until the end of its
          // choice or block, then sent by itself.
          expected += form.anthropic ? form.delta("[", 0) : "";
          std::string tail = form.tail;
          if (!form.anthropic) {
            std::string from = "\"delta\":{}", to = "\"delta\":{\"content\":\"[\"}";
            tail.replace(tail.find(from), from.size(), to);
          }
          expected += tail;
          Replay out = replay(map, form.anthropic, input);
          ASSERT_EQ(out.bytes, expected) << "anthropic=" << form.anthropic << " " << ph << " " << i << "," << j;
          EXPECT_EQ(out.restored, ph == "[REDACTED_SECRET_2]" ? 2u : 1u);
        }
      }
    }
  }
}

TEST(StreamRestorer, EventsWithoutPlaceholdersPassUnchangedWithoutACopy) {
  auto map = sample_map();
  StreamRestorer restorer(map, false);
  for (const auto& event : split_events(kOpenAiHead + openai_chunk("see [1] and [x]") +
                                        openai_chunk("[REDACTED_SECRET_9]") + kOpenAiTail)) {
    auto out = restorer.restore_event(event);
    EXPECT_FALSE(out.bytes.has_value()) << event;
  }
  EXPECT_EQ(restorer.finish(), "");
}

TEST(StreamRestorer, FragmentThatCannotGrowIsSentWithTheNextDelta) {
  auto map = sample_map();
  // "[REDACTED_SECRET_9" cannot become one of the map's three placeholders.
  Replay out = replay(map, true,
                      kAnthropicHead + anthropic_delta("a [REDACTED_") + anthropic_delta("SECRET_9") +
                          anthropic_delta("] b") + kAnthropicTail);
  EXPECT_EQ(out.bytes, kAnthropicHead + anthropic_delta("a ") + anthropic_delta("[REDACTED_SECRET_9") +
                           anthropic_delta("] b") + kAnthropicTail);
  EXPECT_EQ(out.restored, 0u);
}

TEST(StreamRestorer, ChoicesAndBlocksAreHeldApart) {
  auto map = sample_map();
  std::string input = openai_chunk("a [REDACTED_SEC", 0) + openai_chunk("b [REDACTED_SECRET_", 1) +
                      openai_chunk("RET_1] c", 0) + openai_chunk("3]", 1) + "data: [DONE]\n\n";
  std::string expected = openai_chunk("a ", 0) + openai_chunk("b ", 1) + openai_chunk("AKIAIOSFODNN7EXAMPLE c", 0) +
                         openai_chunk(kEscaped, 1) + "data: [DONE]\n\n";
  EXPECT_EQ(replay(map, false, input).bytes, expected);

  std::string a_in = anthropic_delta("x [RED", 0) + anthropic_delta("y [REDACTED_SECRET_1", 2) +
                     anthropic_delta("ACTED_SECRET_1]", 0) + anthropic_delta("]", 2);
  std::string a_out = anthropic_delta("x ", 0) + anthropic_delta("y ", 2) + anthropic_delta("AKIAIOSFODNN7EXAMPLE", 0) +
                      anthropic_delta("AKIAIOSFODNN7EXAMPLE", 2);
  EXPECT_EQ(replay(map, true, a_in).bytes, a_out);
}

TEST(StreamRestorer, HeldFragmentsAreSentWhenTheStreamEndsEarly) {
  auto map = sample_map();
  // OpenAI: no finish chunk, straight to [DONE]; then no [DONE] at all.
  std::string head = openai_chunk("tail [REDACTED_SECRET_");
  std::string flushed =
      "data: {\"id\":\"chatcmpl-1\",\"object\":\"chat.completion.chunk\",\"created\":1,\"model\":\"m\","
      "\"choices\":[{\"index\":0,\"delta\":{\"content\":\"[REDACTED_SECRET_\"},\"finish_reason\":null}]}\n\n";
  EXPECT_EQ(replay(map, false, head + "data: [DONE]\n\n").bytes, openai_chunk("tail ") + flushed + "data: [DONE]\n\n");
  EXPECT_EQ(replay(map, false, head).bytes, openai_chunk("tail ") + flushed);

  // Anthropic: the message ends without a content_block_stop.
  std::string stop = "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";
  EXPECT_EQ(replay(map, true, anthropic_delta("t [", 1) + stop).bytes,
            anthropic_delta("t ", 1) + anthropic_delta("[", 1) + stop);
  EXPECT_EQ(replay(map, true, anthropic_delta("t [", 1)).bytes, anthropic_delta("t ", 1) + anthropic_delta("[", 1));
}

TEST(StreamRestorer, FinishChunkCarriesTheFragment) {
  auto map = sample_map();
  const std::string finish_null =
      "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":null},\"finish_reason\":\"length\"}]}\n\n";
  const std::string finish_text =
      "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"1]!\"},\"finish_reason\":\"stop\"}]}\n\n";
  EXPECT_EQ(replay(map, false, openai_chunk("x [REDACTED_SECRET_") + finish_null).bytes, openai_chunk("x ") +
                                                                                             "data: "
                                                                                             "{\"choices\":[{\"index\":"
                                                                                             "0,\"delta\":{\"content\":"
                                                                                             "\"[REDACTED_SECRET_\"},"
                                                                                             "\"finish_reason\":"
                                                                                             "\"length\"}]}\n\n");
  EXPECT_EQ(replay(map, false, openai_chunk("x [REDACTED_SECRET_") + finish_text).bytes, openai_chunk("x ") +
                                                                                             "data: "
                                                                                             "{\"choices\":[{\"index\":"
                                                                                             "0,\"delta\":{\"content\":"
                                                                                             "\"AKIAIOSFODNN7EXAMPLE!"
                                                                                             "\"},"
                                                                                             "\"finish_reason\":"
                                                                                             "\"stop\"}]}\n\n");
}

TEST(StreamRestorer, KeepsLineEndingsAndOtherFieldsOfTheEvent) {
  auto map = sample_map();
  std::string event =
      "event: content_block_delta\r\nid: 7\r\ndata: {\"type\":\"content_block_delta\",\"index\":0,"
      "\"delta\":{\"type\":\"text_delta\",\"text\":\"k=[REDACTED_SECRET_1]\\n\"}}\r\n\r\n";
  StreamRestorer restorer(map, true);
  auto out = restorer.restore_event(event);
  ASSERT_TRUE(out.bytes);
  EXPECT_EQ(*out.bytes,
            "event: content_block_delta\r\nid: 7\r\ndata: {\"type\":\"content_block_delta\",\"index\":0,"
            "\"delta\":{\"type\":\"text_delta\",\"text\":\"k=AKIAIOSFODNN7EXAMPLE\\n\"}}\r\n\r\n");
  EXPECT_EQ(out.restored, 1u);
}

TEST(StreamRestorer, MalformedPayloadsPassUnchanged) {
  auto map = sample_map();
  StreamRestorer restorer(map, false);
  for (std::string event : {"data: {\"choices\":[{\"delta\":{\"content\":\"[REDACTED_SECRET_1]\"\n\n",
                            "data: [REDACTED_SECRET_1]\n\n", "data: {\"choices\":\"[R\"}\n\n"}) {
    EXPECT_FALSE(restorer.restore_event(event).bytes.has_value()) << event;
  }
  EXPECT_FALSE(restorer.holding());
}

TEST(StreamRestorer, EmptyMapRestoresNothing) {
  StreamRestorer restorer(std::make_shared<RedactionMap>(), false);
  EXPECT_FALSE(restorer.restore_event(openai_chunk("[REDACTED_SECRET_")).bytes.has_value());
  EXPECT_EQ(restorer.finish(), "");
}

}  // namespace
}  // namespace zentu::guardrail::redaction_map
