#pragma once
// Comment and docstring removal for fenced code blocks, found on real syntax
// trees (tree-sitter with the Python and Rust grammars), so that text that
// only looks like a comment, such as "//" inside a string literal, stays.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <tree_sitter/api.h>

namespace zentu::compressor::ast {

// Blocks longer than this are returned as they are, unparsed.
inline constexpr std::size_t kMaxCodeBytes = 512'000;

// A half-open byte range [start, end) of the parsed code.
struct ByteRange {
  std::size_t start = 0;
  std::size_t end = 0;
  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

// Appends the ranges of the comments (and, for "python", docstrings) found
// in the subtree of `node`. A collected node is taken whole; its children are
// not visited. Any language other than "python" and "rust" collects nothing.
void collect_prunable_ranges(TSNode node, std::string_view language, std::vector<ByteRange>& ranges);

// The code without its comments and docstrings; the code unchanged when the
// language is not "python" or "rust", the code is longer than kMaxCodeBytes,
// or the parser cannot be set up (then one line goes to standard error).
// White space around a removed range is kept.
std::string prune_code_block(std::string_view language, std::string_view code);

// As prune_code_block, appending the result to `out`.
void prune_code_block_into(std::string_view language, std::string_view code, std::string& out);

}  // namespace zentu::compressor::ast
