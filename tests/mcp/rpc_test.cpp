// The wrapper's wire layer: reading lines, id keys, reply keys against
// JavaScript's own Number(), error replies, routing headers, trace context.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "json/json.hpp"
#include "mcp/routing.hpp"
#include "mcp/rpc.hpp"
#include "mcp/trace.hpp"
#include "support/temp_dir.hpp"

namespace zentu::mcp {
namespace {

// The text must parse, because the result is unwrapped without a check; a mistyped case stops its
// test instead of being compared as some default value.
json::Value js(std::string_view text) { return json::parse(text).value(); }

// Any single JSON value is a message, so [1,2] and 7 parse but carry neither method nor id. A
// method that is no string counts as absent, while an id of null is present and differs from no
// id. A repeated name fails the whole line at any depth, as the params case shows; blanks and a
// line ending after the value do not.
TEST(ReadMessage, StrictReaderDecides) {
  struct Case {
    std::string line;
    bool parses;
    std::optional<std::string> method;
    std::optional<std::string> id;  // compact JSON of the id
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"})", true, "ping", "1"},
      {"{\"id\":1,\"method\":\"ping\"}  \r\n", true, "ping", "1"},
      {R"({"id":1,"method":"ping","id":2})", false, {}, {}},
      {R"({"params":{"name":"a","name":"b"},"method":"tools/call"})", false, {}, {}},
      {R"({"id":1} {"id":2})", false, {}, {}},
      {R"({"id":1}x)", false, {}, {}},
      {"{\"method\":\"p\xff\"}", false, {}, {}},
      {"[1,2]", true, {}, {}},
      {"7", true, {}, {}},
      {R"({"method":5,"id":null})", true, {}, "null"},
      {R"({"method":"notifications/x"})", true, "notifications/x", {}},
      {"not json", false, {}, {}},
      {"", false, {}, {}},
  };
  for (const auto& c : cases) {
    auto m = parse_message(c.line);
    ASSERT_EQ(m.has_value(), c.parses) << c.line;
    if (!m) continue;
    EXPECT_EQ(m->method, c.method) << c.line;
    // Presence is asserted before the value, so the dereference below never touches an empty id.
    ASSERT_EQ(m->id.has_value(), c.id.has_value()) << c.line;
    if (c.id) {
      EXPECT_EQ(json::to_compact(*m->id), *c.id) << c.line;
    }
  }
  // The repeated name is not shown; other failures say what the reader saw.
  EXPECT_EQ(read_message(R"({"secret":1,"secret":2})").error(), "duplicate_object_key:redacted");
  EXPECT_NE(read_message("{\"a\":1}x").error().find("trailing"), std::string::npos);
  // Too deep for the reader.
  EXPECT_FALSE(parse_message(std::string(200, '[') + std::string(200, ']')));
}

TEST(PlainId, FindsTheIdTheStrictReaderRefused) {
  struct Case {
    std::string line;
    std::optional<std::string> id;  // compact JSON
  } cases[] = {
      {R"({"id":1,"id":2,"method":"tools/call"})", "2"},  // the later one, as plain readers take it
      {R"({"id":"a","x":1,"x":2})", R"("a")"},
      {R"({"x":1,"x":2})", std::nullopt},
      {"[1]", std::nullopt},
      {"  {\"id\" : -7.5e1 , \"m\":1}", "-75.0"},
      // Unreadable after the id, or around it.
      {"{\"id\":1}\xff", "1"},
      {R"({"id":"x"} trailing)", R"("x")"},
      {"{\"x\":\"\xff\",\"id\":null}", "null"},
      {R"({"p":)" + std::string(500, '[') + std::string(500, ']') + R"(,"id":[1,{"a":"}"}]})", R"([1,{"a":"}"}])"},
      {R"({"n":1e999,"id":3})", "3"},
      // Members of nested objects, names that only look like it, strings.
      {R"({"params":{"id":9}})", std::nullopt},
      {R"({"idx":1,"\u0069d":2,"i\"d":3})", std::nullopt},
      {R"({"x":"\"id\":4","id":"q\"}"})", R"("q\"}")"},
      // The object ends before its id's value could: nothing.
      {R"({"id":)", std::nullopt},
      {R"({"id":"open)", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = plain_id(c.line);
    ASSERT_EQ(got.has_value(), c.id.has_value()) << c.line.substr(0, 80);
    // Only the first 80 bytes are shown, since one case holds a thousand brackets.
    if (got) EXPECT_EQ(json::to_compact(*got), *c.id) << c.line.substr(0, 80);
  }
  // Fed in pieces, split anywhere.
  const std::string line = R"({"jsonrpc":"2.0","id":"split-me","result":{"a":[1,2]}})";
  // The cut runs from 0 to size() inclusive, so either piece may be empty, and it also falls
  // inside the name "id" and inside its value. The scanner has to carry its state from one feed to
  // the next to find the same id each time.
  for (std::size_t cut = 0; cut <= line.size(); ++cut) {
    IdScanner scan;
    scan.feed(std::string_view(line).substr(0, cut));
    scan.feed(std::string_view(line).substr(cut));
    EXPECT_EQ(scan.id(), js(R"("split-me")")) << cut;
  }
}

