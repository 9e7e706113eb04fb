#pragma once
// YAML text read into a tree of nodes, for the policy file and the task
// envelope readers. The tree keeps what a strict reader needs to refuse: each
// node's position, the style and tag of scalars, mapping entries in input
// order with repeated keys kept, and whether a node carried an anchor or came
// from an alias. Aliases are expanded (the anchored node is copied), within
// limits on the size and depth of the result, so an alias bomb or deeply
// nested text fails quickly with an error instead of growing memory or the
// stack.
//
// Scalars are plain text in the tree; `resolve` gives their value under the
// YAML 1.2 core schema, and `to_json` turns a node into a json::Value for
// callers that want a JSON tree. There is no YAML writer here.
//
// JSON text reads as YAML (flow style), with one difference of libyaml's:
// a \u escape is one code point, so a surrogate pair written as two \u
// escapes is refused; \U0001F600 or the character itself reads.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"
#include "util/result.hpp"

namespace zentu::yaml {

// A position in the text: line and column from 1 (the column counts
// characters, not bytes). Line 0 means no position is known.
struct Mark {
  std::size_t line = 0;
  std::size_t column = 0;
};

// An error of the reader or of a conversion.
struct Error {
  std::string message;  // without position
  Mark mark;
  // message + " at line L column C" (just the message when line is 0)
  std::string to_string() const;
};

// Texts of the errors that callers may match or show as they stand.
inline constexpr std::string_view kEmptyStream = "EOF while parsing a value";
inline constexpr std::string_view kMoreThanOneDocument =
    "deserializing from YAML containing more than one document is not supported";
inline constexpr std::string_view kTooDeep = "recursion limit exceeded";

// Default limits. Depth counts nested sequences and mappings (the root
// collection is level 1), alias copies included. Nodes and scalar bytes
// count everything the tree holds after alias expansion, across all
// documents of the text; a policy or envelope file is far below both.
inline constexpr std::size_t kMaxDepth = 128;
inline constexpr std::size_t kMaxNodes = 250'000;
inline constexpr std::size_t kMaxScalarBytes = 64 * 1024 * 1024;

struct Limits {
  // Beyond it: kTooDeep. Keep it in the thousands at most: trees are built,
  // converted and freed recursively.
  std::size_t max_depth = kMaxDepth;
  // Beyond them: "too many nodes (more than N)", "too much scalar text
  // (more than N bytes)".
  std::size_t max_nodes = kMaxNodes;
  std::size_t max_scalar_bytes = kMaxScalarBytes;
};

enum class NodeKind : std::uint8_t { Scalar, Sequence, Mapping };

enum class ScalarStyle : std::uint8_t { Plain, SingleQuoted, DoubleQuoted, Literal, Folded };

struct Entry;

struct Node {
  NodeKind kind = NodeKind::Scalar;
  ScalarStyle style = ScalarStyle::Plain;  // scalars only
  // The node was written with an anchor (&a), or is the copy an alias (*a)
  // stood for. Inside a copy, nodes keep the flags of the original.
  bool anchored = false;
  bool alias = false;
  // Where the node starts; for an alias copy, where the alias was written
  // (the nodes inside the copy keep the positions of the original).
  Mark start;
  // The tag as written, with the handle resolved: "" when none was written,
  // "!" and "!name" for local tags, "tag:yaml.org,2002:str" for "!!str", the
  // text inside "!<...>" for verbatim tags.
  std::string tag;
  std::string text;            // scalars: the text, escapes and folding applied
  std::vector<Node> items;     // sequences: the elements
  std::vector<Entry> entries;  // mappings: the entries in input order, repeated keys kept

  bool is_scalar() const { return kind == NodeKind::Scalar; }
  bool is_sequence() const { return kind == NodeKind::Sequence; }
  bool is_mapping() const { return kind == NodeKind::Mapping; }
};

struct Entry {
  Node key;
  Node value;
};

// Reads every document of a UTF-8 text (a byte order mark at the start is
// skipped). A text with no document (empty, only comments or white space)
// gives an empty list. Errors: libyaml's own texts with their position,
// "unknown anchor `a`", "alias `*a` refers to the node that contains it",
// and the limits above.
util::Result<std::vector<Node>, Error> parse_stream(std::string_view text, const Limits& limits = {});

// Reads a text that must hold exactly one document and returns its root.
// No document is kEmptyStream; a second one is kMoreThanOneDocument at the
// position where it starts (reading stops there).
util::Result<Node, Error> parse_document(std::string_view text, const Limits& limits = {});

// ---- scalar values ----------------------------------------------------------

enum class ScalarType : std::uint8_t {
  Null,
  Bool,
  Int,            // fits u64 (non-negative) or i64 (negative)
  IntOutOfRange,  // written as an integer, fits neither
  Float,
  String,
  Invalid,  // not a scalar, or a text that does not fit its core tag (!!int x)
};

struct Scalar {
  ScalarType type = ScalarType::String;
  bool boolean = false;
  bool negative = false;  // Int: the value is `i` (else `u`)
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double d = 0;  // Float; may be infinite or NaN (.inf, .nan, 1e400)
};

// The value of a scalar under the YAML 1.2 core schema:
// - quoted, literal and folded scalars are strings; so is a scalar tagged
//   "!" or "!!str";
// - a plain scalar is null for "", "~", "null", "Null", "NULL"; a boolean for
//   true/True/TRUE/false/False/FALSE; an integer for [-+]?[0-9]+ (decimal),
//   0o[0-7]+ (octal), 0x[0-9a-fA-F]+ (hex); a float for
//   [-+]?(.[0-9]+|[0-9]+(.[0-9]*)?)([eE][-+]?[0-9]+)?, [-+]?.inf (also .Inf,
//   .INF) and .nan (.NaN, .NAN); a string otherwise (so "yes", "on", "0777"
//   read as 777, not as YAML 1.1 would);
// - a scalar tagged !!null, !!bool, !!int or !!float is read by that rule
//   whatever its style (!!float also takes an integer text), and is Invalid
//   when its text does not fit; other tags leave the rules above unchanged.
Scalar resolve(const Node& node);

// ---- JSON trees -------------------------------------------------------------

struct JsonOptions {
  // A key that occurs twice in one mapping is "duplicate key `k`" at the
  // second one; off, the later entry wins.
  bool reject_duplicate_keys = true;
  // A node with a local tag (one that starts with "!") anywhere, keys
  // included, is "local tag `!x` is not supported".
  bool reject_local_tags = false;
  // A float anywhere is "number is not an integer".
  bool reject_floats = false;
};

// The node as a JSON value: null, booleans, integers (u64 or i64), floats
// and strings by `resolve`; sequences as arrays; mappings as objects whose
// keys are the text of each scalar key as written (so `1: x` has the key
// "1"). Errors, at the node concerned: "non-scalar key",
// "integer out of range", "non-finite number has no JSON form",
// "text does not fit its tag `T`", and those of the options.
util::Result<json::Value, Error> to_json(const Node& node, const JsonOptions& options = {});

}  // namespace zentu::yaml
