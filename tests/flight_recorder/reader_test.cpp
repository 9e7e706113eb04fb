/*
 * Covers reading drafts and events back from JSON: defaults for absent fields, accepted forms,
 * refusals with their exact position, and round trips with the writer. Objects are matched by
 * field name and may hold unknown members, while arrays are matched by position. A missing
 * schema_version reads as 0, which picks the oldest hash layout, so events written before that
 * field existed still verify.
 */
#include <gtest/gtest.h>

#include "flight_recorder/event.hpp"

namespace fr = zentu::flight_recorder;

TEST(FlightReaderTest, EmptyObjectGivesDefaults) {
  auto d = fr::FlightDraft::deserialize("{}");
  ASSERT_TRUE(d) << d.error().message;
  EXPECT_EQ(*d, fr::FlightDraft{});
  EXPECT_EQ(d->plane, "llm");
  EXPECT_EQ(d->kind, fr::FlightKind::Observe);

  auto e = fr::FlightEvent::deserialize(" { } ");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->schema_version, 0);
  EXPECT_EQ(e->plane, "llm");
  EXPECT_EQ(e->hash, "");
}

TEST(FlightReaderTest, AcceptedInputs) {
  // Unknown members are skipped whole, even nested ones such as "extra". The two numbers are the
  // largest that 32 and 64 unsigned bits can hold, so narrowing or a detour through a double would
  // show.
  auto d = fr::FlightDraft::deserialize(
      R"({"kind":"tool_call","extra":{"a":[1,{"b":null}],"c":"x"},"plane":"","redaction_count":4294967295,)"
      R"("enforced":true,"more":[1,2],"estimated_tokens":18446744073709551615,"tool_name":"t"})");
  ASSERT_TRUE(d) << d.error().message;
  EXPECT_EQ(d->kind, fr::FlightKind::ToolCall);
  EXPECT_EQ(d->plane, "");  // present and empty stays empty
  EXPECT_EQ(d->redaction_count, 4294967295u);
  EXPECT_TRUE(d->enforced);
  EXPECT_EQ(d->estimated_tokens, 18446744073709551615ull);
  EXPECT_EQ(d->tool_name, "t");

  // Elements fill the fields in declared order, here plane and then kind; a short array leaves the
  // rest at their defaults.
  auto arr = fr::FlightDraft::deserialize(R"(["hook","approval"])");
  ASSERT_TRUE(arr) << arr.error().message;
  EXPECT_EQ(arr->plane, "hook");
  EXPECT_EQ(arr->kind, fr::FlightKind::Approval);
  EXPECT_EQ(arr->session, "");
}

