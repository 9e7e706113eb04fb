/*
 * Serves the dashboard's page and its icon from memory. The page is text built into the program,
 * while the icon is drawn pixel by pixel on first use and encoded as a PNG by hand. Drawing
 * produces raw RGBA rows, which are wrapped in a zlib stream and then in length-prefixed,
 * checksummed chunks.
 */
#include "control/dashboard.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace zentu::control::dashboard {

namespace {

constexpr std::string_view kPage =
#include "control/dashboard_page.inc"
    ;

constexpr int kSize = 128;

// Table-driven CRC-32 as PNG requires it. Inverting at both ends lets a result be passed back as
// `crc` to continue over more data.
std::uint32_t crc32(const unsigned char* data, std::size_t n, std::uint32_t crc = 0) {
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  crc = ~crc;
  for (std::size_t i = 0; i < n; ++i) crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

// Most significant byte first, the order PNG uses for its integers and zlib for its trailing
// checksum.
void put_u32(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v >> 24));
  out.push_back(static_cast<char>(v >> 16));
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

void put_chunk(std::string& out, std::string_view type, const std::string& data) {
  // The length counts the data alone, but the checksum below also covers the four type bytes.
  put_u32(out, static_cast<std::uint32_t>(data.size()));
  std::string body(type);
  body += data;
  out += body;
  put_u32(out, crc32(reinterpret_cast<const unsigned char*>(body.data()), body.size()));
}

// A zlib stream of stored (uncompressed) deflate blocks: the icon is small
// and drawn once, so compression buys nothing worth a dependency.
std::string zlib_stored(const std::string& raw) {
  std::string out;
  out.push_back(static_cast<char>(0x78));
  out.push_back(static_cast<char>(0x01));
  std::size_t pos = 0;
  do {
    // A stored block's length field has 16 bits. The icon's 128 rows of 513 bytes make 65664, so
    // it takes two blocks: 65535 bytes, then 129. The loop tests at its end so that empty input
    // still gets its final block.
    const std::size_t n = std::min<std::size_t>(65535, raw.size() - pos);
    const bool final_block = pos + n == raw.size();
    out.push_back(static_cast<char>(final_block ? 1 : 0));
    out.push_back(static_cast<char>(n & 0xFF));
    out.push_back(static_cast<char>(n >> 8));
    // The length is repeated as its one's complement, low byte first like the length itself.
    out.push_back(static_cast<char>(~n & 0xFF));
    out.push_back(static_cast<char>((~n >> 8) & 0xFF));
    out.append(raw, pos, n);
    pos += n;
  } while (pos < raw.size());
  // Adler-32 over the uncompressed bytes; 65521 is the largest prime below 65536, so both sums fit
  // in 16 bits.
  std::uint32_t a = 1, b = 0;
  for (unsigned char c : raw) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  put_u32(out, (b << 16) | a);
  return out;
}

// Coverage (0..1) of a rounded square with corner radius r at pixel centre.
double rounded_square(double x, double y, double r) {
  const double lo = r, hi = kSize - r;
  // Clamping gives the nearest point of the inner square. Away from the rim that is the pixel
  // itself, so d is 0 and coverage 1; at (0.5, 0.5) with r = 26, d is about 36 and coverage 0.
  const double cx = std::clamp(x, lo, hi), cy = std::clamp(y, lo, hi);
  const double d = std::hypot(x - cx, y - cy);
  return std::clamp(r - d + 0.5, 0.0, 1.0);
}

// Distance from a point to the segment a-b.
double segment_distance(double px, double py, double ax, double ay, double bx, double by) {
  const double dx = bx - ax, dy = by - ay;
  // Limiting t to 0..1 makes points beyond an end measure to that end, which rounds the strokes.
  // The two ends must differ, or this divides by zero.
  const double t = std::clamp(((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy), 0.0, 1.0);
  return std::hypot(px - (ax + t * dx), py - (ay + t * dy));
}

std::string draw_icon() {
  // A cyan "Z" on a dark rounded tile.
  std::string raw;
  raw.reserve(static_cast<std::size_t>(kSize) * (1 + kSize * 4));
  for (int y = 0; y < kSize; ++y) {
    raw.push_back(0);  // filter: none
    for (int x = 0; x < kSize; ++x) {
      const double px = x + 0.5, py = y + 0.5;
      const double tile = rounded_square(px, py, 26);
      const double shade = py / kSize;
      double r = 14 + 10 * shade, g = 20 + 14 * shade, b = 36 + 20 * shade;
      const double stroke = 9;
      const double d = std::min({segment_distance(px, py, 34, 34, 94, 34), segment_distance(px, py, 94, 34, 34, 94),
                                 segment_distance(px, py, 34, 94, 94, 94)});
      // The stroke value is a half-width: ink is full up to 8.5 pixels from the line, 0.5 at 9 and
      // none from 9.5, which smooths the edge.
      const double ink = std::clamp(stroke - d + 0.5, 0.0, 1.0);
      r = r + (6 - r) * ink;
      g = g + (182 - g) * ink;
      b = b + (212 - b) * ink;
      raw.push_back(static_cast<char>(static_cast<unsigned char>(std::lround(r))));
      raw.push_back(static_cast<char>(static_cast<unsigned char>(std::lround(g))));
      raw.push_back(static_cast<char>(static_cast<unsigned char>(std::lround(b))));
      raw.push_back(static_cast<char>(static_cast<unsigned char>(std::lround(255 * tile))));
    }
  }
  std::string png("\x89PNG\r\n\x1a\n", 8);
  std::string ihdr;
  put_u32(ihdr, kSize);
  put_u32(ihdr, kSize);
  // The explicit length keeps the zero bytes, which would otherwise end the string early.
  ihdr += std::string("\x08\x06\x00\x00\x00", 5);  // depth 8, RGBA, deflate, no filter set, no interlace
  put_chunk(png, "IHDR", ihdr);
  put_chunk(png, "IDAT", zlib_stored(raw));
  put_chunk(png, "IEND", "");
  return png;
}

}  // namespace

std::string_view page_html() { return kPage; }

std::string_view icon_png() {
  // Initialised once even under concurrent first calls, and it lives until exit, so the returned
  // view stays valid.
  static const std::string png = draw_icon();
  return png;
}

}  // namespace zentu::control::dashboard
