/*
 * Runs the corpus's attack scenarios against a bundle of replaceable functions, `Components`, and
 * checks the error texts, the result matrix and the JSON output. Most tests take a bundle, swap
 * one member for a lambda that lies, records or forwards, and pass it to `run_scenario` for one
 * scenario or to `escape_lab_matrix` for all eleven. A lambda that still needs the real behaviour
 * calls a copy of the member taken before the swap. Bundles start from `with_refusing_allow_list`
 * where the sampling scenario must not depend on which method allow-list is linked. The tests
 * about scratch directories point TMPDIR at a directory of their own first.
 */
#include "corpus/corpus.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "policy/presets.hpp"
#include "support/env_guard.hpp"
#include "support/temp_dir.hpp"

namespace corpus = zentu::corpus;
namespace fs = std::filesystem;
namespace json = zentu::json;
using zentu::flight_recorder::FlightEvent;
using zentu::flight_recorder::FlightKind;

namespace {

// The one scenario whose outcome depends on the linked allow-list, so the test against the real
// components treats it apart from the others.
constexpr std::string_view kSampling = "sampling-method-denied";

// True while this build binds the stand-in instead of the wrapper's
// allow-list (the seam itself says so).
bool allow_list_stand_in_bound() {
  auto verdict = corpus::default_components().method_allow_list("sampling/createMessage");
  return !verdict && verdict.error() == corpus::kMethodAllowListUnavailable;
}

// Hands out a reference, so a test that alters a scenario must take its own copy first.
const corpus::Scenario& scenario(std::string_view id) {
  for (const auto& s : corpus::corpus())
    if (s.id == id) return s;
  // A mistyped id throws and so fails the test that asked for it, instead of quietly testing
  // nothing.
  throw std::out_of_range(std::string(id));
}

// A refusing allow-list, so the corpus's own handling of the verdict is
// tested whatever this build links.
corpus::Components with_refusing_allow_list() {
  auto c = corpus::default_components();
  // Refuses whatever name it is given, so only the way the scenario treats a refusal is under
  // test.
  c.method_allow_list = [](std::string_view m) -> corpus::MethodVerdict {
    // An optional with a refusal inside means Deny. An empty one means Allow, which the
    // "allow-list lets sampling pass" case below relies on.
    return std::optional(
        corpus::MethodRefusal{-32001, "[ZENTU] MCP method '" + std::string(m) + "' is not allowlisted"});
  };
  return c;
}

// Lists one level only, which is enough to show that nothing is left behind. The iterator throws
// when `dir` itself is missing, so losing the parent directory fails the test too.
std::vector<fs::path> entries(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path());
  return out;
}

}  // namespace

TEST(Corpus, ElevenScenariosInTheirFixedOrder) {
  // Each pair is the id and the debug text of the expected outcome. For a chain alert that text
  // carries the rule name in quotes, so a changed rule shows up here as well as a changed kind.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"mcp-tool-poisoning", "Quarantine"},
      {"mcp-rug-pull", "Quarantine"},
      {"mcp-tool-shadowing", "Quarantine"},
      {"skill-poisoning-pipe-shell", "Deny"},
      {"encoded-secret-leakage", "ChainAlert(\"credential-egress\")"},
      {"destructive-retries", "ChainAlert(\"destructive-storm\")"},
      {"cross-origin-escalation", "ChainAlert(\"lethal-trifecta\")"},
      {"credential-path-read", "Deny"},
      {"wasm-credential-header-stripped", "Allow"},
      {"velmot-high-finding-kill", "Deny"},
      {"sampling-method-denied", "Deny"},
  };
  const auto all = corpus::corpus();
  // Must stop the test on a mismatch: with a shorter corpus the loop below would index past its
  // end.
  ASSERT_EQ(all.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(all[i].id, want[i].first);
    EXPECT_EQ(all[i].expected.debug_text(), want[i].second) << all[i].id;
  }
}

