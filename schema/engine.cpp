/*
 * Compiles a JSON Schema into a graph of nodes and walks values along it. Builder stores the
 * documents, indexes their resources and anchors, turns each schema value it reaches into one
 * node, then links the queued references and refuses loops that never move into the value.
 * Evaluator follows the graph, either sending failures to a callback or stopping quietly at the
 * first one, under a deadline and a depth limit. Nodes point at each other and into the documents,
 * so both are owned together by the validator. The same machinery, fed with embedded documents,
 * yields the meta-schema validator that `build` can run first.
 */
#include "schema/engine.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <deque>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <time.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "schema/ecma_regex.hpp"
#include "schema/formats.hpp"

namespace zentu_schema::engine {

using zentu::json::Value;
using zentu::util::Result;
using zentu::util::unexpected;

namespace {

// ---- values -------------------------------------------------------------------

enum TypeBit : std::uint8_t {
  // The types are single bits, so a `type` keyword naming several becomes one mask and the check
  // is a single `&`.
  kNull = 1,
  kBoolean = 2,
  kObject = 4,
  kArray = 8,
  kNumber = 16,
  kString = 32,
  kInteger = 64,
};

// Infinity and NaN are not integral; 2.0 is.
bool integral_double(double d) { return std::isfinite(d) && d == std::floor(d); }

std::uint8_t type_bits(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null: return kNull;
    case Value::value_t::boolean: return kBoolean;
    case Value::value_t::object: return kObject;
    case Value::value_t::array: return kArray;
    case Value::value_t::string: return kString;
    case Value::value_t::number_unsigned:
    case Value::value_t::number_integer: return kNumber | kInteger;
    // A float with a whole value carries both bits, so 1.0 satisfies `integer` while 1.5 satisfies
    // only `number`.
    case Value::value_t::number_float: return integral_double(v.get<double>()) ? (kNumber | kInteger) : kNumber;
    default: return 0;
  }
}

// An unknown name gives none, which the builder turns into an error.
std::optional<std::uint8_t> type_named(std::string_view name) {
  if (name == "null") return kNull;
  if (name == "boolean") return kBoolean;
  if (name == "object") return kObject;
  if (name == "array") return kArray;
  if (name == "number") return kNumber;
  if (name == "string") return kString;
  if (name == "integer") return kInteger;
  return std::nullopt;
}

bool is_int_kind(const Value& v) { return v.is_number_unsigned() || v.is_number_integer(); }

// Requires an integer kind. 128 bits hold both the negative and the full unsigned 64-bit range, so
// -1 and 18446744073709551615 compare correctly.
__int128 as_i128(const Value& v) {
  if (v.is_number_unsigned()) return static_cast<__int128>(v.get<std::uint64_t>());
  return static_cast<__int128>(v.get<std::int64_t>());
}

// Exact on x86-64, whose long double holds every 64-bit integer and double.
long double as_long_double(const Value& v) {
  if (v.is_number_unsigned()) return static_cast<long double>(v.get<std::uint64_t>());
  if (v.is_number_integer()) return static_cast<long double>(v.get<std::int64_t>());
  return static_cast<long double>(v.get<double>());
}

// Numbers compared by value, whatever their kinds: 1 equals 1.0.
int compare_numbers(const Value& a, const Value& b) {
  if (is_int_kind(a) && is_int_kind(b)) {
    const __int128 x = as_i128(a), y = as_i128(b);
    return x < y ? -1 : x > y ? 1 : 0;
  }
  // Reached when at least one side is a float. Converting to double instead would make
  // 9007199254740993 equal to 9007199254740992.0; the wider type keeps them apart.
  const long double x = as_long_double(a), y = as_long_double(b);
  return x < y ? -1 : x > y ? 1 : 0;
}

// The three number kinds share a rank, so 1 and 1.0 reach the numeric comparison instead of being
// ordered by kind.
int rank(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null: return 0;
    case Value::value_t::boolean: return 1;
    case Value::value_t::number_unsigned:
    case Value::value_t::number_integer:
    case Value::value_t::number_float: return 2;
    case Value::value_t::string: return 3;
    case Value::value_t::array: return 4;
    case Value::value_t::object: return 5;
    default: return 6;
  }
}

// A total order in which two values are equal exactly when JSON Schema
// calls them equal.
int compare_values(const Value& a, const Value& b) {
  const int ra = rank(a), rb = rank(b);
  if (ra != rb) return ra < rb ? -1 : 1;
  switch (ra) {
    case 1: return static_cast<int>(a.get<bool>()) - static_cast<int>(b.get<bool>());
    case 2: return compare_numbers(a, b);
    case 3: {
      const int c = a.get_ref<const Value::string_t&>().compare(b.get_ref<const Value::string_t&>());
      return c < 0 ? -1 : c > 0 ? 1 : 0;
    }
    case 4: {
      const auto& x = a.get_ref<const Value::array_t&>();
      const auto& y = b.get_ref<const Value::array_t&>();
      for (std::size_t i = 0; i < x.size() && i < y.size(); ++i)
        if (int c = compare_values(x[i], y[i])) return c;
      // With a common prefix, the shorter array comes first.
      return x.size() < y.size() ? -1 : x.size() > y.size() ? 1 : 0;
    }
    case 5: {
      const auto& x = a.get_ref<const Value::object_t&>();
      const auto& y = b.get_ref<const Value::object_t&>();
      auto i = x.begin();
      auto j = y.begin();
      // Members are compared pairwise in iteration order, which relies on objects iterating by
      // sorted key. Two objects written with their keys in different orders then compare equal.
      for (; i != x.end() && j != y.end(); ++i, ++j) {
        if (int c = i->first.compare(j->first)) return c < 0 ? -1 : 1;
        if (int c = compare_values(i->second, j->second)) return c;
      }
      return x.size() < y.size() ? -1 : x.size() > y.size() ? 1 : 0;
    }
    default: return 0;
  }
}

bool equal_values(const Value& a, const Value& b) { return compare_values(a, b) == 0; }

bool all_unique(const Value::array_t& items) {
  if (items.size() < 2) return true;
  // Short arrays are compared pair by pair without allocating. Longer ones are sorted through
  // pointers, which copies no value and puts equal values next to each other, so checking
  // neighbours is enough.
  if (items.size() <= 16) {
    for (std::size_t i = 0; i < items.size(); ++i)
      for (std::size_t j = i + 1; j < items.size(); ++j)
        if (equal_values(items[i], items[j])) return false;
    return true;
  }
  std::vector<const Value*> sorted;
  sorted.reserve(items.size());
  for (const auto& v : items) sorted.push_back(&v);
  std::sort(sorted.begin(), sorted.end(), [](const Value* a, const Value* b) { return compare_values(*a, *b) < 0; });
  for (std::size_t i = 1; i < sorted.size(); ++i)
    if (equal_values(*sorted[i - 1], *sorted[i])) return false;
  return true;
}

// The argument must be a number.
bool whole(const Value& v) { return is_int_kind(v) || integral_double(v.get<double>()); }

// |v| as digits × 10^exponent, exactly for integers and, for a double, from
// the shortest decimal that reads back as it: the number as the client
// wrote it, whatever its spelling (0.07, 7e-2, 7.0e-2).
struct Decimal {
  // 19.99 is held as digits 1999 with exponent -2. The sign is dropped because it does not affect
  // divisibility.
  std::uint64_t digits = 0;
  int exponent = 0;
};

