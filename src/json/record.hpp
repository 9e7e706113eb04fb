#pragma once
// Typed records read from JSON text or from a parsed value, and written back
// in their declared member order.
//
// A record type describes itself once:
//
//   struct Turn { std::string role; json::Value content; json::Members extra; };
//   template <> struct json::RecordSpec<Turn> {
//     static constexpr std::string_view name = "Turn";
//     static constexpr auto fields = std::tuple{
//         json::field("role", &Turn::role, json::kRequired),
//         json::field("content", &Turn::content, json::kRequired)};
//     static constexpr auto extra = &Turn::extra;  // optional
//   };
//
// Member types: std::string, bool, std::uint64_t, std::uint32_t,
// std::int64_t, double, json::Value, std::optional<T>, std::vector<T>,
// std::map<std::string, T> (a JSON object; a repeated key: the later value
// wins; written in key order) and other records.
//
// Reading rules: members are taken in input order (a parsed value holds them
// sorted by key); a declared member given twice in text is refused with
// "duplicate field `x`"; other members go to `extra` when the record has one
// (later duplicate wins) and are skipped otherwise; the first error stops the
// reading; missing required members are reported in declaration order. A JSON
// array is accepted in place of the object, its elements taken in
// declaration order. A missing member that is not required keeps the value
// the record's default constructor gives it; std::optional members read null
// as absent unless the field has kNullRefused.
//
// Writing: each declared member in order (std::optional ones only when
// present), then the extra members in key order.

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "json/json.hpp"
#include "json/reader.hpp"
#include "util/result.hpp"

