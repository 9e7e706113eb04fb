#include "json/edit.hpp"

#include <algorithm>
#include <utility>

namespace zentu::json {

namespace {

// Where a value sits in the text. A member's key is [key_begin, key_end);
// for an element, both are `begin`.
struct Node {
  char kind = 0;  // '{', '[', or 0 for anything else
  std::size_t begin = 0, end = 0;
  std::size_t key_begin = 0, key_end = 0;
  std::string key;
  std::vector<Node> children;  // members or elements, in text order
};

bool is_space(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

// Walks text that `parse` has already accepted, so it checks nothing.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : t_(text) {}

  Node value() {
    skip();
    Node n;
    n.begin = n.key_begin = n.key_end = i_;
    const char c = t_[i_];
    if (c == '{' || c == '[') {
      n.kind = c;
      const char close = c == '{' ? '}' : ']';
      ++i_;
      skip();
      if (t_[i_] == close) {
        n.end = ++i_;
        return n;
      }
      for (;;) {
        skip();
        const std::size_t key_begin = i_;
        std::string key;
        if (c == '{') {
          i_ = string_end(i_);
          if (auto decoded = parse(t_.substr(key_begin, i_ - key_begin)); decoded && decoded->is_string())
            key = decoded->get<std::string>();
        }
        const std::size_t key_end = i_;
        if (c == '{') {
          skip();
          ++i_;  // the colon
        }
        Node child = value();
        if (c == '{') {
          child.key_begin = key_begin;
          child.key_end = key_end;
          child.key = std::move(key);
        }
        n.children.push_back(std::move(child));
        skip();
        if (t_[i_++] == close) break;  // else the comma
      }
      n.end = i_;
      return n;
    }
    if (c == '"') i_ = string_end(i_);
    else
      while (i_ < t_.size() && !is_space(t_[i_]) && t_[i_] != ',' && t_[i_] != ']' && t_[i_] != '}') ++i_;
    n.end = i_;
    return n;
  }

 private:
  void skip() {
    while (i_ < t_.size() && is_space(t_[i_])) ++i_;
  }
  // At an opening quote: the offset just after the closing one.
  std::size_t string_end(std::size_t at) const {
    std::size_t k = at + 1;
    while (t_[k] != '"') k += t_[k] == '\\' ? 2 : 1;
    return k + 1;
  }

  std::string_view t_;
  std::size_t i_ = 0;
};

const Node* find(const Node& root, const Path& at) {
  const Node* n = &root;
  for (const auto& step : at) {
    if (const auto* name = std::get_if<std::string>(&step)) {
      if (n->kind != '{') return nullptr;
      auto it = std::find_if(n->children.begin(), n->children.end(), [&](const Node& m) { return m.key == *name; });
      if (it == n->children.end()) return nullptr;
      n = &*it;
    } else {
      const std::size_t index = std::get<std::size_t>(step);
      if (n->kind != '[' || index >= n->children.size()) return nullptr;
      n = &n->children[index];
    }
  }
  return n;
}

// The white space that begins the line holding `pos`.
std::string line_indent(std::string_view t, std::size_t pos) {
  std::size_t start = pos == 0 ? std::string_view::npos : t.rfind('\n', pos - 1);
  start = start == std::string_view::npos ? 0 : start + 1;
  std::size_t k = start;
  while (k < t.size() && (t[k] == ' ' || t[k] == '\t')) ++k;
  return std::string(t.substr(start, k - start));
}

// How the children of one container are laid out, for a child put in.
struct Layout {
  bool multiline = false;  // each child on a line of its own
  std::string outer;       // the indentation of the container's own line
  std::string indent;      // a child's indentation
  std::string unit;        // one more level
  std::string colon;       // between a key and its value
  std::string comma;       // between children on one line
  std::string nl;          // the document's line break: "\n" or "\r\n"
};

// The indentation of the document's first indented line: one level, as far
// as a container without children can tell.
std::string document_unit(std::string_view t) {
  for (std::size_t nl = t.find('\n'); nl != std::string_view::npos; nl = t.find('\n', nl + 1)) {
    std::string indent = line_indent(t, nl + 1);
    if (!indent.empty()) return indent;
  }
  return "  ";
}

Layout layout_of(std::string_view t, const Node& c) {
  Layout l;
  const std::size_t first_nl = t.find('\n');
  l.nl = first_nl != std::string_view::npos && first_nl > 0 && t[first_nl - 1] == '\r' ? "\r\n" : "\n";
  l.outer = line_indent(t, c.begin);
  l.unit = document_unit(t);
  if (c.children.empty()) {
    // Nothing to copy: a document written over several lines gets a child
    // on a line of its own.
    l.multiline = t.find('\n') != std::string_view::npos;
    l.indent = l.outer + l.unit;
    l.colon = l.multiline ? ": " : ":";
    l.comma = ",";
    return l;
  }
  const Node& first = c.children.front();
  const std::string_view gap = t.substr(c.begin + 1, first.key_begin - c.begin - 1);
  l.multiline = gap.find('\n') != std::string_view::npos;
  if (l.multiline) {
    l.indent = std::string(gap.substr(gap.rfind('\n') + 1));
    if (l.indent.size() > l.outer.size() && l.indent.starts_with(l.outer)) l.unit = l.indent.substr(l.outer.size());
  }
  l.colon = c.kind == '{' ? std::string(t.substr(first.key_end, first.begin - first.key_end)) : ": ";
  if (c.children.size() >= 2)
    l.comma = std::string(t.substr(c.children[0].end, c.children[1].key_begin - c.children[0].end));
  else l.comma = l.colon.find(' ') != std::string::npos ? ", " : ",";
  return l;
}

// `v` as text for a place whose line is indented by `at`.
std::string render(const Value& v, const Layout& l, std::string_view at) {
  if (!l.multiline) return to_compact(v);
  // Pretty text holds no raw line feed inside a string, so its lines are
  // its layout: each level of two spaces becomes one unit.
  const std::string pretty = to_pretty(v);
  std::string out;
  std::size_t start = 0;
  for (bool first = true;; first = false) {
    const std::size_t nl = pretty.find('\n', start);
    const std::string_view line =
        std::string_view(pretty).substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    if (first) {
      out += line;
    } else {
      out += l.nl;
      out += at;
      const std::size_t spaces = std::min(line.find_first_not_of(' '), line.size());
      for (std::size_t k = 0; k < spaces / 2; ++k) out += l.unit;
      out += line.substr(spaces);
    }
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

// Where and what to write to put `item` after the last child of the object
// or array `c`, or as its only child.
struct Insertion {
  std::size_t begin;
  std::size_t end;
  std::string text;
};
Insertion after_last_child(const Node& c, const Layout& l, const std::string& item) {
  const char open = c.kind;
  const char close = open == '{' ? '}' : ']';
  if (c.children.empty())
    return {c.begin, c.end, l.multiline ? open + l.nl + l.indent + item + l.nl + l.outer + close : open + item + close};
  const std::size_t after = c.children.back().end;
  return {after, after, l.multiline ? "," + l.nl + l.indent + item : l.comma + item};
}

}  // namespace

util::Result<TextDocument, ParseError> TextDocument::read(std::string text) {
  ParseOptions options;
  options.reject_duplicate_keys = true;
  auto value = parse(text, options);
  if (!value) return util::unexpected(std::move(value.error()));
  return TextDocument(std::move(text), std::move(*value));
}

void TextDocument::splice(std::size_t begin, std::size_t end, std::string_view with) {
  std::string next = text_;
  next.replace(begin, end - begin, with);
  // Every edit keeps the text JSON; should one not, the text stays as it was.
  auto value = parse(next);
  if (!value) return;
  text_ = std::move(next);
  value_ = std::move(*value);
}

bool TextDocument::set_member(const Path& at, std::string_view name, const Value& v) {
  const Node root = Scanner(text_).value();
  const Node* object = find(root, at);
  if (!object || object->kind != '{') return false;
  const Layout l = layout_of(text_, *object);
  for (const auto& m : object->children) {
    if (m.key != name) continue;
    splice(m.begin, m.end, render(v, l, line_indent(text_, m.key_begin)));
    return true;
  }
  std::string member;
  write_string(name, member);
  member += l.colon;
  member += render(v, l, l.indent);
  const Insertion in = after_last_child(*object, l, member);
  splice(in.begin, in.end, in.text);
  return true;
}

bool TextDocument::append_element(const Path& at, const Value& v) {
  const Node root = Scanner(text_).value();
  const Node* array = find(root, at);
  if (!array || array->kind != '[') return false;
  const Layout l = layout_of(text_, *array);
  const std::string element = render(v, l, l.indent);
  const Insertion in = after_last_child(*array, l, element);
  splice(in.begin, in.end, in.text);
  return true;
}

namespace {

// The span to cut for child `k` of `c`, with the separator on one side.
std::pair<std::size_t, std::size_t> cut_of(const Node& c, std::size_t k) {
  const auto& kids = c.children;
  if (kids.size() == 1) return {c.begin + 1, c.end - 1};
  if (k + 1 < kids.size()) return {kids[k].key_begin, kids[k + 1].key_begin};
  return {kids[k - 1].end, kids[k].end};
}

}  // namespace

bool TextDocument::remove_member(const Path& at, std::string_view name) {
  const Node root = Scanner(text_).value();
  const Node* object = find(root, at);
  if (!object || object->kind != '{') return false;
  for (std::size_t k = 0; k < object->children.size(); ++k) {
    if (object->children[k].key != name) continue;
    const auto [begin, end] = cut_of(*object, k);
    splice(begin, end, "");
    break;
  }
  return true;
}

bool TextDocument::remove_element(const Path& at, std::size_t index) {
  const Node root = Scanner(text_).value();
  const Node* array = find(root, at);
  if (!array || array->kind != '[' || index >= array->children.size()) return false;
  const auto [begin, end] = cut_of(*array, index);
  splice(begin, end, "");
  return true;
}

}  // namespace zentu::json
