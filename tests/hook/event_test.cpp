// The hook's reading of a Claude Code event: parsing with aliases, the tool
// class, the policy context, the risk labels, the digest, and the texts the
// hook writes into replies and the approval command.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "hook/command.hpp"
#include "hook/event.hpp"
#include "json/json.hpp"

namespace zentu::hook {
namespace {

json::Value J(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

TEST(HookEvent, MembersComeFromTheKeyThenItsAliasAndFallBackToDefaults) {
  struct Case {
    const char* event;
    const char* name;
    const char* session;
    const char* tool;
    const char* input;  // compact JSON
  };
  const Case cases[] = {
      {"{}", "PreToolUse", "claude-unknown", "unknown", "null"},
      {"[1,2]", "PreToolUse", "claude-unknown", "unknown", "null"},
      // The first key is present, so its alias is never read.
      {R"({"hook_event_name":7,"hookEventName":"PostToolUse"})", "PreToolUse", "claude-unknown", "unknown", "null"},
      {R"({"session_id":5,"sessionId":"abc"})", "PreToolUse", "claude-unknown", "unknown", "null"},
      {R"({"sessionId":"abc"})", "PreToolUse", "claude-abc", "unknown", "null"},
      {R"({"session_id":""})", "PreToolUse", "claude-unknown", "unknown", "null"},
      {R"({"tool_name":""})", "PreToolUse", "claude-unknown", "", "null"},
      {R"({"hookEventName":"PostToolUse","toolName":"Read","toolInput":[1]})", "PostToolUse", "claude-unknown", "Read",
       "[1]"},
      {R"({"tool_input":"text","toolInput":{"a":1}})", "PreToolUse", "claude-unknown", "unknown", "\"text\""},
      // An event as Claude Code sends it, with members the hook ignores.
      {R"({"session_id":"c89d","transcript_path":"/h/.claude/t.jsonl","cwd":"/w","hook_event_name":"PreToolUse",
           "tool_name":"Bash","tool_input":{"command":"ls","description":"list"},"tool_use_id":"toolu_1",
           "permission_mode":"default"})",
       "PreToolUse", "claude-c89d", "Bash", R"({"command":"ls","description":"list"})"},
  };
  for (const auto& c : cases) {
    const HookEvent e = HookEvent::parse(J(c.event));
    EXPECT_EQ(e.hook_event_name, c.name) << c.event;
    EXPECT_EQ(e.session, c.session) << c.event;
    EXPECT_EQ(e.tool_name, c.tool) << c.event;
    EXPECT_EQ(json::to_compact(e.tool_input), c.input) << c.event;
    EXPECT_FALSE(e.tool_response) << c.event;
  }
  const HookEvent post = HookEvent::parse(J(R"({"tool_response":{"stdout":""},"toolResponse":1})"));
  ASSERT_TRUE(post.tool_response);
  EXPECT_EQ(json::to_compact(*post.tool_response), R"({"stdout":""})");
  EXPECT_FALSE(HookEvent::parse(J(R"({"toolResponse":1})")).tool_response);
  // The directory the tool runs in; a value that is no text is none.
  EXPECT_EQ(HookEvent::parse(J(R"({"cwd":"/w"})")).cwd, "/w");
  EXPECT_EQ(HookEvent::parse(J(R"({"cwd":7})")).cwd, "");
}

TEST(HookEvent, OnlyPostToolUseInAnyAsciiCaseIsAPostEvent) {
  const std::pair<const char*, bool> cases[] = {{"PostToolUse", true}, {"posttooluse", true},
                                                {"POSTTOOLUSE", true}, {"PostToolUse ", false},
                                                {"PreToolUse", false}, {"UserPromptSubmit", false}};
  for (const auto& [name, post] : cases) {
    HookEvent e;
    e.hook_event_name = name;
    EXPECT_EQ(e.is_post(), post) << name;
  }
}

TEST(HookClass, BuiltinsByExactNameOthersByTheirLastPartThenByAFilePath) {
  using policy::ToolClass;
  struct Case {
    const char* tool;
    const char* input;
    ToolClass::Value cls;
  };
  const Case cases[] = {
      {"Read", "null", ToolClass::ReadOnly},
      {"LS", "null", ToolClass::ReadOnly},
      {"NotebookEdit", "null", ToolClass::Write},
      {"WebSearch", "null", ToolClass::Network},
      {"Bash", "null", ToolClass::Exec},
      {"BashOutput", "null", ToolClass::Exec},
      // Not a built-in: the name's own words decide, and "ls" says nothing.
      {"ls", "null", ToolClass::Unknown},
      {"ls", R"({"file_path":"notes.txt"})", ToolClass::Write},
      {"mcp__files__delete_all", "null", ToolClass::Destructive},
      // Only the last part counts: the server's name would say credential.
      {"mcp__secret_store__list", "null", ToolClass::ReadOnly},
      {"mcp__x__", R"({"file_path":"notes.txt"})", ToolClass::Write},
      {"frobnicate", R"({"file_path":"notes.txt"})", ToolClass::Write},
      {"frobnicate", R"({"file_path":3})", ToolClass::Unknown},
  };
  for (const auto& c : cases)
    EXPECT_EQ(classify_builtin(c.tool, J(c.input)), ToolClass(c.cls)) << c.tool << " " << c.input;
}

TEST(HookContext, PathsHostsAndExecutablesOfACommandAndItsInput) {
  HookEvent e;
  e.tool_name = "Bash";
  e.tool_input = J(R"({"command":"curl -s https://user:pw@host-a:8443/x?q=1 -o ./out.json http://:80/ ./out.json",
                       "file_path":"rel/notes.txt","extra":{"nested":["../up.txt","https://host-b/y"]}})");
  const policy::ToolCallContext c = context_for(e);
  EXPECT_EQ(c.server, "claude-code");
  EXPECT_EQ(c.tool, "Bash");
  EXPECT_EQ(c.tool_class, policy::ToolClass(policy::ToolClass::Exec));
  EXPECT_EQ(c.paths, (std::vector<std::string>{"../up.txt", "./out.json", "rel/notes.txt"}));
  EXPECT_EQ(c.domains, (std::vector<std::string>{"host-a", "host-b"}));
  EXPECT_EQ(c.executables, (std::vector<std::string>{"curl"}));
  EXPECT_TRUE(c.data_labels.empty());
  EXPECT_TRUE(c.server_digest.empty());

