// The JSON readers of drafts and stored events: lenient about presence (every
// member may be missing and takes its default), strict about types, unknown
// members skipped, a member given twice refused. They accept the object form
// and the positional array form.

#include <limits>
#include <vector>

#include "flight_recorder/event.hpp"

namespace zentu::flight_recorder {

namespace {

enum class Tag { Text, Kind, U16, U32, U64, Bool };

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

template <typename T>
FieldDesc<T> desc(std::string_view n, std::string T::*m) { FieldDesc<T> d{n, Tag::Text}; d.text = m; return d; }
template <typename T>
FieldDesc<T> desc(std::string_view n, FlightKind T::*m) { FieldDesc<T> d{n, Tag::Kind}; d.kind = m; return d; }
template <typename T>
FieldDesc<T> desc(std::string_view n, std::uint16_t T::*m) { FieldDesc<T> d{n, Tag::U16}; d.u16 = m; return d; }
template <typename T>
FieldDesc<T> desc(std::string_view n, std::uint32_t T::*m) { FieldDesc<T> d{n, Tag::U32}; d.u32 = m; return d; }
template <typename T>
FieldDesc<T> desc(std::string_view n, std::uint64_t T::*m) { FieldDesc<T> d{n, Tag::U64}; d.u64 = m; return d; }
template <typename T>
FieldDesc<T> desc(std::string_view n, bool T::*m) { FieldDesc<T> d{n, Tag::Bool}; d.boolean = m; return d; }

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

template <typename T>
constexpr std::string_view struct_name();
template <>
constexpr std::string_view struct_name<FlightDraft>() { return "struct FlightDraft"; }
template <>
constexpr std::string_view struct_name<FlightEvent>() { return "struct FlightEvent"; }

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

template <typename T>
class Reader {
 public:
  using json_t = json::Value;
  using number_integer_t = json_t::number_integer_t;
  using number_unsigned_t = json_t::number_unsigned_t;
  using number_float_t = json_t::number_float_t;
  using string_t = json_t::string_t;
  using binary_t = json_t::binary_t;

  explicit Reader(T& out) : out_(out), seen_(fields<T>().size(), false) {}

  bool null() { return scalar_mismatch("null"); }
  bool boolean(bool v) {
    if (skipping()) return true;
    auto what = [&] { return std::string("boolean `") + (v ? "true" : "false") + "`"; };
    const auto* f = target(what);
    if (!f) return false;
    if (f->tag != Tag::Bool) return type_error(what(), *f);
    out_.*(f->boolean) = v;
    return true;
  }
  bool number_integer(number_integer_t v) {
    if (skipping()) return true;
    const auto* f = target([&] { return "integer `" + std::to_string(v) + "`"; });
    if (!f) return false;
    if (v >= 0) return unsigned_value(static_cast<std::uint64_t>(v), *f);
    if (is_integer(f->tag)) return fail("invalid value: integer `" + std::to_string(v) + "`, expected " + std::string(expected_of(f->tag)));
    return type_error("integer `" + std::to_string(v) + "`", *f);
  }
  bool number_unsigned(number_unsigned_t v) {
    if (skipping()) return true;
    const auto* f = target([&] { return "integer `" + std::to_string(v) + "`"; });
    if (!f) return false;
    return unsigned_value(v, *f);
  }
  bool number_float(number_float_t, const string_t& raw) {
    if (skipping()) return true;
    const auto* f = target([&] { return "floating point `" + raw + "`"; });
    if (!f) return false;
    return type_error("floating point `" + raw + "`", *f);
  }
  bool string(string_t& s) {
    if (skipping()) return true;
    const auto* f = target([&] { return "string \"" + s + "\""; });
    if (!f) return false;
    if (f->tag == Tag::Text) {
      out_.*(f->text) = std::move(s);
      return true;
    }
    if (f->tag == Tag::Kind) {
      auto k = parse_kind(s);
      if (!k) return fail(k.error());
      out_.*(f->kind) = *k;
      return true;
    }
    return type_error("string \"" + s + "\"", *f);
  }
  bool binary(binary_t&) { return fail("invalid type: binary"); }

