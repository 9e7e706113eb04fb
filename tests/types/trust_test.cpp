/*
 * Exercises loading a trust store from disk and looking up keys and parent envelopes in memory.
 * The load tests write a file into a temporary folder, set its mode, load it and compare the
 * reason for a refusal: TaskKeyUntrusted when the file itself is unacceptable, TaskMalformed when
 * its content is. The lookup tests bypass the file and fill the store's fields directly, so
 * find_active also meets values such as an unreadable time. In the tables an empty expected reason
 * means success.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "envelope_fixture.hpp"
#include "support/temp_dir.hpp"
#include "types/ed25519.hpp"
#include "types/trust.hpp"
#include "util/crypto.hpp"

namespace zentu_types::trust {
namespace {

using reason::TaskReason;

// The public key "AAAA" is base64url for three zero bytes, and a store holding it still loads.
// Loading therefore does not insist on 32 bytes, and this text suits the tests that are not about
// key material.
const std::string kKeyJson =
    R"({"key_id":"ed25519:k1","algorithm":"Ed25519","public_key":"AAAA","issuers":["iss"],"status":"active",)"
    R"("not_before":"2020-01-01T00:00:00Z","not_after":"2040-01-01T00:00:00Z"})";

// The mode is set after the content is written, so the umask has no say in it and a read-only 0400
// file can still be filled.
void write_file(const std::string& path, const std::string& content, mode_t mode) {
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before its mode changes and before it is loaded.
  std::ofstream(path, std::ios::binary) << content;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

TEST(TrustStoreLoad, PermissionsOfTheFileOpened) {
  zentu::test::TempDir dir;
  const std::string content = R"({"keys":[)" + kKeyJson + "]}";
  struct Case {
    mode_t mode;
    bool loads;
  };
  // A write bit for the group or for others refuses the file; read bits do not matter. 0644 & 0022
  // is 0, so it loads, while 0664 & 0022 is 0020 and 0602 & 0022 is 0002, so both are refused.
  for (const Case& c : {Case{0644, true}, Case{0600, true}, Case{0400, true}, Case{0664, false}, Case{0646, false},
                        Case{0620, false}, Case{0602, false}, Case{0666, false}}) {
    // The mode is printed in decimal here, so 0644 gives trust-420.json. Each mode gets its own
    // file, and no case has to reopen a file that an earlier one made read-only.
    const std::string path = dir.file("trust-" + std::to_string(c.mode) + ".json");
    write_file(path, content, c.mode);
    auto s = TrustStore::load(path);
    if (c.loads) {
      ASSERT_TRUE(s.has_value()) << std::oct << c.mode << ": " << reason::text(s.error());
      ASSERT_EQ(s->keys.size(), 1u);
      EXPECT_EQ(s->keys[0].key_id, "ed25519:k1");
    } else {
      ASSERT_FALSE(s.has_value()) << std::oct << c.mode;
      EXPECT_EQ(s.error(), TaskReason::TaskKeyUntrusted) << std::oct << c.mode;
    }
  }

  // A link (whose own mode is open) to a 0600 file loads; a link to a 0664
  // file does not.
  write_file(dir.file("private.json"), content, 0600);
  // Both targets hold the same valid content, so the two links can differ in outcome only through
  // the mode of the file they lead to.
  write_file(dir.file("shared.json"), content, 0664);
  ASSERT_EQ(::symlink(dir.file("private.json").c_str(), dir.file("to-private").c_str()), 0);
  ASSERT_EQ(::symlink(dir.file("shared.json").c_str(), dir.file("to-shared").c_str()), 0);
  EXPECT_TRUE(TrustStore::load(dir.file("to-private")).has_value());
  auto shared = TrustStore::load(dir.file("to-shared"));
  ASSERT_FALSE(shared.has_value());
  EXPECT_EQ(shared.error(), TaskReason::TaskKeyUntrusted);

  // Nothing there, a dangling link, a folder: untrusted.
  ASSERT_EQ(::symlink(dir.file("gone.json").c_str(), dir.file("dangling").c_str()), 0);
  // Mode 0755 has no write bit for group or others, so the permission rule alone would let the
  // folder through. It is refused because it is not a regular file.
  ASSERT_EQ(::mkdir(dir.file("folder").c_str(), 0755), 0);
  for (const char* name : {"missing.json", "dangling", "folder"}) {
    auto s = TrustStore::load(dir.file(name));
    ASSERT_FALSE(s.has_value()) << name;
    EXPECT_EQ(s.error(), TaskReason::TaskKeyUntrusted) << name;
  }
}

// A key of small order accepts R = identity, S = 0 as a signature of every
// envelope: each of the eight points, in every encoding, makes the store
// malformed. A real key beside them loads.
TEST(TrustStoreLoad, SmallOrderKeysAreMalformed) {
  zentu::test::TempDir dir;
  // Builds a 32-byte little-endian encoding: every byte starts as fill, head overwrites from the
  // lowest byte, and last sets byte 31. With p = 2^255 - 19 stored as ed ff .. ff 7f,
  // bytes({0xec}, 0xff, 0x7f) is p - 1, that is y = -1.
  auto bytes = [](std::initializer_list<unsigned> head, unsigned fill, unsigned last) {
    std::string b(32, static_cast<char>(fill));
    std::size_t i = 0;
    for (unsigned v : head) b[i++] = static_cast<char>(v);
    b[31] = static_cast<char>(last);
    return b;
  };
  // Turns pairs of hex digits into raw bytes, so "26e8" becomes the two bytes 0x26 and 0xe8. The
  // input needs an even number of digits.
  auto hex = [](std::string_view h) {
    std::string b;
    for (std::size_t i = 0; i < h.size(); i += 2)
      b.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
    return b;
  };
  // Seven y values with the sign bit clear. The last two are not reduced modulo p; a check that
  // compared only reduced encodings would miss them.
  std::vector<std::string> small = {
      bytes({}, 0, 0),                                                          // y = 0: the two points of order 4
      bytes({1}, 0, 0),                                                         // y = 1: the identity
      bytes({0xec}, 0xff, 0x7f),                                                // y = -1: order 2
      hex("26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05"),  // order 8
      hex("c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a"),  // order 8
      bytes({0xed}, 0xff, 0x7f),                                                // y = p, read as 0
      bytes({0xee}, 0xff, 0x7f),                                                // y = p + 1, read as 1
  };
  // The count is taken before the loop because the loop appends to the same vector. Testing
  // against small.size() would chase its own growth; this way 7 entries become exactly 14.
  const std::size_t canonical = small.size();
  for (std::size_t i = 0; i < canonical; ++i) {
    std::string negative = small[i];
    // The sign of x lives in the top bit of byte 31, so 0x7f becomes 0xff and 0x00 becomes 0x80.
    // Where x is 0 the set bit names no different point, yet that encoding must be refused too.
    negative[31] = static_cast<char>(negative[31] | 0x80);  // the sign bit of x
    small.push_back(negative);
  }
  const std::string good =
      zentu::util::crypto::base64url_encode(hex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"));
  // Only the public key varies between the documents, so a difference in outcome can come from
  // nothing else.
  auto store = [](const std::string& key) {
    return R"({"keys":[{"key_id":"ed25519:k","algorithm":"Ed25519","public_key":")" + key +
           R"(","issuers":["iss"],"status":"active","not_before":"2020-01-01T00:00:00Z","not_after":"2040-01-01T00:00:00Z"}]})";
  };
  for (std::size_t i = 0; i < small.size(); ++i) {
    const std::string path = dir.file("small-" + std::to_string(i) + ".json");
    // Mode 0600 satisfies the permission rule, which leaves the key as the reason for the refusal
    // and makes the expected error TaskMalformed, not TaskKeyUntrusted.
    write_file(path, store(zentu::util::crypto::base64url_encode(small[i])), 0600);
    auto s = TrustStore::load(path);
    ASSERT_FALSE(s.has_value()) << i;
    EXPECT_EQ(s.error(), TaskReason::TaskMalformed) << i;
    EXPECT_TRUE(ed25519::is_small_order(small[i])) << i;
  }
  write_file(dir.file("good.json"), store(good), 0600);
  EXPECT_TRUE(TrustStore::load(dir.file("good.json")).has_value());
  EXPECT_FALSE(ed25519::is_small_order(hex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a")));
  // False means "not of small order", not "a usable key": y = 2 is not on the curve at all, and
  // verify_test.cpp uses the same bytes as a key that is no point. The next line shows that
  // reduction modulo p does not make p + 2 match by accident.
  EXPECT_FALSE(ed25519::is_small_order(bytes({2}, 0, 0)));
  EXPECT_FALSE(ed25519::is_small_order(bytes({0xef}, 0xff, 0x7f)));  // y = p + 2, read as 2
}

// A FIFO or another file that is not a regular file is refused at once,
// never waited on.
TEST(TrustStoreLoad, AFifoIsRefusedWithoutBlocking) {
  // Nothing ever opens this FIFO for writing, so a plain blocking open for reading would hang the
  // test here. Its mode is 0600, so the refusal is due to the file type.
  zentu::test::TempDir dir;
  const std::string fifo = dir.file("trust.json");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto s = TrustStore::load(fifo);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error(), TaskReason::TaskKeyUntrusted);
}

TEST(TrustStoreLoad, DocumentTable) {
  zentu::test::TempDir dir;
  // In the array form position replaces the member names: key id, algorithm, public key, issuers,
  // status, not_before, not_after. All seven are required.
  const std::string key_array =
      R"(["ed25519:k1","Ed25519","AAAA",["iss"],"active","2020-01-01T00:00:00Z","2040-01-01T00:00:00Z"])";
  struct Case {
    const char* name;
    std::string content;
    std::optional<TaskReason> fails;
  };
  // Several rows are cut from the valid texts. kKeyJson.substr(1) drops the opening brace so that
  // a foreign member can go in front; dropping the last character of key_array leaves room for an
  // eighth element; and the replace swaps the 7 characters of ["iss"] for [1]. Unknown members are
  // ignored, but a known list given as null, a repeated "keys" or text after the document is
  // malformed. An empty file is malformed as well, not untrusted, because it could be opened and
  // read.
  const std::vector<Case> cases = {
      {"one key", R"({"keys":[)" + kKeyJson + "]}", std::nullopt},
      {"no keys", R"({"keys":[]})", std::nullopt},
      {"comments in the store and the key",
       R"({"comment":"x","keys":[{"note":{"a":[1,2]},)" + kKeyJson.substr(1) + "],\"revoked_key_ids\":[]}",
       std::nullopt},
      {"a key as an array of seven", R"({"keys":[)" + key_array + "]}", std::nullopt},
      {"the store as an array", "[[" + key_array + R"(],["r1"],["t1"],["sha256:d1"]])", std::nullopt},
      {"the store as an array of keys alone", "[[]]", std::nullopt},
      {"white space after",
       R"({"keys":[]})"
       "\n\n",
       std::nullopt},
      {"without keys", R"({"revoked_key_ids":[]})", TaskReason::TaskMalformed},
      {"keys twice", R"({"keys":[],"keys":[]})", TaskReason::TaskMalformed},
      {"keys null", R"({"keys":null})", TaskReason::TaskMalformed},
      {"a revocation list null", R"({"keys":[],"revoked_task_ids":null})", TaskReason::TaskMalformed},
      {"a key of six elements", R"({"keys":[["ed25519:k1","Ed25519","AAAA",["iss"],"active","2020-01-01T00:00:00Z"]]})",
       TaskReason::TaskMalformed},
      {"a key of eight elements", R"({"keys":[)" + key_array.substr(0, key_array.size() - 1) + ",1]]}",
       TaskReason::TaskMalformed},
      {"a key without status",
       R"({"keys":[{"key_id":"k","algorithm":"Ed25519","public_key":"A","issuers":[],)"
       R"("not_before":"a","not_after":"b"}]})",
       TaskReason::TaskMalformed},
      {"an issuer that is not text",
       R"({"keys":[)" + std::string(kKeyJson).replace(kKeyJson.find("[\"iss\"]"), 7, "[1]") + "]}",
       TaskReason::TaskMalformed},
      {"the store as an empty array", "[]", TaskReason::TaskMalformed},
      {"text after the document", R"({"keys":[]} x)", TaskReason::TaskMalformed},
      {"not JSON", "keys: []\n", TaskReason::TaskMalformed},
      {"empty", "", TaskReason::TaskMalformed},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string path = dir.file("t" + std::to_string(n++) + ".json");
    write_file(path, c.content, 0600);
    auto s = TrustStore::load(path);
    // The three branches keep error() away from a loaded store and value access away from a failed
    // one. The streamed message is evaluated only when the expectation fails, so calling error()
    // there is fine.
    if (!c.fails) {
      EXPECT_TRUE(s.has_value()) << c.name << ": " << reason::text(s.error());
    } else if (s.has_value()) {
      ADD_FAILURE() << c.name << ": loaded";
    } else {
      EXPECT_EQ(s.error(), *c.fails) << c.name;
    }
  }

  // Loading is not enough to show that the positions are right, so each list of the array form
  // gets a distinct entry and is looked up through its own query. Swapped lists would fail here.
  // The last check shows that digests are compared with their case.
  write_file(dir.file("array.json"), "[[" + key_array + R"(],["r1"],["t1"],["sha256:d1"]])", 0600);
  auto s = TrustStore::load(dir.file("array.json"));
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->keys[0].issuers, std::vector<std::string>{"iss"});
  EXPECT_EQ(s->keys[0].not_after, "2040-01-01T00:00:00Z");
  EXPECT_TRUE(s->is_key_revoked("r1"));
  EXPECT_TRUE(s->is_task_revoked("t1"));
  EXPECT_TRUE(s->is_envelope_revoked("sha256:d1"));
  EXPECT_FALSE(s->is_envelope_revoked("SHA256:d1"));
}

// The default key covers the year 2030 and serves two issuers, so a table row needs to state only
// what differs from a usable key.
TrustKey key(std::string id, std::string status = "active") {
  return {std::move(id),         "Ed25519", "AAAA", {"iss", "iss2"}, std::move(status), "2030-01-01T00:00:00Z",
          "2030-12-31T23:59:59Z"};
}

TEST(TrustStoreFindActive, Table) {
  struct Case {
    const char* name;
    std::vector<TrustKey> keys;
    std::vector<std::string> revoked;
    std::string key_id, issuer, now;
    std::optional<TaskReason> fails;
  };
  // Takes the key by value, edits that copy and returns it, which lets a row change one field
  // inside an initializer.
  auto with = [](TrustKey k, auto change) {
    change(k);
    return k;
  };
  const std::string now = "2030-06-01T00:00:00Z";
  // The rows also pin the order of the checks. Revocation comes first, even for a key that is not
  // listed; the issuer is checked before the window is parsed, so a bad window on another issuer's
  // key gives TaskKeyUntrusted. An active second entry does not rescue an inactive first one. Both
  // window ends are inclusive. With offsets, 10:00+14:00 on 1 June is 20:00 UTC on 31 May, four
  // hours before now, while 05:00+05:00 is exactly now.
  const std::vector<Case> cases = {
      {"usable", {key("k")}, {}, "k", "iss", now, std::nullopt},
      {"second issuer", {key("k")}, {}, "k", "iss2", now, std::nullopt},
      {"revoked and not listed", {}, {"k"}, "k", "iss", now, TaskReason::TaskKeyRevoked},
      {"revoked and listed", {key("k")}, {"k"}, "k", "iss", now, TaskReason::TaskKeyRevoked},
      {"not listed", {key("other")}, {}, "k", "iss", now, TaskReason::TaskKeyUntrusted},
      {"first entry inactive, second active",
       {key("k", "disabled"), key("k")},
       {},
       "k",
       "iss",
       now,
       TaskReason::TaskKeyUntrusted},
      {"status Active", {key("k", "Active")}, {}, "k", "iss", now, TaskReason::TaskKeyUntrusted},
      {"algorithm in lower case",
       {with(key("k"), [](TrustKey& k) { k.algorithm = "ed25519"; })},
       {},
       "k",
       "iss",
       now,
       TaskReason::TaskKeyUntrusted},
      {"issuer not listed", {key("k")}, {}, "k", "ISS", now, TaskReason::TaskKeyUntrusted},
      {"key id in other case", {key("k")}, {}, "K", "iss", now, TaskReason::TaskKeyUntrusted},
      {"now equals not_before", {key("k")}, {}, "k", "iss", "2030-01-01T00:00:00Z", std::nullopt},
      {"now equals not_after", {key("k")}, {}, "k", "iss", "2030-12-31T23:59:59Z", std::nullopt},
      {"before the window", {key("k")}, {}, "k", "iss", "2029-12-31T23:59:59.999Z", TaskReason::TaskKeyUntrusted},
      {"after the window", {key("k")}, {}, "k", "iss", "2030-12-31T23:59:59.001Z", TaskReason::TaskKeyUntrusted},
      // Compared as instants: within the very second of not_before, with
      // milliseconds, the key is usable (as texts, "." sorts before "Z").
      {"milliseconds within the first second", {key("k")}, {}, "k", "iss", "2030-01-01T00:00:00.500Z", std::nullopt},
      // "+14:00" ends the window 14 hours before the same digits in UTC.
      {"not_after with an offset, passed",
       {with(key("k"), [](TrustKey& k) { k.not_after = "2030-06-01T10:00:00+14:00"; })},
       {},
       "k",
       "iss",
       now,
       TaskReason::TaskKeyUntrusted},
      {"not_before with an offset, reached",
       {with(key("k"), [](TrustKey& k) { k.not_before = "2030-06-01T05:00:00+05:00"; })},
       {},
       "k",
       "iss",
       now,
       std::nullopt},
      {"a window end that is no time",
       {with(key("k"), [](TrustKey& k) { k.not_after = "zzzz"; })},
       {},
       "k",
       "iss",
       now,
       TaskReason::TaskMalformed},
      {"a window start that is no time",
       {with(key("k"), [](TrustKey& k) { k.not_before = ""; })},
       {},
       "k",
       "iss",
       now,
       TaskReason::TaskMalformed},
      {"a clock that is no time", {key("k")}, {}, "k", "iss", "now", TaskReason::TaskMalformed},
      {"a bad window on a key of another issuer",
       {with(key("k"), [](TrustKey& k) { k.not_after = "zzzz"; })},
       {},
       "k",
       "nobody",
       now,
       TaskReason::TaskKeyUntrusted},
  };
  for (const auto& c : cases) {
    TrustStore s;
    s.keys = c.keys;
    s.revoked_key_ids = c.revoked;
    auto r = s.find_active(c.key_id, c.issuer, c.now);
    if (!c.fails) {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << reason::text(r.error());
      // The result points into s.keys, so it holds only while that vector lives unchanged. Each
      // succeeding row has one key, which makes back() the expected entry.
      EXPECT_EQ(*r, &s.keys.back()) << c.name;
    } else if (r.has_value()) {
      ADD_FAILURE() << c.name << ": found";
    } else {
      EXPECT_EQ(r.error(), *c.fails) << c.name;
    }
  }
}

TEST(MemoryParentStore, ExactLookupReturnsACopy) {
  test::Key delegate(2);
  MemoryParentStore store;
  // This digest is made up and does not belong to the envelope stored under it. The store answers
  // by map key alone; comparing the content with the digest is left to verify.
  const std::string digest = "sha256:" + std::string(64, 'a');
  store.envelopes[digest] = test::make_root(delegate);
  auto got = store.get(digest);
  ASSERT_TRUE(got.has_value());
  // Editing the result must leave the stored envelope as it was, or one verification could alter
  // the parent that a later one sees.
  got->task_id = "changed";
  EXPECT_EQ(store.envelopes[digest].task_id, "task-root");
  // The digest text must match in full: upper-case hex, an upper-case prefix and a missing prefix
  // all find nothing.
  EXPECT_FALSE(store.get("sha256:" + std::string(64, 'A')).has_value());
  EXPECT_FALSE(store.get("SHA256:" + std::string(64, 'a')).has_value());
  EXPECT_FALSE(store.get(std::string(64, 'a')).has_value());
}

}  // namespace
}  // namespace zentu_types::trust
