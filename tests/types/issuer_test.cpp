// Envelopes from issuers outside the program: Node's crypto with its own
// canonical JSON, the openssl command line, and Python's YAML reader as a
// second reader of the YAML files.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "envelope_fixture.hpp"
#include "json/json.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "types/verify.hpp"

namespace zentu_types::verify {
namespace {

using zentu::json::Value;

// Whether a command (a tool and the arguments that make it print its
// version) runs.
bool have(const char* command) { return std::system((std::string(command) + " >/dev/null 2>&1").c_str()) == 0; }

// Opened as binary so that the bytes compare exactly. A file that cannot be opened gives an empty
// text and no failure here; it shows only in what the caller does with the text.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The stream is a temporary that closes at the end of the statement, so the content is on disk
// before a tool is started to read it.
void write_file(const std::string& path, std::string_view content) { std::ofstream(path, std::ios::binary) << content; }

// Runs a tool found on PATH; its standard output, or a test failure.
std::string run(const std::vector<std::string>& args) {
  // Going through env is what searches PATH. The checks are EXPECT because ASSERT cannot be used
  // in a function that returns a value, so after a failure the caller still gets whatever was
  // printed.
  zentu::test::ChildProcess child("/usr/bin/env", args, {});
  EXPECT_TRUE(child.started());
  const int code = child.wait_exit(std::chrono::seconds(60));
  EXPECT_EQ(code, 0) << args[0] << ": " << child.err();
  return child.out();
}

// Runs the Node issuer anew for each test and keeps what it wrote: the envelopes in dir, the trust
// store, and the key ids and digests that Node worked out for itself.
class NodeIssuer : public ::testing::Test {
 protected:
  // The order matters: the script has to write its files into dir before the trust store and the
  // expected values can be loaded. A skip or a fatal failure here keeps the test body from
  // running.
  void SetUp() override {
    if (!have("node --version")) GTEST_SKIP() << "node is not installed";
    const char* src = std::getenv("ZENTU_SOURCE_DIR");
    ASSERT_NE(src, nullptr) << "ZENTU_SOURCE_DIR is not set";
    run({"node", std::string(src) + "/tests/types/issuer.js", dir.string()});
    // The mode is set before the load, so that the store comes from a file only its owner can read
    // and write.
    ASSERT_EQ(::chmod(dir.file("trust.json").c_str(), 0600), 0);
    auto s = trust::TrustStore::load(dir.file("trust.json"));
    ASSERT_TRUE(s.has_value()) << reason::text(s.error());
    store = *s;
    auto e = zentu::json::parse(read_file(dir.file("expected.json")));
    ASSERT_TRUE(e.has_value());
    expected = *e;
  }

  // After a failed parse this returns an empty envelope, so the test goes on to report its other
  // checks instead of using a value that is not there.
  TaskEnvelope parse(const std::string& bytes) {
    auto env = parse_envelope_bytes(bytes);
    EXPECT_TRUE(env.has_value()) << reason::text(env.error()) << "\n" << bytes;
    return env ? *env : TaskEnvelope{};
  }

  // The parent store stays empty, which is enough for a root because it names no parent.
  zentu::util::Result<VerifiedAuthority, TaskReason> verify_root(const TaskEnvelope& env) {
    trust::MemoryParentStore none;
    return verify(env, VerifyContext{store, none, test::kNow, "mcp://local"});
  }