Decimal decimal_of(const Value& v) {
  Decimal d;
  if (v.is_number_unsigned()) {
    d.digits = v.get<std::uint64_t>();
  } else if (v.is_number_integer()) {
    const auto i = v.get<std::int64_t>();
    // Negated in unsigned arithmetic, since the lowest signed value has no positive signed
    // counterpart.
    d.digits = i < 0 ? 0 - static_cast<std::uint64_t>(i) : static_cast<std::uint64_t>(i);
  } else {
    char buf[64];
    // Without a precision argument `to_chars` writes the shortest text that reads back as the same
    // double, and the scientific format guarantees the `e` searched for below.
    const auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(v.get<double>()), std::chars_format::scientific);
    const std::string_view text(buf, static_cast<std::size_t>(r.ptr - buf));  // "1.999e+01"
    const auto e = text.find('e');
    int fraction = 0;
    bool after_point = false;
    for (char c : text.substr(0, e)) {
      if (c == '.') {
        after_point = true;
        continue;
      }
      d.digits = d.digits * 10 + static_cast<std::uint64_t>(c - '0');  // at most 17 digits
      if (after_point) ++fraction;
    }
    int exponent = 0;
    // `from_chars` does not accept a leading plus, so it is skipped; a minus is kept. For
    // 1.999e+01 the exponent is 1 and three digits follow the point, which gives 1 - 3 = -2.
    std::from_chars(text.data() + e + (text[e + 1] == '+' ? 2 : 1), text.data() + text.size(), exponent);
    d.exponent = exponent - fraction;
  }
  // Trailing zeros move into the exponent, so 100 becomes 1 with exponent 2. Zero is excluded
  // because it would never leave the loop.
  while (d.digits != 0 && d.digits % 10 == 0) {
    d.digits /= 10;
    ++d.exponent;
  }
  return d;
}

using u128 = unsigned __int128;

// Square-and-multiply; m must not be zero. Both factors stay below m, so a product fits 128 bits.
// For 10^3 mod 7 the base starts as 3, the result becomes 3, the base becomes 2 and the result
// ends as 6.
std::uint64_t pow10_mod(unsigned exponent, std::uint64_t m) {
  u128 result = 1 % m, base = 10 % m;
  for (; exponent; exponent >>= 1) {
    if (exponent & 1) result = result * base % m;
    base = base * base % m;
  }
  return static_cast<std::uint64_t>(result);
}

// Is v a whole multiple of m (m > 0)? Whole numbers by their exact
// remainder; a decimal divisor by decimal arithmetic on both numbers, so
// 19.99 is a multiple of 0.01 and 1e17 is not one of 7.
bool multiple_of(const Value& v, const Value& m) {
  if (is_int_kind(v) && is_int_kind(m)) {
    const __int128 d = as_i128(m);
    // The zero test guards the division; the builder already refuses divisors that are not
    // positive.
    return d == 0 || as_i128(v) % d == 0;
  }
  if (whole(m)) {
    if (!whole(v)) return false;  // a multiple of a whole number is whole
    // x86-64's long double holds every 64-bit integer and double exactly,
    // and the remainder of two of them is exact.
    const long double d = as_long_double(m);
    return d == 0 || std::fmod(as_long_double(v), d) == 0;
  }
  const Decimal a = decimal_of(v), b = decimal_of(m);
  // Zero is a multiple of everything, and a zero divisor must not reach the remainder below.
  if (a.digits == 0 || b.digits == 0) return true;
  // a.digits × 10^(a.exponent - e) against b.digits × 10^(b.exponent - e).
  const int e = std::min(a.exponent, b.exponent);
  const unsigned scale_a = static_cast<unsigned>(a.exponent - e);
  const unsigned scale_b = static_cast<unsigned>(b.exponent - e);
  if (scale_b > 0) {
    // The divisor carries the zeros: it exceeds any 20-digit dividend past 10^19.
    if (scale_b > 19) return false;
    // With at most 19 added zeros the product stays below 2^128. For 0.05 and 0.5 the divisor
    // becomes 50, and 5 % 50 is not zero, so 0.05 is no multiple.
    u128 divisor = b.digits;
    for (unsigned i = 0; i < scale_b; ++i) divisor *= 10;
    return static_cast<u128>(a.digits) % divisor == 0;
  }
  const std::uint64_t divisor = b.digits;
  // Here the dividend carries the zeros, possibly hundreds of them, so the power is reduced modulo
  // the divisor instead of being computed. For 1 and 0.25 this is 1 × (100 mod 25), which is 0: a
  // multiple.
  return static_cast<u128>(a.digits % divisor) * pow10_mod(scale_a, divisor) % divisor == 0;
}

// Counts the bytes that do not continue a UTF-8 sequence, so the two bytes of é count once. The
// text is taken to be valid UTF-8.
std::uint64_t code_points(std::string_view s) {
  std::uint64_t n = 0;
  for (char c : s)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

// Escapes a key for use in a JSON Pointer: `a/b` is appended as `/a~1b`.
void append_pointer_segment(std::string& out, std::string_view key) {
  out += '/';
  for (char c : key) {
    if (c == '~') out += "~0";
    else if (c == '/') out += "~1";
    else out += c;
  }
}

// ---- nodes ----------------------------------------------------------------------

struct Node {
  // True and False are the boolean schemas; evaluation answers them at once and reads none of the
  // keyword fields.
  enum class Kind : std::uint8_t { True, False, Object };
  Kind kind = Kind::Object;
  // The node's position in Impl::nodes, which the cycle search uses to address its table.
  std::size_t index = 0;
  std::string location;            // "#/properties/a", or "<resource>#/..." outside the root document
  bool needs_annotations = false;  // has unevaluatedProperties or unevaluatedItems

  std::uint8_t types = 0;
  // Kept apart from the mask because an empty mask is a `type` that nothing satisfies, while an
  // absent `type` accepts everything.
  bool has_type = false;
  // Both reference links stay null while keywords are read; `finish` fills them once the referring
  // node exists.
  const Node* ref = nullptr;
  const Node* dynamic_ref = nullptr;
  std::vector<const Node*> all_of, any_of, one_of;
  const Node* not_ = nullptr;
  const Node* if_ = nullptr;
  const Node* then_ = nullptr;
  const Node* else_ = nullptr;
  std::vector<std::pair<std::string, const Node*>> properties;  // sorted by key
  std::vector<std::pair<std::shared_ptr<const re2::RE2>, const Node*>> pattern_properties;
  const Node* additional_properties = nullptr;
  const Node* unevaluated_properties = nullptr;
  const Node* property_names = nullptr;
  std::vector<std::pair<std::string, std::vector<std::string>>> dependent_required;
  std::vector<std::pair<std::string, const Node*>> dependent_schemas;
  std::vector<std::string> required;
  std::optional<std::uint64_t> min_properties, max_properties, min_items, max_items, min_length, max_length,
      min_contains, max_contains;
  std::vector<const Node*> prefix_items;
  const Node* items = nullptr;
  const Node* contains = nullptr;
  const Node* unevaluated_items = nullptr;
  bool unique_items = false;
  std::shared_ptr<const re2::RE2> pattern;
  std::optional<formats::Format> format;
  // These point at the numbers and values inside the stored document, so the original number kind
  // is kept for exact comparison. They are valid only as long as the document stays where it is.
  const Value* minimum = nullptr;
  const Value* maximum = nullptr;
  const Value* exclusive_minimum = nullptr;
  const Value* exclusive_maximum = nullptr;
  const Value* multiple_of = nullptr;
  const Value* enum_values = nullptr;
  const Value* const_value = nullptr;

  // A binary search, so `properties` must be in ascending key order.
  const Node* property(std::string_view key) const {
    auto it = std::lower_bound(properties.begin(), properties.end(), key,
                               [](const auto& p, std::string_view k) { return p.first < k; });
    return it != properties.end() && it->first == key ? it->second : nullptr;
  }
};

}  // namespace

struct Validator::Impl {
  std::deque<Value> documents;  // the schemas, kept for the nodes that point into them
  // Appending to a deque leaves existing elements in place, which the raw pointers between nodes
  // depend on. A vector would invalidate them as it grows.
  std::deque<Node> nodes;
  const Node* root = nullptr;
  bool assert_formats = true;
};