  // Words are split at any Unicode white space; no quoting rules apply (a
  // quoted word holding a "/" is a relative path, quotes and all).
  e.tool_input = J(R"({"command":"cat\u00a0/etc/hosts\t~/.netrc 'quoted/'"})");
  EXPECT_EQ(context_for(e).paths, (std::vector<std::string>{"'quoted/'", "/etc/hosts", "~/.netrc"}));

  // Relative paths, file URLs and URLs as the tool reads them; the event's
  // working directory comes with them.
  e.cwd = "/root";
  e.tool_input = J(R"({"command":"cat .ssh/id_rsa file:///etc/shadow && curl HTTPS://H.example./x"})");
  const policy::ToolCallContext r = context_for(e);
  EXPECT_EQ(r.paths, (std::vector<std::string>{".ssh/id_rsa", "/etc/shadow"}));
  EXPECT_EQ(r.domains, (std::vector<std::string>{"h.example"}));
  EXPECT_EQ(r.cwd, "/root");
}

TEST(HookLabels, ClassPathsAndSecretsGiveSortedLabels) {
  struct Case {
    const char* tool;
    const char* input;
    const char* labels;
  };
  const Case cases[] = {
      {"WebFetch", R"({"url":"https://x.example","header":"AKIAIOSFODNN7EXAMPLE"})",
       "credential_input,network_egress,untrusted_web"},
      {"Read", R"({"file_path":"./README.md"})", ""},
      {"Read", R"({"file_path":"/home/u/.ssh/id_rsa"})", "sensitive_read"},
      {"mcp__db__drop_table", R"({"name":"t"})", "destructive"},
      {"mcp__vault__get_secret", R"({"name":"t"})", "credential_input"},
  };
  for (const auto& c : cases) {
    HookEvent e;
    e.tool_name = c.tool;
    e.tool_input = J(c.input);
    EXPECT_EQ(signal_tokens(context_for(e), e.tool_input), c.labels) << c.tool << " " << c.input;
  }
}

TEST(HookDigest, CanonicalJsonDigestAndItsShortFallback) {
  // The same arguments written in another order and form give one digest.
  EXPECT_EQ(args_digest(J(R"({"b":[1.0,"x"],"a":2})")),
            "sha256:ff0dbc276228342a8b965009d571339643da1a81e0e29d3182d517184abe2834");
  // No canonical form for NaN: the compact text ("null") stands in, short.
  EXPECT_EQ(args_digest(json::Value(std::nan(""))), "sha256:74234e98afe7498f");
}

TEST(HookReply, RepliesAreOneLineOfSortedCompactJson) {
  EXPECT_EQ(render_response({policy::Action::Ask, "Prüfung — 確認"}),
            "{\"hookSpecificOutput\":{\"hookEventName\":\"PreToolUse\",\"permissionDecision\":\"ask\","
            "\"permissionDecisionReason\":\"Prüfung — 確認\"}}\n");
  EXPECT_EQ(render_fail_closed(),
            "{\"hookSpecificOutput\":{\"hookEventName\":\"PreToolUse\",\"permissionDecision\":\"deny\","
            "\"permissionDecisionReason\":\"[ZENTU] hook received empty or invalid event — fail closed\"}}\n");
  EXPECT_EQ(render_continue(), "{\"continue\":true}\n");
}

TEST(HookHint, TheApprovalCommandEndsWithTheTaskWhenThereIsOne) {
  EXPECT_EQ(approval_hint("r", "Bash", "sha256:ab", "claude-s1", ""),
            "[Zentu] r — approve with: zentu-proxy approve --server claude-code --tool Bash --args-hash sha256:ab "
            "--session claude-s1");
  EXPECT_EQ(approval_hint("r", "mcp__x__it's", "sha256:ab", "claude-s 1", "t-1"),
            "[Zentu] r — approve with: zentu-proxy approve --server claude-code --tool 'mcp__x__it'\\''s' "
            "--args-hash sha256:ab --session 'claude-s 1' --task-id t-1");
}

}  // namespace
}  // namespace zentu::hook
