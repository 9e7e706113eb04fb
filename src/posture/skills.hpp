#pragma once
// Instruction, rule, skill and hook files that agents read and follow: where
// they are, and the rules that flag poisoned content. Files are only read.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "posture/report.hpp"

namespace zentu::posture::skills {

// Entries one walk looks at before it stops (a bound on large or cyclic
// trees, since links to folders are followed).
inline constexpr std::size_t kMaxWalkEntries = 2000;

struct Candidate {
  std::filesystem::path path;
  std::string_view kind;
};

struct ScanResult {
  std::vector<SkillRecord> skills;  // in the order found
  std::vector<Finding> findings;    // file after file, each in rule order
};

// The candidates of the workspace (and of the home directory when HOME is
// set), each listed, and read and scanned when it is a readable regular file
// of UTF-8 text.
ScanResult scan_skills(const std::filesystem::path& workspace);

// Appends the files under `dir` whose extension is one of md, mdc, txt,
// json, yaml, yml, sh, py, js, ts, with `kind`. Depth first, at most
// kMaxWalkEntries entries.
void collect_skill_files(const std::filesystem::path& dir, std::string_view kind, std::vector<Candidate>& out);

// The findings of one file's text; `subject` is the path as text.
std::vector<Finding> scan_content(std::string_view subject, std::string_view content);

// The same rules over a text handed over in pieces of any size, in order, so
// that a file of any size is scanned in bounded memory: what a rule looks
// for may straddle two pieces. The findings are those of scan_content on the
// whole text.
class ContentScanner {
 public:
  void feed(std::string_view piece);
  // Whether everything fed is valid UTF-8.
  bool is_utf8() const { return utf8_ok_ && utf8_tail_.empty(); }
  std::vector<Finding> findings(std::string_view subject) const;

 private:
  // The first occurrence of a word and the bytes from it on that its rule
  // looks at (one more than the window, to see where a character ends).
  struct Window {
    std::optional<std::uint64_t> start;
    std::string bytes;
  };
  void capture(Window& w, std::string_view word, std::string_view text, std::uint64_t text_offset);

  std::string carry_;  // the end of the lower-cased text so far
  std::uint64_t carry_offset_ = 0;
  std::string utf8_tail_;  // an incomplete character at the end
  bool utf8_ok_ = true;
  std::optional<char32_t> hidden_;
  Window curl_, wget_;
  std::uint32_t seen_ = 0;  // one bit per text the rules look for
};

}  // namespace zentu::posture::skills