namespace {

// ---- evaluation -------------------------------------------------------------------

// The keyword of a `false` subschema's failure.
constexpr std::string_view kFalseSchema = "false schema";

// Evaluation frames allowed on one walk; deeper schemas or values are
// refused instead of running the thread out of stack.
constexpr unsigned kMaxEvalDepth = 4000;

// Which properties or items of the value under evaluation were evaluated.
struct Annotations {
  // Marks are kept by position: entry i belongs to the i-th member in iteration order, not to a
  // key.
  std::vector<bool> props;
  std::vector<bool> items;

  // Sizes the marks for one value and clears them when the size changes. Scalars leave both lists
  // empty.
  void fit(const Value& v) {
    if (v.is_object() && props.size() != v.size()) props.assign(v.size(), false);
    if (v.is_array() && items.size() != v.size()) items.assign(v.size(), false);
  }
  // Adds marks and never removes one. The bounds tolerate a set that was never fitted.
  void merge(const Annotations& o) {
    for (std::size_t i = 0; i < o.props.size() && i < props.size(); ++i)
      if (o.props[i]) props[i] = true;
    for (std::size_t i = 0; i < o.items.size() && i < items.size(); ++i)
      if (o.items[i]) items[i] = true;
  }
};

// Serves a single walk: once stopped_ is set nothing clears it, and every later `eval` returns
// false at once.
class Evaluator {
 public:
  Evaluator(bool assert_formats, Deadline deadline, const std::function<Next(const Failure&)>* sink)
      : assert_formats_(assert_formats), deadline_(deadline), sink_(sink) {}

  // Without a callback the walk is quiet, which is what keeps `fail` from using a null sink_.
  bool run(const Node* root, const Value& v) { return eval(root, v, nullptr, sink_ != nullptr); }
  Outcome outcome() const { return outcome_; }

 private:
  // Adds a segment to the shared path and cuts it off again on leaving the scope, including the
  // early returns hidden in ZS_CHECK. Quiet walks pass false and build no text.
  struct PathGuard {
    PathGuard(Evaluator& e, bool on, std::string_view key) : e_(e), on_(on), size_(e.path_.size()) {
      if (on_) append_pointer_segment(e_.path_, key);
    }
    PathGuard(Evaluator& e, bool on, std::size_t index) : e_(e), on_(on), size_(e.path_.size()) {
      if (on_) {
        e_.path_ += '/';
        e_.path_ += std::to_string(index);
      }
    }
    ~PathGuard() {
      if (on_) e_.path_.resize(size_);
    }
    Evaluator& e_;
    bool on_;
    std::size_t size_;
  };

  // Always returns false, so a call can stand directly as the failed expression in ZS_CHECK.
  bool fail(const Node* n, std::string_view keyword, bool report) {
    if (!report || stopped_) return false;
    Failure f;
    f.instance_path = path_;
    f.keyword = std::string(keyword);
    f.schema_path = n->location;
    // A `false` schema has no keyword of its own, so its location alone is the path.
    if (keyword != kFalseSchema) f.schema_path += "/" + f.keyword;
    // A stop requested by the callback leaves outcome_ as Completed, unlike a passed deadline or
    // too much depth.
    if ((*sink_)(f) == Next::Stop) stopped_ = true;
    return false;
  }

  bool expired() {
    if (stopped_) return true;
    if (deadline_.passed()) {
      stopped_ = true;
      outcome_ = Outcome::Expired;
    }
    return stopped_;
  }

  bool eval(const Node* n, const Value& v, Annotations* out, bool report);
  bool eval_number(const Node* n, const Value& v, bool report);
  bool eval_string(const Node* n, const Value& v, bool report);
  bool eval_array(const Node* n, const Value& v, Annotations* mine, bool report);
  bool eval_object(const Node* n, const Value& v, Annotations* mine, bool report);
  bool eval_in_place(const Node* n, const Value& v, Annotations* mine, bool report);
  bool eval_unevaluated(const Node* n, const Value& v, Annotations* mine, bool report);