// The prefix keeps the types apart: "n:" for numbers, "s:" for the unescaped text of strings, "v:"
// for the compact JSON of anything else. So 7 and "7" get different keys, and 7.0 stays apart from
// 7 here. Object members are sorted, which gives {"b":1,"a":[2]} the key of the same object
// written in the other order.
TEST(IdKey, TypesNeverCollide) {
  struct Case {
    const char* id;
    const char* key;
  } cases[] = {
      {"7", "n:7"},
      {"7.0", "n:7.0"},
      {R"("7")", "s:7"},
      {"-3", "n:-3"},
      {"null", "v:null"},
      {"true", "v:true"},
      {R"({"b":1,"a":[2]})", R"(v:{"a":[2],"b":1})"},
      {R"("a\"b")", "s:a\"b"},
  };
  for (const auto& c : cases) EXPECT_EQ(id_key(js(c.id)), c.key) << c.id;
}

// Whether `text` names a program that runs.
bool have(const char* command) { return std::system((std::string(command) + " >/dev/null 2>&1").c_str()) == 0; }

// Reply keys group ids exactly as JavaScript's Number() does, which is how
// the SDK client looks a reply up: every finite Number(id) gives "n:" and
// String(Number(id)); anything else keeps its id key.
TEST(ReplyKey, GroupsIdsAsJavaScriptNumberDoes) {
  // Each entry is pasted into the script as JavaScript source and also parsed as JSON, so it must
  // mean the same in both. Both spellings of 9007199254740993 round to the double 9007199254740992
  // and therefore share a key, "-0" gives "n:0" because String(-0) is "0", and U+0085 is no blank
  // to JavaScript, unlike U+00A0 and U+FEFF.
  const std::vector<std::string> ids = {
      "1",
      "1.0",
      "1e0",
      "\"1\"",
      "\" 1 \"",
      "\"\\t1\\n\"",
      "\"1.0\"",
      "\"01\"",
      "\"+1\"",
      "\"-0\"",
      "\"\"",
      "\"  \"",
      "\"0x1F\"",
      "\"0X1f\"",
      "\"0o17\"",
      "\"0b101\"",
      "\"-0x1\"",
      "\"0x\"",
      "\"1e3\"",
      "\"1E+3\"",
      "\".5\"",
      "\"5.\"",
      "\"1e\"",
      "\"abc\"",
      "\"Infinity\"",
      "\"-Infinity\"",
      "\"1e400\"",
      "\"1e-400\"",
      "\"\\u00a01\\ufeff\"",
      "\"\\u20281\\u2029\"",
      "\"\\u00851\"",
      "\"1_000\"",
      "\"9007199254740993\"",
      "9007199254740993",
      "-5",
      "-0.0",
      "1.5",
      "null",
      "true",
      "[1]",
      "{}",
  };
  // The expected keys come from node itself, so without it there is nothing to compare with.
  if (!have("node --version")) GTEST_SKIP() << "node is not installed";
  test::TempDir dir;
  const std::string script = dir.file("keys.js");
  {
    std::string src = "const ids = [";
    // The comma left after the last id is legal in a JavaScript array and adds no element, so the
    // counts still match below.
    for (const auto& id : ids) src += id + ",";
    // The typeof test matters because Number() also converts other types: null gives 0, true gives
    // 1 and [1] gives 1. Turned into NaN, they print "-" and are expected to keep their id key.
    src +=
        "];\nfor (const id of ids) {\n"
        "  const n = (typeof id === 'number' || typeof id === 'string') ? Number(id) : NaN;\n"
        "  console.log(Number.isFinite(n) ? 'n:' + String(n) : '-');\n}\n";
    FILE* f = std::fopen(script.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(src.c_str(), f);
    // Closing flushes the buffered text, so node, started next, reads the whole script.
    std::fclose(f);
  }
  FILE* p = ::popen(("node " + script).c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  // pclose waits for node and returns its status; a script that failed ends the test here, before
  // partial output is compared.
  ASSERT_EQ(::pclose(p), 0);
  std::vector<std::string> expected;
  // console.log ends each answer with a newline, so every piece is closed by one and the loop ends
  // exactly at out.size().
  for (std::size_t start = 0; start < out.size();) {
    auto nl = out.find('\n', start);
    expected.push_back(out.substr(start, nl - start));
    start = nl + 1;
  }
  ASSERT_EQ(expected.size(), ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const json::Value id = js(ids[i]);
    // A "-" stands for a Number() that is not finite: "abc" then keeps "s:abc" and null keeps
    // "v:null". The number 1.0, in contrast, is expected as "n:1", not as its id key "n:1.0".
    const std::string want = expected[i] == "-" ? id_key(id) : expected[i];
    EXPECT_EQ(reply_key(id), want) << ids[i];
  }
}

// Whole replies are compared as text, so member order and escaping are part of what is checked.
// The id returns with its own type and form: an object stays an object and 7.0 does not become 7.
TEST(RpcError, MembersInByteOrder) {
  EXPECT_EQ(rpc_error(js("null"), -32001, "no"),
            R"({"error":{"code":-32001,"message":"no"},"id":null,"jsonrpc":"2.0"})");
  EXPECT_EQ(rpc_error(js(R"({"k":"v"})"), -32050, "a \"q\"\n"),
            R"({"error":{"code":-32050,"message":"a \"q\"\n"},"id":{"k":"v"},"jsonrpc":"2.0"})");
  EXPECT_EQ(rpc_error(js("7.0"), 1, ""), R"({"error":{"code":1,"message":""},"id":7.0,"jsonrpc":"2.0"})");
}

