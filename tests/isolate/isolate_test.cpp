// Isolation profiles: slugs, YAML quoting, the Compose file and the gateway
// profile, read back by Debian's python3-yaml and checked by docker-compose.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "isolate/isolate.hpp"
#include "json/json.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace zentu::isolate {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps line endings and control bytes as written, which the exact comparisons need. A
// file that cannot be opened yields an empty string, not an error.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

const std::string kPython = "/usr/bin/python3";
const std::string kCompose = "/usr/bin/docker-compose";

// Each YAML file read by python3-yaml, as JSON; none (and the reason) when
// the reader is not installed.
std::optional<std::vector<json::Value>> python_read(const std::vector<fs::path>& files, std::string& why) {
  // A missing interpreter is a reason to skip, not a failure: the caller gets no value and passes
  // the text in why to GTEST_SKIP.
  if (::access(kPython.c_str(), X_OK) != 0) {
    why = "python3 is not installed at " + kPython;
    return std::nullopt;
  }
  // Importing the module in a child of its own separates an absent library from a real failure.
  // Once this probe exits with 0, a non-zero exit of the reader below counts as a test failure.
  test::ChildProcess probe(kPython, {"-c", "import yaml"}, {});
  if (probe.wait_exit(std::chrono::seconds(30)) != 0) {
    why = "python3-yaml is not installed";
    return std::nullopt;
  }
  // json.dumps without indentation writes each document on one line and escapes line breaks inside
  // strings, so the output can be split at newlines even when the values contain them.
  std::vector<std::string> args = {"-c",
                                   "import json, sys, yaml\n"
                                   "for p in sys.argv[1:]:\n"
                                   "    with open(p, encoding='utf-8') as f:\n"
                                   "        print(json.dumps(yaml.safe_load(f)))\n"};
  // The paths follow the script on the command line, where sys.argv[0] is "-c"; that is why the
  // script starts at index 1. Output order follows this order.
  for (const auto& f : files) args.push_back(f.string());
  test::ChildProcess child(kPython, args, {});
  EXPECT_EQ(child.wait_exit(std::chrono::seconds(60)), 0) << child.err();
  std::vector<json::Value> out;
  std::istringstream lines(child.out());
  for (std::string line; std::getline(lines, line);) {
    auto v = json::parse(line);
    EXPECT_TRUE(v) << line;
    // A line that does not parse still adds an entry, so result i keeps belonging to file i.
    out.push_back(v ? *v : json::Value());
  }
  EXPECT_EQ(out.size(), files.size()) << child.err();
  return out;
}