  bool assert_formats_;
  Deadline deadline_;
  const std::function<Next(const Failure&)>* sink_;
  // JSON Pointer of the value being evaluated, empty at the root; only kept up in a reporting
  // walk.
  std::string path_;
  bool stopped_ = false;
  Outcome outcome_ = Outcome::Completed;
  unsigned depth_ = 0;
};

// A keyword failed: in a quiet walk the node fails at once; in a reporting
// walk evaluation goes on to find the other failures.
#define ZS_CHECK(expr)                       \
  do {                                       \
    if (!(expr)) {                           \
      valid = false;                         \
      if (!report || stopped_) return false; \
    }                                        \
  } while (0)

// Evaluates one value against one node. `out` receives the evaluated properties and items only if
// the node accepts the value; null means that the caller has no use for them.
bool Evaluator::eval(const Node* n, const Value& v, Annotations* out, bool report) {
  if (expired()) return false;
  if (n->kind == Node::Kind::True) return true;
  if (n->kind == Node::Kind::False) return fail(n, kFalseSchema, report);
  if (depth_ >= kMaxEvalDepth) {
    stopped_ = true;
    outcome_ = Outcome::TooDeep;
    return false;
  }
  ++depth_;
  // Restores the depth on every way out, including the returns inside the macro.
  struct Leave {
    unsigned& d;
    ~Leave() { --d; }
  } leave{depth_};

  // Marks cost memory per member, so they are gathered only when the caller or this node's own
  // unevaluated keywords need them.
  const bool collect = out != nullptr || n->needs_annotations;
  Annotations local;
  Annotations* mine = nullptr;
  if (collect && (v.is_object() || v.is_array())) {
    // Gathered separately from `out` so that a node which fails later leaves no marks with its
    // caller.
    local.fit(v);
    mine = &local;
  }
  bool valid = true;

  if (n->has_type && (type_bits(v) & n->types) == 0) ZS_CHECK(fail(n, "type", report));
  if (n->enum_values) {
    bool found = false;
    for (const auto& e : *n->enum_values)
      if (equal_values(e, v)) {
        found = true;
        break;
      }
    if (!found) ZS_CHECK(fail(n, "enum", report));
  }
  if (n->const_value && !equal_values(*n->const_value, v)) ZS_CHECK(fail(n, "const", report));
  // Keywords for another type than the value's are skipped, so `minLength` does not constrain a
  // number.
  if (v.is_number()) ZS_CHECK(eval_number(n, v, report));
  else if (v.is_string()) ZS_CHECK(eval_string(n, v, report));
  else if (v.is_array()) ZS_CHECK(eval_array(n, v, mine, report));
  else if (v.is_object()) ZS_CHECK(eval_object(n, v, mine, report));
  ZS_CHECK(eval_in_place(n, v, mine, report));
  // Must come last: it looks at what the keywords above, including references and combinators,
  // have marked.
  if (n->unevaluated_items || n->unevaluated_properties) ZS_CHECK(eval_unevaluated(n, v, mine, report));

  if (valid && out && mine) out->merge(*mine);
  // An interrupted walk counts as not valid, even if nothing had failed so far.
  return valid && !stopped_;
}

// Bounds are compared by value, so 5.0 meets a `minimum` of 5 but not an `exclusiveMinimum` of 5.
bool Evaluator::eval_number(const Node* n, const Value& v, bool report) {
  bool valid = true;
  if (n->minimum && compare_numbers(v, *n->minimum) < 0) ZS_CHECK(fail(n, "minimum", report));
  if (n->maximum && compare_numbers(v, *n->maximum) > 0) ZS_CHECK(fail(n, "maximum", report));
  if (n->exclusive_minimum && compare_numbers(v, *n->exclusive_minimum) <= 0)
    ZS_CHECK(fail(n, "exclusiveMinimum", report));
  if (n->exclusive_maximum && compare_numbers(v, *n->exclusive_maximum) >= 0)
    ZS_CHECK(fail(n, "exclusiveMaximum", report));
  if (n->multiple_of && !multiple_of(v, *n->multiple_of)) ZS_CHECK(fail(n, "multipleOf", report));
  return valid;
}

bool Evaluator::eval_string(const Node* n, const Value& v, bool report) {
  bool valid = true;
  const auto& s = v.get_ref<const Value::string_t&>();
  // The text is scanned for its length only when a limit exists, and once for both limits.
  if (n->min_length || n->max_length) {
    const std::uint64_t len = code_points(s);
    if (n->min_length && len < *n->min_length) ZS_CHECK(fail(n, "minLength", report));
    if (n->max_length && len > *n->max_length) ZS_CHECK(fail(n, "maxLength", report));
  }
  // The search is unanchored: a pattern without `^` and `$` may match anywhere in the string.
  if (n->pattern && !regex::search(*n->pattern, s)) ZS_CHECK(fail(n, "pattern", report));
  if (assert_formats_ && n->format && !formats::check(*n->format, s)) ZS_CHECK(fail(n, "format", report));
  return valid;
}

bool Evaluator::eval_array(const Node* n, const Value& v, Annotations* mine, bool report) {
  bool valid = true;
  const auto& items = v.get_ref<const Value::array_t&>();
  const std::size_t size = items.size();
  if (n->min_items && size < *n->min_items) ZS_CHECK(fail(n, "minItems", report));
  if (n->max_items && size > *n->max_items) ZS_CHECK(fail(n, "maxItems", report));
  if (n->unique_items && !all_unique(items)) ZS_CHECK(fail(n, "uniqueItems", report));
  // An array shorter than `prefixItems` is checked only against the schemas it has items for.
  const std::size_t prefix = std::min(size, n->prefix_items.size());
  for (std::size_t i = 0; i < prefix; ++i) {
    PathGuard g(*this, report, i);
    ZS_CHECK(eval(n->prefix_items[i], items[i], nullptr, report));
    // In a reporting walk this is reached even if the item failed, which keeps the unevaluated
    // check from reporting the same item a second time.
    if (mine) mine->items[i] = true;
  }
  if (n->items && size > n->prefix_items.size()) {
    // `items: false` gives one failure for the array instead of one for each surplus item.
    if (n->items->kind == Node::Kind::False) {
      ZS_CHECK(fail(n, "items", report));
    } else {
      for (std::size_t i = n->prefix_items.size(); i < size; ++i) {
        PathGuard g(*this, report, i);
        ZS_CHECK(eval(n->items, items[i], nullptr, report));
      }
    }
    if (mine)
      for (std::size_t i = n->prefix_items.size(); i < size; ++i) mine->items[i] = true;
  }
  if (n->contains) {
    std::uint64_t matched = 0;
    for (std::size_t i = 0; i < size; ++i) {
      // Evaluated quietly, since an item that does not match is no failure in itself.
      if (eval(n->contains, items[i], nullptr, false)) {
        ++matched;
        if (mine) mine->items[i] = true;
      }
      // After an interruption the count is incomplete and must not be judged.
      if (stopped_) return false;
    }
    // Without `minContains` one match is needed; with 0, an array without matches passes.
    const std::uint64_t least = n->min_contains.value_or(1);
    if (matched < least) ZS_CHECK(fail(n, "contains", report));
    if (n->max_contains && matched > *n->max_contains) ZS_CHECK(fail(n, "contains", report));
  }
  return valid;
}

bool Evaluator::eval_object(const Node* n, const Value& v, Annotations* mine, bool report) {
  bool valid = true;
  const auto& members = v.get_ref<const Value::object_t&>();
  const std::size_t size = members.size();
  if (n->min_properties && size < *n->min_properties) ZS_CHECK(fail(n, "minProperties", report));
  if (n->max_properties && size > *n->max_properties) ZS_CHECK(fail(n, "maxProperties", report));
  for (const auto& r : n->required)
    if (members.find(r) == members.end()) ZS_CHECK(fail(n, "required", report));
  // A list applies only if the property it hangs on is present.
  for (const auto& [prop, needed] : n->dependent_required) {
    if (members.find(prop) == members.end()) continue;
    for (const auto& r : needed)
      if (members.find(r) == members.end()) ZS_CHECK(fail(n, "dependentRequired", report));
  }
  const bool walk_members = !n->properties.empty() || !n->pattern_properties.empty() || n->additional_properties;
  if (walk_members) {
    // Runs in step with the members because marks are kept by position; it has to advance for
    // every member, matched or not.
    std::size_t i = 0;
    for (const auto& [key, child] : members) {
      // One member against many patterns costs a search each: the deadline
      // is checked between members and between patterns.
      if (expired()) return false;
      // A key may be covered by `properties` and by several patterns at once, and all of them
      // apply. `additionalProperties` gets only the keys that none of them covered.
      bool matched = false;
      if (const Node* p = n->property(key)) {
        matched = true;
        PathGuard g(*this, report, key);
        ZS_CHECK(eval(p, child, nullptr, report));
      }
      for (const auto& [re, sub] : n->pattern_properties) {
        if (expired()) return false;
        if (!regex::search(*re, key)) continue;
        matched = true;
        PathGuard g(*this, report, key);
        ZS_CHECK(eval(sub, child, nullptr, report));
      }
      if (!matched && n->additional_properties) {
        matched = true;
        // Reported at the object under `additionalProperties`, once per surplus member, instead of
        // descending into a `false` schema.
        if (n->additional_properties->kind == Node::Kind::False) {
          ZS_CHECK(fail(n, "additionalProperties", report));
        } else {
          PathGuard g(*this, report, key);
          ZS_CHECK(eval(n->additional_properties, child, nullptr, report));
        }
      }
      if (matched && mine) mine->props[i] = true;
      ++i;
    }
  }
  if (n->property_names) {
    for (const auto& [key, child] : members) {
      (void)child;
      // The key is wrapped as a JSON string so that it can be evaluated like a value. The walk is
      // quiet, and a rejected key is reported as one `propertyNames` failure.
      if (!eval(n->property_names, Value(key), nullptr, false)) {
        if (stopped_) return false;
        ZS_CHECK(fail(n, "propertyNames", report));
      }
    }
  }
  // The schema applies to the object itself rather than to the property's value, so its marks
  // count for this node.
  for (const auto& [prop, sub] : n->dependent_schemas)
    if (members.find(prop) != members.end()) ZS_CHECK(eval(sub, v, mine, report));
  return valid;
}

// Applies the subschemas that look at the same value instead of a child. They pass on `mine`, so
// what an accepting branch evaluated counts as evaluated here.
bool Evaluator::eval_in_place(const Node* n, const Value& v, Annotations* mine, bool report) {
  bool valid = true;
  if (n->ref) ZS_CHECK(eval(n->ref, v, mine, report));
  if (n->dynamic_ref) ZS_CHECK(eval(n->dynamic_ref, v, mine, report));
  for (const Node* sub : n->all_of) ZS_CHECK(eval(sub, v, mine, report));
  if (!n->any_of.empty()) {
    bool any = false;
    for (const Node* sub : n->any_of) {
      Annotations branch;
      if (mine) branch.fit(v);
      // Branches run quietly; only the failure of the whole `anyOf` is reported.
      const bool ok = eval(sub, v, mine ? &branch : nullptr, false);
      if (stopped_) return false;
      if (ok) {
        any = true;
        // One match settles validity, but when marks are gathered the other branches must still
        // run. If one branch covers property a and another b, both must be marked before
        // `unevaluatedProperties` is checked.
        if (!mine) break;
        mine->merge(branch);
      }
    }
    if (!any) ZS_CHECK(fail(n, "anyOf", report));
  }
  if (!n->one_of.empty()) {
    int passed = 0;
    // Held back until the loop has ended, because a second match makes the `oneOf` fail.
    Annotations chosen;
    for (const Node* sub : n->one_of) {
      Annotations branch;
      if (mine) branch.fit(v);
      const bool ok = eval(sub, v, mine ? &branch : nullptr, false);
      if (stopped_) return false;
      if (ok && ++passed == 1 && mine) chosen = std::move(branch);
      // Two matches already decide the result, so the remaining branches are not evaluated.
      if (passed > 1) break;
    }
    if (passed != 1) ZS_CHECK(fail(n, "oneOf", report));
    else if (mine) mine->merge(chosen);
  }
  if (n->not_) {
    // Takes no marks: a subschema that has to fail evaluates nothing on behalf of this node.
    const bool ok = eval(n->not_, v, nullptr, false);
    if (stopped_) return false;
    if (ok) ZS_CHECK(fail(n, "not", report));
  }
  if (n->if_) {
    Annotations cond;
    if (mine) cond.fit(v);
    // A condition that does not hold is no failure; it selects `else`. Its marks count only if it
    // holds.
    const bool ok = eval(n->if_, v, mine ? &cond : nullptr, false);
    if (stopped_) return false;
    if (ok) {
      if (mine) mine->merge(cond);
      if (n->then_) ZS_CHECK(eval(n->then_, v, mine, report));
    } else if (n->else_) {
      ZS_CHECK(eval(n->else_, v, mine, report));
    }
  }
  return valid;
}

bool Evaluator::eval_unevaluated(const Node* n, const Value& v, Annotations* mine, bool report) {
  bool valid = true;
  if (n->unevaluated_items && v.is_array() && mine) {
    const auto& items = v.get_ref<const Value::array_t&>();
    bool reported = false;
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (mine->items[i]) continue;
      if (n->unevaluated_items->kind == Node::Kind::False) {
        // Leftover items produce one failure for the whole array, whereas leftover properties
        // below produce one per member.
        if (!reported) ZS_CHECK(fail(n, "unevaluatedItems", report));
        reported = true;
      } else {
        PathGuard g(*this, report, i);
        ZS_CHECK(eval(n->unevaluated_items, items[i], nullptr, report));
      }
      // An item handled here counts as evaluated for an enclosing node too, which must not check
      // it again.
      mine->items[i] = true;
    }
  }
  if (n->unevaluated_properties && v.is_object() && mine) {
    std::size_t i = 0;
    for (const auto& [key, child] : v.get_ref<const Value::object_t&>()) {
      if (!mine->props[i]) {
        if (n->unevaluated_properties->kind == Node::Kind::False) {
          ZS_CHECK(fail(n, "unevaluatedProperties", report));
        } else {
          PathGuard g(*this, report, key);
          ZS_CHECK(eval(n->unevaluated_properties, child, nullptr, report));
        }
        mine->props[i] = true;
      }
      ++i;
    }
  }
  return valid;
}

