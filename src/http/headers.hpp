#pragma once
// An ordered list of header fields with case-insensitive name lookup. Names
// keep the spelling they arrived or were set with; several values of one name
// stay separate entries in order.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zentu::http {

// ASCII case-insensitive equality, as header names compare.
bool iequals(std::string_view a, std::string_view b) noexcept;

// A value made only of visible ASCII, space and horizontal tab: it can be
// sent in a header as it stands (no line break can add a field) and shown.
bool is_plain_value(std::string_view v) noexcept;

class Headers {
 public:
  struct Entry {
    std::string name;
    std::string value;
  };

  // Appends a field, keeping any earlier values of the name.
  void add(std::string name, std::string value);
  // Replaces every value of the name by this one.
  void set(std::string_view name, std::string value);
  // Removes every value of the name; returns how many were removed.
  std::size_t remove(std::string_view name);

  // The first value of the name.
  std::optional<std::string_view> get(std::string_view name) const;
  std::vector<std::string_view> get_all(std::string_view name) const;
  bool contains(std::string_view name) const { return get(name).has_value(); }

  std::size_t size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }
  void reserve(std::size_t n) { entries_.reserve(n); }
  auto begin() const noexcept { return entries_.begin(); }
  auto end() const noexcept { return entries_.end(); }

 private:
  std::vector<Entry> entries_;
};

}  // namespace zentu::http
