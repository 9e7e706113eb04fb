#include "compressor/ast.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <list>
#include <memory>
#include <unordered_map>

extern "C" {
const TSLanguage* tree_sitter_python(void);
const TSLanguage* tree_sitter_rust(void);
}

namespace zentu::compressor::ast {

namespace {

enum class Lang { Python, Rust, Other };

Lang lang_of(std::string_view language) {
  if (language == "python") return Lang::Python;
  if (language == "rust") return Lang::Rust;
  return Lang::Other;
}

bool kind_is(TSNode n, const char* kind) { return std::strcmp(ts_node_type(n), kind) == 0; }

ByteRange range_of(TSNode n) { return {ts_node_start_byte(n), ts_node_end_byte(n)}; }

// A statement that is a bare string and comes first in a block or module.
// `parent` is null when the caller does not know it (the start node).
bool is_docstring(TSNode n, const TSNode* parent, bool first_child) {
  if (!kind_is(n, "expression_statement")) return false;
  if (ts_node_child_count(n) == 0 || !kind_is(ts_node_child(n, 0), "string")) return false;
  TSNode p;
  if (parent) {
    if (!first_child) return false;
    p = *parent;
  } else {
    p = ts_node_parent(n);
    if (ts_node_is_null(p) || ts_node_child_count(p) == 0 || !ts_node_eq(ts_node_child(p, 0), n)) return false;
  }
  return kind_is(p, "block") || kind_is(p, "module");
}

bool is_prunable(Lang lang, TSNode n, const TSNode* parent, bool first_child) {
  if (lang == Lang::Python) return kind_is(n, "comment") || is_docstring(n, parent, first_child);
  return kind_is(n, "line_comment") || kind_is(n, "block_comment");
}

struct ParserDeleter {
  void operator()(TSParser* p) const { ts_parser_delete(p); }
};
struct TreeDeleter {
  void operator()(TSTree* t) const { ts_tree_delete(t); }
};

// One parser per thread and grammar, set up on first use: making a parser
// costs about as much as parsing a short block. Null when the grammar does
// not fit this runtime.
TSParser* thread_parser(const TSLanguage* grammar) {
  struct Slot {
    const TSLanguage* grammar = nullptr;
    std::unique_ptr<TSParser, ParserDeleter> parser;
    bool usable = false;
  };
  thread_local Slot slots[2];
  for (Slot& s : slots) {
    if (s.grammar == grammar) return s.usable ? s.parser.get() : nullptr;
    if (s.grammar) continue;
    s.grammar = grammar;
    s.parser.reset(ts_parser_new());
    s.usable = ts_parser_set_language(s.parser.get(), grammar);
    return s.usable ? s.parser.get() : nullptr;
  }
  return nullptr;
}

// The pruned blocks this thread has made lately, bounded by their bytes. An
// agent sends the same context again on every turn, and parsing (a few MB
// per second) is by far the dearest step of compression: a block seen
// before costs a hash and a comparison.
class PruneMemo {
 public:
  static constexpr std::size_t kBudgetBytes = 4u << 20;

  const std::string* find(Lang lang, std::string_view code) {
    auto it = index_.find(key(lang, code));
    if (it == index_.end() || it->second->lang != lang || it->second->code != code) return nullptr;
    lru_.splice(lru_.begin(), lru_, it->second);
    return &it->second->pruned;
  }

  void put(Lang lang, std::string_view code, std::string_view pruned) {
    const std::size_t cost = code.size() + pruned.size();
    if (cost > kBudgetBytes / 4) return;
    const std::size_t k = key(lang, code);
    if (auto it = index_.find(k); it != index_.end()) drop(it->second);  // a hash collision: newest wins
    lru_.push_front(Entry{lang, k, std::string(code), std::string(pruned)});
    index_[k] = lru_.begin();
    bytes_ += cost;
    while (bytes_ > kBudgetBytes) drop(std::prev(lru_.end()));
  }

 private:
  struct Entry {
    Lang lang;
    std::size_t key;
    std::string code;
    std::string pruned;
  };

  static std::size_t key(Lang lang, std::string_view code) {
    return std::hash<std::string_view>{}(code) ^ static_cast<std::size_t>(lang);
  }
  void drop(std::list<Entry>::iterator it) {
    bytes_ -= it->code.size() + it->pruned.size();
    index_.erase(it->key);
    lru_.erase(it);
  }