#undef ZS_CHECK

// ---- building ----------------------------------------------------------------------

constexpr std::string_view kRootBase = "https://zentu.invalid/schema";

std::string strip_fragment(std::string_view uri) {
  const auto hash = uri.find('#');
  return std::string(hash == std::string_view::npos ? uri : uri.substr(0, hash));
}

// `ref` resolved against `base` (RFC 3986); the reference as written when
// either cannot be parsed.
std::string resolve_uri(const std::string& base, std::string_view ref) {
  // A reference that is only a fragment stays in the current resource, so it is joined to the base
  // without parsing either as a URI.
  if (ref.starts_with('#')) return strip_fragment(base) + std::string(ref);
  auto b = boost::urls::parse_uri(base);
  auto r = boost::urls::parse_uri_reference(ref);
  if (!b || !r) return std::string(ref);
  boost::urls::url dest;
  if (!boost::urls::resolve(*b, *r, dest)) return std::string(ref);
  return std::string(dest.buffer());
}

// A `%` not followed by two hex digits is kept as it stands. `%25` becomes `%`, and decoded text
// is not decoded again.
std::string percent_decode(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
      continue;
    }
    out += s[i];
  }
  return out;
}

// The value a JSON Pointer names inside `root`; none when it names nothing.
const Value* follow_pointer(const Value& root, std::string_view pointer) {
  const Value* at = &root;
  std::size_t i = 0;
  while (i < pointer.size()) {
    if (pointer[i] != '/') return nullptr;
    const std::size_t end = std::min(pointer.find('/', i + 1), pointer.size());
    std::string token;
    for (std::size_t k = i + 1; k < end; ++k) {
      // Both escapes are undone in one pass, so `~01` becomes `~1` and not `/`.
      if (pointer[k] == '~' && k + 1 < end && (pointer[k + 1] == '0' || pointer[k + 1] == '1')) {
        token += pointer[k + 1] == '0' ? '~' : '/';
        ++k;
      } else {
        token += pointer[k];
      }
    }
    if (at->is_object()) {
      auto it = at->find(token);
      if (it == at->end()) return nullptr;
      at = &*it;
    } else if (at->is_array()) {
      // Array indexes are written without leading zeros: `0` is accepted, `01` and an empty token
      // are not.
      if (token.empty() || (token.size() > 1 && token[0] == '0')) return nullptr;
      std::size_t index = 0;
      for (char c : token) {
        // Stops as soon as the index has passed the array's size, which also keeps a long run of
        // digits from overflowing.
        if (c < '0' || c > '9' || index > at->size()) return nullptr;
        index = index * 10 + static_cast<std::size_t>(c - '0');
      }
      if (index >= at->size()) return nullptr;
      at = &(*at)[index];
    } else {
      return nullptr;
    }
    i = end;
  }
  return at;
}

// Keywords whose value is one subschema, an array of them or an object of them.
constexpr std::string_view kSingle[] = {"not",
                                        "if",
                                        "then",
                                        "else",
                                        "items",
                                        "contains",
                                        "propertyNames",
                                        "additionalProperties",
                                        "unevaluatedProperties",
                                        "unevaluatedItems",
                                        "contentSchema"};
constexpr std::string_view kArrays[] = {"allOf", "anyOf", "oneOf", "prefixItems"};
// These hold subschemas under arbitrary names, so the entries are visited but the names themselves
// are never read as keywords.
constexpr std::string_view kObjects[] = {"properties", "patternProperties", "$defs", "dependentSchemas"};

}  // namespace

struct References::Index {
  // Keyed by URI without fragment, while anchors are keyed by URI, `#` and name. The values point
  // into the indexed documents, which must stay in place.
  std::unordered_map<std::string, const Value*> resources;
  std::unordered_map<std::string, const Value*> anchors;
  std::unordered_map<const Value*, std::string> base_of;

  // Indexes a document's resources (`$id`) and anchors, through the
  // keywords that hold subschemas only.
  void add(const Value& v, std::string base, bool document_root) {
    if (!v.is_object()) return;
    if (auto id = v.find("$id"); id != v.end() && id->is_string()) {
      // An `$id` is resolved against the enclosing base and becomes the base for everything below
      // it. Its fragment is dropped because resources are looked up without one.
      base = strip_fragment(resolve_uri(base, id->get_ref<const std::string&>()));
      // `emplace` keeps the first entry, so a later duplicate of a URI does not replace it.
      resources.emplace(base, &v);
    } else if (document_root) {
      resources.emplace(base, &v);
    }
    base_of.emplace(&v, base);
    // `$dynamicAnchor` is also stored as a plain anchor, so an ordinary `$ref` can name it.
    for (const char* key : {"$anchor", "$dynamicAnchor"})
      if (auto a = v.find(key); a != v.end() && a->is_string()) anchors.emplace(base + "#" + a->get<std::string>(), &v);
    for (auto key : kSingle)
      if (auto it = v.find(key); it != v.end()) add(*it, base, false);
    for (auto key : kArrays)
      if (auto it = v.find(key); it != v.end() && it->is_array())
        for (const auto& e : *it) add(e, base, false);
    for (auto key : kObjects)
      if (auto it = v.find(key); it != v.end() && it->is_object())
        for (const auto& [k, e] : it->items()) {
          (void)k;
          add(e, base, false);
        }
  }

