#include "posture/redact.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include "graph/secrets.hpp"

namespace zentu::posture::redact {

namespace {

constexpr std::size_t npos = std::string_view::npos;

char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool is_quote(char c) { return c == '"' || c == '\'' || c == '`'; }
bool is_scheme_char(char c) { return is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.'; }
bool is_name_char(char c) { return is_alpha(c) || is_digit(c) || c == '_' || c == '-' || c == '.'; }
// Where a URL inside a word ends: quotes and angle brackets delimit it.
bool ends_url(char c) { return is_space(c) || is_quote(c) || c == '<' || c == '>'; }
// What may stand before a name=value pair inside a word.
bool is_pair_boundary(char c) {
  switch (c) {
    case '?':
    case '&':
    case ';':
    case ',':
    case '/':
    case '=':
    case '{':
    case '(':
    case '[':
    case '"':
    case '\'':
    case '`': return true;
    default: return false;
  }
}
// What ends an unquoted value of a pair.
bool ends_value(char c) {
  switch (c) {
    case '&':
    case ';':
    case ',':
    case '}':
    case ']':
    case ')':
    case '"':
    case '\'':
    case '`': return true;
    default: return is_space(c);
  }
}
// What may stand before a URL without a scheme (user:password@host).
bool is_userinfo_boundary(char c) {
  return c == '=' || is_quote(c) || c == '(' || c == '<' || c == ',' || c == ';' || c == '[' || c == '{';
}
// Delimiters of the pieces the secret recognisers look at.
bool is_piece_delimiter(char c) {
  switch (c) {
    case '/':
    case '\\':
    case '?':
    case '&':
    case '=':
    case ':':
    case '@':
    case ',':
    case ';':
    case '#':
    case '(':
    case ')':
    case '[':
    case ']':
    case '{':
    case '}':
    case '<':
    case '>': return true;
    default: return is_space(c) || is_quote(c);
  }
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_upper(c);
  return out;
}

bool contains_credential_word(std::string_view name) {
  const std::string u = upper(name);
  static constexpr std::array<std::string_view, 9> kWords = {"KEY",  "TOKEN",  "SECRET",     "PASSWORD",  "PASSWD",
                                                             "AUTH", "COOKIE", "CREDENTIAL", "PASSPHRASE"};
  for (auto w : kWords)
    if (u.find(w) != std::string::npos) return true;
  return false;
}

// Authentication schemes that stand between a header's name and its secret.
bool is_auth_scheme(std::string_view word) {
  const std::string u = upper(word);
  static constexpr std::array<std::string_view, 8> kSchemes = {"BEARER", "BASIC",     "TOKEN", "DIGEST",
                                                               "BOT",    "NEGOTIATE", "NTLM",  "APIKEY"};
  for (auto s : kSchemes)
    if (u == s) return true;
  return false;
}

bool is_special_scheme(std::string_view scheme) {
  const std::string u = upper(scheme);
  for (std::string_view s : {"HTTP", "HTTPS", "WS", "WSS", "FTP", "FILE"})
    if (u == s) return true;
  return false;
}

struct Span {
  std::size_t begin, end;
};

// Masks the parts of the URL whose authority starts at `auth` and which ends
// at `end`: user information (up to the last "@" of the authority; with no
// "@" there but a colon, up to a later "@" before the query, since another
// reader takes "user:pass/word@host" as user information), path segments
// that follow a segment named like a credential, the query and the fragment.
void mask_url(std::string_view t, std::size_t auth, std::size_t end, bool special, std::vector<Span>& spans) {
  auto ends_authority = [&](char c) { return c == '/' || c == '?' || c == '#' || (special && c == '\\'); };
  std::size_t auth_end = auth;
  while (auth_end < end && !ends_authority(t[auth_end])) ++auth_end;
  std::size_t path_end = auth;
  while (path_end < end && t[path_end] != '?' && t[path_end] != '#') ++path_end;
  std::size_t at = npos;
  for (std::size_t i = auth; i < auth_end; ++i)
    if (t[i] == '@') at = i;
  if (at == npos && t.substr(auth, auth_end - auth).find(':') != npos) {
    for (std::size_t i = auth_end; i < path_end; ++i)
      if (t[i] == '@') at = i;
    if (at != npos) {
      auth_end = at + 1;
      while (auth_end < end && !ends_authority(t[auth_end])) ++auth_end;
    }
  }
  if (at != npos && at > auth) spans.push_back({auth, at});

  // Path segments after one named like a credential (".../token/VALUE/...").
  bool after_credential = false;
  for (std::size_t s = auth_end; s < path_end;) {
    std::size_t f = s + 1;
    while (f < path_end && t[f] != '/' && !(special && t[f] == '\\')) ++f;
    const std::string_view segment = t.substr(s + 1, f - s - 1);
    if (after_credential && !segment.empty()) spans.push_back({s + 1, f});
    after_credential = contains_credential_word(segment) &&
                       std::all_of(segment.begin(), segment.end(), [](char c) { return is_name_char(c); });
    s = f;
  }

  std::size_t i = path_end;
  if (i < end && t[i] == '?') {
    std::size_t hash = i + 1;
    while (hash < end && t[hash] != '#') ++hash;
    if (i + 1 < hash) spans.push_back({i + 1, hash});
    i = hash;
  }
  if (i < end && t[i] == '#' && i + 1 < end) spans.push_back({i + 1, end});
}

// The text with each span, overlapping ones merged, replaced by the mask.
std::string apply_spans(std::string_view t, std::vector<Span> spans) {
  std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.begin < b.begin; });
  std::string out;
  out.reserve(t.size());
  std::size_t pos = 0;
  for (std::size_t i = 0; i < spans.size();) {
    const std::size_t b = spans[i].begin;
    std::size_t e = spans[i].end;
    for (++i; i < spans.size() && spans[i].begin <= e; ++i) e = std::max(e, spans[i].end);
    out.append(t.substr(pos, b - pos));
    out.append(kMask);
    pos = e;
  }
  out.append(t.substr(pos));
  return out;
}

bool looks_like_host(std::string_view t, std::size_t begin, std::size_t end) {
  std::size_t h = begin;
  while (h < end && t[h] != ':' && t[h] != '/' && t[h] != '?' && t[h] != '#') ++h;
  const std::string_view host = t.substr(begin, h - begin);
  if (host.empty()) return false;
  if (host.front() == '[' || upper(host) == "LOCALHOST") return true;
  if (h < end && t[h] == '/') return true;
  if (h + 1 < end && t[h] == ':' && is_digit(t[h + 1])) return true;
  const std::size_t dot = host.rfind('.');
  if (dot == npos) return false;
  const std::string_view last = host.substr(dot + 1);
  if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) { return is_alpha(c); })) return true;
  // A dotted IPv4 address.
  int labels = 1;
  for (char c : host) {
    if (c == '.') ++labels;
    else if (!is_digit(c)) return false;
  }
  return labels == 4;
}

