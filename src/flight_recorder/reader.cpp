// The JSON readers of drafts and stored events: lenient about presence (every
// member may be missing and takes its default), strict about types, unknown
// members skipped, a member given twice refused. They accept the object form
// and the positional array form, and their errors carry a line and column.

#include <limits>
#include <vector>

#include "flight_recorder/event.hpp"
#include "json/reader.hpp"

namespace zentu::flight_recorder {

namespace {

// Tells the reader which JSON form a field takes and which member pointer of its FieldDesc is set.
enum class Tag { Text, Kind, U16, U32, U64, Bool };

// Describes one field of T. Exactly one of the member pointers is set, the one that matches the
// tag; the reader dereferences it without a null check, so descriptors should come from the desc
// overloads.
template <typename T>
struct FieldDesc {
  std::string_view name;
  Tag tag;
  std::string T::*text = nullptr;
  FlightKind T::*kind = nullptr;
  std::uint16_t T::*u16 = nullptr;
  std::uint32_t T::*u32 = nullptr;
  std::uint64_t T::*u64 = nullptr;
  bool T::*boolean = nullptr;
};

// The overload is picked by the member's C++ type, so tag and pointer cannot disagree. The type
// argument of the field list plays no part in this choice.
template <typename T>
FieldDesc<T> desc(std::string_view n, std::string T::*m) {
  FieldDesc<T> d{n, Tag::Text};
  d.text = m;
  return d;
}
template <typename T>
FieldDesc<T> desc(std::string_view n, FlightKind T::*m) {
  FieldDesc<T> d{n, Tag::Kind};
  d.kind = m;
  return d;
}
template <typename T>
FieldDesc<T> desc(std::string_view n, std::uint16_t T::*m) {
  FieldDesc<T> d{n, Tag::U16};
  d.u16 = m;
  return d;
}
template <typename T>
FieldDesc<T> desc(std::string_view n, std::uint32_t T::*m) {
  FieldDesc<T> d{n, Tag::U32};
  d.u32 = m;
  return d;
}
template <typename T>
FieldDesc<T> desc(std::string_view n, std::uint64_t T::*m) {
  FieldDesc<T> d{n, Tag::U64};
  d.u64 = m;
  return d;
}
template <typename T>
FieldDesc<T> desc(std::string_view n, bool T::*m) {
  FieldDesc<T> d{n, Tag::Bool};
  d.boolean = m;
  return d;
}

// Has no general definition: a new record type needs its own specialisation here and one of
// struct_name. The order of the list is the order of the positional form.
template <typename T>
const std::vector<FieldDesc<T>>& fields();

template <>
const std::vector<FieldDesc<FlightDraft>>& fields<FlightDraft>() {
  static const std::vector<FieldDesc<FlightDraft>> v = {
#define ZENTU_X(type, name) desc<FlightDraft>(#name, &FlightDraft::name),
      ZENTU_FLIGHT_DRAFT_FIELDS(ZENTU_X)
#undef ZENTU_X
  };
  return v;
}

// The recorder's fields surround the draft's, so the same value sits at different positions in the
// two types: plane is position 0 in a draft and 3 in an event.
template <>
const std::vector<FieldDesc<FlightEvent>>& fields<FlightEvent>() {
  static const std::vector<FieldDesc<FlightEvent>> v = {
      desc<FlightEvent>("schema_version", &FlightEvent::schema_version),
      desc<FlightEvent>("seq", &FlightEvent::seq),
      desc<FlightEvent>("at", &FlightEvent::at),
#define ZENTU_X(type, name) desc<FlightEvent>(#name, &FlightEvent::name),
      ZENTU_FLIGHT_DRAFT_FIELDS(ZENTU_X)
#undef ZENTU_X
          desc<FlightEvent>("prev_hash", &FlightEvent::prev_hash),
      desc<FlightEvent>("hash", &FlightEvent::hash),
  };
  return v;
}

// The name used in the error when the document is neither an object nor an array.
template <typename T>
constexpr std::string_view struct_name();
template <>
constexpr std::string_view struct_name<FlightDraft>() {
  return "struct FlightDraft";
}
template <>
constexpr std::string_view struct_name<FlightEvent>() {
  return "struct FlightEvent";
}

std::string_view expected_of(Tag t) {
  switch (t) {
    case Tag::Text: return "a string";
    case Tag::Kind: return "a flight kind name";
    case Tag::U16: return "u16";
    case Tag::U32: return "u32";
    case Tag::U64: return "u64";
    case Tag::Bool: return "a boolean";
  }
  return "a value";
}

// Walks the text with the strict reader's cursor, so every error carries the
// line and column where it arose.
template <typename T>
class Reader {
 public:
  explicit Reader(std::string_view text) : r_(text) {}