  std::list<Entry> lru_;  // most recently used first
  std::unordered_map<std::size_t, std::list<Entry>::iterator> index_;
  std::size_t bytes_ = 0;
};

}  // namespace

void collect_prunable_ranges(TSNode node, std::string_view language, std::vector<ByteRange>& ranges) {
  const Lang lang = lang_of(language);
  if (lang == Lang::Other || ts_node_is_null(node)) return;

  // Walked with a cursor rather than by recursion: nesting in a half-megabyte
  // block can be deep enough to exhaust the stack, and indexed child access
  // is quadratic on wide nodes.
  TSTreeCursor cur = ts_tree_cursor_new(node);
  std::vector<TSNode> parents;  // parents.back() is the parent of the current node
  bool first_child = true;
  for (;;) {
    TSNode n = ts_tree_cursor_current_node(&cur);
    const bool take = is_prunable(lang, n, parents.empty() ? nullptr : &parents.back(), first_child);
    if (take) {
      ranges.push_back(range_of(n));
    } else if (ts_tree_cursor_goto_first_child(&cur)) {
      parents.push_back(n);
      first_child = true;
      continue;
    }
    // Next sibling, climbing as needed; never beyond the start node.
    bool moved = false;
    while (!parents.empty()) {
      if (ts_tree_cursor_goto_next_sibling(&cur)) {
        first_child = false;
        moved = true;
        break;
      }
      ts_tree_cursor_goto_parent(&cur);
      parents.pop_back();
    }
    if (!moved) break;
  }
  ts_tree_cursor_delete(&cur);
}

void prune_code_block_into(std::string_view language, std::string_view code, std::string& out) {
  if (code.size() > kMaxCodeBytes) {
    out.append(code);
    return;
  }
  const Lang lang = lang_of(language);
  const TSLanguage* grammar = nullptr;
  switch (lang) {
    case Lang::Python: grammar = tree_sitter_python(); break;
    case Lang::Rust: grammar = tree_sitter_rust(); break;
    case Lang::Other: out.append(code); return;
  }
  thread_local PruneMemo memo;
  if (const std::string* seen = memo.find(lang, code)) {
    out.append(*seen);
    return;
  }

  TSParser* parser = thread_parser(grammar);
  if (!parser) {
    std::fprintf(stderr, "set_language error: incompatible language version %u (this runtime reads %u to %u)\n",
                 ts_language_version(grammar), static_cast<unsigned>(TREE_SITTER_MIN_COMPATIBLE_LANGUAGE_VERSION),
                 static_cast<unsigned>(TREE_SITTER_LANGUAGE_VERSION));
    out.append(code);
    return;
  }
  std::unique_ptr<TSTree, TreeDeleter> tree(
      ts_parser_parse_string(parser, nullptr, code.data(), static_cast<std::uint32_t>(code.size())));
  if (!tree) {
    ts_parser_reset(parser);  // the next parse starts afresh
    std::fputs("parse returned None\n", stderr);
    out.append(code);
    return;
  }

  std::vector<ByteRange> ranges;
  collect_prunable_ranges(ts_tree_root_node(tree.get()), language, ranges);
  if (ranges.empty()) {
    memo.put(lang, code, code);
    out.append(code);
    return;
  }
  const std::size_t out_start = out.size();

  std::stable_sort(ranges.begin(), ranges.end(),
                   [](const ByteRange& a, const ByteRange& b) { return a.start < b.start; });
  std::size_t kept_end = 0;  // end of the text copied so far
  std::size_t i = 0;
  while (i < ranges.size()) {
    ByteRange merged = ranges[i++];
    while (i < ranges.size() && ranges[i].start <= merged.end) {
      merged.end = std::max(merged.end, ranges[i].end);
      ++i;
    }
    const std::size_t start = std::min(merged.start, code.size());
    const std::size_t end = std::min(merged.end, code.size());
    if (start > kept_end) out.append(code.substr(kept_end, start - kept_end));
    kept_end = std::max(kept_end, end);
  }
  if (kept_end < code.size()) out.append(code.substr(kept_end));
  memo.put(lang, code, std::string_view(out).substr(out_start));
}

std::string prune_code_block(std::string_view language, std::string_view code) {
  std::string out;
  out.reserve(code.size());
  prune_code_block_into(language, code, out);
  return out;
}

}  // namespace zentu::compressor::ast
