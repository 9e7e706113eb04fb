#pragma once
// Removes bytes of a prompt text that carry nothing for the model: trailing
// white space, runs of blank lines, the layout of fenced JSON blocks, and
// the comments and docstrings of fenced Rust and Python blocks.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zentu::compressor::shrink {

// Three passes: lines (trailing white space cut, each run of blank lines
// made one), then "```json" blocks that read as JSON written compactly, then
// "```rust" / "```python" blocks pruned (ast::prune_code_block). Never fails.
std::string shrink_text(std::string_view text);

// A fenced block: "```", one of the fence names, white space up to a line
// break, then the body up to the first "\n```" after it (white space is
// Unicode White_Space). Where the white space holds several line breaks,
// the body starts after the last one that still leaves a closing fence to
// find. The body must be valid UTF-8.
struct Fence {
  std::size_t start = 0;  // the whole block: [start, end)
  std::size_t end = 0;
  std::string_view name;
  std::string_view body;
};

// The first fenced block that starts at or after `from`.
std::optional<Fence> next_fence(std::string_view text, std::size_t from, std::span<const std::string_view> names);

}  // namespace zentu::compressor::shrink
