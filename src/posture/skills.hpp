#pragma once
// Instruction, rule, skill and hook files that agents read and follow: where
// they are, and the rules that flag poisoned content. Files are only read.

#include <cstddef>
#include <filesystem>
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

}  // namespace zentu::posture::skills