  bool start_object(std::size_t) { return open('{'); }
  bool start_array(std::size_t) { return open('['); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(string_t& k) {
    if (skip_depth_ > 0) return true;
    // Only the top-level object has keys here.
    const auto& fs = fields<T>();
    current_ = -1;
    skip_next_ = true;
    for (std::size_t i = 0; i < fs.size(); ++i) {
      if (fs[i].name == k) {
        path_ = k;
        if (seen_[i]) return fail("duplicate field `" + k + "`");
        seen_[i] = true;
        current_ = static_cast<int>(i);
        skip_next_ = false;
        break;
      }
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    std::string msg = ex.what();
    if (!msg.empty() && msg.front() == '[') {
      const auto close_pos = msg.find("] ");
      if (close_pos != std::string::npos) msg.erase(0, close_pos + 2);
    }
    return fail(std::move(msg));
  }

  bool failed() const { return failed_; }
  ReadError take_error() { return ReadError{std::move(error_), std::move(path_)}; }

 private:
  static bool is_integer(Tag t) { return t == Tag::U16 || t == Tag::U32 || t == Tag::U64; }

  bool fail(std::string msg) {
    if (!failed_) {
      failed_ = true;
      error_ = std::move(msg);
    }
    return false;
  }

  bool skipping() {
    if (skip_depth_ > 0) return true;
    if (mode_ == '{' && skip_next_) {
      skip_next_ = false;
      return true;  // a scalar value of an unknown member
    }
    return false;
  }

  // The field the next value is for; null (with the error set) when none.
  template <typename What>
  const FieldDesc<T>* target(What&& what) {
    const auto& fs = fields<T>();
    if (mode_ == 0) {
      fail("invalid type: " + std::string(what()) + ", expected " + std::string(struct_name<T>()));
      return nullptr;
    }
    if (mode_ == '[') {
      const std::size_t i = position_++;
      path_ = std::to_string(i);
      if (i >= fs.size()) {
        fail("invalid length: more than " + std::to_string(fs.size()) + " elements, expected " +
             std::string(struct_name<T>()));
        return nullptr;
      }
      return &fs[i];
    }
    if (current_ < 0) {
      fail("value without a member name");
      return nullptr;
    }
    const auto* f = &fs[static_cast<std::size_t>(current_)];
    current_ = -1;
    return f;
  }

  bool scalar_mismatch(const char* what) {
    if (skipping()) return true;
    const auto* f = target([&] { return what; });
    if (!f) return false;
    return type_error(what, *f);
  }

  bool type_error(const std::string& what, const FieldDesc<T>& f) {
    return fail("invalid type: " + what + ", expected " + std::string(expected_of(f.tag)));
  }

  bool unsigned_value(std::uint64_t v, const FieldDesc<T>& f) {
    const std::string shown = "integer `" + std::to_string(v) + "`";
    switch (f.tag) {
      case Tag::U64: out_.*(f.u64) = v; return true;
      case Tag::U32:
        if (v > std::numeric_limits<std::uint32_t>::max()) return fail("invalid value: " + shown + ", expected u32");
        out_.*(f.u32) = static_cast<std::uint32_t>(v);
        return true;
      case Tag::U16:
        if (v > std::numeric_limits<std::uint16_t>::max()) return fail("invalid value: " + shown + ", expected u16");
        out_.*(f.u16) = static_cast<std::uint16_t>(v);
        return true;
      default: return type_error(shown, f);
    }
  }

  bool open(char kind) {
    if (skip_depth_ > 0) {
      ++skip_depth_;
      return true;
    }
    if (mode_ == 0) {
      mode_ = kind;
      return true;
    }
    if (mode_ == '{' && skip_next_) {
      skip_next_ = false;
      skip_depth_ = 1;
      return true;
    }
    const std::string what = kind == '{' ? "map" : "sequence";
    const auto* f = target([&] { return what; });
    if (!f) return false;
    return type_error(what, *f);
  }

  bool close() {
    if (skip_depth_ > 0) {
      --skip_depth_;
      return true;
    }
    mode_ = 1;  // the document's value is complete
    return true;
  }

  T& out_;
  std::vector<bool> seen_;
  char mode_ = 0;  // 0 before the value, '{' or '[' inside it
  int current_ = -1;
  bool skip_next_ = false;
  int skip_depth_ = 0;
  std::size_t position_ = 0;
  bool failed_ = false;
  std::string error_;
  std::string path_;
};

template <typename T>
util::Result<T, ReadError> read_record(std::string_view text) {
  T out;
  Reader<T> reader(out);
  const bool ok = json::Value::sax_parse(text.begin(), text.end(), &reader);
  if (!ok || reader.failed()) {
    ReadError e = reader.take_error();
    if (e.message.empty()) e.message = "invalid JSON";
    return util::unexpected(std::move(e));
  }
  return out;
}

}  // namespace

util::Result<FlightDraft, ReadError> FlightDraft::deserialize(std::string_view json_text) {
  return read_record<FlightDraft>(json_text);
}

util::Result<FlightEvent, ReadError> FlightEvent::deserialize(std::string_view json_text) {
  return read_record<FlightEvent>(json_text);
}

}  // namespace zentu::flight_recorder
