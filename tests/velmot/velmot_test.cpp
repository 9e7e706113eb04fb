/*
 * Follows a velmot feed through its three stages without starting a proxy. A line becomes a
 * VelmotRecord or an error text, evaluate_ndjson turns a whole feed into the accepted records plus
 * one IngestSummary, and flight_drafts_for turns those two into drafts for the flight recorder.
 * The later stages rest on the record's own judgement of whether it is an actionable finding, so
 * that rule is tested on its own first. Most tests are tables whose rows pair an input with its
 * complete expected result.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "velmot/velmot.hpp"

namespace velmot = zentu::velmot;
using zentu::flight_recorder::FlightKind;

namespace {

// The text fields of a record without `raw`, in the order in which the array form of a line
// supplies them. Being a plain aggregate, it lets a table row list the values in braces.
struct Fields {
  std::string record_type, severity, rule_id, session, summary, agent, tool;
};

// Copies by position into the aggregate, so the order here has to match the declaration of Fields.
Fields fields_of(const velmot::VelmotRecord& r) {
  return {r.record_type, r.severity, r.rule_id, r.session, r.summary, r.agent, r.tool};
}

// Joins the fields into one string, so a single comparison covers all seven and a failure prints
// both sides in full. The bars keep a value that landed in the neighbouring field from looking
// right.
std::string show(const Fields& f) {
  return "[" + f.record_type + "|" + f.severity + "|" + f.rule_id + "|" + f.session + "|" + f.summary + "|" + f.agent +
         "|" + f.tool + "]";
}

}  // namespace

TEST(VelmotRecord, ReadsEveryKeyOfEachFieldAndDefaultsTheRecordType) {
  // A given type is kept as written. If it is absent or empty, a line with a severity or a
  // `finding` member becomes "finding", even when that member is null or false, and otherwise
  // "event". So {"finding":null} gives "finding" while {"type":""} gives "event".
  struct Case {
    const char* line;
    Fields want;
  } cases[] = {
      {R"({})", {"event", "", "", "", "", "", ""}},
      {R"({"severity":"low"})", {"finding", "low", "", "", "", "", ""}},
      {R"({"finding":null})", {"finding", "", "", "", "", "", ""}},
      {R"({"kind":"","finding":false})", {"finding", "", "", "", "", "", ""}},
      {R"({"type":""})", {"event", "", "", "", "", "", ""}},
      {R"({"kind":"alert","severity":"High","rule":"r","run_id":"s","title":"t","agent":"a","tool":"x"})",
       {"alert", "High", "r", "s", "t", "a", "x"}},
      {R"({"type":"detection","ruleId":"r2","session":"s2","message":"m","source_agent":"b","observed_command":"c"})",
       {"detection", "", "r2", "s2", "m", "b", "c"}},
      {R"({"record_type":"x","rule_id":"r3","session_id":"s3","summary":"u"})", {"x", "", "r3", "s3", "u", "", ""}},
      {R"({"description":"d","other":[1,{"deep":true}]})", {"event", "", "", "", "d", "", ""}},
      // The same key twice counts once, with the later value.
      {R"({"severity":"low","severity":"high"})", {"finding", "high", "", "", "", "", ""}},
      // By position: the seven texts, then raw.
      {R"(["finding","high","r1"])", {"finding", "high", "r1", "", "", "", ""}},
      {R"(["","critical","r","s","t","a","x",{"any":1}])", {"finding", "critical", "r", "s", "t", "a", "x"}},
      {R"([])", {"event", "", "", "", "", "", ""}},
      {"  {\"severity\":\"high\"}\t", {"finding", "high", "", "", "", "", ""}},
  };
  for (const auto& c : cases) {
    // Asserted before the record is used, as an error result holds no record to compare.
    auto r = velmot::VelmotRecord::from_json_line(c.line);
    ASSERT_TRUE(r) << c.line << ": " << r.error();
    EXPECT_EQ(show(fields_of(*r)), show(c.want)) << c.line;
  }
}

// Two different spellings of one field are refused even when their values agree, as with rule and
// rule_id both "a". The message names the field and not the key that was written: title next to
// description is reported as `summary`. In array form there is room for seven texts and raw, so
// nine entries are too many, while entry eight may be null.
TEST(VelmotRecord, RefusesLinesWithTheReadersText) {
  struct Case {
    const char* line;
    const char* error;  // the start of the error text
  } cases[] = {
      {R"({"type":"finding","record_type":"finding"})", "duplicate field `record_type`"},
      {R"({"title":"a","description":"b"})", "duplicate field `summary`"},
      {R"({"rule":"a","rule_id":"a"})", "duplicate field `rule_id`"},
      {R"({"run_id":"a","session_id":"b"})", "duplicate field `session`"},
      {R"({"agent":"a","source_agent":"b"})", "duplicate field `agent`"},
      {R"({"tool":"a","observed_command":"b"})", "duplicate field `tool`"},
      {R"({"record_type":"finding","severity":null})", "invalid type: null, expected a string"},
      {R"({"severity":5})", "invalid type: integer `5`, expected a string"},
      {R"({"title":true})", "invalid type: boolean `true`, expected a string"},
      {R"({"tool":["a"]})", "invalid type: sequence, expected a string"},
      {R"({"session":{}})", "invalid type: map, expected a string"},
      {R"(["finding",1])", "invalid type: integer `1`, expected a string"},
      {R"(["a","b","c","d","e","f","g",null,"i"])", "invalid length 9"},
      {R"("finding")", "invalid type: string \"finding\""},
      {"12", "invalid type: integer `12`"},
      {"null", "invalid type: null"},
      {R"({"severity":"high"} x)", "trailing characters"},
      {R"({"severity":"high"}{})", "trailing characters"},
      {R"({"severity":"hi)", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto r = velmot::VelmotRecord::from_json_line(c.line);
    ASSERT_FALSE(r) << c.line;
    // Only the start is compared, which leaves room for details such as a position after it.
    EXPECT_TRUE(r.error().starts_with(c.error)) << c.line << " gave: " << r.error();
  }
}

TEST(VelmotRecord, NestingUpTo128LevelsIsRead) {
  // The line's object is the first level.
  auto nested = [](int levels) {
    // Builds levels - 1 arrays inside the object, so nested(2) ends in "x":[] and nested(128)
    // holds 127 arrays.
    return R"({"severity":"high","x":)" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
  };
  // 127 and 128 sit at the edge of the limit and 2 is the smallest nested form. Together with 129
  // below they pin the limit exactly.
  for (int levels : {2, 127, 128}) EXPECT_TRUE(velmot::VelmotRecord::from_json_line(nested(levels))) << levels;
  for (int levels : {129, 200}) {
    auto r = velmot::VelmotRecord::from_json_line(nested(levels));
    ASSERT_FALSE(r) << levels;
    EXPECT_TRUE(r.error().starts_with("recursion limit exceeded")) << r.error();
  }
}

TEST(VelmotRecord, RawIsTheWholeLineEvenWhenTheLineHasARawMember) {
  // The line has a member called raw, yet it must not take the place of the stored line: it
  // appears inside it as an ordinary member. The input is already compact, so printing the stored
  // value has to give back the same text.
  auto r = velmot::VelmotRecord::from_json_line(R"({"raw":"mine","severity":"high","x":[1]})");
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->raw);
  EXPECT_EQ(zentu::json::to_compact(*r->raw), R"({"raw":"mine","severity":"high","x":[1]})");
  // The array form keeps its line as an array and is not rewritten into an object with keys.
  auto a = velmot::VelmotRecord::from_json_line(R"(["finding","high"])");
  ASSERT_TRUE(a && a->raw);
  EXPECT_EQ(zentu::json::to_compact(*a->raw), R"(["finding","high"])");
}

TEST(VelmotRecord, FindingAndRankAreAsciiCaseInsensitiveAndUntrimmed) {
  struct Case {
    const char* type;
    const char* severity;
    bool finding;
    int rank;
  } cases[] = {
      {"finding", "critical", true, 4},      {"Finding", "FATAL", true, 4},  {"ALERT", "high", true, 3},
      {"Detection", "Error", true, 3},       {"findings", "HIGH", false, 3}, {"event", "High", false, 3},
      {"finding", " high", true, 0},         {"finding", "medium", true, 2}, {"finding", "WARN", true, 2},
      {"finding", "warning", true, 2},       {"finding", "low", true, 1},    {"finding", "Info", true, 1},
      {"finding", "informational", true, 1}, {"finding", "", true, 0},       {"finding", "severe", true, 0},
      {"finding", "h\u0130gh", true, 0},
  };
  for (const auto& c : cases) {
    // Fields are set directly, without parsing, so the defaults applied to parsed lines play no
    // part here.
    velmot::VelmotRecord r;
    r.record_type = c.type;
    r.severity = c.severity;
    EXPECT_EQ(r.is_finding(), c.finding) << c.type;
    EXPECT_EQ(int(r.severity_rank()), c.rank) << c.severity;
    // Both conditions are needed: a finding, and rank 3 or more. "findings" with HIGH has the rank
    // but is not a finding type; "finding" with medium is a finding but stops at 2.
    EXPECT_EQ(r.is_actionable(), c.finding && c.rank >= 3) << c.type << " " << c.severity;
  }
}

// Sessions and rule ids are gathered from actionable findings only, sorted and without repeats,
// which is why the medium finding's rule "m" is not listed. A missing session is left out, but a
// missing rule id stays in as an empty string: in "critical last" the rules are "", "c" and "h"
// while sessions is empty. A line that fails to parse is skipped and does not touch the counts.
TEST(VelmotEvaluate, SummariesOfFeeds) {
  // `compact` is the complete expected summary, so the order of its members is checked along with
  // the values.
  struct Case {
    std::string name;
    std::string feed;
    std::string compact;
  } cases[] = {
      {"empty", "",
       R"({"accepted":0,"findings":0,"actionable":0,"action":"none","kill_scope":"none","sessions":[],"rule_ids":[]})"},
      {"blank lines", "\n  \r\n\t\n\u3000\n",
       R"({"accepted":0,"findings":0,"actionable":0,"action":"none","kill_scope":"none","sessions":[],"rule_ids":[]})"},
      {"events and a low finding", "{}\n{\"severity\":\"low\"}\n{\"finding\":null}",
       R"({"accepted":3,"findings":2,"actionable":0,"action":"none","kill_scope":"none","sessions":[],"rule_ids":[]})"},
      {"medium only", R"({"severity":"medium","rule":"m"})",
       R"({"accepted":1,"findings":1,"actionable":0,"action":"none","kill_scope":"none","sessions":[],"rule_ids":[]})"},
      {"high only",
       "{\"severity\":\"high\",\"rule\":\"r2\",\"session\":\"b\"}\n{\"severity\":\"error\",\"rule\":\"r1\",\"session\":"
       "\"a\"}\n"
       "{\"severity\":\"high\",\"rule\":\"r2\",\"session\":\"b\"}\n{\"severity\":\"high\",\"rule\":\"r3\"}\n",
       R"({"accepted":4,"findings":4,"actionable":4,"action":"kill_tools","kill_scope":"tools","sessions":["a","b"],"rule_ids":["r1","r2","r3"]})"},
      {"critical last",
       "{\"severity\":\"high\",\"rule\":\"h\"}\n{\"severity\":\"high\"}\n{\"severity\":\"critical\",\"rule\":\"c\"}",
       R"({"accepted":3,"findings":3,"actionable":3,"action":"kill_all","kill_scope":"all","sessions":[],"rule_ids":["","c","h"]})"},
      {"critical first", "{\"severity\":\"fatal\",\"rule\":\"c\"}\n{\"severity\":\"high\",\"rule\":\"h\"}",
       R"({"accepted":2,"findings":2,"actionable":2,"action":"kill_all","kill_scope":"all","sessions":[],"rule_ids":["c","h"]})"},
      {"crlf and a bad line between",
       "{\"severity\":\"high\",\"rule\":\"a\"}\r\nnot json\r\n{\"severity\":\"high\",\"rule\":\"b\"}\r\n",
       R"({"accepted":2,"findings":2,"actionable":2,"action":"kill_tools","kill_scope":"tools","sessions":[],"rule_ids":["a","b"]})"},
      {"byte order mark before the first line", "\xEF\xBB\xBF{\"severity\":\"high\",\"rule\":\"a\"}\n\xEF\xBB\xBF{}",
       R"({"accepted":1,"findings":1,"actionable":1,"action":"kill_tools","kill_scope":"tools","sessions":[],"rule_ids":["a"]})"},
      {"lone carriage return is no separator", "{\"severity\":\"high\"}\r{\"severity\":\"high\"}",
       R"({"accepted":0,"findings":0,"actionable":0,"action":"none","kill_scope":"none","sessions":[],"rule_ids":[]})"},
      {"invalid lines are not counted",
       "{\"type\":\"finding\",\"kind\":\"finding\",\"severity\":\"critical\"}\n{\"record_type\":\"finding\","
       "\"severity\":null}\n[1]\n",
       R"({"accepted":0,"findings":0,"actionable":0,"action":"none","kill_scope":"none","sessions":[],"rule_ids":[]})"},
      {"by position", R"(["finding","high","r1"])",
       R"({"accepted":1,"findings":1,"actionable":1,"action":"kill_tools","kill_scope":"tools","sessions":[],"rule_ids":["r1"]})"},
      {"non-finding of high severity", R"({"kind":"event","severity":"high","session":"x"})",
       R"({"accepted":1,"findings":0,"actionable":0,"action":"none","kill_scope":"none","sessions":[],"rule_ids":[]})"},
      {"sessions sort by bytes",
       "{\"severity\":\"high\",\"session\":\"\u00e9\"}\n{\"severity\":\"high\",\"session\":\"z\"}\n"
       "{\"severity\":\"high\",\"session\":\"Z\"}",
       "{\"accepted\":3,\"findings\":3,\"actionable\":3,\"action\":\"kill_tools\",\"kill_scope\":\"tools\","
       "\"sessions\":[\"Z\",\"z\",\"\u00e9\"],\"rule_ids\":[\"\"]}"},
  };
  for (const auto& c : cases) {
    // Three rows turn on how the text is cut up. Lines end at "\n", so two objects joined by a
    // lone "\r" are one line with trailing characters and are dropped. A byte order mark is
    // skipped at the very start, but before the second line it makes that line invalid. Sessions
    // compare by bytes: Z is 0x5A, z is 0x7A and the accented letter begins with 0xC3, so it comes
    // last.
    auto ev = velmot::evaluate_ndjson(c.feed);
    EXPECT_EQ(ev.summary.to_compact_json(), c.compact) << c.name;
    // The records hold exactly the accepted lines; blank and refused ones leave no placeholder
    // behind.
    EXPECT_EQ(ev.records.size(), ev.summary.accepted) << c.name;
  }
}

TEST(VelmotEvaluate, RecordsKeepInputOrder) {
  // The rules arrive as b, a, c, so sorting them as the summary does would be noticed. The blank
  // line in between leaves no gap in the indexes.
  auto ev = velmot::evaluate_ndjson("{\"rule\":\"b\"}\n\n{\"rule\":\"a\"}\n{\"rule\":\"c\"}");
  ASSERT_EQ(ev.records.size(), 3u);
  EXPECT_EQ(ev.records[0].rule_id, "b");
  EXPECT_EQ(ev.records[1].rule_id, "a");
  EXPECT_EQ(ev.records[2].rule_id, "c");
}

TEST(VelmotSummary, PrettyFormKeepsTheDeclaredOrder) {
  // The second line has neither a rule nor a session. It adds an empty entry to rule_ids, sorted
  // to the front, and nothing to sessions.
  auto ev =
      velmot::evaluate_ndjson("{\"severity\":\"high\",\"rule\":\"r\",\"session\":\"s\"}\n{\"severity\":\"high\"}");
  EXPECT_EQ(ev.summary.to_pretty_json(),
            "{\n"
            "  \"accepted\": 2,\n"
            "  \"findings\": 2,\n"
            "  \"actionable\": 2,\n"
            "  \"action\": \"kill_tools\",\n"
            "  \"kill_scope\": \"tools\",\n"
            "  \"sessions\": [\n"
            "    \"s\"\n"
            "  ],\n"
            "  \"rule_ids\": [\n"
            "    \"\",\n"
            "    \"r\"\n"
            "  ]\n"
            "}");
  // A default summary already asks for nothing, and empty lists are printed as [] on a single
  // line. The text ends at the brace; the newline after it is added by the command.
  EXPECT_EQ(velmot::IngestSummary{}.to_pretty_json(),
            "{\n  \"accepted\": 0,\n  \"findings\": 0,\n  \"actionable\": 0,\n  \"action\": \"none\",\n"
            "  \"kill_scope\": \"none\",\n  \"sessions\": [],\n  \"rule_ids\": []\n}");
  // Texts with quotes and escapes stay one JSON string.
  velmot::IngestSummary s;
  // The value contains a quote, a bracket, a comma and a line break, the characters that also form
  // the layout. An indenting step that worked on finished text without tracking strings would
  // split it.
  s.sessions = {"a\"],\n[b"};
  EXPECT_EQ(
      s.to_compact_json(),
      R"({"accepted":0,"findings":0,"actionable":0,"action":"none","kill_scope":"none","sessions":["a\"],\n[b"],"rule_ids":[]})");
  EXPECT_NE(s.to_pretty_json().find(R"("a\"],\n[b")"), std::string::npos);
}

TEST(VelmotDrafts, OneChainAlertPerActionableFindingThenTheKillSwitch) {
  // Four accepted records, two of them actionable. The low finding has too small a rank and the
  // critical event is not a finding, so neither gets a draft.
  auto ev = velmot::evaluate_ndjson(
      "{\"severity\":\"High\",\"rule\":\"r1\",\"session\":\"s2\",\"title\":\"exfil\",\"tool\":\"curl\"}\n"
      "{\"severity\":\"low\",\"rule\":\"quiet\"}\n"
      "{\"kind\":\"event\",\"severity\":\"critical\"}\n"
      "{\"severity\":\"ERROR\",\"session\":\"s1\",\"message\":\"m\"}\n");
  auto drafts = velmot::flight_drafts_for(ev.records, ev.summary);
  // Two alerts in input order plus one kill switch draft for the whole batch.
  ASSERT_EQ(drafts.size(), 3u);

  EXPECT_EQ(drafts[0].plane, "ops");
  EXPECT_EQ(drafts[0].kind, FlightKind::ChainAlert);
  EXPECT_EQ(drafts[0].session, "s2");
  EXPECT_EQ(drafts[0].rule_id, "r1");
  EXPECT_EQ(drafts[0].tool_name, "curl");
  EXPECT_EQ(drafts[0].provenance, "velmot");
  // The severity is quoted as it was written, "High", and not in the lower case used for ranking.
  EXPECT_EQ(drafts[0].detail, "velmot finding severity=High rule=r1 \u2014 exfil");
  EXPECT_TRUE(drafts[0].enforced);

  EXPECT_EQ(drafts[1].session, "s1");
  EXPECT_EQ(drafts[1].rule_id, "");
  // A missing rule leaves nothing after "rule=", but the separator and the text still follow.
  EXPECT_EQ(drafts[1].detail, "velmot finding severity=ERROR rule= \u2014 m");

  // The batch draft takes the first session and the first rule id from the summary's sorted lists.
  // Sessions are s1 and s2, so it gets s1 although s2 came first in the feed; rule ids are "" and
  // "r1", so it gets the empty one.
  zentu::flight_recorder::FlightDraft kill;
  kill.plane = "ops";
  kill.kind = FlightKind::KillSwitch;
  kill.session = "s1";
  kill.rule_id = "";
  kill.provenance = "velmot";
  kill.detail = "velmot ingest engaged kill scope tools (2 actionable findings)";
  kill.enforced = true;
  // Compares whole drafts, so a field set by mistake, such as a tool name on the batch entry,
  // fails the test.
  EXPECT_EQ(drafts[2], kill);

  // Everything else stays empty: only the named fields differ from a
  // default draft.
  zentu::flight_recorder::FlightDraft alert;
  alert.plane = "ops";
  alert.kind = FlightKind::ChainAlert;
  alert.session = "s2";
  alert.rule_id = "r1";
  alert.tool_name = "curl";
  alert.provenance = "velmot";
  // Taken from the draft itself, because its text has been checked above; the comparison below is
  // about the remaining fields.
  alert.detail = drafts[0].detail;
  alert.enforced = true;
  EXPECT_EQ(drafts[0], alert);
}

TEST(VelmotDrafts, SessionlessBatchesAndNoAction) {
  // With no session in the feed, both drafts fall back to "velmot" so that neither is left without
  // one. The critical severity turns the scope in the detail text into "all".
  auto ev = velmot::evaluate_ndjson(R"({"severity":"critical","rule":"c"})");
  auto drafts = velmot::flight_drafts_for(ev.records, ev.summary);
  ASSERT_EQ(drafts.size(), 2u);
  EXPECT_EQ(drafts[0].session, "velmot");
  EXPECT_EQ(drafts[1].session, "velmot");
  EXPECT_EQ(drafts[1].rule_id, "c");
  EXPECT_EQ(drafts[1].detail, "velmot ingest engaged kill scope all (1 actionable findings)");

  // A finding of rank 2 and a plain event: no alerts, and with the action "none" no kill switch
  // draft either.
  auto quiet = velmot::evaluate_ndjson("{\"severity\":\"medium\"}\n{}");
  EXPECT_TRUE(velmot::flight_drafts_for(quiet.records, quiet.summary).empty());

  // Records handed in with a summary that asks for nothing are not enforced.
  auto loud = velmot::evaluate_ndjson(R"({"severity":"high"})");
  // The alert is drafted because the record is actionable, but its `enforced` flag follows the
  // summary passed alongside. With the action "none" the flag is false and the kill switch draft
  // is absent.
  auto drafts2 = velmot::flight_drafts_for(loud.records, velmot::IngestSummary{});
  ASSERT_EQ(drafts2.size(), 1u);
  EXPECT_FALSE(drafts2[0].enforced);
}
