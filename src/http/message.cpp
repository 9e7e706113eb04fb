/*
 * Implements the operations on the message types that handlers receive and return. Header entries
 * stay in one list in insertion order, and each lookup scans it with the same case-insensitive
 * comparison, so duplicates and the original spelling of names survive. The getters here return
 * views into the object's own strings, which must stay alive and unchanged while a view is in use.
 * Streamed bodies are pulled chunk by chunk, either by whoever sends the response or by the
 * bounded collector at the end.
 */
#include "http/message.hpp"

#include <algorithm>

#include "http/headers.hpp"

namespace zentu::http {

namespace {
// Folds ASCII letters only, whatever the locale; other bytes must match exactly.
char lower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

bool iequals(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// Allows printable ASCII and tab, so CR, LF, DEL and bytes from 0x80 up fail. An empty value
// passes.
bool is_plain_value(std::string_view v) noexcept {
  for (unsigned char c : v)
    if (!((c >= 0x20 && c <= 0x7E) || c == '\t')) return false;
  return true;
}

void Headers::add(std::string name, std::string value) { entries_.push_back(Entry{std::move(name), std::move(value)}); }

void Headers::set(std::string_view name, std::string value) {
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return iequals(e.name, name); });
  if (it == entries_.end()) {
    entries_.push_back(Entry{std::string(name), std::move(value)});
    return;
  }
  // The first match keeps its stored spelling and takes the new value.
  it->value = std::move(value);
  // Later values of the name go; the first keeps its place.
  entries_.erase(std::remove_if(std::next(it), entries_.end(), [&](const Entry& e) { return iequals(e.name, name); }),
                 entries_.end());
}

std::size_t Headers::remove(std::string_view name) {
  auto before = entries_.size();
  entries_.erase(std::remove_if(entries_.begin(), entries_.end(),
                                [&](const Entry& e) { return iequals(e.name, name); }),
                 entries_.end());
  return before - entries_.size();
}

std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const auto& e : entries_)
    if (iequals(e.name, name)) return std::string_view(e.value);
  return std::nullopt;
}

std::vector<std::string_view> Headers::get_all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& e : entries_)
    if (iequals(e.name, name)) out.emplace_back(e.value);
  return out;
}

std::string SocketAddress::to_string() const {
  if (is_v6()) return "[" + ip + "]:" + std::to_string(port);
  return ip + ":" + std::to_string(port);
}

// Without a "?", find gives npos and substr returns the whole target.
std::string_view Request::path() const noexcept {
  std::string_view t = target;
  return t.substr(0, t.find('?'));
}

std::optional<std::string_view> Request::query() const noexcept {
  std::string_view t = target;
  auto q = t.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  // "/a?b?c" gives "b?c", while "/a?" gives an empty view rather than none.
  return t.substr(q + 1);
}

Response Response::text(std::uint16_t status, std::string body) {
  return bytes(status, std::move(body), "text/plain; charset=utf-8");
}

Response Response::bytes(std::uint16_t status, std::string body, std::string_view content_type) {
  Response r(status);
  r.headers.add("content-type", std::string(content_type));
  r.body = std::move(body);
  return r;
}

Response Response::streamed(std::uint16_t status, std::unique_ptr<BodyStream> body) {
  Response r(status);
  r.stream = std::move(body);
  return r;
}

Task<util::Result<std::string, StreamError>> read_to_end(BodyStream& body, std::size_t limit) {
  std::string out;
  for (;;) {
    auto item = co_await body.next();
    if (!item) co_return out;
    if (!item->has_value()) co_return util::unexpected(item->error());
    const std::string& bytes = item->value();
    // out never exceeds limit, so the subtraction cannot wrap. With a limit of 10 and 8 bytes
    // held, a chunk of 2 fits and one of 3 fails before it is appended.
    if (bytes.size() > limit - out.size()) co_return util::unexpected(StreamError{"length limit exceeded"});
    out += bytes;
  }
}

}  // namespace zentu::http
