#pragma once
// Changes to the JSON text of another program's file that leave every byte
// they do not change as it was: member order, white space, and each number's
// text as written, however many digits it has. A value is only ever read
// through parse; what an edit puts in is written fresh, laid out like its
// neighbours (on lines of its own, indented as they are, in a container
// written over several lines; compact in a container written on one).

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/json.hpp"
#include "util/result.hpp"

namespace zentu::json {

// A step into a document: a member name or an element index.
using PathStep = std::variant<std::string, std::size_t>;
using Path = std::vector<PathStep>;

class TextDocument {
 public:
  // Reads `text` as `parse` does, with a key repeated in one object refused
  // ("duplicate key `k`"): which of the two a program reading the file
  // would take is unknown, so no edit of it can keep its meaning.
  static util::Result<TextDocument, ParseError> read(std::string text);

  // The text with every edit made so far.
  const std::string& text() const { return text_; }
  // The value the text reads as now.
  const Value& value() const { return value_; }

  // Each edit changes nothing and returns false when `at` does not lead to
  // a container of the kind named.

  // Replaces the value of the member `name` of the object at `at`, or adds
  // the member after the last one.
  bool set_member(const Path& at, std::string_view name, const Value& v);
  // Removes the member `name` (true also when there is none).
  bool remove_member(const Path& at, std::string_view name);
  // Adds `v` after the last element of the array at `at`.
  bool append_element(const Path& at, const Value& v);
  // Removes the element `index` (false when there is none).
  bool remove_element(const Path& at, std::size_t index);

 private:
  TextDocument(std::string text, Value value) : text_(std::move(text)), value_(std::move(value)) {}
  void splice(std::size_t begin, std::size_t end, std::string_view with);

  std::string text_;
  Value value_;
};

}  // namespace zentu::json
