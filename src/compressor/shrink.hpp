#pragma once
// Removes bytes of a prompt text that carry nothing for the model: trailing
// white space, runs of blank lines, the layout of fenced JSON blocks, and
// the comments and docstrings of fenced Rust and Python blocks.

#include <string>
#include <string_view>

namespace zentu::compressor::shrink {

// Three passes: lines (trailing white space cut, each run of blank lines
// made one), then "```json" blocks that read as JSON written compactly, then
// "```rust" / "```python" blocks pruned (ast::prune_code_block). Never fails.
std::string shrink_text(std::string_view text);

}  // namespace zentu::compressor::shrink