TEST(FlightReaderTest, RefusedInputs) {
  // Columns count from 1 and mostly point at the last character read. In the first case the second
  // "plane" key spans columns 14 to 20, so the duplicate is reported at 20, before its value is
  // read. A map in place of a string is reported at column 11, the colon, because its brace at 12
  // has not been consumed.
  struct Case {
    const char* json;
    const char* message_part;
    const char* path;
    const char* where;  // the end of to_string()
  } cases[] = {
      {R"({"plane":"a","plane":"b"})", "duplicate field `plane`", "plane", " at line 1 column 20"},
      {R"({"session":null})", "invalid type: null", "session", " at line 1 column 15"},
      {R"({"kind":"Tool_call"})", "unknown variant `Tool_call`", "kind", " at line 1 column 19"},
      {R"({"kind":"bogus"})", "`posture_finding`", "kind", " at line 1 column 15"},
      {R"({"redaction_count":4294967296})", "invalid value: integer `4294967296`, expected u32", "redaction_count",
       " at line 1 column 29"},
      {R"({"latency_ms":1.0})", "invalid type: floating point `1.0`", "latency_ms", " at line 1 column 17"},
      {R"({"latency_ms":-1})", "invalid value: integer `-1`", "latency_ms", " at line 1 column 16"},
      {R"({"enforced":"true"})", "invalid type: string \"true\", expected a boolean", "enforced",
       " at line 1 column 18"},
      {"{\n  \"plane\": \"mcp\",\n  \"enforced\": 1\n}", "invalid type: integer `1`, expected a boolean", "enforced",
       " at line 3 column 15"},
      {R"({"session":{"a":1}})", "invalid type: map", "session", " at line 1 column 11"},
      {R"({"session":"a",})", "trailing comma", "", " at line 1 column 16"},
      {R"("just text")", "expected struct FlightDraft", "", " at line 1 column 11"},
      {"42", "expected struct FlightDraft", "", " at line 1 column 2"},
      {"null", "expected struct FlightDraft", "", " at line 1 column 4"},
  };
  for (const auto& c : cases) {
    auto d = fr::FlightDraft::deserialize(c.json);
    ASSERT_FALSE(d) << c.json;
    EXPECT_NE(d.error().message.find(c.message_part), std::string::npos) << c.json << " -> " << d.error().message;
    // An empty path in the table means that the path is not compared, as for syntax errors and
    // wrong top-level types.
    if (*c.path) {
      EXPECT_EQ(d.error().path, c.path) << c.json;
    }
    // Full equality shows that to_string() adds nothing but the position to the message.
    EXPECT_EQ(d.error().to_string(), d.error().message + c.where) << c.json;
  }
  // A positional array longer than the field list.
  std::string long_array = "[";
  for (int i = 0; i < 32; ++i) long_array += i ? ",\"x\"" : "\"x\"";
  long_array += "]";
  EXPECT_FALSE(fr::FlightDraft::deserialize(long_array));

  auto ev = fr::FlightEvent::deserialize("[1,2,3]");
  ASSERT_FALSE(ev);  // the third element (`at`) must be a string
  auto top = fr::FlightEvent::deserialize("true");
  ASSERT_FALSE(top);
  EXPECT_NE(top.error().message.find("struct FlightEvent"), std::string::npos);
  // 65536 is one more than 16 bits can hold, so it is refused instead of wrapping to 0.
  auto big = fr::FlightEvent::deserialize(R"({"schema_version":65536})");
  ASSERT_FALSE(big);
}

TEST(FlightReaderTest, OldStoredEventReadsWithVersionZeroDefaults) {
  fr::FlightEvent e;
  e.schema_version = 0;
  e.seq = 3;
  e.at = "2020-01-01T00:00:00.000Z";
  e.kind = fr::FlightKind::ToolCall;
  e.detail = "old";
  // The version must be set before this call, since it selects the layout that gets hashed.
  e.hash = e.compute_hash();
  // An old writer's object: no schema_version, identity or trace fields.
  const std::string old = R"({"seq":3,"at":"2020-01-01T00:00:00.000Z","plane":"llm","kind":"tool_call",)"
                          R"("detail":"old","enforced":false,"prev_hash":"","hash":")" +
                          e.hash + "\"}";
  auto back = fr::FlightEvent::deserialize(old);
  ASSERT_TRUE(back) << back.error().message;
  // Equality also proves that the fields absent from the old text took the same defaults as in e.
  EXPECT_EQ(*back, e);
  EXPECT_EQ(back->compute_hash(), back->hash);
}

TEST(FlightReaderTest, WrittenEventsReadBack) {
  fr::FlightEvent e;
  e.schema_version = 2;
  e.seq = 99;
  e.kind = fr::FlightKind::PostureFinding;
  // Mixes a newline, a control byte, quotes and a two-byte character, so that escaping and
  // unescaping must be exact inverses.
  e.detail = "line\nctl\x01 \"q\" é";
  e.latency_ms = 123;
  e.tool_rounds = 4;
  e.enforced = true;
  auto back = fr::FlightEvent::deserialize(e.to_json_compact());
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, e);

  fr::FlightDraft d;
  d.plane = "mcp";
  d.server = "srv";
  auto dback = fr::FlightDraft::deserialize(d.to_json_compact());
  ASSERT_TRUE(dback);
  EXPECT_EQ(*dback, d);
}
