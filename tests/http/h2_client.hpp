#pragma once
// A blocking HTTP/2 client that writes frames byte by byte, so tests can send
// what a well-behaved client never would. Header blocks go out as HPACK
// literals; answers are decoded with nghttp2's HPACK inflater.

#include <nghttp2/nghttp2.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "harness.hpp"

namespace zentu::http::testing {

inline constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

enum FrameType : std::uint8_t {
  kData = 0x0,
  kHeaders = 0x1,
  kRstStream = 0x3,
  kSettings = 0x4,
  kPing = 0x6,
  kGoaway = 0x7,
  kWindowUpdate = 0x8,
  kContinuation = 0x9,
};
enum FrameFlag : std::uint8_t { kEndStream = 0x1, kAck = 0x1, kEndHeaders = 0x4 };

struct Frame {
  std::uint8_t type = 0;
  std::uint8_t flags = 0;
  std::uint32_t stream = 0;
  std::string payload;
};

using Fields = std::vector<std::pair<std::string, std::string>>;

inline std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}
inline std::uint32_t read_be32(std::string_view s, std::size_t at = 0) {
  auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + i])); };
  return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

// One frame; `length` overrides the length field (a lie about the payload).
inline std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload,
                         std::optional<std::uint32_t> length = std::nullopt) {
  std::uint32_t n = length.value_or(static_cast<std::uint32_t>(payload.size()));
  std::string out{static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n), static_cast<char>(type),
                  static_cast<char>(flags)};
  out += be32(stream & 0x7fffffffu);
  out += payload;
  return out;
}

inline std::string settings(const std::vector<std::pair<std::uint16_t, std::uint32_t>>& entries) {
  std::string p;
  for (auto [id, value] : entries) {
    p += static_cast<char>(id >> 8);
    p += static_cast<char>(id);
    p += be32(value);
  }
  return frame(kSettings, 0, 0, p);
}

inline std::string window_update(std::uint32_t stream, std::uint32_t increment) {
  return frame(kWindowUpdate, 0, stream, be32(increment));
}

inline std::string rst_stream(std::uint32_t stream, std::uint32_t code) {
  return frame(kRstStream, 0, stream, be32(code));
}

inline std::string goaway(std::uint32_t last_stream, std::uint32_t code) {
  return frame(kGoaway, 0, 0, be32(last_stream) + be32(code));
}

// HPACK "literal without indexing, new name" for every field.
inline std::string hpack(const Fields& fields) {
  auto integer = [](std::string& out, std::size_t v) {
    // 7-bit prefix, no Huffman.
    if (v < 127) {
      out += static_cast<char>(v);
      return;
    }
    out += static_cast<char>(127);
    v -= 127;
    while (v >= 128) {
      out += static_cast<char>((v & 0x7f) | 0x80);
      v >>= 7;
    }
    out += static_cast<char>(v);
  };
  std::string out;
  for (const auto& [name, value] : fields) {
    out += '\0';
    integer(out, name.size());
    out += name;
    integer(out, value.size());
    out += value;
  }
  return out;
}

// A header block as HEADERS plus CONTINUATION frames of at most 16384 bytes.
inline std::string headers(std::uint32_t stream, const Fields& fields, bool end_stream) {
  std::string block = hpack(fields);
  std::string out;
  std::size_t at = 0;
  bool first = true;
  do {
    std::string_view part = std::string_view(block).substr(at, 16384);
    at += part.size();
    bool last = at >= block.size();
    std::uint8_t flags = (last ? kEndHeaders : 0) | (first && end_stream ? kEndStream : 0);
    out += frame(first ? kHeaders : kContinuation, flags, stream, part);
    first = false;
  } while (at < block.size());
  return out;
}

inline Fields request_fields(const std::string& method, const std::string& path, const Fields& extra = {},
                             const std::string& authority = "localhost") {
  Fields f{{":method", method}, {":scheme", "http"}, {":path", path}};
  if (!authority.empty()) f.emplace_back(":authority", authority);
  f.insert(f.end(), extra.begin(), extra.end());
  return f;
}

struct Answer {
  int status = 0;
  std::map<std::string, std::string> headers;
  std::string body;
  bool ended = false;                  // END_STREAM arrived
  std::optional<std::uint32_t> reset;  // RST_STREAM error code
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "<none>" : it->second;
  }
};

class H2Client {
 public:
  // Connects and, unless told not to, sends the preface and a SETTINGS
  // frame (with `initial_window` as the stream window) and opens the
  // connection window wide.
  explicit H2Client(std::uint16_t port, bool handshake = true, std::uint32_t initial_window = 1 << 24) : raw_(port) {
    nghttp2_hd_inflate_new(&inflater_);
    if (!handshake) return;
    raw_.send(std::string(kPreface) + settings({{0x4, initial_window}}) + window_update(0, 1 << 24));
  }
  ~H2Client() { nghttp2_hd_inflate_del(inflater_); }
  H2Client(const H2Client&) = delete;
  H2Client& operator=(const H2Client&) = delete;

  RawClient& raw() { return raw_; }
  // Off: the client never opens the server's windows by itself.
  void auto_window_update(bool on) { auto_window_update_ = on; }
  bool send(std::string_view bytes) { return raw_.send(bytes); }