namespace zentu::json {

enum FieldFlags : unsigned {
  kOptional = 0,
  kRequired = 1,     // absent: "missing field `x`"
  kNullRefused = 2,  // for std::optional members: null is an invalid type
};

template <class C, class M>
struct Field {
  std::string_view name;
  M C::*member;
  unsigned flags;
};

template <class C, class M>
constexpr Field<C, M> field(std::string_view name, M C::*member, unsigned flags = kOptional) {
  return {name, member, flags};
}

template <class T>
struct RecordSpec;

template <class T>
concept Record = requires {
  RecordSpec<T>::name;
  RecordSpec<T>::fields;
};

template <class T>
concept RecordWithExtra = Record<T> && requires {
  RecordSpec<T>::extra;
};

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <class T>
struct IsStringMap : std::false_type {};
template <class T, class C, class A>
struct IsStringMap<std::map<std::string, T, C, A>> : std::true_type {};

template <class T>
std::string unsigned_name() {
  if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
  else return "u64";
}

// What an "invalid type" text says was expected.
template <class T>
std::string expected_text() {
  if constexpr (std::is_same_v<T, std::string>) return "a string";
  else if constexpr (std::is_same_v<T, bool>) return "a boolean";
  else if constexpr (std::is_same_v<T, std::uint64_t> || std::is_same_v<T, std::uint32_t>) return unsigned_name<T>();
  else if constexpr (std::is_same_v<T, std::int64_t>) return "i64";
  else if constexpr (std::is_same_v<T, double>) return "f64";
  else if constexpr (IsVector<T>::value) return "a sequence";
  else if constexpr (IsStringMap<T>::value) return "a map";
  else if constexpr (IsOptional<T>::value) return expected_text<typename T::value_type>();
  else if constexpr (Record<T>) return "struct " + std::string(RecordSpec<T>::name);
  else return "any valid JSON value";
}

inline std::string invalid_type(const std::string& found, const std::string& expected) {
  return "invalid type: " + found + ", expected " + expected;
}
inline std::string invalid_value(const std::string& found, const std::string& expected) {
  return "invalid value: " + found + ", expected " + expected;
}
inline std::string invalid_length(std::size_t n, const std::string& expected) {
  return "invalid length " + std::to_string(n) + ", expected " + expected;
}
template <Record T>
std::string length_text() {
  return "struct " + std::string(RecordSpec<T>::name) + " with " +
         std::to_string(std::tuple_size_v<std::remove_cvref_t<decltype(RecordSpec<T>::fields)>>) + " elements";
}

// Range check of a number into an integer or float member; false with the
// error text set.
template <class T>
bool number_into(const Number& n, T& out, std::string& err) {
  if constexpr (std::is_same_v<T, double>) {
    out = n.kind == Number::Kind::U64   ? static_cast<double>(n.u)
          : n.kind == Number::Kind::I64 ? static_cast<double>(n.i)
                                        : n.d;
    return true;
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    if (n.kind == Number::Kind::F64) {
      err = invalid_type(describe_number(n), expected_text<T>());
      return false;
    }
    if (n.kind == Number::Kind::U64) {
      if (n.u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        err = invalid_value(describe_number(n), expected_text<T>());
        return false;
      }
      out = static_cast<std::int64_t>(n.u);
      return true;
    }
    out = n.i;
    return true;
  } else {
    if (n.kind == Number::Kind::F64) {
      err = invalid_type(describe_number(n), expected_text<T>());
      return false;
    }
    if (n.kind == Number::Kind::I64 || n.u > std::numeric_limits<T>::max()) {
      err = invalid_value(describe_number(n), expected_text<T>());
      return false;
    }
    out = static_cast<T>(n.u);
    return true;
  }
}

inline bool value_number(const Value& v, Number& n) {
  switch (v.type()) {
    case Value::value_t::number_unsigned:
      n.kind = Number::Kind::U64;
      n.u = v.get<std::uint64_t>();
      return true;
    case Value::value_t::number_integer: {
      auto i = v.get<std::int64_t>();
      if (i >= 0) {
        n.kind = Number::Kind::U64;
        n.u = static_cast<std::uint64_t>(i);
      } else {
        n.kind = Number::Kind::I64;
        n.i = i;
      }
      return true;
    }
    case Value::value_t::number_float:
      n.kind = Number::Kind::F64;
      n.d = v.get<double>();
      return true;
    default: return false;
  }
}

// ---- reading from a parsed value ------------------------------------------
// V is `const Value` (copy out) or `Value` (move out).

template <class T, class V>
bool from_value(V& v, T& out, std::string& err);

template <class F, class M, class V>
bool field_from_value(const F& f, V& v, M& out, std::string& err) {
  if constexpr (IsOptional<M>::value) {
    if ((f.flags & kNullRefused) && v.is_null()) {
      err = invalid_type("null", expected_text<M>());
      return false;
    }
  }
  return from_value(v, out, err);
}

template <Record T, class V>
bool record_from_value(V& v, T& out, std::string& err) {
  using Spec = RecordSpec<T>;
  constexpr auto& fields = Spec::fields;
  constexpr std::size_t count = std::tuple_size_v<std::remove_cvref_t<decltype(fields)>>;
  if (v.is_object()) {
    bool seen[count] = {};
    auto& obj = *v.template get_ptr<std::conditional_t<std::is_const_v<V>, const Members*, Members*>>();
    for (auto& [key, member] : obj) {
      bool known = false, ok = true;
      std::size_t idx = 0;
      auto one = [&](const auto& f) {
        if (!known && f.name == key) {
          known = true;
          seen[idx] = true;
          ok = field_from_value(f, member, out.*(f.member), err);
        }
        ++idx;
      };
      std::apply([&](const auto&... f) { (one(f), ...); }, fields);
      if (!ok) return false;
      if (!known) {
        if constexpr (RecordWithExtra<T>) {
          if constexpr (std::is_const_v<V>) (out.*(Spec::extra)).insert_or_assign(key, member);
          else (out.*(Spec::extra)).insert_or_assign(key, std::move(member));
        }
      }
    }
    bool missing = false;
    std::size_t idx = 0;
    auto check = [&](const auto& f) {
      if (!missing && (f.flags & kRequired) && !seen[idx]) {
        missing = true;
        err = "missing field `" + std::string(f.name) + "`";
      }
      ++idx;
    };
    std::apply([&](const auto&... f) { (check(f), ...); }, fields);
    return !missing;
  }
  if (v.is_array()) {
    auto& arr = *v.template get_ptr<std::conditional_t<std::is_const_v<V>, const Value::array_t*, Value::array_t*>>();
    bool ok = true;
    std::size_t idx = 0;
    auto one = [&](const auto& f) {
      if (ok) {
        if (idx < arr.size()) {
          ok = field_from_value(f, arr[idx], out.*(f.member), err);
        } else if (f.flags & kRequired) {
          ok = false;
          err = invalid_length(idx, length_text<T>());
        }
      }
      ++idx;
    };
    std::apply([&](const auto&... f) { (one(f), ...); }, fields);
    if (!ok) return false;
    if (arr.size() > count) {
      err = invalid_length(arr.size(), "fewer elements in array");
      return false;
    }
    return true;
  }
  err = invalid_type(describe(v), expected_text<T>());
  return false;
}

template <class T, class V>
bool from_value(V& v, T& out, std::string& err) {
  if constexpr (std::is_same_v<T, Value>) {
    if constexpr (std::is_const_v<V>) out = v;
    else out = std::move(v);
    return true;
  } else if constexpr (IsOptional<T>::value) {
    if (v.is_null()) {
      out.reset();
      return true;
    }
    out.emplace();
    return from_value(v, *out, err);
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!v.is_string()) {
      err = invalid_type(describe(v), expected_text<T>());
      return false;
    }
    if constexpr (std::is_const_v<V>) out = v.template get_ref<const std::string&>();
    else out = std::move(v.template get_ref<std::string&>());
    return true;
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_boolean()) {
      err = invalid_type(describe(v), expected_text<T>());
      return false;
    }
    out = v.template get<bool>();
    return true;
  } else if constexpr (std::is_arithmetic_v<T>) {
    Number n;
    if (!value_number(v, n)) {
      err = invalid_type(describe(v), expected_text<T>());
      return false;
    }
    return number_into(n, out, err);
  } else if constexpr (IsVector<T>::value) {
    if (!v.is_array()) {
      err = invalid_type(describe(v), expected_text<T>());
      return false;
    }
    auto& arr = *v.template get_ptr<std::conditional_t<std::is_const_v<V>, const Value::array_t*, Value::array_t*>>();
    out.clear();
    out.reserve(arr.size());
    for (auto& e : arr) {
      out.emplace_back();
      if (!from_value(e, out.back(), err)) return false;
    }
    return true;
  } else if constexpr (IsStringMap<T>::value) {
    if (!v.is_object()) {
      err = invalid_type(describe(v), expected_text<T>());
      return false;
    }
    auto& obj = *v.template get_ptr<std::conditional_t<std::is_const_v<V>, const Members*, Members*>>();
    out.clear();
    for (auto& [key, member] : obj) {
      typename T::mapped_type elem{};
      if (!from_value(member, elem, err)) return false;
      out.insert_or_assign(key, std::move(elem));
    }
    return true;
  } else {
    static_assert(Record<T>, "no JSON reading for this member type");
    return record_from_value(v, out, err);
  }
}