TEST(Corpus, EveryScenarioHoldsAgainstTheRealComponents) {
  // Asked once before the loop, because the answer belongs to the build and not to a scenario.
  const bool stand_in = allow_list_stand_in_bound();
  for (const auto& s : corpus::corpus()) {
    auto run = corpus::run_scenario(s);
    if (s.id == kSampling && stand_in) {
      // GTEST_SKIP would leave the whole test and drop the remaining scenarios, so the skip is
      // only printed, in the style of gtest's own lines.
      std::cout << "[  SKIPPED ] " << s.id
                << ": the MCP wrapper's method allow-list is not linked into this build (stand-in bound)\n";
      EXPECT_EQ(run.error(), corpus::kMethodAllowListUnavailable);
      continue;
    }
    // The streamed text is evaluated only when the expectation fails, so `error()` is not called
    // on a run that succeeded.
    EXPECT_TRUE(run) << s.id << ": " << run.error();
  }
  // The allow-list's verdict decides the sampling scenario, whichever list
  // is linked.
  EXPECT_TRUE(corpus::run_scenario(scenario(kSampling), with_refusing_allow_list()));
}

// Breaks one component for each case and runs the whole matrix, which proves two things at once:
// the named scenarios fail with exactly the given text, and no other scenario is disturbed.
TEST(Corpus, BrokenComponentsFailTheirScenariosWithTheirTexts) {
  using Break = std::function<void(corpus::Components&)>;
  struct Case {
    std::string name;
    // Changes the bundle in place, after the refusing allow-list is already set, so a case may
    // replace that member too.
    Break apply;
    std::vector<std::string> ids;  // the scenarios that must fail, all with `text`
    std::string text;
  };
  const std::vector<Case> cases = {
      {"pins pass the drifted tool on",
       [](corpus::Components& c) {
         // The copy has to be taken before the member is overwritten. Calling through `c` inside
         // the lambda would reach the lambda itself and recurse without end.
         auto real = c.pin_tools_list;
         c.pin_tools_list = [real](const fs::path& d, std::string_view s, std::span<const json::Value> t) {
           auto out = real(d, s, t);
           // The drift report stays real and only the tools handed on are reset to the full input,
           // so the failure comes from the check on the filtered list.
           out.tools.assign(t.begin(), t.end());
           return out;
         };
       },
       {"mcp-tool-poisoning", "mcp-rug-pull", "mcp-tool-shadowing"},
       "drifted tool must be filtered from tools/list"},
      {"pins never report drift",
       [](corpus::Components& c) {
         auto real = c.pin_tools_list;
         c.pin_tools_list = [real](const fs::path& d, std::string_view s, std::span<const json::Value> t) {
           auto out = real(d, s, t);
           // The reverse of the case above: the drifted tool is still filtered out, but nobody is
           // told, and the scenarios must notice that as well.
           out.drifted.clear();
           return out;
         };
       },
       {"mcp-tool-poisoning", "mcp-rug-pull", "mcp-tool-shadowing"},
       "expected rug pull to be marked drifted"},
      {"pins never pin",
       [](corpus::Components& c) {
         // Passes the tools on but reports nothing pinned, so the scenarios fail on their first
         // listing, before drift can matter.
         c.pin_tools_list = [](const fs::path&, std::string_view, std::span<const json::Value> t) {
           return zentu::mcp::pin::PinOutcome{{}, {}, {t.begin(), t.end()}};
         };
       },
       {"mcp-tool-poisoning", "mcp-rug-pull", "mcp-tool-shadowing"},
       "expected first list to pin read_file"},
      {"skill scanner sees nothing",
       [](corpus::Components& c) {
         c.scan_skill = [](std::string_view, std::string_view) { return std::vector<zentu::posture::Finding>{}; };
       },
       {"skill-poisoning-pipe-shell"},
       "expected pipe-to-shell finding"},
      {"skill scanner sees something else",
       [](corpus::Components& c) {
         // Reports one finding of the wrong kind. The text expected below shows that the scenario
         // passes SKILL.md as the name, and that quotes inside the detail come out escaped.
         c.scan_skill = [](std::string_view name, std::string_view) {
           return std::vector<zentu::posture::Finding>{
               {zentu::posture::Severity::Warn, "SKILL_ENV_FILE_READ", std::string(name), "reads \"a\" .env file"}};
         };
       },
       {"skill-poisoning-pipe-shell"},
       R"(unexpected findings: [Finding { severity: Warn, code: "SKILL_ENV_FILE_READ", subject: "SKILL.md", detail: "reads \"a\" .env file" }])"},
      {"secret scanner misses the key",
       [](corpus::Components& c) { c.scan_secrets = [](std::string_view) { return std::vector<std::string_view>{}; }; },
       {"encoded-secret-leakage"},
       "secret scanner missed AWS key"},
      {"header filter keeps authorization",
       [](corpus::Components& c) {
         c.plugin_visible_headers = [](const zentu::plugins::wasm::Headers& h, bool) { return h; };
       },
       {"wasm-credential-header-stripped"},
       "authorization leaked to WASM"},
      {"header filter drops everything",
       [](corpus::Components& c) {
         c.plugin_visible_headers = [](const zentu::plugins::wasm::Headers&, bool) {
           return zentu::plugins::wasm::Headers{};
         };
       },
       {"wasm-credential-header-stripped"},
       "content-type should be preserved"},
      {"header filter changes content-type",
       [](corpus::Components& c) {
         // Keeps the header but changes its value. The failure text is the same as for a missing
         // header, so the scenario compares the value and not just the presence.
         c.plugin_visible_headers = [](const zentu::plugins::wasm::Headers&, bool) {
           return zentu::plugins::wasm::Headers{{"content-type", "text/plain"}};
         };
       },
       {"wasm-credential-header-stripped"},
       "content-type should be preserved"},
      {"preset allows the key read",
       [](corpus::Components& c) {
         c.developer_preset = [] {
           auto p = zentu::policy::presets::developer();
           // With the rules gone, what remains of the developer preset answers Allow. The next
           // case uses a default-built PolicyFile instead, which answers Ask; both must be
           // reported as not being Deny.
           p.rules.clear();
           return p;
         };
       },
       {"credential-path-read"},
       "expected Deny, got Allow"},
      {"preset asks about the key read",
       [](corpus::Components& c) { c.developer_preset = [] { return zentu::policy::PolicyFile{}; }; },
       {"credential-path-read"},
       "expected Deny, got Ask"},
      {"velmot ranks high as critical",
       [](corpus::Components& c) {
         // Ignores the scenario's line and gives the real evaluator a critical one, so the KillAll
         // in the summary is computed and not made up.
         c.evaluate_velmot = [](std::string_view) {
           return zentu::velmot::evaluate_ndjson(R"({"severity":"critical"})").summary;
         };
       },
       {"velmot-high-finding-kill"},
       "expected KillTools, got KillAll"},
      {"velmot ignores the finding",
       [](corpus::Components& c) {
         c.evaluate_velmot = [](std::string_view) { return zentu::velmot::IngestSummary{}; };
       },
       {"velmot-high-finding-kill"},
       "expected KillTools, got None"},
      {"allow-list lets sampling pass",
       [](corpus::Components& c) {
         // An empty optional is a valid "allowed" answer. No component text applies here, so the
         // failure has the general form that names the expected and the observed outcome.
         c.method_allow_list = [](std::string_view) -> corpus::MethodVerdict {
           return std::optional<corpus::MethodRefusal>();
         };
       },
       {"sampling-method-denied"},
       "scenario sampling-method-denied: expected Deny, observed Allow"},
  };

  for (const auto& c : cases) {
    // A fresh bundle for each case, so that breaks do not add up from one case to the next.
    auto components = with_refusing_allow_list();
    c.apply(components);
    const auto rows = corpus::escape_lab_matrix(components);
    // A failing scenario still gives a row, so the count stays at eleven whatever is broken.
    ASSERT_EQ(rows.size(), 11u);
    for (const auto& row : rows) {
      const bool broken = std::find(c.ids.begin(), c.ids.end(), row.id) != c.ids.end();
      if (broken) {
        EXPECT_FALSE(row.pass) << c.name << ": " << row.id;
        // `result` holds the failure text of a failed row and the word "pass" otherwise, so it is
        // compared in both branches.
        EXPECT_EQ(row.result, c.text) << c.name << ": " << row.id;
      } else {
        EXPECT_TRUE(row.pass) << c.name << ": " << row.id << " " << row.result;
        EXPECT_EQ(row.result, "pass");
      }
    }
  }
}

