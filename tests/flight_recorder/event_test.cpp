/*
 * Pins down the exact text forms of the flight recorder's value types: scope and kind names, the
 * timestamp shape, and the JSON and hash input of an event. The JSON and hash tests start from one
 * fixed sample event, so the expected strings can be spelled out byte for byte. The hash input is
 * prev_hash followed by a JSON array whose layout depends on schema_version, and the event's hash
 * is the SHA-256 of that text. A change in element order or escaping would therefore stop stored
 * hashes from matching.
 */
#include "flight_recorder/event.hpp"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <optional>
#include <regex>

namespace fr = zentu::flight_recorder;
using zentu::json::Value;

namespace {

// Gives the chain test a hash computed apart from compute_hash(). The zero padding in "%02x"
// matters: byte 0x0a must become "0a", or the text would fall short of 64 digits. buf holds two
// digits and the terminating null.
std::string sha256_hex(const std::string& s) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), md, &n, EVP_sha256(), nullptr);
  std::string out;
  char buf[3];
  for (unsigned i = 0; i < n; ++i) {
    std::snprintf(buf, sizeof buf, "%02x", md[i]);
    out += buf;
  }
  return out;
}

fr::FlightEvent sample_event() {
  fr::FlightEvent e;
  e.schema_version = 2;
  e.seq = 7;
  e.at = "2026-07-25T00:00:00.000Z";
  e.plane = "llm";
  e.kind = fr::FlightKind::CacheHit;
  return e;
}

}  // namespace

// Text that matches no scope gives None instead of an error, so "tool" without its "s" halts
// nothing. One case ends in a UTF-8 no-break space (C2 A0), so trimming must cover more than ASCII
// blanks.
TEST(KillScopeTest, ParseTrimsAndLowerCases) {
  struct Case {
    const char* in;
    fr::KillScope want;
  } cases[] = {
      {" LLM\n", fr::KillScope::Llm}, {"All", fr::KillScope::All},   {"tools\xC2\xA0", fr::KillScope::Tools},
      {"off", fr::KillScope::None},   {"none", fr::KillScope::None}, {"tool", fr::KillScope::None},
      {"", fr::KillScope::None},
  };
  for (const auto& c : cases) EXPECT_EQ(fr::KillScope::parse(c.in), c.want) << c.in;
  EXPECT_EQ(fr::KillScope(fr::KillScope::Tools).name(), "tools");
  EXPECT_TRUE(fr::KillScope(fr::KillScope::All).halts_llm());
  EXPECT_TRUE(fr::KillScope(fr::KillScope::All).halts_tools());
  EXPECT_FALSE(fr::KillScope(fr::KillScope::Tools).halts_llm());
}

TEST(FlightKindTest, NamesRoundTripAndUnknownNamesAreListed) {
  // The cast relies on the enumerators running from 0 to kFlightKindCount - 1 without gaps.
  for (std::size_t i = 0; i < fr::kFlightKindCount; ++i) {
    const auto k = static_cast<fr::FlightKind>(i);
    auto back = fr::parse_kind(fr::kind_name(k));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, k);
  }
  EXPECT_EQ(fr::kind_name(fr::FlightKind::PostureFinding), "posture_finding");
  // Kind names are case-sensitive, unlike scopes, and the error quotes the bad name along with the
  // valid ones.
  auto bad = fr::parse_kind("Tool_call");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("`Tool_call`"), std::string::npos);
  EXPECT_NE(bad.error().find("`posture_finding`"), std::string::npos);
}