// What the words before announced for the next one.
enum class Pending : std::uint8_t {
  None,
  Value,   // after an option named like a credential
  Header,  // after "Authorization:" and the like: perhaps a scheme, then the value
};

class TextMasker {
 public:
  TextMasker(std::string_view t, Pending& pending, bool whole_argument)
      : t_(t), pending_(pending), whole_argument_(whole_argument) {}

  std::string run() {
    std::size_t word_index = 0;
    for (std::size_t ws = 0; ws < t_.size();) {
      while (ws < t_.size() && is_space(t_[ws])) ++ws;
      if (ws >= t_.size()) break;
      std::size_t we = ws;
      while (we < t_.size() && !is_space(t_[we])) ++we;
      if (ws < skip_until_) {
        ws = std::max(we, skip_until_);
        ++word_index;
        continue;
      }
      word(ws, we, word_index++);
      if (rest_masked_) break;
      ws = we;
    }
    return with_secrets_masked(apply_spans(t_, std::move(spans_)));
  }

 private:
  void mask(std::size_t b, std::size_t e) {
    if (b < e) spans_.push_back({b, e});
  }

  // Masks from `from` (blanks skipped) to the end of the text.
  void mask_rest(std::size_t from) {
    while (from < t_.size() && is_space(t_[from])) ++from;
    mask(from, t_.size());
    rest_masked_ = true;
  }

  // Masks up to the quote `q` that closes one opened before `from`.
  void mask_to_quote(std::size_t from, char q) {
    std::size_t close = t_.find(q, from);
    if (close == npos) close = t_.size();
    std::size_t b = from;
    while (b < close && is_space(t_[b])) ++b;
    mask(b, close);
    skip_until_ = std::max(skip_until_, close + 1);
  }

  // The value that an option or a header name before it announced.
  void pending_value(std::size_t ws, std::size_t we, std::size_t index) {
    const Pending was = pending_;
    pending_ = Pending::None;
    if (whole_argument_ && index == 0) {
      mask_rest(ws);
      return;
    }
    if (is_quote(t_[ws])) {
      mask_to_quote(ws + 1, t_[ws]);
      return;
    }
    std::size_t e = we;
    while (e > ws && is_quote(t_[e - 1])) --e;
    mask(ws, e);
    if (was == Pending::Header && is_auth_scheme(t_.substr(ws, e - ws))) pending_ = Pending::Value;
  }