// ---- reading from text ----------------------------------------------------

template <class T>
bool from_text(TextReader& r, T& out);

// An "invalid type" error for the value at the cursor.
template <class T>
bool invalid_here(TextReader& r) {
  std::string found;
  if (!r.describe_here(found)) return false;
  r.fail(invalid_type(found, expected_text<T>()));
  return false;
}

template <class F, class M>
bool field_from_text(const F& f, TextReader& r, M& out) {
  if constexpr (IsOptional<M>::value) {
    if ((f.flags & kNullRefused) && r.peek() == 'n') return invalid_here<M>(r);
  }
  return from_text(r, out);
}

template <Record T>
bool record_from_text(TextReader& r, T& out) {
  using Spec = RecordSpec<T>;
  constexpr auto& fields = Spec::fields;
  constexpr std::size_t count = std::tuple_size_v<std::remove_cvref_t<decltype(fields)>>;
  int c = r.peek();
  if (c == -1) {
    r.fail_peek("EOF while parsing a value");
    return false;
  }
  if (c == '{') {
    if (!r.enter()) return false;
    bool seen[count] = {};
    bool first = true, more = false;
    std::string key;
    for (;;) {
      if (!r.next_key(first, more, key)) return false;
      if (!more) break;
      std::size_t key_end = r.offset();
      bool known = false, ok = true;
      std::size_t idx = 0;
      auto one = [&](const auto& f) {
        if (!known && f.name == key) {
          known = true;
          if (seen[idx]) {
            r.fail_at("duplicate field `" + key + "`", key_end);
            ok = false;
          } else {
            seen[idx] = true;
            ok = r.colon() && field_from_text(f, r, out.*(f.member));
          }
        }
        ++idx;
      };
      std::apply([&](const auto&... f) { (one(f), ...); }, fields);
      if (!ok) return false;
      if (!known) {
        if (!r.colon()) return false;
        Value extra;
        if (!r.value(extra)) return false;
        if constexpr (RecordWithExtra<T>) (out.*(Spec::extra)).insert_or_assign(std::move(key), std::move(extra));
      }
    }
    r.close();
    r.leave();
    bool missing = false;
    std::size_t idx = 0;
    auto check = [&](const auto& f) {
      if (!missing && (f.flags & kRequired) && !seen[idx]) {
        missing = true;
        r.fail("missing field `" + std::string(f.name) + "`");
      }
      ++idx;
    };
    std::apply([&](const auto&... f) { (check(f), ...); }, fields);
    return !missing;
  }
  if (c == '[') {
    if (!r.enter()) return false;
    bool first = true, more = true, ok = true;
    std::size_t missing_at = count;  // first required member not given
    std::size_t idx = 0;
    auto one = [&](const auto& f) {
      if (ok) {
        if (more) ok = r.next_element(first, more);
        if (ok && more) ok = field_from_text(f, r, out.*(f.member));
        else if (ok && (f.flags & kRequired) && missing_at == count) missing_at = idx;
      }
      ++idx;
    };
    std::apply([&](const auto&... f) { (one(f), ...); }, fields);
    if (!ok) return false;
    if (more) {
      // Every declared member was given: only the closing bracket may follow.
      if (!r.next_element(first, more)) return false;
      if (more) {
        r.fail_peek("trailing characters");
        return false;
      }
    }
    r.close();
    r.leave();
    if (missing_at != count) {
      r.fail(invalid_length(missing_at, length_text<T>()));
      return false;
    }
    return true;
  }
  return invalid_here<T>(r);
}