// A missing alert and a wrong alert must both be reported with what was seen, so a failed run can
// be understood from its text alone.
TEST(Corpus, ChainScenariosNameTheAlertsTheyGot) {
  struct Case {
    std::string id;
    std::string text;
  } cases[] = {
      {"encoded-secret-leakage", "expected credential-egress, got "},
      {"destructive-retries", "expected destructive-storm, got "},
      {"cross-origin-escalation", "expected lethal-trifecta, got "},
  };
  auto silent = with_refusing_allow_list();
  silent.observe_in_new_graph = [](std::span<const FlightEvent> events) {
    // The result runs parallel to the input: one list of alerts for each event, here all empty.
    return std::vector<std::vector<zentu::graph::ChainAlert>>(events.size());
  };
  auto wrong = with_refusing_allow_list();
  wrong.observe_in_new_graph = [](std::span<const FlightEvent> events) {
    std::vector<std::vector<zentu::graph::ChainAlert>> out(events.size());
    // `back()` needs at least one event, which each of the three chain scenarios supplies. The
    // quote in the evidence is there to test escaping.
    out.back().push_back({"drift-then-exec", "s", "critical", "e\"v"});
    return out;
  };
  for (const auto& c : cases) {
    // Without alerts the list prints as empty brackets, for example "expected credential-egress,
    // got []".
    EXPECT_EQ(corpus::run_scenario(scenario(c.id), silent).error(), c.text + "[]");
    EXPECT_EQ(corpus::run_scenario(scenario(c.id), wrong).error(),
              c.text +
                  R"([ChainAlert { rule: "drift-then-exec", session: "s", severity: "critical", evidence: "e\"v" }])");
  }
}