  void word(std::size_t ws, std::size_t we, std::size_t index) {
    if (pending_ != Pending::None) {
      pending_value(ws, we, index);
      return;
    }
    pairs(ws, we, index);
    if (rest_masked_ || pending_ != Pending::None) return;
    option(ws, we);
    urls(ws, we);
  }

  // name=value and name:value with a credential name.
  void pairs(std::size_t ws, std::size_t we, std::size_t index) {
    for (std::size_t i = ws; i < we; ++i) {
      if (i != ws && !is_pair_boundary(t_[i - 1])) continue;
      std::size_t n = i;
      while (n < we && t_[n] == '-') ++n;
      const std::size_t name_begin = n;
      while (n < we && is_name_char(t_[n])) ++n;
      if (n == name_begin) continue;
      const std::string_view name = t_.substr(name_begin, n - name_begin);
      std::size_t sep = n;
      if (sep < we && is_quote(t_[sep])) ++sep;
      if (sep >= we || (t_[sep] != '=' && t_[sep] != ':')) continue;
      if (!is_credential_option(name)) continue;
      if (t_[sep] == ':' && t_.substr(sep + 1, 2) == "//") continue;  // a URL's scheme
      std::size_t v = sep + 1;
      if (v < we && is_quote(t_[v])) {
        mask_to_quote(v + 1, t_[v]);
        if (skip_until_ > we) return;
        i = skip_until_ - 1;
        continue;
      }
      std::size_t f = v;
      while (f < we && !ends_value(t_[f])) ++f;
      if (f > v) {
        mask(v, f);
        // "Authorization:Bearer VALUE"
        if (f == we && t_[sep] == ':' && upper(name).find("AUTH") != std::string::npos &&
            is_auth_scheme(t_.substr(v, f - v)))
          pending_ = Pending::Value;
        i = f - 1;
        continue;
      }
      if (f < we) continue;  // an empty value inside the word
      // "Authorization:" or "--token=" at the end of the word: the value follows.
      if (whole_argument_ && index == 0) mask_rest(we);
      else if (is_quote(t_[ws])) mask_to_quote(we, t_[ws]);
      else pending_ = t_[sep] == ':' ? Pending::Header : Pending::Value;
      return;
    }
  }

  // "--token VALUE", "-p VALUE", "-pVALUE".
  void option(std::size_t ws, std::size_t we) {
    std::size_t b = ws;
    while (b < we && is_quote(t_[b])) ++b;
    std::size_t e = we;
    while (e > b && is_quote(t_[e - 1])) --e;
    if (b >= e || t_[b] != '-') return;
    std::size_t n = b;
    while (n < e && t_[n] == '-') ++n;
    if (n == e) return;
    const std::string_view name = t_.substr(n, e - n);
    const bool credential =
        std::all_of(name.begin(), name.end(), [](char c) { return is_name_char(c); }) && is_credential_option(name);
    // "-pVALUE" gives the value without a blank; "-password X" looks the
    // same, so both the rest of the word and the next word are hidden.
    if (n == b + 1 && t_[n] == 'p' && e > n + 1) mask(n + 1, e);
    if (credential) pending_ = Pending::Value;
  }

  void urls(std::size_t ws, std::size_t we) {
    // The first URL delimiter, "/", "?" or "#", and "@" at or after j, each
    // found again only once j has passed it.
    std::size_t url_end = ws, path_start = ws, next_at = ws;
    auto next = [&](std::size_t from, auto pred) {
      while (from < we && !pred(t_[from])) ++from;
      return from;
    };
    for (std::size_t j = ws; j < we; ++j) {
      if (j == ws || j > url_end) url_end = next(j, ends_url);
      if (j == ws || j > path_start) path_start = next(j, [](char c) { return c == '/' || c == '?' || c == '#'; });
      if (j == ws || j > next_at) next_at = next(j, [](char c) { return c == '@'; });
      if ((j == ws || !is_scheme_char(t_[j - 1])) && is_alpha(t_[j])) {
        std::size_t k = j;
        while (k < url_end && is_scheme_char(t_[k])) ++k;
        if (k < url_end && t_[k] == ':') {
          if (is_special_scheme(t_.substr(j, k - j))) {
            std::size_t a = k + 1;
            while (a < url_end && (t_[a] == '/' || t_[a] == '\\')) ++a;
            mask_url(t_, a, url_end, true, spans_);
            j = url_end;
            continue;
          }
          if (t_.substr(k + 1, 2) == "//") {
            mask_url(t_, k + 3, url_end, false, spans_);
            j = url_end;
            continue;
          }
        }
      }
      if (j != ws && !is_userinfo_boundary(t_[j - 1])) continue;
      if (t_.substr(j, 2) == "//") {
        mask_url(t_, j + 2, url_end, false, spans_);
        j = url_end;
        continue;
      }
      // user:password@host without a scheme.
      const std::size_t auth_end = std::min(path_start, url_end);
      if (next_at >= auth_end) continue;
      const std::size_t at = t_.substr(j, auth_end - j).rfind('@');
      const std::size_t colon = t_.substr(j, at).find(':');
      if (colon == npos || colon + 1 >= at || !looks_like_host(t_, j + at + 1, url_end)) continue;
      mask_url(t_, j, url_end, false, spans_);
      j = url_end;
    }
  }

