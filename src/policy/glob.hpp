#pragma once
// Shell-style globs of the policy rules, compiled once into anchored,
// case-sensitive matchers that run in time linear in the text (RE2), so a
// hostile glob in an agent-writable policy file cannot stall a decision.
//
// The language: `*` any run of bytes, "/" included; `?` exactly one byte;
// `**/` at the start any leading directories or none; `/**` at the end "/"
// and anything after; `/**/` one "/" or any directories between; `**`
// alone everything, and beside other characters like `*`; `[a-z]`, `[!x]`,
// `[^x]` one character of (or not of) the class; `{a,b}` one of the
// alternatives (not nested); a backslash makes the next character literal.
// The text is matched as it stands: no case folding, no separator or tilde
// handling.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace re2 {
class RE2;
}

namespace zentu::policy {

// Longer globs are refused: with this bound a hostile glob against a 1 MiB
// text is still decided in milliseconds.
inline constexpr std::size_t kMaxGlobBytes = 1024;

class Glob {
 public:
  // The compiled glob, or "error parsing glob '{glob}': {reason}".
  static util::Result<Glob, std::string> compile(std::string_view glob);

  // The glob as written, for evidence texts.
  const std::string& source() const { return source_; }
  // True when the glob matches the whole text. Safe to call from any number
  // of threads at once.
  bool matches(std::string_view text) const;

 private:
  std::string source_;
  std::shared_ptr<const re2::RE2> re_;
};

// None when the rule has no such condition; else the compiled glob, or
// "rule '{id}': invalid glob '{glob}': error parsing glob '{glob}': {reason}".
util::Result<std::optional<Glob>, std::string> compile_glob(const std::optional<std::string>& glob,
                                                            std::string_view rule_id);

}  // namespace zentu::policy