  zentu::test::TempDir dir;
  trust::TrustStore store;
  Value expected;
};

TEST_F(NodeIssuer, EnvelopesVerifyFromEveryFormWithOneDigest) {
  const TaskEnvelope root = parse(read_file(dir.file("root.json")));
  const TaskEnvelope from_array = parse(read_file(dir.file("root-array.json")));
  EXPECT_EQ(root, from_array);
  // The issuer worked out this id from its own key, so the match shows that both sides derive key
  // ids alike.
  EXPECT_EQ(root.signature.key_id, expected["root_key_id"]);

  // The bytes the issuer signed are the signing input, byte for byte.
  auto input = envelope::signing_input(root);
  ASSERT_TRUE(input.has_value());
  EXPECT_EQ(*input, read_file(dir.file("root.input")));
  EXPECT_EQ(*envelope::envelope_digest(root), expected["root_digest"]);

  auto ok = verify_root(root);
  ASSERT_TRUE(ok.has_value()) << reason::text(ok.error());
  EXPECT_EQ(ok->envelope_digest, expected["root_digest"]);
  // This tool is allowed with no third argument given, whereas write_file below depends on it.
  EXPECT_TRUE(ok->allows_tool("fs", "read_file", std::nullopt, "sha256:00").has_value());
  std::string ab, cd;
  // The comma makes both appends one statement, so the loop covers them both and each text ends up
  // with 64 hex digits.
  for (int i = 0; i < 32; ++i) ab += "ab", cd += "cd";
  EXPECT_TRUE(ok->allows_tool("fs", "write_file", ab, "sha256:" + cd).has_value());
  // Only the third argument differs from the accepted call above, so that is what causes the
  // refusal.
  EXPECT_FALSE(ok->allows_tool("fs", "write_file", cd, "sha256:" + cd).has_value());

  // Block YAML of the same tree, read by this reader and by Python's.
  const Value tree = *zentu::json::parse(read_file(dir.file("root.json")));
  const std::string yaml_path = dir.file("root.yaml");
  write_file(yaml_path, test::block_yaml(tree));
  const TaskEnvelope from_yaml = parse(read_file(yaml_path));
  EXPECT_EQ(from_yaml, root);
  ASSERT_TRUE(verify_root(from_yaml).has_value());
  // The skip comes after the checks on this program's own YAML reader, so those have run even
  // where Python's is not installed.
  if (!have("python3 -c \"import yaml\"")) GTEST_SKIP() << "python3-yaml is not installed";
  // The times must be quoted in the YAML. Python would read a bare one as a date object, which
  // json.dumps cannot write, and the command would fail. Turning off ensure_ascii keeps other
  // letters as UTF-8.
  const std::string json_from_python = run({"python3", "-c",
                                            "import json, sys, yaml\n"
                                            "print(json.dumps(yaml.safe_load(open(sys.argv[1], encoding='utf-8')), "
                                            "ensure_ascii=False))",
                                            yaml_path});
  EXPECT_EQ(parse(json_from_python), root);
}

TEST_F(NodeIssuer, ChildVerifiesUnderItsParent) {
  const TaskEnvelope root = parse(read_file(dir.file("root.json")));
  const TaskEnvelope child = parse(read_file(dir.file("child.json")));
  EXPECT_EQ(*envelope::envelope_digest(child), expected["child_digest"]);
  EXPECT_EQ(child.signature.key_id, expected["delegate_key_id"]);
  trust::MemoryParentStore parents;
  // Parents are stored under the digest of the whole signed envelope.
  parents.envelopes[*envelope::envelope_digest(root)] = root;
  auto r = verify(child, VerifyContext{store, parents, test::kNow});
  ASSERT_TRUE(r.has_value()) << reason::text(r.error());
  EXPECT_EQ(r->effective_capabilities, child.capabilities);
  EXPECT_EQ(r->envelope_digest, expected["child_digest"]);

  // The change is made to a copy that differs only in the revoked key. The same child verified
  // just above, so the refusal comes from the revocation.
  trust::TrustStore revoked = store;
  revoked.revoked_key_ids = {expected["delegate_key_id"].get<std::string>()};
  auto refused = verify(child, VerifyContext{revoked, parents, test::kNow});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), TaskReason::TaskKeyRevoked);
}

// Every value of the signed document, changed, fails: it is read and then
// refused, or not read at all.
TEST_F(NodeIssuer, AnyChangedValueFails) {
  const Value tree = *zentu::json::parse(read_file(dir.file("root.json")));
  // flatten maps the JSON pointer of each leaf to its value, so one loop reaches every depth. An
  // empty list shows up as null and is skipped below.
  const Value flat = tree.flatten();
  // Guards against a loop that passes because it had almost nothing to change.
  ASSERT_GT(flat.size(), 40u);
  for (const auto& [pointer, leaf] : flat.items()) {
    Value changed = tree;
    // A reference into the copy, so assigning to it changes one leaf and leaves the rest of the
    // document as signed.
    Value& at = changed[Value::json_pointer(pointer)];
    if (leaf.is_string()) at = leaf.get<std::string>() + "x";
    else if (leaf.is_number_unsigned()) at = leaf.get<std::uint64_t>() + 1;
    else continue;
    // The fixture's own parse is not used here, since it reports a failed read as a test failure
    // and here that is a good outcome.
    auto env = parse_envelope_bytes(zentu::json::to_compact(changed));
    if (!env.has_value()) continue;
    EXPECT_FALSE(verify_root(*env).has_value()) << pointer << " changed still verifies";
  }
}