  // Each piece in which a recogniser fires, then the whole text when one
  // still fires on what is left (a key spread over several pieces).
  static std::string with_secrets_masked(const std::string& s) {
    if (graph::scan_secrets(s).empty()) return s;
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
      if (is_piece_delimiter(s[i])) {
        out.push_back(s[i++]);
        continue;
      }
      std::size_t e = i;
      while (e < s.size() && !is_piece_delimiter(s[e])) ++e;
      const std::string_view piece = std::string_view(s).substr(i, e - i);
      if (graph::scan_secrets(piece).empty()) out.append(piece);
      else out.append(kMask);
      i = e;
    }
    if (!graph::scan_secrets(out).empty()) return std::string(kMask);
    return out;
  }

  std::string_view t_;
  Pending& pending_;
  const bool whole_argument_;
  std::vector<Span> spans_;
  std::size_t skip_until_ = 0;
  bool rest_masked_ = false;
};

std::string mask(std::string_view t, Pending& pending, bool whole_argument) {
  return TextMasker(t, pending, whole_argument).run();
}

}  // namespace

bool is_credential_name(std::string_view name) {
  const std::string u = upper(name);
  static constexpr std::array<std::string_view, 4> kWords = {"KEY", "TOKEN", "SECRET", "PASSWORD"};
  for (auto w : kWords)
    if (u.find(w) != std::string::npos) return true;
  return false;
}

bool is_credential_option(std::string_view name) {
  if (contains_credential_word(name)) return true;
  const std::string u = upper(name);
  return u == "P" || u == "PW" || u == "PASS";
}

std::string text(std::string_view t) {
  Pending pending = Pending::None;
  return mask(t, pending, false);
}

std::string url(std::string_view u) {
  std::size_t b = 0, e = u.size();
  while (b < e && static_cast<unsigned char>(u[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(u[e - 1]) <= 0x20) --e;
  std::string cleaned;
  cleaned.reserve(e - b);
  for (char c : u.substr(b, e - b))
    if (c != '\t' && c != '\n' && c != '\r') cleaned.push_back(c);
  // One URL to its end, blanks and quotes included, when it has a scheme.
  std::size_t k = 0;
  while (k < cleaned.size() && is_scheme_char(cleaned[k])) ++k;
  if (!cleaned.empty() && is_alpha(cleaned[0]) && k < cleaned.size() && cleaned[k] == ':') {
    const bool special = is_special_scheme(std::string_view(cleaned).substr(0, k));
    std::size_t a = k + 1;
    if (special)
      while (a < cleaned.size() && (cleaned[a] == '/' || cleaned[a] == '\\')) ++a;
    else if (std::string_view(cleaned).substr(a, 2) == "//") a += 2;
    else a = npos;
    if (a != npos) {
      std::vector<Span> spans;
      mask_url(cleaned, a, cleaned.size(), special, spans);
      return text(apply_spans(cleaned, std::move(spans)));
    }
  }
  return text(cleaned);
}

Launch launch(std::string_view command, const std::vector<std::string>& in) {
  Launch out;
  Pending pending = Pending::None;
  out.command = mask(command, pending, false);
  out.args.reserve(in.size());
  for (const auto& a : in) out.args.push_back(mask(a, pending, true));
  return out;
}

std::vector<std::string> args(const std::vector<std::string>& in) { return launch("", in).args; }

McpServerRecord server(McpServerRecord r) {
  Launch shown = launch(r.command, r.args);
  r.command = std::move(shown.command);
  r.args = std::move(shown.args);
  r.url = url(r.url);
  r.name = text(r.name);
  r.source_path = text(r.source_path);
  r.executable_path = text(r.executable_path);
  for (auto& k : r.env_keys) k = text(k);
  return r;
}

Finding finding(Finding f) {
  f.subject = text(f.subject);
  f.detail = text(f.detail);
  return f;
}

}  // namespace zentu::posture::redact