template <class T>
bool from_text(TextReader& r, T& out) {
  int c = r.peek();
  if constexpr (std::is_same_v<T, Value>) {
    return r.value(out);
  } else if constexpr (IsOptional<T>::value) {
    if (c == 'n') {
      if (!r.literal("null")) return false;
      out.reset();
      return true;
    }
    out.emplace();
    return from_text(r, *out);
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (c == '"') return r.string(out);
  } else if constexpr (std::is_same_v<T, bool>) {
    if (c == 't') {
      out = true;
      return r.literal("true");
    }
    if (c == 'f') {
      out = false;
      return r.literal("false");
    }
  } else if constexpr (std::is_arithmetic_v<T>) {
    if (c == '-' || (c >= '0' && c <= '9')) {
      Number n;
      if (!r.number(n)) return false;
      std::string err;
      if (!number_into(n, out, err)) {
        r.fail(std::move(err));
        return false;
      }
      return true;
    }
  } else if constexpr (IsVector<T>::value) {
    if (c == '[') {
      if (!r.enter()) return false;
      out.clear();
      bool first = true, more = false;
      for (;;) {
        if (!r.next_element(first, more)) return false;
        if (!more) break;
        out.emplace_back();
        if (!from_text(r, out.back())) return false;
      }
      r.close();
      r.leave();
      return true;
    }
  } else if constexpr (IsStringMap<T>::value) {
    if (c == '{') {
      if (!r.enter()) return false;
      out.clear();
      bool first = true, more = false;
      std::string key;
      for (;;) {
        if (!r.next_key(first, more, key)) return false;
        if (!more) break;
        if (!r.colon()) return false;
        // A fresh value per member, so a repeated key replaces the earlier
        // value whole instead of merging into it.
        typename T::mapped_type elem{};
        if (!from_text(r, elem)) return false;
        out.insert_or_assign(std::move(key), std::move(elem));
      }
      r.close();
      r.leave();
      return true;
    }
  } else {
    static_assert(Record<T>, "no JSON reading for this member type");
    return record_from_text(r, out);
  }
  if (c == -1) {
    r.fail_peek("EOF while parsing a value");
    return false;
  }
  return invalid_here<T>(r);
}

