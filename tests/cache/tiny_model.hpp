/*
 * Builds a complete model in memory as three strings and can lay them out on disk as a model-hub
 * cache. A shape and a seed go into tiny_model_files, stored_files pairs each result with its
 * content address, and prefill_cache writes the blobs, the snapshot links and the ref. The parts
 * agree because the tensor sizes and the config come from the same TinyShape, and the token ids
 * from tiny_vocab. The Python script works apart from the C++ code: it takes one directory holding
 * the three files and a texts.json, and prints the ids and the embedding of each text as JSON.
 */
#pragma once
// A tiny BERT sentence-embedding model made by the test: a small config,
// random weights written as safetensors and a small word-piece
// tokenizer.json, placed like a model-hub snapshot. And the independent
// numpy reference that embeds texts from the same files.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "cache/hub.hpp"
#include "json/json.hpp"
#include "util/crypto.hpp"

namespace zentu::cache::test {

// The position in the list is the token id, so the order is part of the model. The first five
// entries become the special tokens, and the post-processor has 2 and 3 written in for [CLS] and
// [SEP]. Inserting a word shifts the ids after it, and any change of length also changes the size
// of the word embeddings and so the random numbers drawn for later tensors.
inline const std::vector<std::string>& tiny_vocab() {
  // The pieces are chosen to exercise the splitting: "unbelievable" becomes un, ##believ, ##able,
  // that is 16, 17, 18. The words cafe, naive and resume stand here without accents, so an
  // accented spelling finds them only after the normalizer has stripped the marks.
  static const std::vector<std::string> v = {"[PAD]", "[UNK]",    "[CLS]",  "[SEP]", "[MASK]", "the",   "cat", "sat",
                                             "on",    "mat",      "hello",  "world", ",",      ".",     "!",   "?",
                                             "un",    "##believ", "##able", "cafe",  "##s",    "naive", "a",   "b",
                                             "c",     "##a",      "##b",    "##c",   "中",     "文",    "x",   "'",
                                             "-",     "resume",   "##d",    "i",     "##i"};
  return v;
}

// The heads must divide the hidden size, since attention splits each hidden vector evenly among
// them: 32 / 4 gives 8 values per head.
struct TinyShape {
  // The 512 positions match the reference's cut at 512 ids. With fewer, a text longer than the
  // position table could not be embedded by it.
  std::size_t hidden = 32, layers = 2, heads = 4, intermediate = 64, max_positions = 512, type_vocab = 2;
  // A value other than 0 has to exceed the highest id the tokenizer can yield, which is 36, or the
  // lookup in the word embeddings runs past the table.
  std::size_t vocab = 0;  // 0: the tiny tokenizer's vocabulary
};

inline std::string tiny_config_json(const TinyShape& s) {
  json::Value c = json::Value::object();
  c["architectures"] = json::Value::array({"BertModel"});
  c["model_type"] = "bert";
  c["vocab_size"] = s.vocab ? s.vocab : tiny_vocab().size();
  c["hidden_size"] = s.hidden;
  c["num_hidden_layers"] = s.layers;
  c["num_attention_heads"] = s.heads;
  c["intermediate_size"] = s.intermediate;
  c["max_position_embeddings"] = s.max_positions;
  c["type_vocab_size"] = s.type_vocab;
  // The reference does not read this field or the position type; it has the exact erf form of GELU
  // and absolute positions built in. Changing them here would not change what it computes.
  c["hidden_act"] = "gelu";
  c["layer_norm_eps"] = 1e-12;
  c["position_embedding_type"] = "absolute";
  return json::to_compact(c);
}

inline std::string tiny_tokenizer_json() {
  json::Value vocab = json::Value::object();
  const auto& v = tiny_vocab();
  // The list index is stored as the id, which is also the row of the word embedding table.
  for (std::size_t i = 0; i < v.size(); ++i) vocab[v[i]] = i;
  json::Value added = json::Value::array();
  // Registering the special tokens here lets them be found in the raw text before normalization.
  // Otherwise "[MASK]" would be lower-cased and split at its brackets.
  for (std::size_t i = 0; i < 5; ++i)
    added.push_back({{"id", i},
                     {"content", v[i]},
                     {"single_word", false},
                     {"lstrip", false},
                     {"rstrip", false},
                     {"normalized", false},
                     {"special", true}});
  json::Value t = json::Value::object();
  t["version"] = "1.0";
  // The file itself sets no length limit, so whoever loads it must cut the ids; the reference
  // keeps the first 512, which drops the closing [SEP] of a longer text.
  t["truncation"] = nullptr;
  t["padding"] = nullptr;
  t["added_tokens"] = added;
  // With strip_accents null the BERT normalizer follows the lowercase setting, so accents are
  // removed here. The reference does the same by decomposing to NFD and dropping the combining
  // marks.
  t["normalizer"] = {{"type", "BertNormalizer"},
                     {"clean_text", true},
                     {"handle_chinese_chars", true},
                     {"strip_accents", nullptr},
                     {"lowercase", true}};
  t["pre_tokenizer"] = {{"type", "BertPreTokenizer"}};
  // The ids and tokens are arrays because a template token may expand to several ids; here each
  // expands to one.
  auto special = [](const char* name, int id) {
    return json::Value{{"id", name}, {"ids", json::Value::array({id})}, {"tokens", json::Value::array({name})}};
  };
  // Wraps a single text as [CLS] text [SEP], all of segment type 0: "hello world" gives 2, 10, 11,
  // 3.
  t["post_processor"] = {{"type", "TemplateProcessing"},
                         {"single",
                          json::Value::array({json::Value{{"SpecialToken", {{"id", "[CLS]"}, {"type_id", 0}}}},
                                              json::Value{{"Sequence", {{"id", "A"}, {"type_id", 0}}}},
                                              json::Value{{"SpecialToken", {{"id", "[SEP]"}, {"type_id", 0}}}}})},
                         {"pair", json::Value::array()},
                         {"special_tokens", {{"[CLS]", special("[CLS]", 2)}, {"[SEP]", special("[SEP]", 3)}}}};
  t["decoder"] = {{"type", "WordPiece"}, {"prefix", "##"}, {"cleanup", true}};
  // A word with no matching split becomes one [UNK] as a whole, and so does a word of more than
  // 100 characters. The reference has the same limit written in, so both must change together.
  t["model"] = {{"type", "WordPiece"},
                {"unk_token", "[UNK]"},
                {"continuing_subword_prefix", "##"},
                {"max_input_chars_per_word", 100},
                {"vocab", vocab}};
  return json::to_compact(t);
}

// Random BERT weights in the stored layout (linear weights out x in).
inline std::string tiny_safetensors(const TinyShape& s, std::uint32_t seed, bool odd_header = false) {
  // The same seed and shape repeat the same weights with a given standard library. The generator
  // is fixed by the standard but the distribution's algorithm is not, so the bytes and their
  // hashes may differ between libraries; tests should compute them rather than store them.
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> uni(-0.5f, 0.5f);
  // This order decides both the sequence of random draws and the place of each tensor in the data,
  // so moving an entry changes the weights of those after it.
  std::vector<std::pair<std::string, std::vector<std::size_t>>> shapes;
  const std::size_t h = s.hidden, vocab = s.vocab ? s.vocab : tiny_vocab().size();
  shapes.push_back({"embeddings.word_embeddings.weight", {vocab, h}});
  shapes.push_back({"embeddings.position_embeddings.weight", {s.max_positions, h}});
  shapes.push_back({"embeddings.token_type_embeddings.weight", {s.type_vocab, h}});
  shapes.push_back({"embeddings.LayerNorm.weight", {h}});
  shapes.push_back({"embeddings.LayerNorm.bias", {h}});
  // The names are the ones the reference looks up for each layer, so a changed spelling makes its
  // lookup fail.
  for (std::size_t l = 0; l < s.layers; ++l) {
    const std::string b = "encoder.layer." + std::to_string(l) + ".";
    for (const char* n :
         {"attention.self.query", "attention.self.key", "attention.self.value", "attention.output.dense"}) {
      shapes.push_back({b + n + ".weight", {h, h}});
      shapes.push_back({b + n + ".bias", {h}});
    }
    shapes.push_back({b + "attention.output.LayerNorm.weight", {h}});
    shapes.push_back({b + "attention.output.LayerNorm.bias", {h}});
    // Out x in means 64 x 32 for the widening layer and 32 x 64 for the narrowing one. The
    // reference transposes them before multiplying row vectors.
    shapes.push_back({b + "intermediate.dense.weight", {s.intermediate, h}});
    shapes.push_back({b + "intermediate.dense.bias", {s.intermediate}});
    shapes.push_back({b + "output.dense.weight", {h, s.intermediate}});
    shapes.push_back({b + "output.dense.bias", {h}});
    shapes.push_back({b + "output.LayerNorm.weight", {h}});
    shapes.push_back({b + "output.LayerNorm.bias", {h}});
  }
  // The reference averages the token vectors and never uses the pooler. Its weights come last, so
  // they do not disturb the draws for the others.
  shapes.push_back({"pooler.dense.weight", {h, h}});
  shapes.push_back({"pooler.dense.bias", {h}});

  json::Value header = json::Value::object();
  header["__metadata__"] = {{"format", "pt"}};
  std::string data;
  for (const auto& [name, shape] : shapes) {
    std::size_t n = 1;
    for (auto d : shape) n *= d;
    std::vector<float> vals(n);
    // Layer-norm gains are kept between 0.9 and 1.1 so that they scale the activations only
    // mildly. The biases do not match this name and take the plain range from -0.5 to 0.5.
    const bool is_gain = name.find("LayerNorm.weight") != std::string::npos;
    for (auto& x : vals) x = is_gain ? 1.0f + 0.2f * uni(rng) : uni(rng);
    // Offsets count from the start of the data, not of the file, and the end is exclusive. They
    // must be read before the append below: with the default shape the word embeddings are 37 x 32
    // floats, bytes 0 to 4736, and the position embeddings start at 4736.
    header[name] = {{"dtype", "F32"}, {"shape", shape}, {"data_offsets", {data.size(), data.size() + n * 4}}};
    // The floats are copied in the host's byte order while the format is little-endian, so this
    // relies on a little-endian host.
    data.append(reinterpret_cast<const char*>(vals.data()), n * 4);
  }
  // Padding with spaces is possible because JSON allows whitespace after the object.
  std::string head = json::to_compact(header);
  // Real files pad the header to 8 bytes; the odd form leaves the data
  // unaligned so the reader must copy.
  if (odd_header) {
    while ((8 + head.size()) % 4 != 1) head.push_back(' ');
  } else {
    while (head.size() % 8 != 0) head.push_back(' ');
  }
  std::string out(8, '\0');
  // Taken after the padding, so that the spaces count as header and the data starts at 8 + len.
  std::uint64_t len = head.size();
  // Writes the length lowest byte first whatever the host's order: 300 becomes 2c 01 and six zero
  // bytes.
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>((len >> (8 * i)) & 0xff);
  return out + head + data;
}

// Holds the full contents of the files, not their paths.
struct ModelFiles {
  std::string config, tokenizer, weights;
};

inline ModelFiles tiny_model_files(const TinyShape& s = {}, std::uint32_t seed = 7) {
  return {tiny_config_json(s), tiny_tokenizer_json(), tiny_safetensors(s, seed)};
}

inline void write_file(const std::filesystem::path& p, const std::string& bytes) {
  std::filesystem::create_directories(p.parent_path());
  // Binary mode keeps newlines untouched; a translated byte would no longer match the blob's
  // address. An existing file is replaced.
  std::ofstream out(p, std::ios::binary);
  out << bytes;
}

// The commit the test repository's main branch names.
inline const char* kTestCommit = "0123456789abcdef0123456789abcdef01234567";

inline hub::ModelRepo test_repo(std::string repo = "test-org/tiny-bert") {
  return hub::ModelRepo{std::move(repo), "main"};
}

// The git object id of a file's bytes: how the hub addresses small files.
inline std::string git_blob_id(const std::string& bytes) {
  util::crypto::Sha1 h;
  // Git hashes the word blob, the size in decimal and a zero byte ahead of the contents. The zero
  // is built as a one-character string because a "\0" literal would convert to an empty one.
  h.update("blob " + std::to_string(bytes.size()) + std::string(1, '\0'));
  h.update(bytes);
  const auto d = h.finish();
  return util::crypto::hex_lower(d.data(), d.size());
}

struct StoredFile {
  const char* name;
  // Points into the ModelFiles passed to stored_files, which must outlive the list.
  const std::string* bytes;
  std::string address;  // the blob's name: its content address
};

// The model's files as the hub addresses them: the JSON files by git object
// id, the weights (a large file) by SHA-256.
inline std::vector<StoredFile> stored_files(const ModelFiles& f) {
  return {{"config.json", &f.config, git_blob_id(f.config)},
          {"tokenizer.json", &f.tokenizer, git_blob_id(f.tokenizer)},
          {"model.safetensors", &f.weights, util::crypto::sha256_hex(f.weights)}};
}

inline std::filesystem::path repo_folder(const std::filesystem::path& cache, const hub::ModelRepo& repo) {
  std::string folder = "models--" + repo.repo;
  // "test-org/tiny-bert" becomes "models--test-org--tiny-bert". The name must contain a slash:
  // without one, find returns npos and replace throws.
  folder.replace(folder.find('/'), 1, "--");
  return cache / folder;
}

// Lays the files out as the hub's own client leaves its cache: blobs named
// by content address, the commit's snapshot linking to them, and
// refs/<revision> naming the commit.
inline void prefill_cache(const std::filesystem::path& cache, const hub::ModelRepo& repo, const ModelFiles& f) {
  const auto dir = repo_folder(cache, repo);
  for (const auto& file : stored_files(f)) {
    write_file(dir / "blobs" / file.address, *file.bytes);
    const auto snap = dir / "snapshots" / kTestCommit / file.name;
    std::filesystem::create_directories(snap.parent_path());
    // The target is relative to the link's own folder, snapshots/<commit>, so two steps up reach
    // the repository folder and the links survive a move of the cache. Creating a link that
    // already exists throws, so each repository can be filled only once per cache folder.
    std::filesystem::create_symlink(std::filesystem::path("../../blobs") / file.address, snap);
  }
  // The ref holds the bare commit with no newline, and must name the same commit as the snapshot
  // folder above.
  write_file(dir / "refs" / repo.revision, kTestCommit);
}

// The reference: tokenizes (BERT normalizer, BERT pre-tokenizer, WordPiece,
// [CLS] ... [SEP], first 512 ids) and runs the BERT forward pass in float64
// with numpy, then mean-pools and normalises.
inline const char* kReferencePy = R"PY(
import json, struct, sys, unicodedata, math
import numpy as np

d = sys.argv[1]
cfg = json.load(open(d + "/config.json"))
tok = json.load(open(d + "/tokenizer.json"))
raw = open(d + "/model.safetensors", "rb").read()
n = struct.unpack("<Q", raw[:8])[0]
header = json.loads(raw[8:8 + n])
base = 8 + n
W = {}
for name, info in header.items():
    if name == "__metadata__":
        continue
    b, e = info["data_offsets"]
    W[name] = np.frombuffer(raw[base + b:base + e], dtype="<f4").astype(np.float64).reshape(info["shape"])

vocab = tok["model"]["vocab"]
added = sorted([(a["content"], a["id"]) for a in tok["added_tokens"]], key=lambda x: -len(x[0]))

def is_control(c):
    if c in "\t\n\r":
        return False
    return unicodedata.category(c) in ("Cc", "Cf", "Cn", "Co")

def is_ws(c):
    return c in " \t\n\r" or unicodedata.category(c) == "Zs" or c in "\u0085\u2028\u2029"

def is_cjk(cp):
    return (0x4E00 <= cp <= 0x9FFF or 0x3400 <= cp <= 0x4DBF or 0x20000 <= cp <= 0x2A6DF or
            0x2A700 <= cp <= 0x2B73F or 0x2B740 <= cp <= 0x2B81F or 0x2B820 <= cp <= 0x2CEAF or
            0xF900 <= cp <= 0xFAFF or 0x2F800 <= cp <= 0x2FA1F)

def is_punct(c):
    cp = ord(c)
    if 33 <= cp <= 47 or 58 <= cp <= 64 or 91 <= cp <= 96 or 123 <= cp <= 126:
        return True
    return unicodedata.category(c).startswith("P")

def normalize(s):
    s = "".join(" " if is_ws(c) else c for c in s if not (ord(c) == 0 or ord(c) == 0xFFFD or is_control(c)))
    s = "".join(" " + c + " " if is_cjk(ord(c)) else c for c in s)
    s = unicodedata.normalize("NFD", s)
    s = "".join(c for c in s if unicodedata.category(c) != "Mn")
    return "".join(c.lower() for c in s)

def pre_tokenize(s):
    words, cur = [], ""
    for c in s:
        if is_ws(c):
            if cur: words.append(cur)
            cur = ""
        elif is_punct(c):
            if cur: words.append(cur)
            words.append(c)
            cur = ""
        else:
            cur += c
    if cur: words.append(cur)
    return words

def wordpiece(w):
    if len(w) > 100:
        return [vocab["[UNK]"]]
    out, start = [], 0
    while start < len(w):
        end, found = len(w), None
        while end > start:
            piece = ("##" if start > 0 else "") + w[start:end]
            if piece in vocab:
                found = vocab[piece]
                break
            end -= 1
        if found is None:
            return [vocab["[UNK]"]]
        out.append(found)
        start = end
    return out

def encode(text):
    ids, seg, i = [], "", 0
    def flush(seg):
        for w in pre_tokenize(normalize(seg)):
            ids.extend(wordpiece(w))
    while i < len(text):
        hit = None
        for content, tid in added:
            if text.startswith(content, i):
                hit = (content, tid)
                break
        if hit:
            flush(seg); seg = ""
            ids.append(hit[1]); i += len(hit[0])
        else:
            seg += text[i]; i += 1
    flush(seg)
    return ([vocab["[CLS]"]] + ids + [vocab["[SEP]"]])[:512]

def erf(x):
    return np.vectorize(math.erf)(x)

def layer_norm(x, g, b, eps):
    mu = x.mean(-1, keepdims=True)
    var = ((x - mu) ** 2).mean(-1, keepdims=True)
    return (x - mu) / np.sqrt(var + eps) * g + b

def lin(x, p):
    return x @ W[p + ".weight"].T + W[p + ".bias"]

def forward(ids):
    eps = cfg["layer_norm_eps"]
    H, nh = cfg["hidden_size"], cfg["num_attention_heads"]
    dh = H // nh
    n = len(ids)
    x = W["embeddings.word_embeddings.weight"][ids] + W["embeddings.position_embeddings.weight"][:n] + \
        W["embeddings.token_type_embeddings.weight"][0]
    x = layer_norm(x, W["embeddings.LayerNorm.weight"], W["embeddings.LayerNorm.bias"], eps)
    for l in range(cfg["num_hidden_layers"]):
        p = "encoder.layer.%d." % l
        q = lin(x, p + "attention.self.query").reshape(n, nh, dh).transpose(1, 0, 2)
        k = lin(x, p + "attention.self.key").reshape(n, nh, dh).transpose(1, 0, 2)
        v = lin(x, p + "attention.self.value").reshape(n, nh, dh).transpose(1, 0, 2)
        s = q @ k.transpose(0, 2, 1) / math.sqrt(dh)
        s = np.exp(s - s.max(-1, keepdims=True))
        s = s / s.sum(-1, keepdims=True)
        ctx = (s @ v).transpose(1, 0, 2).reshape(n, H)
        a = layer_norm(lin(ctx, p + "attention.output.dense") + x,
                       W[p + "attention.output.LayerNorm.weight"], W[p + "attention.output.LayerNorm.bias"], eps)
        i = lin(a, p + "intermediate.dense")
        i = 0.5 * i * (1.0 + erf(i / math.sqrt(2.0)))
        x = layer_norm(lin(i, p + "output.dense") + a,
                       W[p + "output.LayerNorm.weight"], W[p + "output.LayerNorm.bias"], eps)
    m = x.mean(0)
    return m / np.sqrt((m * m).sum())

texts = json.load(open(d + "/texts.json"))
out = []
for t in texts:
    ids = encode(t)
    out.append({"ids": ids, "embedding": [float(v) for v in forward(ids)]})
json.dump(out, sys.stdout)
)PY";

}  // namespace zentu::cache::test
