// mcp-wrap's start under a task envelope, through the real binary: every way
// the gate can fail to build comes out as its text and exit code 1; a gate
// that builds lets the start go on. Envelopes from an issuer outside the
// program (Node's crypto) and from the fixture, real files and modes, parent
// folders with duplicates, sub-folders and names the gate passes over.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "gate_files.hpp"
#include "json/json.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "util/time.hpp"

namespace zentu::mcp::task_gate {
namespace {

namespace fs = std::filesystem;
using Env = std::map<std::string, std::optional<std::string>>;
using zentu_types::envelope::TaskEnvelope;

// What a gate that builds leads to without a command to wrap.
constexpr const char* kStarted = "mcp-wrap: no child command given (use `-- <command> [args…]`)\n";

// What one run of the binary left behind. A status of -1 with a text in `err` stands for a run
// that did not happen because ZENTU_BINARY is unset; since the rows ask for status 1, they then
// fail and show that text.
struct Outcome {
  int status;
  std::string out, err;
};

// `mcp-wrap --name x` with the gate's variables as given (the others unset).
Outcome run_wrap(const Env& vars) {
  const char* bin = std::getenv("ZENTU_BINARY");
  if (bin == nullptr) return {-1, "", "ZENTU_BINARY is not set"};
  // The wrapper's own state (policy, event log) in a folder of the test; its
  // start event goes to a port where no proxy listens.
  static const test::TempDir state("zentu-gate-state");
  // An entry of nullopt takes the variable out of the child's environment, so a gate variable set
  // in the shell that runs the tests cannot change a row.
  Env env = {{"ZENTU_TASK_REQUIRED", std::nullopt},    {"ZENTU_TASK_ENVELOPE", std::nullopt},
             {"ZENTU_TRUST_STORE", std::nullopt},      {"ZENTU_TASK_AUDIENCE", std::nullopt},
             {"ZENTU_PARENT_STORE_DIR", std::nullopt}, {"ZENTU_STATE_DIR", state.string()},
             {"ZENTU_METRICS_ADDR", "127.0.0.1:1"},    {"ZENTU_CONTROL_TOKEN", std::nullopt}};
  // The row's variables go in after the defaults, so a value given by a row replaces the nullopt
  // above.
  for (const auto& [k, v] : vars) env[k] = v;
  test::ChildProcess child(bin, {"mcp-wrap", "--name", "x"}, env);
  // The wait has a bound because a start that blocked, for instance on a FIFO, would otherwise
  // hold up the whole test run. The output is collected after it, so that the comparison sees what
  // was written up to the exit.
  const int status = child.wait_exit(std::chrono::seconds(30));
  return {status, child.out(), child.err()};
}

// RFC 3339 text of the system clock moved by `offset`.
std::string now_plus(std::chrono::seconds offset) {
  util::time::UnixTime t = util::time::now();
  // The sum is done in signed numbers because `offset` may be negative: one hour back adds -3600.
  // A result before 1970 would wrap round in the cast back, which offsets of a few hours from now
  // do not come near.
  t.secs = static_cast<std::uint64_t>(static_cast<std::int64_t>(t.secs) + offset.count());
  // Dropping the fraction moves the result back by less than a second, which does not matter next
  // to the hour that the tests leave on either side of now.
  t.nanos = 0;
  return util::time::format_rfc3339_millis(t);
}

// Runs the command through the shell with its output thrown away and asks for exit status 0. A
// program that is not installed gives the shell's own non-zero status, so it counts as absent just
// like one that fails.
bool have(const char* command) { return std::system((std::string(command) + " >/dev/null 2>&1").c_str()) == 0; }

// Gives each test its own files, a trust store and a signed root envelope. The binary under test
// runs on the system clock, which a test cannot set, so the envelopes are signed with windows
// placed around the present instead of fixed dates.
class McpWrapGate : public ::testing::Test {
 protected:
  // The root is kept both as a file, for ZENTU_TASK_ENVELOPE, and as an object, from which the
  // tests sign children, make a tampered copy and write parent files.
  void SetUp() override {
    trust = files.trust_store();
    root = files.signed_root(now_plus(-std::chrono::hours(1)), now_plus(std::chrono::hours(1)));
    root_path = files.envelope(root, "root.json");
  }