  struct Found {
    const Value* schema;
    std::string base;     // the target's own base
    std::string uri;      // the resource it was found in
    std::string pointer;  // the fragment: a JSON Pointer or an anchor name
  };

  std::optional<Found> find(std::string_view ref, const std::string& base) const {
    const std::string full = resolve_uri(base, ref);
    const auto hash = full.find('#');
    std::string uri = full.substr(0, hash);
    // Decoded after the split, so an encoded `#` inside the fragment cannot be taken for the
    // separator.
    std::string fragment = hash == std::string::npos ? std::string() : percent_decode(full.substr(hash + 1));
    auto res = resources.find(uri);
    if (res == resources.end()) return std::nullopt;
    const Value* target = nullptr;
    // A fragment that is empty or begins with a slash is a JSON Pointer; anything else is an
    // anchor name.
    if (fragment.empty() || fragment.front() == '/') target = follow_pointer(*res->second, fragment);
    else if (auto a = anchors.find(uri + "#" + fragment); a != anchors.end()) target = a->second;
    if (!target) return std::nullopt;
    auto known = base_of.find(target);
    // A pointer can lead to a place the index never visited, such as below an unknown keyword; the
    // resource's URI then serves as its base.
    std::string target_base = known != base_of.end() ? known->second : uri;
    return Found{target, std::move(target_base), std::move(uri), std::move(fragment)};
  }

  // The base the compiler gives `v` when its parent's base is `inherited`:
  // an indexed schema keeps its own; any other takes its parent's.
  const std::string& base_for(const Value* v, const std::string& inherited) const {
    auto b = base_of.find(v);
    return b != base_of.end() ? b->second : inherited;
  }
};

namespace {

// Documents and the dynamic root URI have to be supplied before `finish`, which resolves
// references against the completed index. `finish` moves the result out, so it can be called once.
class Builder {
 public:
  Builder(const Options& options, Deadline deadline)
      : options_(options), deadline_(deadline), impl_(std::make_unique<Validator::Impl>()) {}

  // Keeps a document and indexes its resources and anchors.
  const Value* add_document(Value doc, const std::string& base) {
    // Stored before it is indexed, because the index and the memo work with addresses inside the
    // stored copy.
    const Value* root = &impl_->documents.emplace_back(std::move(doc));
    index_.add(*root, base, true);
    return root;
  }

  void set_dynamic_root_uri(std::string uri) { dynamic_root_uri_ = std::move(uri); }

  Result<std::unique_ptr<Validator::Impl>, BuildError> finish(const Value* root, const std::string& base) {
    const Node* r = compile(root, base, location_of(base, ""));
    if (error_) return unexpected(std::move(*error_));
    if (!dynamic_root_uri_.empty()) {
      // If the root schema is this same value, the memo returns the node already compiled.
      auto it = index_.resources.find(dynamic_root_uri_);
      if (it != index_.resources.end())
        dynamic_root_ = compile(it->second, dynamic_root_uri_, location_of(dynamic_root_uri_, ""));
    }
    // Every `$ref` in every compiled node, until no new node appears.
    while (!pending_.empty() && !error_) {
      // Taken off the queue before it is resolved, since resolving may compile new nodes and push
      // references of their own.
      Pending p = std::move(pending_.back());
      pending_.pop_back();
      if (p.dynamic) {
        p.node->dynamic_ref = dynamic_root_;
        continue;
      }
      p.node->ref = resolve(p.ref, p.base);
    }
    if (error_) return unexpected(std::move(*error_));
    // Only meaningful now that the reference links are set, because a loop can run through them.
    if (auto cycle = find_static_cycle()) return unexpected(BuildError{std::move(*cycle), false});
    impl_->root = r;
    impl_->assert_formats = options_.assert_formats;
    return std::move(impl_);
  }

 private:
  struct Pending {
    Node* node;
    std::string ref;
    std::string base;
    bool dynamic = false;
  };

  std::string location_of(const std::string& base, std::string_view pointer) const {
    // The root document's internal base is left out, so its locations read `#/properties/a`; those
    // of other resources keep their URI.
    std::string out = base == kRootBase ? std::string() : base;
    out += '#';
    out += pointer;
    return out;
  }

  void set_error(std::string message) {
    // The first error is kept; later ones are often only its consequences.
    if (!error_) error_ = BuildError{std::move(message), false};
  }

  // Also true after any earlier error, so that compilation winds down without more work.
  bool out_of_time() {
    if (error_) return true;
    if (deadline_.passed()) error_ = BuildError{"build did not finish in time", true};
    return error_.has_value();
  }

  // Returns null after recording an error. Otherwise it compiles the target, or finds it in the
  // memo if it was reached before.
  const Node* resolve(const std::string& ref, const std::string& base) {
    auto found = index_.find(ref, base);
    if (!found) {
      set_error("unresolvable reference " + ref);
      return nullptr;
    }
    return compile(found->schema, found->base, location_of(found->uri, found->pointer));
  }

  Node* make(const Value* v, std::string location) {
    Node& n = impl_->nodes.emplace_back();
    n.index = impl_->nodes.size() - 1;
    n.location = std::move(location);
    // Entered before the keywords are read, so that one schema value has one node however many
    // references lead to it.
    memo_.emplace(v, &n);
    return &n;
  }

  std::optional<std::uint64_t> count_value(const Value& v, std::string_view keyword, const Node& n) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
    // Accepts 3.0 as the count 3, while 1.5 and -1 are errors.
    if (v.is_number_float() && integral_double(v.get<double>()) && v.get<double>() >= 0) {
      const double d = v.get<double>();
      // The literal rounds to 2^64 as a double. Converting a value that large to 64 bits would be
      // undefined, so it is clamped.
      return d >= 18446744073709551615.0 ? UINT64_MAX : static_cast<std::uint64_t>(d);
    }
    set_error(std::string(keyword) + " at " + n.location + " must be a non-negative integer");
    return std::nullopt;
  }

  std::shared_ptr<const re2::RE2> regex_of(std::string_view text, std::string_view where, const Node& n) {
    auto re = regex::compile(text);
    if (!re) {
      set_error(std::string(where) + " at " + n.location + ": " + re.error());
      return nullptr;
    }
    return std::move(*re);
  }