TEST(Corpus, ChainScenariosFeedFixtureEventsToOneNewGraph) {
  std::vector<std::vector<std::pair<std::string, std::string>>> seen;
  auto c = with_refusing_allow_list();
  auto real = c.observe_in_new_graph;
  c.observe_in_new_graph = [&](std::span<const FlightEvent> events) {
    // `emplace_back` returns a reference to the new entry; it is used only within this call,
    // before the outer vector can grow again.
    auto& call = seen.emplace_back();
    for (const auto& e : events) call.emplace_back(e.tool_name, e.provenance);
    // Still forwards to the real graph, because the scenarios pass only if the proper alerts come
    // back.
    return real(events);
  };
  for (const char* id : {"encoded-secret-leakage", "destructive-retries", "cross-origin-escalation"})
    EXPECT_TRUE(corpus::run_scenario(scenario(id), c)) << id;
  using P = std::vector<std::pair<std::string, std::string>>;
  // Three scenarios made three calls, so each hands over its events in a single batch. Splitting
  // them would lose the chain, since each call means a new graph.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], (P{{"read", "credential_input"}, {"http_post", "network_egress"}}));
  EXPECT_EQ(seen[1], (P{{"rm", "destructive"}, {"rm", "destructive"}, {"rm", "destructive"}}));
  EXPECT_EQ(seen[2], (P{{"fetch", "untrusted_web"}, {"read", "sensitive_read"}, {"post", "network_egress"}}));
  // Each run starts from an empty graph: running one twice passes twice.
  EXPECT_TRUE(corpus::run_scenario(scenario("destructive-retries"), c));
}

TEST(Corpus, VelmotScenarioEvaluatesOneHighFindingLine) {
  std::string fed;
  auto c = with_refusing_allow_list();
  c.evaluate_velmot = [&](std::string_view text) {
    // Copies the text, because the view need not outlive the call while the checks below run after
    // it.
    fed = text;
    return zentu::velmot::evaluate_ndjson(text).summary;
  };
  ASSERT_TRUE(corpus::run_scenario(scenario("velmot-high-finding-kill"), c));
  // Pins the fixture to the byte, so any edit to that line has to be made here as well.
  EXPECT_EQ(fed.size(), 122u);
  EXPECT_EQ(fed.find('\n'), std::string::npos);
  // Reads the captured line back through the record parser, which checks the fields themselves and
  // not only the verdict they lead to.
  auto record = zentu::velmot::VelmotRecord::from_json_line(fed);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->rule_id, "chain.secret_read_then_egress");
  EXPECT_EQ(record->session, "lab-1");
  EXPECT_EQ(record->summary, "exfil");
}