// Tools and prompts are named by "name", the three single-resource methods by "uri", even when a
// "name" stands beside it. An empty or non-string value, or params that are no object, gives no
// name, and methods match by exact case.
TEST(Routing, NamesByMethod) {
  struct Case {
    const char* method;
    const char* params;
    std::optional<std::string> name;
  } cases[] = {
      {"tools/call", R"({"name":"echo"})", "echo"},
      {"tools/call", R"({"name":""})", std::nullopt},
      {"tools/call", R"({"name":5})", std::nullopt},
      {"tools/call", "null", std::nullopt},
      {"prompts/get", R"({"name":"p"})", "p"},
      {"resources/read", R"({"uri":"file:///a","name":"x"})", "file:///a"},
      {"resources/subscribe", R"({"uri":"u"})", "u"},
      {"resources/unsubscribe", R"({"uri":"u"})", "u"},
      {"resources/templates/list", R"({"uri":"u","name":"n"})", std::nullopt},
      {"Tools/call", R"({"name":"echo"})", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(routing::routing_name(c.method, js(c.params)), c.name) << c.method << " " << c.params;
    auto h = routing::RoutingHeaders::from_rpc(c.method, js(c.params));
    EXPECT_EQ(h.method, c.method);
    EXPECT_EQ(h.name, c.name);
    EXPECT_EQ(h.protocol_version, "2026-07-28");
  }
}

// Header values are trimmed, U+00A0 included, and a blank one counts as absent; body values are
// taken as they are. So the header "u " becomes "u" and disagrees with the body's "u ". An empty
// name in the body means no name is expected, which makes the header 'x' unexpected.
TEST(Routing, AgreementChecks) {
  using O = std::optional<std::string>;
  struct Case {
    O method, name;
    const char* body_method;
    const char* params;
    const char* error;  // nullptr: agrees
  } cases[] = {
      {"tools/call", "echo", "tools/call", R"({"name":"echo"})", nullptr},
      {" tools/call\t", "\u00a0echo ", "tools/call", R"({"name":"echo"})", nullptr},
      {std::nullopt, "echo", "tools/call", R"({"name":"echo"})", "missing Mcp-Method header"},
      {"  ", std::nullopt, "ping", "null", "missing Mcp-Method header"},
      {"Tools/call", "echo", "tools/call", R"({"name":"echo"})",
       "Mcp-Method 'Tools/call' disagrees with body method 'tools/call'"},
      {"tools/call", "x", "tools/call", R"({"name":""})", "unexpected Mcp-Name 'x' for method 'tools/call'"},
      {"ping", " ", "ping", "null", nullptr},
      {"tools/call", std::nullopt, "tools/call", R"({"name":"echo"})", "missing Mcp-Name header (expected 'echo')"},
      {"tools/call", "Echo", "tools/call", R"({"name":"echo"})",
       "Mcp-Name 'Echo' disagrees with body primitive 'echo'"},
      {"resources/read", "u ", "resources/read", R"({"uri":"u "})", "Mcp-Name 'u' disagrees with body primitive 'u '"},
  };
  for (const auto& c : cases) {
    auto r = routing::validate_agreement(c.method, c.name, c.body_method, js(c.params));
    if (c.error == nullptr) {
      EXPECT_TRUE(r) << c.body_method << " " << (r ? "" : r.error());
    } else {
      ASSERT_FALSE(r) << c.error;
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

// The version needs two characters, so "zz" passes and "000" does not. The flags field must exist,
// but its content is free. Both ids need their full length in hex digits, must not be all zeros,
// and come back in lower case.
TEST(Trace, ParsesTraceparent) {
  const std::string t = "4BF92F3577B34DA6A3CE929D0E0E4736", p = "00F067AA0BA902B7";
  struct Case {
    std::string text;
    bool valid;
  } cases[] = {
      {"00-" + t + "-" + p + "-01", true},
      {" \tzz-" + t + "-" + p + "-whatever-extra\n", true},
      {"00-" + t + "-" + p, false},
      {"000-" + t + "-" + p + "-01", false},
      {"00-" + t.substr(1) + "-" + p + "-01", false},
      {"00-" + std::string(32, '0') + "-" + p + "-01", false},
      {"00-" + t + "-" + std::string(16, '0') + "-01", false},
      {"00-" + t.substr(0, 31) + "g-" + p + "-01", false},
      {"00-" + t + "-" + p.substr(0, 15) + "x-01", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto [trace_id, span_id] = trace::parse_traceparent(c.text);
    if (c.valid) {
      EXPECT_EQ(trace_id, "4bf92f3577b34da6a3ce929d0e0e4736") << c.text;
      EXPECT_EQ(span_id, "00f067aa0ba902b7") << c.text;
    } else {
      // One bad id empties both: a valid trace id is not returned beside a refused span id.
      EXPECT_EQ(trace_id, "") << c.text;
      EXPECT_EQ(span_id, "") << c.text;
    }
  }
}

// The trace state is kept to the byte, trailing blank included. Members of the wrong type, and
// params or metadata that are no object, read as empty strings.
TEST(Trace, ReadsMetaOfParams) {
  auto t = trace::TraceContext::from_rpc_params(js(R"({"_meta":{
      "traceparent":"00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01",
      "tracestate":"a=1, b=2 ","baggage":"k=v"}})"));
  EXPECT_EQ(t.trace_id, "4bf92f3577b34da6a3ce929d0e0e4736");
  EXPECT_EQ(t.parent_span_id, "00f067aa0ba902b7");
  EXPECT_EQ(t.tracestate, "a=1, b=2 ");
  EXPECT_EQ(t.baggage, "k=v");
  auto odd = trace::TraceContext::from_rpc_params(js(R"({"_meta":{"traceparent":5,"tracestate":5,"baggage":["x"]}})"));
  // The joined text is empty only if all four fields are.
  EXPECT_EQ(odd.trace_id + odd.parent_span_id + odd.tracestate + odd.baggage, "");
  EXPECT_EQ(trace::TraceContext::from_rpc_params(js("[1]")).trace_id, "");
  EXPECT_EQ(trace::TraceContext::from_meta(js("null")).tracestate, "");
}

}  // namespace
}  // namespace zentu::mcp
