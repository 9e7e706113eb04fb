/*
 * Checks how a task envelope is read from a tree of JSON values and how it is written back as
 * canonical bytes, signing input and digest. The reading tests take a signed root from the
 * fixture, turn it into a tree, and reshape that tree before read_envelope sees it. The writing
 * tests fill or alter a record and compare the exact bytes or the digest that come out. The last
 * test pins how a key id follows from the raw bytes of a public key. The tests share no state, so
 * they can run in any order.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "envelope_fixture.hpp"
#include "json/json.hpp"
#include "types/envelope.hpp"

namespace zentu_types::envelope {
namespace {

using zentu::json::Value;

// The result of to_value is dereferenced without a check, so this is for envelopes known to
// convert.
Value tree_of(const TaskEnvelope& e) { return *to_value(e); }

// Signing comes before the conversion, so the tree carries a filled signature member. Each call
// builds a new tree that the caller may change freely. Seed 1 makes the signing key and seed 2 the
// delegate's.
Value signed_root_tree() {
  test::Key root(1), delegate(2);
  TaskEnvelope e = test::make_root(delegate);
  root.sign(e);
  return tree_of(e);
}

// One edit to a valid tree, and whether read_envelope must still accept the result.
struct ShapeCase {
  const char* name;
  std::function<void(Value&)> change;
  bool ok;
};

// The table fixes how strict reading is. Null is taken for parent, budgets, arguments, the schema
// digest and the model version, but refused for lists and for plain texts and numbers, even where
// the member may be left out: scopes may be missing but not null. Integers must fit their type, so
// depth takes 4294967295 and refuses 4294967296, and a float is refused even when it is whole.
TEST(EnvelopeRead, ShapeTable) {
  const std::vector<ShapeCase> cases = {
      {"as written", [](Value&) {}, true},
      {"extra top-level member", [](Value& v) { v["comment"] = "hi"; }, false},
      {"extra member in the principal", [](Value& v) { v["principal"]["email"] = "x"; }, false},
      {"extra member in a budget record", [](Value& v) { v["capabilities"]["budgets"]["max_x"] = 1; }, false},
      {"extra member beside mode exact", [](Value& v) { v["capabilities"]["tools"][1]["arguments"]["note"] = 1; },
       false},
      {"extra member beside mode any is ignored",
       [](Value& v) {
         // The hashes here have the wrong type, and still the envelope reads: with mode any the
         // members beside the mode are not looked at. With mode exact, the case above, an extra
         // member is refused.
         v["capabilities"]["tools"][0]["arguments"] = {{"mode", "any"}, {"hashes", 5}, {"x", nullptr}};
       },
       true},
      {"member name in other case",
       [](Value& v) {
         // The copy has to come before the erase, which would take the value away. The tree then
         // has an unknown member and also lacks a needed one.
         v["Task_id"] = v["task_id"];
         v.erase("task_id");
       },
       false},
      {"parent null", [](Value& v) { v["parent"] = nullptr; }, true},
      {"no capabilities", [](Value& v) { v.erase("capabilities"); }, false},
      {"no delegation", [](Value& v) { v.erase("delegation"); }, false},
      {"no signature", [](Value& v) { v.erase("signature"); }, false},
      {"capabilities with no members", [](Value& v) { v["capabilities"] = Value::object(); }, true},
      {"capabilities as an empty array", [](Value& v) { v["capabilities"] = Value::array(); }, true},
      {"depth 4294967295", [](Value& v) { v["depth"] = 4294967295u; }, true},
      {"depth 4294967296", [](Value& v) { v["depth"] = 4294967296u; }, false},
      {"depth -1", [](Value& v) { v["depth"] = -1; }, false},
      {"depth 1.0", [](Value& v) { v["depth"] = 1.0; }, false},
      {"depth as digits", [](Value& v) { v["depth"] = "1"; }, false},
      {"depth null", [](Value& v) { v["depth"] = nullptr; }, false},
      {"max_depth 4294967295", [](Value& v) { v["delegation"]["max_depth"] = 4294967295u; }, true},
      {"max_depth 4294967296", [](Value& v) { v["delegation"]["max_depth"] = 4294967296u; }, false},
      {"port 65535", [](Value& v) { v["capabilities"]["destinations"][0]["port"] = 65535; }, true},
      {"port 65536", [](Value& v) { v["capabilities"]["destinations"][0]["port"] = 65536; }, false},
      {"budget at the u64 limit", [](Value& v) { v["capabilities"]["budgets"]["max_cost_microusd"] = UINT64_MAX; },
       true},
      {"budget null", [](Value& v) { v["capabilities"]["budgets"]["max_tool_calls"] = nullptr; }, false},
      {"budgets null", [](Value& v) { v["capabilities"]["budgets"] = nullptr; }, true},
      {"workload identities null", [](Value& v) { v["agent_scope"]["workload_identities"] = nullptr; }, false},
      {"scopes null", [](Value& v) { v["capabilities"]["credentials"][0]["scopes"] = nullptr; }, false},
      {"scopes left out", [](Value& v) { v["capabilities"]["credentials"][0].erase("scopes"); }, true},
      {"tools null", [](Value& v) { v["capabilities"]["tools"] = nullptr; }, false},
      {"signers null", [](Value& v) { v["delegation"]["signers"] = nullptr; }, false},
      {"signers left out", [](Value& v) { v["delegation"].erase("signers"); }, false},
      {"operations left out", [](Value& v) { v["capabilities"]["filesystem"][0].erase("operations"); }, false},
      {"principal as a pair",
       [](Value& v) {
         // A record may also be an array of its members in order, here the subject and then the
         // issuer. The array must have exactly the right length, so one element or three are
         // refused below.
         v["principal"] = {"alice@example.com", "https://idp.example"};
       },
       true},
      {"principal of three",
       [](Value& v) {
         v["principal"] = {"a", "b", "c"};
       },
       false},
      {"principal of one", [](Value& v) { v["principal"] = {"a"}; }, false},
      {"principal as text", [](Value& v) { v["principal"] = "alice"; }, false},
      {"agent scope of one", [](Value& v) { v["agent_scope"] = Value::array({Value::array({"claude-code"})}); }, true},
      {"agent names with a number",
       [](Value& v) {
         // One element that is not text is enough to refuse the whole envelope.
         v["agent_scope"]["names"] = {"a", 1};
       },
       false},
      {"mode Any",
       [](Value& v) {
         // The mode is compared with its case, so Any is not any.
         v["capabilities"]["tools"][0]["arguments"] = {{"mode", "Any"}};
       },
       false},
      {"mode missing",
       [](Value& v) {
         // Hashes alone do not imply mode exact; the mode has to be named.
         v["capabilities"]["tools"][0]["arguments"] = {{"hashes", Value::array()}};
       },
       false},
      {"mode a number",
       [](Value& v) {
         v["capabilities"]["tools"][0]["arguments"] = {{"mode", 1}};
       },
       false},
      {"exact without hashes",
       [](Value& v) {
         // A missing list of hashes is refused, while the empty list in the next case reads. The
         // two are not treated alike.
         v["capabilities"]["tools"][0]["arguments"] = {{"mode", "exact"}};
       },
       false},
      {"exact with no hashes",
       [](Value& v) {
         v["capabilities"]["tools"][0]["arguments"] = {{"mode", "exact"}, {"hashes", Value::array()}};
       },
       true},
      {"arguments as [any]", [](Value& v) { v["capabilities"]["tools"][0]["arguments"] = Value::array({"any"}); },
       true},
      {"arguments as [any, x]",
       [](Value& v) {
         // The array form of any has one element and no more. This is stricter than the object
         // form, where extra members beside mode any are ignored.
         v["capabilities"]["tools"][0]["arguments"] = {"any", "x"};
       },
       false},
      {"arguments as [exact, hashes]",
       [](Value& v) {
         // In the array form the mode comes first and the list of hashes second. Exact needs both,
         // so one element or three are refused.
         v["capabilities"]["tools"][0]["arguments"] = {"exact", Value::array({"h"})};
       },
       true},
      {"arguments as [exact]", [](Value& v) { v["capabilities"]["tools"][0]["arguments"] = Value::array({"exact"}); },
       false},
      {"arguments as [exact, hashes, x]",
       [](Value& v) {
         v["capabilities"]["tools"][0]["arguments"] = {"exact", Value::array(), "x"};
       },
       false},
      {"arguments as []", [](Value& v) { v["capabilities"]["tools"][0]["arguments"] = Value::array(); }, false},
      {"arguments as text", [](Value& v) { v["capabilities"]["tools"][0]["arguments"] = "any"; }, false},
      {"arguments null", [](Value& v) { v["capabilities"]["tools"][0]["arguments"] = nullptr; }, true},
      {"schema digest null", [](Value& v) { v["capabilities"]["tools"][0]["tool_schema_sha256"] = nullptr; }, true},
      {"model version null", [](Value& v) { v["capabilities"]["models"][0]["version"] = nullptr; }, true},
      {"task id null", [](Value& v) { v["task_id"] = nullptr; }, false},
      {"nonce a number", [](Value& v) { v["nonce"] = 7; }, false},
      {"empty texts",
       [](Value& v) {
         // Reading checks that these members are texts, not that they hold anything.
         v["nonce"] = "";
         v["issuer"] = "";
       },
       true},
      {"envelope as text", [](Value& v) { v = "envelope"; }, false},
      {"envelope null", [](Value& v) { v = nullptr; }, false},
  };
  // Every case starts from its own tree, so no edit carries over into the next. EXPECT lets the
  // rest of the table run after a failure, and the error text is asked for only when there is no
  // value.
  for (const auto& c : cases) {
    Value v = signed_root_tree();
    c.change(v);
    auto r = read_envelope(v);
    EXPECT_EQ(r.has_value(), c.ok) << c.name << (r ? "" : ": " + r.error().what);
  }
}

// The array form holds the members in declaration order; its 13th element,
// the parent, may be null, and every other one is needed.
TEST(EnvelopeRead, ArrayFormReadsToTheSameRecord) {
  const Value obj = signed_root_tree();
  // Counted from 0, parent stands at 12 and signature at 15, which makes 16 elements. A change to
  // the order of the record's members has to be made here too.
  const char* order[] = {"api_version", "kind",         "task_id",    "audience",   "issuer", "principal",
                         "agent_scope", "issued_at",    "not_before", "expires_at", "nonce",  "depth",
                         "parent",      "capabilities", "delegation", "signature"};
  Value arr = Value::array();
  // A root's tree has no parent member, so null keeps its place. Without it capabilities would
  // slide to index 12 and the two members after it would move as well. The check with contains is
  // needed because obj is const and cannot gain a missing member on access.
  for (const char* m : order) arr.push_back(obj.contains(m) ? obj[m] : Value(nullptr));
  auto from_obj = read_envelope(obj);
  auto from_arr = read_envelope(arr);
  ASSERT_TRUE(from_obj.has_value()) << from_obj.error().what;
  ASSERT_TRUE(from_arr.has_value()) << from_arr.error().what;
  EXPECT_EQ(*from_obj, *from_arr);
  EXPECT_FALSE(from_arr->parent.has_value());

  Value short_arr = arr;
  // Index 15 is the signature, so 15 elements are left.
  short_arr.erase(15);
  EXPECT_FALSE(read_envelope(short_arr).has_value());
  Value long_arr = arr;
  // A 17th element is refused even when it is null.
  long_arr.push_back(nullptr);
  EXPECT_FALSE(read_envelope(long_arr).has_value());
}

TEST(EnvelopeRead, LeftOutAndNullMembersReadAsNoneAndEmpty) {
  Value v = signed_root_tree();
  // An empty object leaves out all the capability lists and the budgets at once, and the agent
  // scope below keeps only its names.
  v["capabilities"] = Value::object();
  v["agent_scope"] = {{"names", {"a"}}};
  auto e = read_envelope(v);
  ASSERT_TRUE(e.has_value()) << e.error().what;
  EXPECT_TRUE(e->capabilities.tools.empty());
  EXPECT_TRUE(e->capabilities.models.empty());
  EXPECT_TRUE(e->capabilities.destinations.empty());
  EXPECT_TRUE(e->capabilities.credentials.empty());
  EXPECT_TRUE(e->capabilities.filesystem.empty());
  // Budgets left out read as none, which stays distinct from a budget record full of zeros.
  EXPECT_FALSE(e->capabilities.budgets.has_value());
  EXPECT_TRUE(e->agent_scope.workload_identities.empty());
  EXPECT_FALSE(e->parent.has_value());
}

// The canonical bytes of a record that exercises every member rule: left-out
// optional members and empty optional lists, lists written even when empty,
// the two argument modes, escapes, and integers beyond 2^53.
TEST(EnvelopeCanonical, BytesOfEveryMemberRule) {
  // The record is filled by hand and not by the fixture, so a change to the fixture cannot move
  // the expected bytes. The nonce and the delegation stay at their defaults and come out as an
  // empty text, a depth of 0 and an empty list of signers.
  TaskEnvelope e;
  e.api_version = "zentu.dev/v1alpha1";
  e.kind = "TaskEnvelope";
  // The tab comes out as the short escape, a backslash and a t.
  e.task_id = "t\t1";
  e.audience = "a/b";
  // These two bytes are one UTF-8 letter, which is written as it is and not escaped.
  e.issuer = "\xc3\xa9";
  e.principal = {"s\x1f", "i"};
  e.issued_at = "x";
  e.not_before = "y";
  e.expires_at = "z";
  e.depth = 2;
  // The hash given with mode any must not reach the bytes; only the mode is written. The exact
  // constraint on the second tool has no hashes, and its empty list is written.
  e.capabilities.tools = {{"s", "n", std::nullopt, ArgumentConstraint{ArgumentConstraint::Any, {"ignored"}}},
                          {"s2", "n2", std::nullopt, ArgumentConstraint{ArgumentConstraint::Exact, {}}}};
  e.capabilities.models = {{"p", "m", std::nullopt}};
  // Empty scopes are left out of the bytes, while the empty operations on the next line are
  // written as an empty list.
  e.capabilities.credentials = {{"c", {}}};
  e.capabilities.filesystem = {{"/r", {}}};
  // Canonical JSON writes numbers as doubles. 9007199254740993 is 2^53 + 1 and comes out as
  // 9007199254740992, and the largest 64-bit value comes out as 18446744073709552000.
  e.capabilities.budgets = Budgets{9007199254740993ull, UINT64_MAX, 0, 1, 2, 3};
  e.signature = {"Ed25519", "k", "v"};

  // Members are sorted by name at every level and there is no white space. The text is cut in
  // three around the signature, which sorts between principal and task_id, so that body and tail
  // joined give the unsigned bytes.
  const std::string body =
      "{\"agent_scope\":{\"names\":[]},\"api_version\":\"zentu.dev/v1alpha1\",\"audience\":\"a/b\","
      "\"capabilities\":{\"budgets\":{\"max_cost_microusd\":2,\"max_duration_seconds\":3,\"max_input_tokens\":0,"
      "\"max_model_calls\":18446744073709552000,\"max_output_tokens\":1,\"max_tool_calls\":9007199254740992},"
      "\"credentials\":[{\"id\":\"c\"}],\"filesystem\":[{\"operations\":[],\"root\":\"/r\"}],"
      "\"models\":[{\"name\":\"m\",\"provider\":\"p\"}],"
      "\"tools\":[{\"arguments\":{\"mode\":\"any\"},\"name\":\"n\",\"server\":\"s\"},"
      "{\"arguments\":{\"hashes\":[],\"mode\":\"exact\"},\"name\":\"n2\",\"server\":\"s2\"}]},"
      "\"delegation\":{\"max_depth\":0,\"signers\":[]},\"depth\":2,\"expires_at\":\"z\",\"issued_at\":\"x\","
      "\"issuer\":\"\xc3\xa9\",\"kind\":\"TaskEnvelope\",\"nonce\":\"\",\"not_before\":\"y\","
      "\"principal\":{\"issuer\":\"i\",\"subject\":\"s\\u001f\"},";
  const std::string signature = "\"signature\":{\"algorithm\":\"Ed25519\",\"key_id\":\"k\",\"value\":\"v\"},";
  const std::string tail = "\"task_id\":\"t\\t1\"}";

  auto canonical = zentu::json::to_canonical(*to_value(e));
  ASSERT_TRUE(canonical.has_value());
  EXPECT_EQ(*canonical, body + signature + tail);

  auto input = signing_input(e);
  ASSERT_TRUE(input.has_value());
  // The signing input is a 28-character label, one zero byte, and the canonical bytes without the
  // signature, hence the 29 below. The zero is added as a char because a string built from a
  // literal would end at it.
  EXPECT_EQ(*input, std::string("ZENTU-TASK-ENVELOPE-V1ALPHA1") + '\0' + body + tail);
  EXPECT_EQ(input->size(), (body + tail).size() + 29);
  // No other name or value in this record contains the word, so finding it would mean that the
  // member had been written.
  EXPECT_EQ(input->find("signature"), std::string::npos);
}

TEST(EnvelopeCanonical, ParentAndOptionalMembersAreWrittenWhenPresent) {
  test::Key delegate(2);
  TaskEnvelope e = test::make_root(delegate);
  e.parent = ParentRef{"p", "sha256:00"};
  e.agent_scope.workload_identities = {"spiffe://x"};
  e.capabilities.tools[0].tool_schema_sha256 = "sha256:ab";
  e.capabilities.models[0].version = "2024";
  // The envelope was not signed, and its record still has a signature field; unsigned_value leaves
  // the member out altogether.
  Value v = *unsigned_value(e);
  EXPECT_FALSE(v.contains("signature"));
  // The inner parentheses keep the commas between the braces from being taken as separators of the
  // macro's arguments.
  EXPECT_EQ(v["parent"], (Value{{"task_id", "p"}, {"digest", "sha256:00"}}));
  EXPECT_EQ(v["agent_scope"]["workload_identities"], Value::array({"spiffe://x"}));
  EXPECT_EQ(v["capabilities"]["tools"][0]["tool_schema_sha256"], "sha256:ab");
  // This tool has no argument constraint, and the member is left out rather than written as null.
  EXPECT_FALSE(v["capabilities"]["tools"][0].contains("arguments"));
  EXPECT_EQ(v["capabilities"]["models"][0]["version"], "2024");
  // The path prefix and the port come from the fixture's root, so these two lines follow any
  // change made there.
  EXPECT_EQ(v["capabilities"]["destinations"][0]["path_prefix"], "/v1");
  EXPECT_EQ(v["capabilities"]["destinations"][0]["port"], 443);
}

TEST(EnvelopeDigest, CoversTheSignatureWhichTheSigningInputLeavesOut) {
  test::Key root(1), delegate(2);
  TaskEnvelope a = test::make_root(delegate);
  root.sign(a);
  TaskEnvelope b = a;
  // Nothing here verifies the signature, so any other text will do.
  b.signature.value = "other";
  auto da = envelope_digest(a), db = envelope_digest(b);
  ASSERT_TRUE(da && db);
  EXPECT_NE(*da, *db);
  EXPECT_EQ(*signing_input(a), *signing_input(b));
  for (const auto& d : {*da, *db}) {
    // The prefix sha256: has 7 characters and the digest 64 hex digits, which makes 71. Searching
    // backwards from position 0 matches only at the start, and the check for lower-case digits
    // begins after the prefix.
    EXPECT_EQ(d.size(), 71u);
    EXPECT_EQ(d.rfind("sha256:", 0), 0u);
    EXPECT_EQ(d.find_first_not_of("0123456789abcdef", 7), std::string::npos) << d;
  }
  // The digest is the SHA-256 of the canonical bytes.
  EXPECT_EQ(*da, "sha256:" + zentu::util::crypto::sha256_hex(*zentu::json::to_canonical(*to_value(a))));
}

// Member order, white space, escapes, the array form and null for optional
// members do not reach the bytes that are signed or hashed.
TEST(EnvelopeDigest, IndependentOfTheTextItWasReadFrom) {
  // Here the budgets are an array: 1 is max_tool_calls and so on in order up to 6,
  // max_duration_seconds. The models, the filesystem rules and the workload identities are left
  // out.
  const std::string a =
      R"({"api_version":"zentu.dev/v1alpha1","kind":"TaskEnvelope","task_id":"t","audience":"aud","issuer":"iss",)"
      R"("principal":{"subject":"s","issuer":"i"},"agent_scope":{"names":["n"]},"issued_at":"2030-01-01T00:00:00Z",)"
      R"("not_before":"2030-01-01T00:00:00Z","expires_at":"2031-01-01T00:00:00Z","nonce":"x","depth":0,)"
      R"("capabilities":{"tools":[{"server":"fs","name":"read"}],"budgets":[1,2,3,4,5,6]},)"
      R"("delegation":{"max_depth":0,"signers":[]},"signature":{"algorithm":"Ed25519","key_id":"k","value":"v"}})";
  const std::string b =
      "{\n  \"signature\": [\"Ed25519\", \"k\", \"v\"],\n  \"delegation\": [0, []],\n"
      "  \"capabilities\": {\"budgets\": {\"max_duration_seconds\": 6, \"max_cost_microusd\": 5,"
      " \"max_output_tokens\": 4, \"max_input_tokens\": 3, \"max_model_calls\": 2, \"max_tool_calls\": 1},"
      " \"tools\": [{\"name\": \"re\\u0061d\", \"server\": \"fs\", \"arguments\": null, \"tool_schema_sha256\": null}],"
      " \"models\": [], \"filesystem\": []},\n"
      "  \"parent\": null, \"depth\": 0, \"nonce\": \"\\u0078\", \"expires_at\": \"2031-01-01T00:00:00Z\","
      " \"not_before\": \"2030-01-01T00:00:00Z\", \"issued_at\": \"2030-01-01T00:00:00Z\","
      " \"agent_scope\": {\"workload_identities\": [], \"names\": [\"n\"]}, \"principal\": [\"s\", \"i\"],"
      " \"issuer\": \"iss\", \"audience\": \"aud\", \"task_id\": \"t\", \"kind\": \"TaskEnvelope\","
      " \"api_version\": \"zentu.dev\\/v1alpha1\"\n}\n";
  auto ta = zentu::json::parse(a), tb = zentu::json::parse(b);
  ASSERT_TRUE(ta && tb);
  auto ea = read_envelope(*ta), eb = read_envelope(*tb);
  ASSERT_TRUE(ea.has_value()) << ea.error().what;
  ASSERT_TRUE(eb.has_value()) << eb.error().what;
  // Comparing the records first tells a difference in reading from one in writing.
  EXPECT_EQ(*ea, *eb);
  EXPECT_EQ(*envelope_digest(*ea), *envelope_digest(*eb));
  EXPECT_EQ(*signing_input(*ea), *signing_input(*eb));
}

TEST(KeyId, IsTheUnpaddedBase64urlDigestOfTheKey) {
  auto pk = zentu::util::crypto::hex_decode("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  ASSERT_TRUE(pk);
  const std::string raw(pk->begin(), pk->end());
  // A known pair of key and id pins the digest, the alphabet and the prefix together. The id has
  // both - and _ in it, the two characters in which base64url differs from plain base64.
  EXPECT_EQ(key_id_for_public_key(raw), "ed25519:If4x36FUomFia_hUBG_SJxt77UtqvkWqWId-9H-XIbk");
  for (std::uint8_t seed : {1, 2, 3, 4, 5, 6, 7, 8}) {
    auto id = test::Key(seed).key_id();
    // The prefix ed25519: has 8 characters, and a 32-byte digest takes 43 in base64url without
    // padding, so an id has 51.
    EXPECT_EQ(id.size(), 51u);
    EXPECT_NE(id.back(), '=');
  }
  // The length of the id comes from the digest and not from the key, and the function does not
  // refuse input that is no real key.
  EXPECT_EQ(key_id_for_public_key("").size(), 51u);
}

}  // namespace
}  // namespace zentu_types::envelope