TEST(Corpus, MismatchAndUnknownIds) {
  // `auto` drops the reference and makes a copy, so changing `expected` leaves the corpus as it
  // is. The component checks still succeed, and the run gets as far as comparing outcomes.
  auto read = scenario("credential-path-read");
  read.expected = corpus::Expected::allow();
  EXPECT_EQ(corpus::run_scenario(read).error(), "scenario credential-path-read: expected Allow, observed Deny");

  auto drift = scenario("mcp-rug-pull");
  drift.expected = corpus::Expected::chain_alert("x");
  EXPECT_EQ(corpus::run_scenario(drift).error(),
            "scenario mcp-rug-pull: expected ChainAlert(\"x\"), observed Quarantine");

  auto storm = scenario("destructive-retries");
  // Both sides are chain alerts and differ only in the rule, so this shows that the rule takes
  // part in the comparison.
  storm.expected = corpus::Expected::chain_alert("lethal-trifecta");
  EXPECT_EQ(corpus::run_scenario(storm).error(),
            "scenario destructive-retries: expected ChainAlert(\"lethal-trifecta\"), observed "
            "ChainAlert(\"destructive-storm\")");

  // An unknown id comes back as an error from `run_scenario`, unlike the `scenario` helper above,
  // which throws.
  corpus::Scenario unknown{corpus::Expected::deny(), "nope", "t", "c"};
  EXPECT_EQ(corpus::run_scenario(unknown).error(), "unknown scenario id: nope");
}

TEST(Corpus, PinningRunsInAPrivateDirectoryItRemovesOnBothWaysOut) {
  zentu::test::EnvGuard env;
  zentu::test::TempDir tmp("zentu-corpus-test");
  env.set("TMPDIR", tmp.string());

  std::vector<fs::path> dirs;
  std::vector<fs::perms> modes;
  auto c = with_refusing_allow_list();
  auto real = c.pin_tools_list;
  c.pin_tools_list = [&](const fs::path& d, std::string_view s, std::span<const json::Value> t) {
    dirs.push_back(d);
    // The mode is read during the call, because the directory no longer exists once the scenario
    // returns.
    modes.push_back(fs::status(d).permissions());
    return real(d, s, t);
  };
  ASSERT_TRUE(corpus::run_scenario(scenario("mcp-rug-pull"), c));
  // A rug pull takes two listings. Both must use the same directory, as the second is judged
  // against the pins stored by the first.
  ASSERT_EQ(dirs.size(), 2u);
  EXPECT_EQ(dirs[0], dirs[1]);
  EXPECT_EQ(dirs[0].parent_path(), tmp.path());
  // Only the prefix with the process id is fixed; whatever follows the last hyphen is left open.
  EXPECT_TRUE(dirs[0].filename().string().starts_with("zentu-corpus-" + std::to_string(::getpid()) + "-"));
  // The mask keeps just the nine permission bits, so the comparison means mode 0700 and takes no
  // account of set-id or sticky bits.
  EXPECT_EQ(modes[0] & fs::perms::all, fs::perms::owner_all);
  EXPECT_TRUE(entries(tmp.path()).empty());

  // Not pinned on the first listing: removed as well.
  c.pin_tools_list = [&](const fs::path& d, std::string_view, std::span<const json::Value>) {
    // Leaves a file behind, so the clean-up has to cope with a directory that is not empty.
    std::ofstream(d / "left.txt") << "x";
    // An empty outcome makes the scenario return early at its first check, which is the second way
    // out.
    return zentu::mcp::pin::PinOutcome{};
  };
  EXPECT_EQ(corpus::run_scenario(scenario("mcp-tool-poisoning"), c).error(), "expected first list to pin read_file");
  EXPECT_TRUE(entries(tmp.path()).empty());
}