// Letters are lowered and each other disallowed character becomes one dash. Dashes are neither
// merged nor trimmed: the six characters of "../../" give six dashes before "etc", so no separator
// or dot survives into a file name. Different names can therefore share a slug, and an empty name
// stays empty.
TEST(Slug, KeepsLowerAsciiLettersDigitsUnderscoreAndDash) {
  const std::pair<std::string, std::string> cases[] = {
      {"fs", "fs"},
      {"My Server.beta", "my-server-beta"},
      {"A_b-9", "a_b-9"},
      {"../../etc", "------etc"},
      {"caf\xC3\xA9", "caf-"},      // one character, one dash
      {"\xF0\x9F\x98\x80x", "-x"},  // four bytes, one character
      {"a\xFF\xFE", "a--"},         // bytes that are not UTF-8: one each
      {"tab\there\n", "tab-here-"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(slug(in), want) << in;
}

// A text stays bare only if a YAML reader would return the same string. Unquoted, "012" could be
// read as octal 10 and "1_000" as 1000, whereas "1.5x" is no number as a whole and needs no
// quotes. Inside quotes, backslashes and double quotes are escaped too.
TEST(YamlQuote, BareOnlyWhenNothingCanChangeTheMeaning) {
  const std::pair<std::string, std::string> cases[] = {
      {"fs", "fs"},
      {"256m", "256m"},
      {"v1", "v1"},
      {"nullable", "nullable"},
      {"1.5x", "1.5x"},
      // Bare, these would read as a null, a boolean or a number.
      {"null", "\"null\""},
      {"NULL", "\"NULL\""},
      {"~", "\"~\""},
      {"true", "\"true\""},
      {"False", "\"False\""},
      {"yes", "\"yes\""},
      {"No", "\"No\""},
      {"on", "\"on\""},
      {"OFF", "\"OFF\""},
      {"y", "\"y\""},
      {"n", "\"n\""},
      {"0.5", "\"0.5\""},
      {"123", "\"123\""},
      {"012", "\"012\""},
      {"1_000", "\"1_000\""},
      {"0x1F", "\"0x1F\""},
      {"0o17", "\"0o17\""},
      {"0b101", "\"0b101\""},
      {".5", "\".5\""},
      {"1e3", "\"1e3\""},
      {"1.5E+3", "\"1.5E+3\""},
      {"+1", "\"+1\""},
      {".inf", "\".inf\""},
      {".NaN", "\".NaN\""},
      {"My Server.beta", "My Server.beta"},
      {".env", ".env"},
      {"/src/app", "/src/app"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"", "\"\""},
      {"node:20", "\"node:20\""},
      {"api-a,api-b", "\"api-a,api-b\""},
      {" lead", "\" lead\""},
      {"trail ", "\"trail \""},
      {"\xE3\x80\x80wide", "\"\xE3\x80\x80wide\""},  // U+3000, white space
      {"nbsp\xC2\xA0", "\"nbsp\xC2\xA0\""},          // U+00A0, white space
      {"a\"b", "\"a\\\"b\""},
      {"C:\\dir", "\"C:\\\\dir\""},
      {"x # y", "\"x # y\""},
      {"{a}", "\"{a}\""},
      {"a@b", "\"a@b\""},
      {"`cmd`", "\"`cmd`\""},
      // Control characters and line breaks as escapes, never raw.
      {"a\nb", "\"a\\nb\""},
      {"a\r\nb", "\"a\\r\\nb\""},
      {"a\tb", "\"a\\tb\""},
      {"a\x01"
       "b",
       "\"a\\x01b\""},
      {"a\x7F", "\"a\\x7F\""},
      {"a\xC2\x85"
       "b",
       "\"a\\x85b\""},
      {"a\xE2\x80\xA8"
       "b",
       "\"a\\u2028b\""},
      {"a\xE2\x80\xA9", "\"a\\u2029\""},
      {"0.5\n    privileged: true", "\"0.5\\n    privileged: true\""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(yaml_quote(in), want) << in;
}

// The counterpart of yaml_quote for fields meant to be numbers: "0.5" is quoted there but bare
// here. Only plain decimal digits with an optional fraction pass, without a leading zero or a bare
// point. Anything else becomes a quoted string, so "0.5\nx: 1" cannot start a new key.
TEST(YamlNumber, PlainNumbersBareEverythingElseQuoted) {
  const std::pair<std::string, std::string> cases[] = {
      {"0.5", "0.5"},
      {"2", "2"},
      {"10.25", "10.25"},
      {"0", "0"},
      {"012", "\"012\""},
      {"1e3", "\"1e3\""},
      {".5", "\".5\""},
      {"1.", "\"1.\""},
      {"", "\"\""},
      {"true", "\"true\""},
      {"0.5\nx: 1", "\"0.5\\nx: 1\""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(yaml_number(in), want) << in;
}

TEST(CheckOptions, EmptyNameAndTextsThatAreNotUtf8) {
  // Untouched options are valid, so each error in the table comes from the one change its row
  // makes.
  IsolateOptions ok;
  EXPECT_TRUE(check_options(ok));
  struct Case {
    // A lambda without captures converts to a plain function pointer, which lets a row carry its
    // own edit of a fresh IsolateOptions.
    void (*change)(IsolateOptions&);
    const char* error;
  } cases[] = {
      {[](IsolateOptions& o) { o.name = ""; }, "--name is empty"},
      {[](IsolateOptions& o) { o.name = "a\xFF"; }, "the --name value is not UTF-8 text"},
      {[](IsolateOptions& o) { o.image = "img\xC3"; }, "the --image value is not UTF-8 text"},
      {[](IsolateOptions& o) { o.cpus = "\x80"; }, "the --cpus value is not UTF-8 text"},
      {[](IsolateOptions& o) { o.memory = "\xFE"; }, "the --memory value is not UTF-8 text"},
      {[](IsolateOptions& o) {
         // The valid first entry shows that the check goes through the whole list and does not
         // stop after one element.
         o.mounts = {"/ok", "/h/\xFF"};
       },
       "the --mount value is not UTF-8 text"},
      {[](IsolateOptions& o) { o.rw_mounts = {"\xFF"}; }, "the --rw-mount value is not UTF-8 text"},
      {[](IsolateOptions& o) { o.egress_hosts = {"\xFF"}; }, "the --egress value is not UTF-8 text"},
      {[](IsolateOptions& o) { o.secrets_env = "\xFF"; }, "the --secrets-env value is not UTF-8 text"},
      {[](IsolateOptions& o) {
         // Name and value are each broken, yet joined they would form the valid bytes of "A" and
         // U+00E9. The pair is rejected only if both parts are checked separately.
         o.env = {{"A\xC3", "\xA9"}};
       },
       "the environment value is not UTF-8 text"},
  };
  test::TempDir dir{"zentu-isolate-check"};
  for (const auto& c : cases) {
    IsolateOptions o;
    c.change(o);
    auto checked = check_options(o);
    ASSERT_FALSE(checked) << c.error;
    EXPECT_EQ(checked.error(), c.error);
    // Writing runs the same check and passes its message on unchanged, so callers see one wording
    // whichever function they use.
    auto written = write_profile(dir.path() / "out", o);
    ASSERT_FALSE(written) << c.error;
    EXPECT_EQ(written.error(), c.error);
  }
  // None of the rejected options left even the output folder behind: validation has to come before
  // any directory is created.
  EXPECT_FALSE(fs::exists(dir.path() / "out"));
}

// The result becomes the folder below /workspace inside the container. Trailing slashes and a
// final "." are ignored, so "src/app/." gives "app". Where no usable last component remains, as
// with the root, ".." or bytes that are not UTF-8, the fixed name "mount" stands in.
TEST(MountDirName, LastComponentOrMount) {
  const std::pair<std::string, std::string> cases[] = {
      {"/src/app", "app"},
      {"/src/app/", "app"},
      {"src/app/.", "app"},
      {"app", "app"},
      {"/", "mount"},
      {"", "mount"},
      {".", "mount"},
      {"/src/..", "mount"},
      {"a/b\xFF", "mount"},
      {"//x//", "x"},
      {"with space", "with space"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(mount_dir_name(in), want) << in;
}

// Only name and image are given, so the resource limits come from the defaults. With no egress
// hosts the network is internal, and the volumes, environment and env_file sections are left out
// entirely instead of being written empty.
TEST(RenderCompose, DefaultsOfOneServer) {
  IsolateOptions o;
  o.name = "fs";
  o.image = "node:20";
  // The whole text is compared, so a change of key order, indentation or header wording fails here
  // even if the YAML would mean the same.
  EXPECT_EQ(render_compose(o),
            "# Generated by `zentu-proxy isolate docker` \xE2\x80\x94 review before applying.\n"
            "# Zentu does not run this file; it is a profile for Docker MCP Gateway.\n"
            "services:\n"
            "  fs:\n"
            "    image: \"node:20\"\n"
            "    read_only: true\n"
            "    security_opt:\n"
            "      - no-new-privileges:true\n"
            "    cap_drop:\n"
            "      - ALL\n"
            "    cpus: 0.5\n"
            "    mem_limit: 256m\n"
            "    tmpfs:\n"
            "      - /tmp:size=64m,mode=1777\n"
            "    networks:\n"
            "      - fs-net\n"
            "    labels:\n"
            "      zentu.mcp.server: fs\n"
            "      zentu.egress.hosts: \"\"\n"
            "\n"
            "networks:\n"
            "  fs-net:\n"
            "    driver: bridge\n"
            "    internal: true\n");
  // The JSON keeps the limits as strings, "0.5" rather than the bare number of the Compose file,
  // and writes the absent secrets file as null instead of dropping the member.
  EXPECT_EQ(render_gateway_profile(o),
            "{\n"
            "  \"capDrop\": [\n    \"ALL\"\n  ],\n"
            "  \"egressHosts\": [],\n"
            "  \"image\": \"node:20\",\n"
            "  \"mounts\": {\n    \"readOnly\": [],\n    \"readWrite\": []\n  },\n"
            "  \"name\": \"fs\",\n"
            "  \"noNewPrivileges\": true,\n"
            "  \"note\": [\n"
            "    \"Generated by zentu-proxy isolate docker.\",\n"
            "    \"Zentu does not execute this profile; apply it via Docker MCP Gateway.\",\n"
            "    \"Empty egressHosts \xE2\x86\x92 internal (no-egress) network.\"\n"
            "  ],\n"
            "  \"readOnlyRootFilesystem\": true,\n"
            "  \"resources\": {\n    \"cpus\": \"0.5\",\n    \"memory\": \"256m\"\n  },\n"
            "  \"secretsEnvFile\": null\n"
            "}");
}

// Fills each option with values that exercise a special case: a name that differs from its slug,
// the root as a mount, which has no last component, and an environment value with a colon that
// must be quoted. The docker-compose test uses the same set.
IsolateOptions full_options() {
  IsolateOptions o;
  o.name = "My Server.beta";
  o.image = "ghcr.io/acme/srv@sha256:ab";
  o.mounts = {"/src/app", "/"};
  o.rw_mounts = {"/tmp/out"};
  o.egress_hosts = {"api-a", "api-b"};
  o.cpus = "1.5";
  o.memory = "1g";
  o.env = {{"LOG_LEVEL", "debug"}, {"MODE", "a: b"}};
  o.secrets_env = ".env";
  return o;
}

TEST(RenderCompose, EveryOptionInItsPlace) {
  const std::string y = render_compose(full_options());
  // Drops the header comment, already compared in the defaults test. If "services:" were missing,
  // find would return npos and substr would throw, failing the test.
  const std::string body = y.substr(y.find("services:"));
  // The slug serves as service and network key, while the label keeps the name as typed. Read-only
  // mounts come before writable ones. Naming egress hosts turns internal to false, and the hosts
  // themselves are recorded as a comma-joined label.
  EXPECT_EQ(body,
            "services:\n"
            "  my-server-beta:\n"
            "    image: \"ghcr.io/acme/srv@sha256:ab\"\n"
            "    read_only: true\n"
            "    security_opt:\n"
            "      - no-new-privileges:true\n"
            "    cap_drop:\n"
            "      - ALL\n"
            "    cpus: 1.5\n"
            "    mem_limit: 1g\n"
            "    tmpfs:\n"
            "      - /tmp:size=64m,mode=1777\n"
            "    volumes:\n"
            "      - \"/src/app:/workspace/app:ro\"\n"
            "      - \"/:/workspace/mount:ro\"\n"
            "      - \"/tmp/out:/workspace/out:rw\"\n"
            "    environment:\n"
            "      LOG_LEVEL: debug\n"
            "      MODE: \"a: b\"\n"
            "    env_file:\n"
            "      - .env\n"
            "    networks:\n"
            "      - my-server-beta-net\n"
            "    labels:\n"
            "      zentu.mcp.server: My Server.beta\n"
            "      zentu.egress.hosts: \"api-a,api-b\"\n"
            "\n"
            "networks:\n"
            "  my-server-beta-net:\n"
            "    driver: bridge\n"
            "    internal: false\n");

  // Parsed rather than compared as text, since the defaults test already fixes the layout; here
  // only the values matter. Mounts appear as host paths, without the container paths the Compose
  // file adds.
  auto profile = json::parse(render_gateway_profile(full_options()));
  ASSERT_TRUE(profile);
  EXPECT_EQ((*profile)["name"], "My Server.beta");
  EXPECT_EQ((*profile)["egressHosts"], json::Value::array({"api-a", "api-b"}));
  EXPECT_EQ((*profile)["mounts"], json::parse(R"({"readOnly": ["/src/app", "/"], "readWrite": ["/tmp/out"]})").value());
  EXPECT_EQ((*profile)["resources"], json::parse(R"({"cpus": "1.5", "memory": "1g"})").value());
  EXPECT_EQ((*profile)["secretsEnvFile"], ".env");
}

// The secrets file has a section of its own, so it must not bring along an environment key with
// nothing under it, which YAML would read as null.
TEST(RenderCompose, SecretsFileAloneHasNoEmptyEnvironment) {
  IsolateOptions o;
  o.name = "fs";
  o.image = "node:20";
  o.secrets_env = ".env";
  const std::string y = render_compose(o);
  EXPECT_EQ(y.find("environment:"), std::string::npos) << y;
  // The searched text runs from tmpfs through env_file to networks without a gap, which also
  // proves that no volumes section slipped in between.
  EXPECT_NE(y.find("      - /tmp:size=64m,mode=1777\n    env_file:\n      - .env\n    networks:\n"), std::string::npos)
      << y;
}

// Every value from the command line, however hostile, reads back as itself
// and adds nothing to the service.
TEST(RenderCompose, PythonYamlReadsEveryValueBack) {
  // Each text is placed in all the options in turn. The first ones try to break out of their value
  // through line breaks, the middle ones use YAML's own syntax, and the last ones look like null,
  // booleans or numbers.
  const std::vector<std::string> hostile = {
      "x\nprivileged: true",
      "0.5\n    privileged: true\n    network_mode: host",
      "a\r\nb",
      "tab\tand\x01"
      "control\x7F",
      "\"quoted\" and \\back\\",
      "  leading and trailing  ",
      "# not a comment",
      "- not a list",
      "[not, a, list]",
      "{not: a map}",
      "&anchor *alias !tag",
      "line\xE2\x80\xA8separator\xC2\x85next",
      "\xE3\x80\x80wide space\xE3\x80\x80",
      "key: value",
      "",
      "null",
      "~",
      "True",
      "yes",
      "off",
      "123",
      "0.5",
      "012",
      "1_000",
      "0x1F",
      "1e3",
      ".inf",
  };
  test::TempDir dir{"zentu-isolate-yaml"};
  std::vector<fs::path> files;
  std::vector<IsolateOptions> options;
  for (std::size_t i = 0; i < hostile.size(); ++i) {
    IsolateOptions o;
    // The prefix keeps the name non-empty for the row with the empty text, whose slug is then
    // "srv-" and still works as a service key.
    o.name = "srv " + hostile[i];
    o.image = hostile[i];
    o.cpus = hostile[i];
    o.memory = hostile[i];
    // The host path has a fixed prefix here, while the writable mount below takes the text alone,
    // so values are tried both inside a path and as its very start.
    o.mounts = {"/h/" + hostile[i]};
    o.rw_mounts = {hostile[i]};
    // The second host shows the joining: the label must read back as the text followed by ",b". It
    // also keeps the list non-empty, hence the non-internal network expected below.
    o.egress_hosts = {hostile[i], "b"};
    o.secrets_env = hostile[i];
    o.env = {{"V", hostile[i]}};
    // Files are numbered because the texts themselves would not serve as file names; the index
    // also links each file to its options and its parsed result.
    files.push_back(dir.path() / ("c" + std::to_string(i) + ".yml"));
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before Python opens it.
    std::ofstream(files.back(), std::ios::binary) << render_compose(o);
    options.push_back(o);
  }
  std::string why;
  // One interpreter run reads the whole batch, which is why the files are all written first.
  auto read = python_read(files, why);
  if (!read) GTEST_SKIP() << why;
  // Must stop the test on a mismatch, because the loop indexes the results by file position.
  ASSERT_EQ(read->size(), files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    const IsolateOptions& o = options[i];
    const json::Value& doc = (*read)[i];
    const std::string s = slug(o.name);
    ASSERT_TRUE(doc["services"].is_object()) << slurp(files[i]);
    // Exactly one service: a value that escaped its quotes at a lower indentation could have added
    // a sibling.
    ASSERT_EQ(doc["services"].size(), 1u) << slurp(files[i]);
    const json::Value& svc = doc["services"][s];
    std::vector<std::string> keys;
    // Collecting the key names catches additions. If "privileged: true" had escaped from a value,
    // it would appear as a thirteenth key and break the comparison, even though the lookups
    // further down would still succeed.
    for (const auto& [k, _] : svc.items()) keys.push_back(k);
    EXPECT_EQ(keys,
              (std::vector<std::string>{"cap_drop", "cpus", "env_file", "environment", "image", "labels", "mem_limit",
                                        "networks", "read_only", "security_opt", "tmpfs", "volumes"}))
        << slurp(files[i]);
    EXPECT_EQ(svc["image"], o.image);
    // A plain number stays one; everything else reads back as its text.
    if (o.cpus == "123") EXPECT_EQ(svc["cpus"], 123);
    else if (o.cpus == "0.5") EXPECT_EQ(svc["cpus"], 0.5);
    else EXPECT_EQ(svc["cpus"], o.cpus);
    // Unlike cpus, the memory limit has no number form: "123" has to come back as a string,
    // because it goes through quoting.
    EXPECT_EQ(svc["mem_limit"], o.memory);
    EXPECT_EQ(svc["environment"], json::Value({{"V", o.env[0].second}}));
    EXPECT_EQ(svc["env_file"], json::Value::array({*o.secrets_env}));
    // The container path is computed with mount_dir_name instead of being spelled out, since that
    // function has its own test. What is checked here is that path and mode survive as one string.
    EXPECT_EQ(svc["volumes"],
              json::Value::array({o.mounts[0] + ":/workspace/" + mount_dir_name(o.mounts[0]) + ":ro",
                                  o.rw_mounts[0] + ":/workspace/" + mount_dir_name(o.rw_mounts[0]) + ":rw"}));
    // The expected label uses o.image because image and first egress host hold the same text in
    // this test.
    EXPECT_EQ(svc["labels"], json::Value({{"zentu.mcp.server", o.name}, {"zentu.egress.hosts", o.image + ",b"}}));
    EXPECT_EQ(doc["networks"][s + "-net"], json::parse(R"({"driver": "bridge", "internal": false})").value());
  }
}

// Debian's docker-compose checks the files as Compose reads them.
TEST(RenderCompose, DockerComposeAcceptsTheFiles) {
  // The tool is optional on a developer's machine, so its absence skips the test before any file
  // is written.
  if (::access(kCompose.c_str(), X_OK) != 0)
    GTEST_SKIP() << "docker-compose is not installed at " << kCompose << ": run scripts/install-deps.sh";
  test::TempDir dir{"zentu-isolate-compose"};
  IsolateOptions fs_only;
  fs_only.name = "fs";
  fs_only.image = "node:20";
  // Copied from the defaults, so the two cases differ only in the env_file section and a rejection
  // points straight at it.
  IsolateOptions secrets_only = fs_only;
  secrets_only.secrets_env = ".env";
  const std::pair<const char*, IsolateOptions> cases[] = {{"defaults", fs_only},
                                                          {"secrets", secrets_only},
                                                          {"full", full_options()}};
  // Compose reads a relative env file beside the Compose file.
  std::ofstream(dir.path() / ".env") << "TOKEN=x\n";
  for (const auto& [label, o] : cases) {
    const fs::path file = dir.path() / (std::string(label) + ".yml");
    std::ofstream(file, std::ios::binary) << render_compose(o);
    // The config command parses and prints the project without starting containers. Pointing
    // DOCKER_HOST at a socket that does not exist keeps the check independent of a running daemon.
    test::ChildProcess check(kCompose, {"-f", file.string(), "config"}, {{"DOCKER_HOST", "unix:///nonexistent"}},
                             dir.string());
    EXPECT_EQ(check.wait_exit(std::chrono::seconds(120)), 0) << label << ": " << check.err();
    // Exit code 0 alone would not show that the settings were understood; finding read_only in the
    // printed result shows that Compose kept it.
    EXPECT_NE(check.out().find("read_only: true"), std::string::npos) << label << ": " << check.out();
  }
}

TEST(WriteProfile, WritesReplacesAndReportsFailures) {
  test::TempDir dir{"zentu-isolate-write"};
  IsolateOptions o;
  o.name = "My Server.beta";
  o.image = "node:20";
  // Neither folder exists yet, so the write has to create the whole chain.
  const fs::path out = dir.path() / "a" / "b";
  auto written = write_profile(out, o);
  ASSERT_TRUE(written) << written.error();
  // File names are built from the slug, not the typed name, so a space or slash in a name cannot
  // alter the path.
  EXPECT_EQ(written->compose, out / "docker-compose.my-server-beta.yml");
  EXPECT_EQ(written->gateway, out / "mcp-gateway.my-server-beta.json");
  EXPECT_EQ(slurp(written->compose), render_compose(o));
  EXPECT_EQ(slurp(written->gateway), render_gateway_profile(o));

  // Again, over a link planted at one name: the link is replaced, its
  // target is not written.
  const fs::path victim = dir.path() / "victim";
  std::ofstream(victim) << "keep";
  // Creating a symlink fails if the name is taken, so the file from the first write has to go
  // first.
  fs::remove(written->gateway);
  fs::create_symlink(victim, written->gateway);
  // A different image changes both texts, so the comparisons below cannot pass on content left
  // from the first write.
  o.image = "node:22";
  auto again = write_profile(out, o);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(slurp(victim), "keep");
  EXPECT_FALSE(fs::is_symlink(again->gateway));
  EXPECT_EQ(slurp(again->compose), render_compose(o));
  EXPECT_EQ(slurp(again->gateway), render_gateway_profile(o));

  // The output folder is a file.
  const fs::path file = dir.path() / "file";
  // A regular file in the middle of the path makes creating the folder below it fail, whatever the
  // permissions of the user running the test.
  std::ofstream(file) << "x";
  auto not_dir = write_profile(file / "sub", o);
  ASSERT_FALSE(not_dir);
  // Searching backwards from position 0 is a prefix test. Only the operation and path are fixed;
  // what follows the colon depends on the system's message.
  EXPECT_EQ(not_dir.error().rfind("create " + (file / "sub").string() + ": ", 0), 0u) << not_dir.error();

  // The second file cannot be written: the first stays.
  const fs::path third = dir.path() / "third";
  // A directory with something in it occupies the gateway file's name, so it can be neither opened
  // for writing nor replaced by a file.
  fs::create_directories(third / "mcp-gateway.fs.json" / "occupied");
  o.name = "fs";
  auto second = write_profile(third, o);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().rfind("write " + (third / "mcp-gateway.fs.json").string() + ": ", 0), 0u) << second.error();
  // The two writes are not one transaction: the Compose file is written first and is not removed
  // when the gateway file fails. A caller that gets an error may therefore find a new Compose file
  // without its matching profile.
  EXPECT_EQ(slurp(third / "docker-compose.fs.yml"), render_compose(o));
}

}  // namespace
}  // namespace zentu::isolate
