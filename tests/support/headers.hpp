#pragma once
// Request headers written inline in a table row: headers({{"name", "value"}}).

#include <initializer_list>
#include <utility>

#include "http/message.hpp"

namespace zentu::test {

inline http::Headers headers(std::initializer_list<std::pair<const char*, const char*>> list) {
  http::Headers h;
  for (auto [name, value] : list) h.add(name, value);
  return h;
}

}  // namespace zentu::test
