#include "json/json.hpp"

namespace zentu::json {

std::string ParseError::to_string() const {
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

util::Result<Value, ParseError> parse(std::string_view text) {
  try {
    return Value::parse(text.begin(), text.end());
  } catch (const nlohmann::json::parse_error& e) {
    return util::unexpected(ParseError{e.what(), 1, e.byte});
  }
}

void write_compact(const Value& v, std::string& out) { out += v.dump(); }

std::string to_compact(const Value& v) { return v.dump(); }

}  // namespace zentu::json