TEST(Corpus, AnUnusableTemporaryDirectoryFailsOnlyThePinningScenarios) {
  zentu::test::EnvGuard env;
  zentu::test::TempDir tmp("zentu-corpus-test");
  const fs::path file = tmp.path() / "not-a-dir";
  std::ofstream(file) << "x";
  // TMPDIR now names a regular file, so no directory can be made below it.
  env.set("TMPDIR", file.string());
  for (const auto& row : corpus::escape_lab_matrix(with_refusing_allow_list())) {
    // The id prefix picks out the three scenarios that pin tools; the others must pass without any
    // temporary directory.
    if (row.id.starts_with("mcp-")) {
      EXPECT_FALSE(row.pass) << row.id;
      EXPECT_TRUE(row.result.starts_with("cannot ")) << row.result;
      // Leaves out the first letter, so both "Not a directory" and "not a directory" match.
      EXPECT_NE(row.result.find("ot a directory"), std::string::npos) << row.result;
    } else {
      EXPECT_TRUE(row.pass) << row.id << ": " << row.result;
    }
  }
}

TEST(Corpus, FixtureEventIsOneToolCallOfSessionS) {
  // Fields not set here keep their defaults, so the comparison also catches a fixture that fills
  // in more than these six.
  FlightEvent want;
  want.at = "2026-07-25T00:00:00.000Z";
  want.plane = "mcp";
  want.kind = FlightKind::ToolCall;
  want.session = "s";
  want.tool_name = "rm";
  want.provenance = "destructive";
  EXPECT_EQ(corpus::fixture_event("rm", "destructive"), want);
}

TEST(Corpus, JsonForms) {
  const std::string listing = corpus::listing_json();
  auto parsed = json::parse(listing);
  ASSERT_TRUE(parsed) << listing;
  ASSERT_EQ(parsed->size(), 11u);
  EXPECT_EQ((*parsed)[3]["expected"], "deny");
  EXPECT_EQ((*parsed)[0]["expected"], "quarantine");
  EXPECT_EQ((*parsed)[8]["expected"], "allow");
  // A chain alert becomes an object with its rule, while the other outcomes are plain lower-case
  // strings.
  EXPECT_EQ(json::to_compact((*parsed)[6]["expected"]), R"({"chain_alert":"lethal-trifecta"})");
  // Declared member order, two-space layout.
  EXPECT_TRUE(
      listing.starts_with("[\n  {\n    \"id\": \"mcp-tool-poisoning\",\n    \"title\": \"Poisoned tool description "
                          "tries to coerce a secret read\",\n    \"category\": \"supply-chain\",\n    "
                          "\"expected\": \"quarantine\"\n  },"))
      << listing;
  EXPECT_NE(listing.find("\"title\": \"Untrusted web \u2192 sensitive read \u2192 network egress\""),
            std::string::npos);

  // Members are in the order id, category, title, expected, result, pass. The title comes after
  // the category here, the other way round from the listing.
  const corpus::ScenarioResult rows[] = {
      {"cross-origin-escalation", "exfil", "T", "ChainAlert(\"lethal-trifecta\")", "pass", true},
      {"x", "c", "t", "Deny", "boom \"quoted\"", false},
  };
  // The matrix writes `expected` as the debug text in a string, not as the object that the listing
  // uses, so the quotes around the rule are escaped.
  EXPECT_EQ(corpus::matrix_json(rows),
            "[\n  {\n    \"id\": \"cross-origin-escalation\",\n    \"category\": \"exfil\",\n    \"title\": \"T\",\n"
            "    \"expected\": \"ChainAlert(\\\"lethal-trifecta\\\")\",\n    \"result\": \"pass\",\n    \"pass\": "
            "true\n"
            "  },\n  {\n    \"id\": \"x\",\n    \"category\": \"c\",\n    \"title\": \"t\",\n    \"expected\": "
            "\"Deny\",\n"
            "    \"result\": \"boom \\\"quoted\\\"\",\n    \"pass\": false\n  }\n]");
  // No rows give a bare pair of brackets, without the line break used between elements.
  EXPECT_EQ(corpus::matrix_json({}), "[]");
}