// The openssl command line as the issuer: its key signs the signing input,
// and it checks the Node issuer's signature over the same bytes.
TEST(OpensslIssuer, SignsAndChecksTheSigningInput) {
  if (!have("openssl version")) GTEST_SKIP() << "openssl is not installed";
  zentu::test::TempDir dir;
  const std::string key = dir.file("key.pem"), pub = dir.file("pub.der");
  // The key is new in every run, so nothing below can compare with a fixed signature.
  run({"openssl", "genpkey", "-algorithm", "ed25519", "-out", key});
  run({"openssl", "pkey", "-in", key, "-pubout", "-outform", "DER", "-out", pub});
  const std::string der = read_file(pub);
  // The DER form of an Ed25519 public key is a 12-byte header and then the 32 raw bytes, 44 in
  // all. The header is cut off next, as key ids are made from the raw key.
  ASSERT_EQ(der.size(), 44u);
  const std::string raw = der.substr(12);

  const test::Key delegate(2);
  TaskEnvelope env = test::make_root(delegate);
  // The value can stay empty for now because the signing input leaves the whole signature out.
  env.signature = {"Ed25519", envelope::key_id_for_public_key(raw), ""};
  write_file(dir.file("in.bin"), *envelope::signing_input(env));
  // With -rawin openssl takes the file as the message itself and not as a digest made beforehand.
  run({"openssl", "pkeyutl", "-sign", "-inkey", key, "-rawin", "-in", dir.file("in.bin"), "-out", dir.file("sig.bin")});
  env.signature.value = test::b64url(read_file(dir.file("sig.bin")));

  trust::TrustStore store;
  // A store with this one key, active for the envelope's issuer over a span of twenty years.
  store.keys = {{envelope::key_id_for_public_key(raw),
                 "Ed25519",
                 test::b64url(raw),
                 {"https://issuer.example"},
                 "active",
                 "2020-01-01T00:00:00Z",
                 "2040-01-01T00:00:00Z"}};
  trust::MemoryParentStore none;
  auto ok = verify(env, VerifyContext{store, none, test::kNow});
  ASSERT_TRUE(ok.has_value()) << reason::text(ok.error());

  // The file read back verifies too; a changed nonce does not.
  auto reread = parse_envelope_bytes(zentu::json::to_pretty(*envelope::to_value(env)));
  ASSERT_TRUE(reread.has_value());
  EXPECT_TRUE(verify(*reread, VerifyContext{store, none, test::kNow}).has_value());
  // The nonce is among the signed bytes while the signature stays as it was, so the check must
  // fail on the signature and on nothing else.
  env.nonce += "!";
  auto changed = verify(env, VerifyContext{store, none, test::kNow});
  ASSERT_FALSE(changed.has_value());
  EXPECT_EQ(changed.error(), TaskReason::TaskSignatureInvalid);

  // openssl checks a signature this library's fixture made over our bytes.
  const test::Key root(1);
  TaskEnvelope signed_here = test::make_root(delegate);
  root.sign(signed_here);
  write_file(dir.file("here.bin"), *envelope::signing_input(signed_here));
  // The envelope holds the signature as base64url text, but openssl wants the raw bytes.
  write_file(dir.file("here.sig"), *zentu::util::crypto::base64url_decode(signed_here.signature.value));
  // The reverse of the cut made above: the 12-byte header is put back before the raw key. The
  // length is given because the header ends in a zero byte, which would otherwise be lost.
  const std::string spki = std::string("\x30\x2a\x30\x05\x06\x03\x2b\x65\x70\x03\x21\x00", 12) + root.raw_public();
  write_file(dir.file("root.der"), spki);
  const std::string verdict =
      run({"openssl", "pkeyutl", "-verify", "-pubin", "-keyform", "DER", "-inkey", dir.file("root.der"), "-rawin",
           "-in", dir.file("here.bin"), "-sigfile", dir.file("here.sig")});
  EXPECT_NE(verdict.find("Signature Verified Successfully"), std::string::npos) << verdict;
}

}  // namespace
}  // namespace zentu_types::verify
