/*
 * Deletes pattern matches by searching forward from the end of the last match and copying the text
 * between matches. Failures to initialise or compile are thrown, so a test cannot mistake them for
 * a text without matches.
 */
#include "onig_reference.hpp"

#include <stdexcept>

#include <oniguruma.h>

namespace zentu::testing {

std::string remove_onig_matches(std::string_view pattern, std::string_view text) {
  // Runs once per process; a failed result is kept, so later calls throw too.
  static const bool initialised = [] {
    OnigEncoding encodings[] = {ONIG_ENCODING_UTF8};
    return onig_initialize(encodings, 1) == ONIG_NORMAL;
  }();
  if (!initialised) throw std::runtime_error("onig_initialize failed");
  regex_t* re = nullptr;
  OnigErrorInfo info;
  const auto* p = reinterpret_cast<const OnigUChar*>(pattern.data());
  if (onig_new(&re, p, p + pattern.size(), ONIG_OPTION_NONE, ONIG_ENCODING_UTF8, ONIG_SYNTAX_ONIGURUMA, &info) !=
      ONIG_NORMAL)
    throw std::runtime_error("pattern does not compile");
  std::string out;
  const auto* start = reinterpret_cast<const OnigUChar*>(text.data());
  const auto* end = start + text.size();
  std::size_t pos = 0;
  OnigRegion* region = onig_region_new();
  // For "a ```x``` b" the match spans 2 to 9: "a " is copied, pos becomes 9, and " b" follows
  // after the loop.
  while (pos <= text.size() && onig_search(re, start, end, start + pos, end, region, ONIG_OPTION_NONE) >= 0) {
    const auto b = static_cast<std::size_t>(region->beg[0]);
    out.append(text.substr(pos, b - pos));
    pos = static_cast<std::size_t>(region->end[0]);
  }
  if (pos < text.size()) out.append(text.substr(pos));
  onig_region_free(region, 1);
  onig_free(re);
  return out;
}

}  // namespace zentu::testing
