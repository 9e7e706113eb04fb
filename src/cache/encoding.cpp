#include "cache/encoding.hpp"

#include <cstring>
#include <limits>
#include <memory>

#include <zstd.h>

namespace zentu::cache::encoding {

namespace {

constexpr unsigned char kZstdMagic[4] = {0x28, 0xB5, 0x2F, 0xFD};
// Largest claimed content size decompressed in one call into a buffer sized up
// front; a corrupt header cannot make us allocate more than this at once.
constexpr unsigned long long kFastPathMax = 16ull << 20;

std::int64_t read_be64(std::string_view v) {
  std::uint64_t x = 0;
  for (int i = 0; i < 8; ++i) x = (x << 8) | static_cast<unsigned char>(v[i]);
  return static_cast<std::int64_t>(x);
}

struct CCtxFree {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};
struct DCtxFree {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

// One context per thread: creating one costs more than compressing a small
// value.
ZSTD_CCtx* thread_cctx() {
  thread_local std::unique_ptr<ZSTD_CCtx, CCtxFree> ctx(ZSTD_createCCtx());
  return ctx.get();
}
ZSTD_DCtx* thread_dctx() {
  thread_local std::unique_ptr<ZSTD_DCtx, DCtxFree> ctx(ZSTD_createDCtx());
  return ctx.get();
}

// Decompresses every frame of `in` into `out`; false on any error.
bool decompress_all(std::string_view in, std::string& out) {
  ZSTD_DCtx* d = thread_dctx();
  if (d == nullptr) return false;
  out.clear();
  // One frame with a known size (what the writer produces): a single call.
  const std::size_t frame = ZSTD_findFrameCompressedSize(in.data(), in.size());
  if (!ZSTD_isError(frame) && frame == in.size()) {
    const unsigned long long size = ZSTD_getFrameContentSize(in.data(), in.size());
    if (size != ZSTD_CONTENTSIZE_ERROR && size != ZSTD_CONTENTSIZE_UNKNOWN && size <= kFastPathMax) {
      out.resize(static_cast<std::size_t>(size));
      const std::size_t got = ZSTD_decompressDCtx(d, out.data(), out.size(), in.data(), in.size());
      if (ZSTD_isError(got) || got != size) return false;
      return true;
    }
  }
  // Several frames, sizes not recorded, or a large claimed size: stream, so
  // that memory grows only with what actually decompresses.
  out.clear();
  ZSTD_DCtx_reset(d, ZSTD_reset_session_only);
  ZSTD_inBuffer input{in.data(), in.size(), 0};
  const std::size_t chunk = ZSTD_DStreamOutSize();
  for (;;) {
    const std::size_t have = out.size();
    out.resize(have + chunk);
    ZSTD_outBuffer output{out.data() + have, chunk, 0};
    const std::size_t ret = ZSTD_decompressStream(d, &output, &input);
    out.resize(have + output.pos);
    if (ZSTD_isError(ret)) return false;
    if (input.pos == input.size) {
      if (ret == 0) return true;                   // every frame complete
      if (output.pos < output.size) return false;  // wants input that is not there
    }
  }
}

}  // namespace

std::int64_t unix_nanos(std::chrono::system_clock::time_point now) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  return ns < 0 ? 0 : static_cast<std::int64_t>(ns);
}

std::int64_t expires_at_nano(util::Duration ttl, std::chrono::system_clock::time_point now) {
  if (ttl.is_zero()) return 0;
  const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  if (since < 0) return 0;
  const __int128 sum = static_cast<__int128>(since) + static_cast<__int128>(ttl.secs) * 1'000'000'000 + ttl.nanos;
  if (sum > std::numeric_limits<std::int64_t>::max()) return 0;
  return static_cast<std::int64_t>(sum);
}

std::string encode_stored_value(std::int64_t expires_at, std::string_view json, bool compress) {
  if (expires_at <= 0) return std::string(json);
  std::string out;
  const auto ex = static_cast<std::uint64_t>(expires_at);
  if (compress && !json.empty()) {
    ZSTD_CCtx* c = thread_cctx();
    if (c != nullptr) {
      out.resize(8 + ZSTD_compressBound(json.size()));
      const std::size_t n = ZSTD_compressCCtx(c, out.data() + 8, out.size() - 8, json.data(), json.size(), 3);
      if (!ZSTD_isError(n)) {
        out.resize(8 + n);
      } else {
        out.clear();
      }
    }
  }
  if (out.empty()) {
    out.resize(8 + json.size());
    if (!json.empty()) std::memcpy(out.data() + 8, json.data(), json.size());
  }
  for (int i = 0; i < 8; ++i) out[static_cast<std::size_t>(i)] = static_cast<char>(ex >> (56 - 8 * i));
  return out;
}

bool is_dead(std::string_view value, std::int64_t now) {
  if (value.empty()) return true;
  if (value[0] == '{') return false;
  if (value.size() < 8) return true;
  const std::int64_t expiry = read_be64(value);
  return expiry > 0 && now > expiry;
}

std::optional<std::string_view> decode_stored_view(std::string_view value, std::int64_t now, std::string& scratch) {
  if (value.empty()) return std::nullopt;
  if (value[0] == '{') return value;
  if (value.size() < 8) return std::nullopt;
  const std::int64_t expiry = read_be64(value);
  // An expired value gives nothing whatever its payload, so it is not
  // decompressed at all.
  if (expiry > 0 && now > expiry) return std::nullopt;
  std::string_view payload = value.substr(8);
  // A payload with the frame magic that does not decompress is kept as stored
  // (the entry reader then rejects it).
  if (payload.size() >= 4 && std::memcmp(payload.data(), kZstdMagic, 4) == 0) {
    if (decompress_all(payload, scratch)) payload = scratch;
  }
  return payload;
}

std::optional<std::string> decode_stored_value(std::string_view value, std::int64_t now) {
  std::string scratch;
  auto v = decode_stored_view(value, now, scratch);
  if (!v) return std::nullopt;
  if (v->data() == scratch.data()) return scratch;
  return std::string(*v);
}

}  // namespace zentu::cache::encoding