  // A FIFO that no one writes: opening it to read would wait for ever.
  std::string fifo(const std::string& name) const {
    // A row that uses this path must be answered with "not a regular file", which takes a look at
    // the file's type before any blocking open. The check is an EXPECT because the ASSERT macros
    // cannot be used in a function that returns a value.
    const std::string p = files.dir.file(name);
    EXPECT_EQ(::mkfifo(p.c_str(), 0600), 0) << p;
    return p;
  }
  // Creates the folder and hands back its full path, so that a call can stand right inside a table
  // row. Files to be written under it need this call first.
  std::string folder(const std::string& name) const {
    const std::string p = files.dir.file(name);
    fs::create_directories(p);
    return p;
  }

  // Status 1 is asked for in every row, also where the gate builds, because the start then ends
  // for want of a child command. What tells the two outcomes apart is the text on stderr, compared
  // whole: `kStarted` means that the gate was passed. The checks are EXPECTs, so one failing row
  // does not hide the rest.
  void expect(const std::string& row, const Env& vars, const std::string& err) const {
    const Outcome o = run_wrap(vars);
    EXPECT_EQ(o.status, 1) << row;
    EXPECT_EQ(o.out, "") << row;
    EXPECT_EQ(o.err, err) << row;
  }

  test::GateFiles files;
  std::string trust, root_path;
  TaskEnvelope root;
};

TEST_F(McpWrapGate, ConfigurationRows) {
  // This text wins over the one below when both would fit: with the gate required and the trust
  // store missing, the answer is that the variables are missing, not that they belong together.
  const std::string required = "ZENTU_TASK_REQUIRED is set but ZENTU_TASK_ENVELOPE / ZENTU_TRUST_STORE are missing\n";
  const std::string together = "ZENTU_TASK_ENVELOPE and ZENTU_TRUST_STORE must be set together\n";
  struct Case {
    const char* row;
    Env vars;
    std::string err;
  } cases[] = {
      {"nothing set", {}, kStarted},
      {"required, nothing set", {{"ZENTU_TASK_REQUIRED", "TRUE"}}, required},
      {"required with a blank in front", {{"ZENTU_TASK_REQUIRED", " true"}}, kStarted},
      {"required, store missing", {{"ZENTU_TASK_REQUIRED", "yes"}, {"ZENTU_TASK_ENVELOPE", root_path}}, required},
      {"envelope alone", {{"ZENTU_TASK_ENVELOPE", root_path}, {"ZENTU_TASK_AUDIENCE", "mcp://local"}}, together},
      {"trust store alone", {{"ZENTU_TRUST_STORE", trust}}, together},
      {"both", {{"ZENTU_TASK_ENVELOPE", root_path}, {"ZENTU_TRUST_STORE", trust}}, kStarted},
      {"both, required",
       {{"ZENTU_TASK_REQUIRED", "required"}, {"ZENTU_TASK_ENVELOPE", root_path}, {"ZENTU_TRUST_STORE", trust}},
       kStarted},
      {"audience trimmed",
       {{"ZENTU_TASK_ENVELOPE", root_path}, {"ZENTU_TRUST_STORE", trust}, {"ZENTU_TASK_AUDIENCE", " mcp://local "}},
       kStarted},
      {"another audience",
       {{"ZENTU_TASK_ENVELOPE", root_path}, {"ZENTU_TRUST_STORE", trust}, {"ZENTU_TASK_AUDIENCE", "mcp://other"}},
       "verify task envelope: task_action_out_of_scope\n"},
  };
  for (const auto& c : cases) expect(c.row, c.vars, c.err);
}

TEST_F(McpWrapGate, TrustStoreRows) {
  // A store refused for its mode, a missing one and a folder share this text. The FIFO has its
  // own, with the path. The prefix matters too: the same reason after "verify task envelope" means
  // that the store was loaded but does not hold the signer's key.
  const std::string untrusted = "trust store: task_key_untrusted\n";
  auto with_store = [&](const std::string& store) {
    return Env{{"ZENTU_TASK_ENVELOPE", root_path}, {"ZENTU_TRUST_STORE", store}};
  };
  // One content for all the mode rows, so that the mode alone decides. 0664 carries the group's
  // write bit (020) and 0646 that of others (002), and either is enough for a refusal; being
  // readable by all, as in 0644, is not.
  const std::string json = test::GateFiles::trust_json(zentu_types::test::root_store(files.root));
  const std::string linked = files.dir.file("linked.json");
  // The link must be judged by its target's 0600. On Linux a link's own mode reads as 0777, which
  // would be refused for its write bits.
  fs::create_symlink(files.write("target.json", json, 0600), linked);
  zentu_types::trust::TrustStore revoked = zentu_types::test::root_store(files.root);
  // The signer's key stays in this store and just the task is withdrawn, so the store loads and
  // the refusal comes later, when the envelope is verified.
  revoked.revoked_task_ids = {root.task_id};
  zentu_types::trust::TrustStore other_key = zentu_types::test::root_store(files.delegate);
  // The initialisers create the files, so all of them exist before the first run. Each row
  // therefore needs a file name of its own.
  struct Case {
    const char* row;
    std::string store;
    std::string err;
  } cases[] = {
      {"0600", files.write("s0600.json", json, 0600), kStarted},
      {"0644", files.write("s0644.json", json, 0644), kStarted},
      {"0664: the group may write", files.write("s0664.json", json, 0664), untrusted},
      {"0646: others may write", files.write("s0646.json", json, 0646), untrusted},
      {"a link to a 0600 file", linked, kStarted},
      {"missing", files.dir.file("none.json"), untrusted},
      {"a folder", folder("store.d"), untrusted},
      {"a FIFO", fifo("store.fifo"), "trust store " + files.dir.file("store.fifo") + ": not a regular file\n"},
      {"not a trust store", files.write("empty.json", "{}", 0600), "trust store: task_malformed\n"},
      {"not JSON", files.write("text.json", "keys: []", 0600), "trust store: task_malformed\n"},
      {"task revoked", files.write("revoked.json", test::GateFiles::trust_json(revoked), 0600),
       "verify task envelope: task_key_revoked\n"},
      {"another key", files.write("other.json", test::GateFiles::trust_json(other_key), 0600),
       "verify task envelope: task_key_untrusted\n"},
  };
  for (const auto& c : cases) expect(c.row, with_store(c.store), c.err);
}

TEST_F(McpWrapGate, EnvelopeRows) {
  auto with_envelope = [&](const std::string& path) {
    return Env{{"ZENTU_TASK_ENVELOPE", path}, {"ZENTU_TRUST_STORE", trust}};
  };
  // Apart from its size this is readable JSON: blanks and an empty object. A document that can be
  // read but lacks the fields is answered with task_schema_invalid, as the "wrong shape" row
  // shows, so task_malformed here speaks for the size limit.
  const std::string big = files.write("big.json", std::string(300000, ' ') + "{}");
  // Valid JSON of exactly one byte too many.
  std::string padded = test::GateFiles::envelope_json(root);
  // The limit is 262144 bytes (256 KiB), and the padding brings the text to 262144 + 1. Newlines
  // after the document keep it valid JSON. The envelope must be shorter than that to begin with,
  // or the unsigned subtraction would wrap.
  padded.append(262145 - padded.size(), '\n');
  // Both this envelope and the next are properly signed, with windows that lie wholly behind or
  // wholly ahead of now, so that nothing but the time can refuse them.
  const TaskEnvelope expired = files.signed_root(now_plus(-std::chrono::hours(2)), now_plus(-std::chrono::hours(1)));
  const TaskEnvelope early = files.signed_root(now_plus(std::chrono::hours(1)), now_plus(std::chrono::hours(2)));
  TaskEnvelope tampered = root;
  // The signature was made over the old nonce and is left as it is, so it no longer fits the
  // content.
  tampered.nonce += "!";
  struct Case {
    const char* row;
    std::string path;
    std::string err;
  } cases[] = {
      {"missing", files.dir.file("none.json"),
       "read task envelope " + files.dir.file("none.json") + ": No such file or directory\n"},
      {"a folder", folder("task.d"), "read task envelope " + files.dir.file("task.d") + ": Is a directory\n"},
      {"a FIFO", fifo("task.fifo"), "read task envelope " + files.dir.file("task.fifo") + ": not a regular file\n"},
      {"not JSON", files.write("broken.json", "{\"task_id\": "), "parse task envelope: task_malformed\n"},
      {"wrong shape", files.write("shape.yaml", "task_id: t\n"), "parse task envelope: task_schema_invalid\n"},
      {"too big", big, "parse task envelope: task_malformed\n"},
      {"one byte too big", files.write("padded.json", padded), "parse task envelope: task_malformed\n"},
      {"expired", files.envelope(expired, "expired.json"), "verify task envelope: task_expired\n"},
      {"not yet valid", files.envelope(early, "early.json"), "verify task envelope: task_not_yet_valid\n"},
      {"changed after signing", files.envelope(tampered, "tampered.json"),
       "verify task envelope: task_signature_invalid\n"},
      {"a child without its parent", files.envelope(files.signed_child(root, "task-child"), "child.json"),
       "verify task envelope: task_parent_missing\n"},
  };
  for (const auto& c : cases) expect(c.row, with_envelope(c.path), c.err);
  // One newline less gives exactly 262144 bytes, which must still be read. The longer text is
  // already in padded.json, so the row above is not affected.
  padded.pop_back();
  expect("the largest readable envelope", with_envelope(files.write("largest.json", padded)), kStarted);
}

TEST_F(McpWrapGate, ParentFolderRows) {
  // The child names the root as its parent, so each row below stands or falls with what the gate
  // finds in the folder.
  const std::string child = files.envelope(files.signed_child(root, "task-child"), "child.json");
  const std::string root_json = test::GateFiles::envelope_json(root);
  auto with_parents = [&](const std::string& dir) {
    return Env{{"ZENTU_TASK_ENVELOPE", child}, {"ZENTU_TRUST_STORE", trust}, {"ZENTU_PARENT_STORE_DIR", dir}};
  };

  // The parent twice, and entries passed over whatever they hold.
  const std::string good = folder("good");
  // The same parent under two names is no conflict: the start goes on.
  files.write("good/root.json", root_json);
  files.write("good/copy.json", root_json);
  // The suffix is matched by case, and a file called just ".json" has no extension in the sense of
  // std::filesystem. If one of these files were read, its content would end the start with an
  // error that names it, as in the bad-json row.
  files.write("good/X.JSON", "not an envelope");
  files.write("good/.json", "not an envelope");
  files.write("good/notes", "not an envelope");
  files.write("good/notes.txt", "not an envelope");
  // A sub-folder without a matching suffix is passed over; the one named x.json further down is
  // not.
  folder("good/sub");
  // The parent as YAML under .yml.
  const std::string yml = folder("yml");
  // The signature travels with the content, so it must still verify after the change from JSON to
  // YAML.
  files.write("yml/root.yml", zentu_types::test::block_yaml(*zentu_types::envelope::to_value(root)));
  const std::string other = folder("other");
  // This window closed in 2001, yet the answer is task_parent_missing and not task_expired: an
  // envelope that is not the parent sought does not bring its own verdict into the result.
  files.write("other/unrelated.json",
              test::GateFiles::envelope_json(files.signed_root("2000-01-01T00:00:00Z", "2001-01-01T00:00:00Z")));

  const std::string with_subfolder = folder("subfolder");
  // The right parent lies beside the bad entry here and in the FIFO folder. It does not rescue the
  // start, since one entry with a matching suffix that cannot be read refuses the whole folder.
  files.write("subfolder/root.json", root_json);
  folder("subfolder/x.json");
  const std::string with_fifo = folder("fifo");
  files.write("fifo/root.json", root_json);
  ::mkfifo(files.dir.file("fifo/x.json").c_str(), 0600);
  const std::string bad_json = folder("bad-json");
  // Three ways to fail in parsing: JSON that breaks off is malformed, YAML that reads well but is
  // no envelope has the wrong shape, and an anchor counts as malformed although YAML itself allows
  // it.
  files.write("bad-json/bad.json", "{");
  const std::string bad_yaml = folder("bad-yaml");
  files.write("bad-yaml/bad.yaml", "a: 1\n");
  const std::string anchored = folder("anchored");
  files.write("anchored/anchor.yml", "a: &x 1\n");
  const std::string regular = files.write("plain-file", "");

  struct Case {
    const char* row;
    std::string dir;
    std::string err;
  } cases[] = {
      {"duplicates and names passed over", good, kStarted},
      {"the parent in YAML", yml, kStarted},
      {"missing folder", files.dir.file("none"), "verify task envelope: task_parent_missing\n"},
      {"another envelope only, outside its window", other, "verify task envelope: task_parent_missing\n"},
      {"a regular file", regular, "Not a directory\n"},
      {"a sub-folder named x.json", with_subfolder, files.dir.file("subfolder/x.json") + ": Is a directory\n"},
      {"a FIFO named x.json", with_fifo, files.dir.file("fifo/x.json") + ": not a regular file\n"},
      {"an entry that does not parse", bad_json, files.dir.file("bad-json/bad.json") + ": task_malformed\n"},
      {"an entry of the wrong shape", bad_yaml, files.dir.file("bad-yaml/bad.yaml") + ": task_schema_invalid\n"},
      {"an entry with an anchor", anchored, files.dir.file("anchored/anchor.yml") + ": task_malformed\n"},
  };
  for (const auto& c : cases) expect(c.row, with_parents(c.dir), c.err);

  // Root may list a folder whatever its mode, so the row would not fail as expected there.
  if (::geteuid() != 0) {
    const std::string closed = folder("closed");
    ::chmod(closed.c_str(), 0);
    // A failed EXPECT does not leave the test, so the mode is put back afterwards in either case
    // and the folder can be removed again.
    expect("a folder that cannot be listed", with_parents(closed), "Permission denied\n");
    ::chmod(closed.c_str(), 0700);
  }
}

// Envelopes from an issuer outside the program, with a window around now.
TEST_F(McpWrapGate, NodeIssuer) {
  // Node is an optional tool for this suite: without it the test is skipped, while a missing
  // source folder or a failing issuer is an error.
  if (!have("node --version")) GTEST_SKIP() << "node is not installed";
  const char* src = std::getenv("ZENTU_SOURCE_DIR");
  ASSERT_NE(src, nullptr) << "ZENTU_SOURCE_DIR is not set";
  const std::string out = folder("node");
  // The issuer gets the output folder and the two ends of the window, one hour either side of now.
  // It is started through env so that node is looked up in PATH.
  test::ChildProcess issuer("/usr/bin/env",
                            {"node", std::string(src) + "/tests/types/issuer.js", out, now_plus(-std::chrono::hours(1)),
                             now_plus(std::chrono::hours(1))},
                            {});
  // Stops the test here with the issuer's own error text, as the copies and rows below need the
  // files it writes.
  ASSERT_EQ(issuer.wait_exit(std::chrono::seconds(60)), 0) << issuer.err();
  const std::string node_trust = out + "/trust.json";
  // The mode of a newly written file depends on the umask. With a umask of 002 it would be 0664,
  // which the gate refuses, so it is set outright.
  ASSERT_EQ(::chmod(node_trust.c_str(), 0644), 0);

  // The parent as the issuer wrote it, in both forms and once more under
  // .yaml (JSON is YAML's subset, and the content decides the reader).
  const std::string parents = folder("node-parents");
  fs::copy_file(out + "/root.json", parents + "/root.json");
  fs::copy_file(out + "/root-array.json", parents + "/root-array.json");
  fs::copy_file(out + "/root.json", parents + "/root.yaml");
  // Beside it, a JSON file that is not an envelope.
  const std::string with_store = folder("node-with-store");
  fs::copy_file(out + "/root.json", with_store + "/root.json");
  fs::copy_file(node_trust, with_store + "/trust.json");
  // The rows carry their whole environment because they differ in more than one variable. The last
  // one pairs the issuer's root with the fixture's store, to show that a valid signature is not
  // enough when the key is not in the store.
  struct Case {
    const char* row;
    Env vars;
    std::string err;
  } cases[] = {
      {"root", {{"ZENTU_TASK_ENVELOPE", out + "/root.json"}, {"ZENTU_TRUST_STORE", node_trust}}, kStarted},
      {"root in the array form",
       {{"ZENTU_TASK_ENVELOPE", out + "/root-array.json"}, {"ZENTU_TRUST_STORE", node_trust}},
       kStarted},
      {"child under its parent",
       {{"ZENTU_TASK_ENVELOPE", out + "/child.json"},
        {"ZENTU_TRUST_STORE", node_trust},
        {"ZENTU_PARENT_STORE_DIR", parents},
        {"ZENTU_TASK_AUDIENCE", "mcp://local"}},
       kStarted},
      {"child without it",
       {{"ZENTU_TASK_ENVELOPE", out + "/child.json"}, {"ZENTU_TRUST_STORE", node_trust}},
       "verify task envelope: task_parent_missing\n"},
      {"a trust store among the parents",
       {{"ZENTU_TASK_ENVELOPE", out + "/child.json"},
        {"ZENTU_TRUST_STORE", node_trust},
        {"ZENTU_PARENT_STORE_DIR", with_store}},
       with_store + "/trust.json: task_schema_invalid\n"},
      {"the fixture's trust store",
       {{"ZENTU_TASK_ENVELOPE", out + "/root.json"}, {"ZENTU_TRUST_STORE", trust}},
       "verify task envelope: task_key_untrusted\n"},
  };
  for (const auto& c : cases) expect(c.row, c.vars, c.err);
}

}  // namespace
}  // namespace zentu::mcp::task_gate