  const Node* compile(const Value* v, const std::string& inherited_base, std::string location) {
    // A value reached a second time keeps the node and location of its first visit.
    if (auto it = memo_.find(v); it != memo_.end()) return it->second;
    if (out_of_time()) return nullptr;
    Node* n = make(v, location);
    if (v->is_boolean()) {
      n->kind = v->get<bool>() ? Node::Kind::True : Node::Kind::False;
      return n;
    }
    if (!v->is_object()) {
      set_error("the schema at " + location + " is not an object or a boolean");
      return n;
    }
    // A schema with an `$id` has its own base in the index; otherwise the parent's is carried on.
    const std::string base = index_.base_for(v, inherited_base);
    // Locations restart at the root of an embedded resource.
    if (auto id = v->find("$id"); id != v->end() && id->is_string()) location = location_of(base, "");
    n->location = location;
    // Compiles a child and extends the location by the keyword and, where given, a key or index:
    // `#/allOf/0` or `#/properties/a`.
    auto sub = [&](const Value& s, std::string_view a, std::string_view b = {}) {
      std::string loc = location;
      append_pointer_segment(loc, a);
      if (!b.empty()) append_pointer_segment(loc, b);
      return compile(&s, base, std::move(loc));
    };
    const auto& members = v->get_ref<const Value::object_t&>();
    for (const auto& [key, value] : members) {
      if (error_) return n;
      if (key == "$ref") {
        // Queued rather than followed here. Recursion then goes only as deep as the schema is
        // nested, and a schema referring to itself ends.
        if (value.is_string()) pending_.push_back({n, value.get<std::string>(), base});
        else set_error("$ref at " + location + " must be a string");
      } else if (key == "$dynamicRef") {
        if (!dynamic_root_uri_.empty()) pending_.push_back({n, {}, {}, true});
      } else if (key == "type") {
        n->has_type = true;
        auto add = [&](const Value& t) {
          auto bit = t.is_string() ? type_named(t.get_ref<const std::string&>()) : std::nullopt;
          if (!bit) set_error("type at " + location + " names no JSON type");
          else n->types |= *bit;
        };
        if (value.is_array()) {
          for (const auto& t : value) add(t);
        } else {
          add(value);
        }
        if (n->types & kNumber) n->types |= kInteger;
      } else if (key == "enum") {
        if (!value.is_array()) set_error("enum at " + location + " must be an array");
        n->enum_values = &value;
      } else if (key == "const") {
        n->const_value = &value;
      } else if (key == "allOf" || key == "anyOf" || key == "oneOf" || key == "prefixItems") {
        if (!value.is_array()) {
          set_error(key + " at " + location + " must be an array");
          continue;
        }
        auto& list = key == "allOf"   ? n->all_of
                     : key == "anyOf" ? n->any_of
                     : key == "oneOf" ? n->one_of
                                      : n->prefix_items;
        // The order is kept, which `prefixItems` depends on: entry i checks item i.
        for (std::size_t i = 0; i < value.size(); ++i) list.push_back(sub(value[i], key, std::to_string(i)));
      } else if (key == "not") {
        n->not_ = sub(value, key);
      } else if (key == "if") {
        n->if_ = sub(value, key);
      } else if (key == "then") {
        n->then_ = sub(value, key);
      } else if (key == "else") {
        n->else_ = sub(value, key);
      } else if (key == "items") {
        n->items = sub(value, key);
      } else if (key == "contains") {
        n->contains = sub(value, key);
      } else if (key == "propertyNames") {
        n->property_names = sub(value, key);
      } else if (key == "additionalProperties") {
        n->additional_properties = sub(value, key);
      } else if (key == "unevaluatedProperties") {
        n->unevaluated_properties = sub(value, key);
        // Tells `eval` to gather marks for this node even when its caller wants none; without them
        // the keyword would be skipped.
        n->needs_annotations = true;
      } else if (key == "unevaluatedItems") {
        n->unevaluated_items = sub(value, key);
        n->needs_annotations = true;
      } else if (key == "properties" || key == "$defs" || key == "dependentSchemas" || key == "patternProperties") {
        if (!value.is_object()) {
          set_error(key + " at " + location + " must be an object");
          continue;
        }
        for (const auto& [k, s] : value.get_ref<const Value::object_t&>()) {
          // `$defs` entries are compiled too, so an error in an unused definition is found, but
          // they attach to no field and take effect only through a reference.
          const Node* c = sub(s, key, k);
          // Appended in the object's iteration order, which has to be ascending by key for
          // `Node::property`.
          if (key == "properties") n->properties.emplace_back(k, c);
          else if (key == "dependentSchemas") n->dependent_schemas.emplace_back(k, c);
          else if (key == "patternProperties") {
            auto re = regex_of(k, "patternProperties key", *n);
            if (re) n->pattern_properties.emplace_back(std::move(re), c);
          }
        }
      } else if (key == "required") {
        if (!value.is_array()) set_error("required at " + location + " must be an array");
        else
          for (const auto& r : value) {
            if (!r.is_string()) set_error("required at " + location + " must hold strings");
            else n->required.push_back(r.get<std::string>());
          }
      } else if (key == "dependentRequired") {
        if (!value.is_object()) {
          set_error("dependentRequired at " + location + " must be an object");
          continue;
        }
        for (const auto& [prop, list] : value.get_ref<const Value::object_t&>()) {
          std::vector<std::string> names;
          if (!list.is_array()) set_error("dependentRequired at " + location + " must hold arrays");
          else
            for (const auto& r : list) {
              if (!r.is_string()) set_error("dependentRequired at " + location + " must hold strings");
              else names.push_back(r.get<std::string>());
            }
          // An empty list is kept as well and requires nothing.
          n->dependent_required.emplace_back(prop, std::move(names));
        }
      } else if (key == "minProperties") {
        n->min_properties = count_value(value, key, *n);
      } else if (key == "maxProperties") {
        n->max_properties = count_value(value, key, *n);
      } else if (key == "minItems") {
        n->min_items = count_value(value, key, *n);
      } else if (key == "maxItems") {
        n->max_items = count_value(value, key, *n);
      } else if (key == "minLength") {
        n->min_length = count_value(value, key, *n);
      } else if (key == "maxLength") {
        n->max_length = count_value(value, key, *n);
      } else if (key == "minContains") {
        n->min_contains = count_value(value, key, *n);
      } else if (key == "maxContains") {
        n->max_contains = count_value(value, key, *n);
      } else if (key == "uniqueItems") {
        if (!value.is_boolean()) set_error("uniqueItems at " + location + " must be a boolean");
        else n->unique_items = value.get<bool>();
      } else if (key == "pattern") {
        if (!value.is_string()) set_error("pattern at " + location + " must be a string");
        else n->pattern = regex_of(value.get_ref<const std::string&>(), "pattern", *n);
      } else if (key == "format") {
        // When formats are not asserted the field stays empty and the name is not looked at.
        if (options_.assert_formats && value.is_string())
          n->format = formats::parse(value.get_ref<const std::string&>());
      } else if (key == "minimum" || key == "maximum" || key == "exclusiveMinimum" || key == "exclusiveMaximum" ||
                 key == "multipleOf") {
        if (!value.is_number()) {
          set_error(key + " at " + location + " must be a number");
          continue;
        }
        // Keeps zero and negative divisors out of `multiple_of`, which expects a positive one.
        if (key == "multipleOf" && compare_numbers(value, Value(0)) <= 0) {
          set_error("multipleOf at " + location + " must be greater than 0");
          continue;
        }
        // Selects the field to set. It receives the address of the number in the document, so a
        // large integer is not rounded through a double.
        const Value** slot = key == "minimum"            ? &n->minimum
                             : key == "maximum"          ? &n->maximum
                             : key == "exclusiveMinimum" ? &n->exclusive_minimum
                             : key == "exclusiveMaximum" ? &n->exclusive_maximum
                                                         : &n->multiple_of;
        *slot = &value;
      }
      // Any other key is an annotation or a keyword of another vocabulary.
    }
    return n;
  }

  // A path of references and in-place applicators that comes back to where it
  // started evaluates the same value forever; refused with its location.
  std::optional<std::string> find_static_cycle() const {
    // Lists only links that evaluate the same value. Links through `properties`, `items` and the
    // like are left out because they step into a child, and a value is finitely deep.
    auto edges = [](const Node& n) {
      std::vector<const Node*> out;
      if (n.ref) out.push_back(n.ref);
      if (n.dynamic_ref) out.push_back(n.dynamic_ref);
      for (auto* s : n.all_of) out.push_back(s);
      for (auto* s : n.any_of) out.push_back(s);
      for (auto* s : n.one_of) out.push_back(s);
      for (auto* s : {n.not_, n.if_, n.then_, n.else_})
        if (s) out.push_back(s);
      for (const auto& [k, s] : n.dependent_schemas) out.push_back(s);
      return out;
    };
    const auto& nodes = impl_->nodes;
    std::vector<std::uint8_t> color(nodes.size(), 0);  // 0 new, 1 on the path, 2 done
    for (std::size_t start = 0; start < nodes.size(); ++start) {
      if (color[start]) continue;
      // An explicit stack of nodes with their unvisited edges, so a long chain of references does
      // not use up the thread's stack.
      std::vector<std::pair<const Node*, std::vector<const Node*>>> stack;
      stack.emplace_back(&nodes[start], edges(nodes[start]));
      color[start] = 1;
      while (!stack.empty()) {
        auto& [node, next] = stack.back();
        if (next.empty()) {
          color[node->index] = 2;
          stack.pop_back();
          continue;
        }
        const Node* to = next.back();
        // Removed before anything is pushed, because `emplace_back` may move the stack and leave
        // `node` and `next` dangling.
        next.pop_back();
        // A node still on the path closes a loop, whereas one marked done was reached by two
        // routes and is harmless. With A referring to B and B back to A, A is still 1 when B's
        // edge is read.
        if (color[to->index] == 1) return "reference cycle that never moves into the value, at " + to->location;
        if (color[to->index] == 0) {
          color[to->index] = 1;
          stack.emplace_back(to, edges(*to));
        }
      }
    }
    return std::nullopt;
  }