  // The next frame, none once the connection is closed. SETTINGS are
  // acknowledged, windows tracked and stream frames (header blocks in
  // the order they came, as HPACK needs) applied to their answers.
  std::optional<Frame> next_frame() {
    auto head = raw_.read_exact(9);
    if (!head) return std::nullopt;
    Frame f;
    std::size_t len = static_cast<unsigned char>((*head)[0]) << 16 | static_cast<unsigned char>((*head)[1]) << 8 |
                      static_cast<unsigned char>((*head)[2]);
    f.type = static_cast<std::uint8_t>((*head)[3]);
    f.flags = static_cast<std::uint8_t>((*head)[4]);
    f.stream = read_be32(*head, 5) & 0x7fffffffu;
    auto payload = raw_.read_exact(len);
    if (!payload) return std::nullopt;
    f.payload = std::move(*payload);
    if (f.type == kSettings && !(f.flags & kAck)) {
      server_settings_ = f.payload;
      raw_.send(frame(kSettings, kAck, 0, ""));
    }
    if (f.type == kWindowUpdate) windows_[f.stream] += read_be32(f.payload);
    if (f.type == kGoaway) goaway_ = read_be32(f.payload, 4);
    if (f.stream != 0) apply(answers_[f.stream], f);
    return f;
  }

  // Reads until GOAWAY or the end of the connection; the GOAWAY error code.
  std::optional<std::uint32_t> read_goaway() {
    while (!goaway_) {
      auto f = next_frame();
      if (!f) break;
    }
    return goaway_;
  }

  // True when the server closes the connection (after any frames).
  bool closed_by_server() {
    while (next_frame()) {
    }
    return true;
  }

  void request(std::uint32_t stream, const std::string& method, const std::string& path, const Fields& extra = {},
               const std::string& body = "", const std::string& authority = "localhost") {
    send(headers(stream, request_fields(method, path, extra, authority), body.empty()));
    if (!body.empty()) send_body(stream, body);
  }

  // Sends a body in DATA frames, waiting for the server's WINDOW_UPDATEs
  // when its windows are used up.
  void send_body(std::uint32_t stream, std::string_view body, bool end_stream = true) {
    windows_.try_emplace(0, 65535);
    windows_.try_emplace(stream, 65535);
    while (!body.empty()) {
      std::int64_t room = std::min<std::int64_t>({windows_[0], windows_[stream], 16384});
      if (room <= 0) {
        if (!next_frame()) return;
        continue;
      }
      auto part = body.substr(0, static_cast<std::size_t>(room));
      body.remove_prefix(part.size());
      windows_[0] -= static_cast<std::int64_t>(part.size());
      windows_[stream] -= static_cast<std::int64_t>(part.size());
      send(frame(kData, body.empty() && end_stream ? kEndStream : 0, stream, part));
    }
  }

  // Reads until the stream ends (END_STREAM or RST_STREAM) or the
  // connection closes.
  Answer answer(std::uint32_t stream) {
    const Answer& a = answers_[stream];
    while (!a.ended && !a.reset && next_frame()) {
    }
    return a;
  }

  // Reads until at least `bytes` DATA bytes of the stream have arrived.
  std::string data_until(std::uint32_t stream, std::size_t bytes) {
    const Answer& a = answers_[stream];
    while (a.body.size() < bytes && !a.ended && !a.reset && next_frame()) {
    }
    return a.body;
  }

  // What arrived for the stream so far.
  const Answer& seen(std::uint32_t stream) { return answers_[stream]; }

  // Round trip of a PING: every frame the server queued before its answer
  // has been read when this returns.
  void ping() {
    send(frame(kPing, 0, 0, "12345678"));
    for (;;) {
      auto f = next_frame();
      if (!f || (f->type == kPing && (f->flags & kAck))) return;
    }
  }

  const std::string& server_settings() const { return server_settings_; }
  std::optional<std::uint32_t> goaway_code() const { return goaway_; }

 private:
  void apply(Answer& a, const Frame& f) {
    if (f.type == kHeaders || f.type == kContinuation) {
      inflate(a, f.payload, (f.flags & kEndHeaders) != 0);
    } else if (f.type == kData) {
      a.body += f.payload;
      // Keep the server's send window open.
      if (auto_window_update_ && !f.payload.empty())
        raw_.send(window_update(f.stream, static_cast<std::uint32_t>(f.payload.size())));
    } else if (f.type == kRstStream) {
      a.reset = read_be32(f.payload);
    }
    if ((f.type == kHeaders || f.type == kData) && (f.flags & kEndStream)) a.ended = true;
  }

  void inflate(Answer& a, std::string_view block, bool final) {
    auto* in = reinterpret_cast<const std::uint8_t*>(block.data());
    std::size_t left = block.size();
    for (;;) {
      nghttp2_nv nv;
      int flags = 0;
      auto rv = nghttp2_hd_inflate_hd2(inflater_, &nv, &flags, in, left, final ? 1 : 0);
      if (rv < 0) return;
      in += rv;
      left -= static_cast<std::size_t>(rv);
      if (flags & NGHTTP2_HD_INFLATE_EMIT) {
        std::string name(reinterpret_cast<const char*>(nv.name), nv.namelen);
        std::string value(reinterpret_cast<const char*>(nv.value), nv.valuelen);
        if (name == ":status") a.status = std::stoi(value);
        else a.headers[name] = value;
      }
      if (flags & NGHTTP2_HD_INFLATE_FINAL) {
        nghttp2_hd_inflate_end_headers(inflater_);
        return;
      }
      if (left == 0 && !(flags & NGHTTP2_HD_INFLATE_EMIT)) return;
    }
  }

  RawClient raw_;
  nghttp2_hd_inflater* inflater_ = nullptr;
  std::map<std::uint32_t, Answer> answers_;
  std::map<std::uint32_t, std::int64_t> windows_;
  std::string server_settings_;
  std::optional<std::uint32_t> goaway_;
  bool auto_window_update_ = true;
};

}  // namespace zentu::http::testing
