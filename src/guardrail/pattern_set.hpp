#pragma once
// The first of a table of patterns that can match a text, from one pass of
// a set holding all of them.

#include <algorithm>
#include <cstddef>
#include <optional>
#include <vector>

#include <re2/re2.h>
#include <re2/set.h>

namespace zentu::guardrail {

// Index of the first pattern in `set` that matches `text` anywhere; none
// when no pattern matches. Patterns before it cannot match. When there is
// no set or it cannot answer (its automaton ran out of memory) the answer
// is 0: every pattern has to be tried.
inline std::optional<std::size_t> first_candidate(const RE2::Set* set, re2::StringPiece text) {
  if (set == nullptr) return 0;
  std::vector<int> hits;
  RE2::Set::ErrorInfo error;
  if (set->Match(text, &hits, &error)) return static_cast<std::size_t>(*std::min_element(hits.begin(), hits.end()));
  if (error.kind == RE2::Set::kNoError) return std::nullopt;
  return 0;
}

}  // namespace zentu::guardrail