TEST(FlightEventTest, NowRfc3339HasTheFixedShape) {
  EXPECT_TRUE(std::regex_match(fr::now_rfc3339(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")));
}

TEST(FlightEventTest, CountToolRounds) {
  struct Msg {
    std::string role;
    Value content;
    std::optional<Value> tool_calls;
  };
  const Value tool_use_parts = Value::parse(R"([{"type":"text"},{"type":"tool_use"},{"type":"tool_use"}])");
  // A round is one assistant message that asks for tools, however many calls it holds: ids "1" and
  // "2" together count as 1. The role must match in exact case, and a bare string "tool_use" in
  // the content is not a tool_use part.
  std::vector<std::pair<Msg, std::uint32_t>> cases = {
      {{"assistant", "hi", Value::array()}, 0},
      {{"Assistant", "hi", Value::parse(R"([{"id":"1"}])")}, 0},
      {{"assistant", "hi", Value::parse(R"([{"id":"1"},{"id":"2"}])")}, 1},
      {{"assistant", tool_use_parts, std::nullopt}, 1},
      {{"assistant", Value::parse(R"(["tool_use"])"), std::nullopt}, 0},
      {{"user", "hi", Value::parse(R"([{"id":"1"}])")}, 0},
  };
  std::vector<Msg> all;
  std::uint32_t total = 0;
  for (const auto& [m, want] : cases) {
    EXPECT_EQ(fr::count_tool_rounds(std::vector<Msg>{m}), want) << m.role << " " << m.content.dump();
    all.push_back(m);
    total += want;
  }
  EXPECT_EQ(fr::count_tool_rounds(all), total);
  EXPECT_EQ(fr::count_tool_rounds(std::vector<Msg>{}), 0u);
}

TEST(FlightEventTest, CompactJsonHasAll36MembersInOrderWithEscapes) {
  fr::FlightEvent e = sample_event();
  e.detail = std::string("a\nb\x01\"\\\t\x7f") + "é";
  const std::string s = e.to_json_compact();
  // The detail text has no space of its own, so a space found here could come only from
  // separators.
  EXPECT_EQ(s.find(' '), std::string::npos);
  EXPECT_NE(s.find(R"("detail":"a\nb\u0001\"\\\t)"
                   "\x7f"
                   "é\""),
            std::string::npos)
      << s;
  // Declaration order: first and last members, and a middle one.
  EXPECT_EQ(s.rfind(R"({"schema_version":2,"seq":7,"at":"2026-07-25T00:00:00.000Z","plane":"llm","kind":"cache_hit",)",
                    0),
            0u);
  EXPECT_NE(s.find(R"("enforced":false,"prev_hash":"","hash":""})"), std::string::npos);
  const auto parsed = Value::parse(s);
  EXPECT_EQ(parsed.size(), 36u);
  EXPECT_EQ(parsed["detail"], e.detail);

  // The generic value carries the same members, sorted by name.
  const Value v = e.to_json_value();
  EXPECT_EQ(v, parsed);
  EXPECT_EQ(v.begin().key(), "agent_instance");
}

TEST(FlightEventTest, PrettyExportLayout) {
  EXPECT_EQ(fr::events_to_json_pretty({}), "[]");
  fr::FlightEvent a = sample_event(), b = sample_event();
  b.seq = 8;
  // The given order is kept: seq 8 comes out before seq 7.
  const std::string s = fr::events_to_json_pretty({b, a});
  EXPECT_EQ(s.rfind("[\n  {\n    \"schema_version\": 2,\n    \"seq\": 8,\n", 0), 0u) << s;
  EXPECT_NE(s.find("    \"hash\": \"\"\n  },\n  {\n    \"schema_version\": 2,\n    \"seq\": 7,"), std::string::npos);
  EXPECT_EQ(s.substr(s.size() - 7), "\"\n  }\n]");
  EXPECT_EQ(Value::parse(s).size(), 2u);
}

TEST(HashChainTest, LayoutsFollowTheSchemaVersion) {
  fr::FlightEvent e = sample_event();
  e.prev_hash = "abc";
  const std::string empties22 = [] {
    std::string s;
    for (int i = 0; i < 22; ++i) s += ",\"\"";
    return s;
  }();
  EXPECT_EQ(e.hash_input(),
            "abc[2,7,\"2026-07-25T00:00:00.000Z\",\"llm\",\"cache_hit\"" + empties22 + ",0,0,0,0,\"\",\"\",false]");

  auto count_elements = [](const std::string& input, std::size_t prefix) {
    return Value::parse(input.substr(prefix)).size();
  };
  fr::FlightEvent v1 = e, v0 = e, v5 = e;
  v1.schema_version = 1;
  v0.schema_version = 0;
  v5.schema_version = 5;
  // Of the 36 JSON members, prev_hash stands before the array and hash is left out, which leaves
  // 34 elements.
  EXPECT_EQ(count_elements(e.hash_input(), 3), 34u);
  EXPECT_EQ(count_elements(v1.hash_input(), 3), 30u);
  EXPECT_EQ(count_elements(v0.hash_input(), 3), 27u);
  EXPECT_EQ(v1.hash_input().rfind("abc[1,7,", 0), 0u);
  EXPECT_EQ(v0.hash_input().rfind("abc[7,\"2026", 0), 0u);
  // A version above 2 still writes its own number as the first element; version 0 writes none.
  EXPECT_EQ(v5.hash_input().rfind("abc[5,7,", 0), 0u);
  EXPECT_NE(e.compute_hash(), v1.compute_hash());
  EXPECT_NE(v1.compute_hash(), v0.compute_hash());

  // Fields that older layouts lack do not change their hash.
  fr::FlightEvent v0b = v0;
  v0b.agent_name = "x";
  v0b.trace_id = "t";
  EXPECT_EQ(v0b.compute_hash(), v0.compute_hash());
  fr::FlightEvent v1b = v1;
  v1b.trace_id = "t";
  EXPECT_NE(v1b.compute_hash(), v1.compute_hash());
}

TEST(HashChainTest, HashIsSha256OfInputAndIgnoresOwnHash) {
  fr::FlightEvent e = sample_event();
  e.detail = "é";
  EXPECT_NE(e.hash_input().find("\"é\""), std::string::npos);
  const std::string h = e.compute_hash();
  EXPECT_EQ(h, sha256_hex(e.hash_input()));
  EXPECT_EQ(h.size(), 64u);
  // The stored hash must not feed into itself, or recomputing it on a loaded event could never
  // match.
  e.hash = "something else";
  EXPECT_EQ(e.compute_hash(), h);
}