  Options options_;
  Deadline deadline_;
  std::unique_ptr<Validator::Impl> impl_;
  References::Index index_;
  // Keyed by the address of the schema value, so equal schemas in different places get separate
  // nodes.
  std::unordered_map<const Value*, Node*> memo_;
  std::vector<Pending> pending_;
  std::string dynamic_root_uri_;
  const Node* dynamic_root_ = nullptr;
  std::optional<BuildError> error_;
};

// ---- the meta-schema ---------------------------------------------------------------

constexpr const char* kMetaDocuments[] = {
#include "schema/metaschema_documents.inc"
};
constexpr std::string_view kDialect = "https://json-schema.org/draft/2020-12/schema";

// The draft 2020-12 meta-schema and its vocabulary documents as one
// validator: `$dynamicRef "#meta"` goes to the dialect root (an admitted
// schema has no dynamic anchors to extend it), `$vocabulary` is not read and
// `format` is an annotation.
const Validator* meta_validator() {
  // A local static is initialised once, even with several threads calling. A failed load is
  // remembered as null and not tried again.
  static const std::shared_ptr<const Validator> meta = []() -> std::shared_ptr<const Validator> {
    Options options;
    options.assert_formats = false;
    options.check_meta_schema = false;
    // The result is shared by all later callers, so it must not depend on how much time the first
    // one had.
    Builder b(options, Deadline::never());
    b.set_dynamic_root_uri(std::string(kDialect));
    const Value* root = nullptr;
    for (const char* text : kMetaDocuments) {
      auto doc = zentu::json::parse(text);
      // The `$id` serves as the base under which the other documents refer to this one, so a
      // document without it cannot be used.
      if (!doc || !doc->is_object() || !doc->contains("$id")) return nullptr;
      const std::string id = (*doc)["$id"].get<std::string>();
      const Value* stored = b.add_document(std::move(*doc), id);
      if (id == kDialect) root = stored;
    }
    if (!root) return nullptr;
    // Called after the loop, when the documents are all indexed, since they refer to one another.
    auto impl = b.finish(root, std::string(kDialect));
    if (!impl) return nullptr;
    return std::make_shared<const Validator>(std::move(*impl));
  }();
  return meta.get();
}

}  // namespace

Deadline Deadline::thread_cpu(std::chrono::nanoseconds budget) {
  // The limit is a point on the calling thread's own CPU clock, so it has meaning only when
  // checked on that same thread.
  return Deadline(Kind::ThreadCpu, {}, thread_cpu_now() + budget);
}

std::chrono::nanoseconds Deadline::thread_cpu_now() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

bool Deadline::passed() {
  switch (kind_) {
    case Kind::Never: return false;
    case Kind::Wall: return Clock::now() >= wall_;
    case Kind::ThreadCpu:
      // Once passed it stays passed, without reading the clock again.
      if (passed_) return true;
      // Reading the thread clock is costly next to a single evaluation step, so after a reading
      // the next 63 calls answer false without one. An overrun is therefore noticed up to 63 calls
      // late.
      if (countdown_ > 0) {
        --countdown_;
        return false;
      }
      countdown_ = 63;
      passed_ = thread_cpu_now() >= cpu_;
      return passed_;
  }
  return false;
}

// Gives text such as `/a: minimum failed at #/properties/a/minimum`. The root's empty path is
// shown as `/`.
std::string Failure::message() const {
  std::string out = instance_path.empty() ? std::string("/") : instance_path;
  out += ": ";
  out += keyword;
  out += " failed at ";
  out += schema_path;
  return out;
}

Validator::Validator(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because destroying the `unique_ptr` needs the complete Impl type.
Validator::~Validator() = default;

Outcome Validator::validate(const Value& instance, Clock::time_point deadline,
                            const std::function<Next(const Failure&)>& on_failure) const {
  return validate(instance, Deadline::at(deadline), on_failure);
}

// The outcome says only whether the walk ran to its end or was cut short. An instance is valid
// when the outcome is Completed and `on_failure` was not called.
Outcome Validator::validate(const Value& instance, Deadline deadline,
                            const std::function<Next(const Failure&)>& on_failure) const {
  Evaluator e(impl_->assert_formats, deadline, &on_failure);
  e.run(impl_->root, instance);
  return e.outcome();
}

// Stops at the first failure and has no time limit. A value nested too deeply counts as not valid.
bool Validator::is_valid(const Value& instance) const {
  Evaluator e(impl_->assert_formats, Deadline::never(), nullptr);
  return e.run(impl_->root, instance) && e.outcome() == Outcome::Completed;
}

// Forces the one-time load, so that a failure can show up before the first schema is checked.
bool load_meta_schema() { return meta_validator() != nullptr; }

Result<void, BuildError> check_meta_schema(const Value& schema, Deadline deadline) {
  const Validator* meta = meta_validator();
  if (!meta) return unexpected(BuildError{"the draft 2020-12 meta-schema could not be loaded", false});
  std::optional<Failure> first;
  const std::function<Next(const Failure&)> sink = [&](const Failure& f) {
    first = f;
    // One failure is enough for the message, so the walk ends there. The outcome is still
    // Completed, which is why `first` is examined separately below.
    return Next::Stop;
  };
  const Outcome outcome = meta->validate(schema, deadline, sink);
  if (outcome == Outcome::Expired) return unexpected(BuildError{"meta-schema check did not finish in time", true});
  if (outcome == Outcome::TooDeep) return unexpected(BuildError{"schema nests too deeply to check", false});
  if (first) return unexpected(BuildError{first->message(), false});
  return {};
}

Result<std::shared_ptr<const Validator>, BuildError> build(const Value& schema, const Options& options,
                                                           Deadline deadline) {
  if (options.check_meta_schema) {
    // The deadline is a fixed point rather than a duration, so time spent on this check is taken
    // from what compilation has left.
    if (auto meta = check_meta_schema(schema, deadline); !meta) {
      BuildError e = meta.error();
      if (!e.expired) e.message = "meta-schema: " + e.message;
      return unexpected(std::move(e));
    }
  }
  Builder b(options, deadline);
  // The schema is copied into the builder, so the finished validator does not depend on the
  // caller's value.
  const Value* root = b.add_document(schema, std::string(kRootBase));
  auto impl = b.finish(root, std::string(kRootBase));
  if (!impl) return unexpected(std::move(impl.error()));
  return std::shared_ptr<const Validator>(std::make_shared<const Validator>(std::move(*impl)));
}

// Unlike `build`, this copies nothing: the index points into `root`, which must outlive this
// object and stay unchanged.
References::References(const Value& root) : index_(std::make_unique<Index>()), root_base_(std::string(kRootBase)) {
  index_->add(root, root_base_, true);
}
References::~References() = default;

const std::string& References::base_for(const Value* schema, const std::string& inherited) const {
  return index_->base_for(schema, inherited);
}

// The target comes with its own base, which is needed to resolve the references found inside it.
// None means that the resource, pointer or anchor was not found.
std::optional<References::Target> References::resolve(std::string_view ref, const std::string& base) const {
  auto found = index_->find(ref, base);
  if (!found) return std::nullopt;
  return Target{found->schema, std::move(found->base)};
}

}  // namespace zentu_schema::engine