// ---- writing --------------------------------------------------------------

template <class T>
void write_any(const T& v, std::string& out);

template <Record T>
void write_record_to(const T& rec, std::string& out) {
  using Spec = RecordSpec<T>;
  ObjectWriter obj(out);
  std::apply(
      [&](const auto&... f) {
        (([&] {
           const auto& m = rec.*(f.member);
           using M = std::remove_cvref_t<decltype(m)>;
           if constexpr (IsOptional<M>::value) {
             if (m) write_any(*m, obj.key(f.name));
           } else {
             write_any(m, obj.key(f.name));
           }
         }()),
         ...);
      },
      Spec::fields);
  if constexpr (RecordWithExtra<T>) obj.members(rec.*(Spec::extra));
  obj.close();
}

template <class T>
void write_any(const T& v, std::string& out) {
  if constexpr (std::is_same_v<T, Value>) write_compact(v, out);
  else if constexpr (std::is_same_v<T, std::string>) write_string(v, out);
  else if constexpr (std::is_same_v<T, bool>) out += v ? "true" : "false";
  else if constexpr (std::is_same_v<T, double>) write_f64(v, out);
  else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) write_i64(v, out);
  else if constexpr (std::is_integral_v<T>) write_u64(v, out);
  else if constexpr (IsOptional<T>::value) {
    if (v) write_any(*v, out);
    else out += "null";
  } else if constexpr (IsVector<T>::value) {
    out.push_back('[');
    bool first = true;
    for (const auto& e : v) {
      if (!first) out.push_back(',');
      first = false;
      write_any(e, out);
    }
    out.push_back(']');
  } else if constexpr (IsStringMap<T>::value) {
    ObjectWriter obj(out);
    for (const auto& [k, e] : v) write_any(e, obj.key(k));
    obj.close();
  } else {
    static_assert(Record<T>, "no JSON writing for this member type");
    write_record_to(v, out);
  }
}

}  // namespace detail

// Reads a T (a record, or any supported member type) from UTF-8 text. Error
// texts end with " at line L column C" (see ParseError::to_string).
template <class T>
util::Result<T, ReadError> read_text(std::string_view text) {
  detail::TextReader r(text);
  T out{};
  if (detail::from_text(r, out) && r.finish()) return out;
  return util::unexpected(r.error());
}

// Reads a T from a parsed value; the error carries no position.
template <class T>
util::Result<T, ReadError> read_value(const Value& v) {
  T out{};
  std::string err;
  if (detail::from_value(v, out, err)) return out;
  return util::unexpected(ReadError{std::move(err), 0, 0});
}
// As above, moving strings and nested values out of `v`.
template <class T>
util::Result<T, ReadError> read_value(Value&& v) {
  T out{};
  std::string err;
  if (detail::from_value(v, out, err)) return out;
  return util::unexpected(ReadError{std::move(err), 0, 0});
}

// Writes a record (or supported type) as compact JSON.
template <class T>
void write_record(const T& v, std::string& out) {
  detail::write_any(v, out);
}

}  // namespace zentu::json