  // Fills out in place and returns false at the first error, which error() then reports. On
  // failure out may be partly filled, so read_record drops it.
  bool read(T& out) {
    const auto& fs = fields<T>();
    const int c = r_.peek();
    if (c == '{') {
      if (!r_.enter()) return false;
      std::vector<bool> seen(fs.size(), false);
      bool first = true, more = false;
      std::string key;
      for (;;) {
        if (!r_.next_key(first, more, key)) return false;
        if (!more) break;
        // Taken before the colon is read, so a duplicate is reported at the end of its key.
        const std::size_t key_end = r_.offset();
        std::size_t i = 0;
        while (i < fs.size() && fs[i].name != key) ++i;
        // Unknown names are not tracked in seen, so repeating one is no error, but its value must
        // still be well-formed JSON.
        if (i == fs.size()) {  // not ours: read and dropped
          json::Value ignored;
          if (!r_.colon() || !r_.value(ignored)) return false;
          continue;
        }
        // Set before the duplicate check and the value, so an error in either carries this
        // member's name.
        path_ = key;
        if (seen[i]) {
          r_.fail_at("duplicate field `" + key + "`", key_end);
          return false;
        }
        seen[i] = true;
        if (!r_.colon() || !member(fs[i], out)) return false;
      }
      r_.close();
      r_.leave();
    } else if (c == '[') {
      // The positional form: the fields in declared order, any number of them.
      if (!r_.enter()) return false;
      bool first = true, more = false;
      for (std::size_t i = 0;; ++i) {
        if (!r_.next_element(first, more)) return false;
        if (!more) break;
        // A shorter array leaves the remaining fields at their defaults; a draft refuses a 32nd
        // element and an event a 37th.
        if (i == fs.size()) {
          r_.fail_peek("trailing characters");
          return false;
        }
        path_ = std::to_string(i);
        if (!member(fs[i], out)) return false;
      }
      r_.close();
      r_.leave();
    } else {
      return wrong_type(struct_name<T>());
    }
    return r_.finish();
  }

  ReadError error() const {
    const json::ParseError e = r_.error();
    return ReadError{e.message.empty() ? std::string("invalid JSON") : e.message, path_, e.line, e.column};
  }

 private:
  // Decides by the first character of the value whether its type fits, then parses it. A null
  // matches no case and is refused; only leaving a member out gives its default.
  bool member(const FieldDesc<T>& f, T& out) {
    const int c = r_.peek();
    switch (f.tag) {
      case Tag::Text:
        if (c == '"') {
          std::string& text = out.*(f.text);
          // Without this a default would survive: plane starts as "llm", and reading "tools" would
          // give "llmtools".
          text.clear();  // the reader appends
          return r_.string(text);
        }
        break;
      case Tag::Kind:
        if (c == '"') {
          std::string name;
          if (!r_.string(name)) return false;
          auto k = parse_kind(name);
          if (!k) {
            // The text from parse_kind, which lists the accepted names, becomes the error message.
            r_.fail(std::move(k.error()));
            return false;
          }
          out.*(f.kind) = *k;
          return true;
        }
        break;
      case Tag::Bool:
        if (c == 't' || c == 'f') {
          // Stored on the first letter alone; the literal call then checks the whole word, and if
          // it fails the record is discarded.
          out.*(f.boolean) = c == 't';
          return r_.literal(c == 't' ? "true" : "false");
        }
        break;
      case Tag::U16:
      case Tag::U32:
      case Tag::U64:
        if (c == '-' || (c >= '0' && c <= '9')) {
          json::detail::Number n;
          return r_.number(n) && unsigned_value(n, f, out);
        }
        break;
    }
    return wrong_type(expected_of(f.tag));
  }

  // Checks the range before narrowing, so a value is refused rather than wrapped: for a U16 field
  // 65535 is stored and 65536 is an error.
  bool unsigned_value(const json::detail::Number& n, const FieldDesc<T>& f, T& out) {
    using Kind = json::detail::Number::Kind;
    const std::string shown = json::detail::describe_number(n);
    // A floating-point number is a wrong type, while an integer that does not fit is a wrong
    // value.
    if (n.kind == Kind::F64) return fail("invalid type: " + shown + ", expected " + std::string(expected_of(f.tag)));
    const std::uint64_t max = f.tag == Tag::U16   ? std::numeric_limits<std::uint16_t>::max()
                              : f.tag == Tag::U32 ? std::numeric_limits<std::uint32_t>::max()
                                                  : std::numeric_limits<std::uint64_t>::max();
    // I64 numbers are refused before n.u is looked at. For U64 fields the comparison with max can
    // never be true.
    if (n.kind == Kind::I64 || n.u > max)
      return fail("invalid value: " + shown + ", expected " + std::string(expected_of(f.tag)));
    switch (f.tag) {
      case Tag::U16: out.*(f.u16) = static_cast<std::uint16_t>(n.u); break;
      case Tag::U32: out.*(f.u32) = static_cast<std::uint32_t>(n.u); break;
      default: out.*(f.u64) = n.u; break;
    }
    return true;
  }

  // "invalid type" for the value at the cursor (which a scalar is read past).
  bool wrong_type(std::string_view expected) {
    // Text that ends where a value should start gets its own message, since there is no value to
    // describe.
    if (r_.peek() == -1) {
      r_.fail_peek("EOF while parsing a value");
      return false;
    }
    std::string found;
    // If describing the value fails, the cursor's own error stands and no type error replaces it.
    if (!r_.describe_here(found)) return false;
    return fail("invalid type: " + found + ", expected " + std::string(expected));
  }

  bool fail(std::string message) {
    r_.fail(std::move(message));
    return false;
  }

  json::detail::TextReader r_;
  std::string path_;
};

// Starts from a default T, which is what gives missing members their values. The caller gets
// either the complete record or the error, never a partly read one.
template <typename T>
util::Result<T, ReadError> read_record(std::string_view text) {
  T out;
  Reader<T> reader(text);
  if (!reader.read(out)) return util::unexpected(reader.error());
  return out;
}

}  // namespace

// Borrows ParseError's formatting; path is not part of the text, so callers who want it must add
// it themselves.
std::string ReadError::to_string() const { return json::ParseError{message, line, column}.to_string(); }

util::Result<FlightDraft, ReadError> FlightDraft::deserialize(std::string_view json_text) {
  return read_record<FlightDraft>(json_text);
}

util::Result<FlightEvent, ReadError> FlightEvent::deserialize(std::string_view json_text) {
  return read_record<FlightEvent>(json_text);
}

}  // namespace zentu::flight_recorder
