/*
 * Checks the dashboard's embedded assets as bytes in memory. The icon is walked chunk by chunk as
 * a PNG, with zlib confirming the checksums and unpacking the pixels, and the page is searched for
 * text that would load from elsewhere or insert data as markup.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <string>

#include "control/dashboard.hpp"

namespace dash = zentu::control::dashboard;

namespace {

// Reads four bytes, highest first, the order PNG uses for its numbers. Going through unsigned char
// keeps a byte above 0x7f from being sign-extended over the higher bits.
std::uint32_t be32(std::string_view s, std::size_t at) {
  auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + i])); };
  return (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
}

}  // namespace

TEST(Icon, IsAValid128SquareRgbaPng) {
  std::string_view png = dash::icon_png();
  ASSERT_GT(png.size(), 8u);
  ASSERT_EQ(png.substr(0, 8), std::string_view("\x89PNG\r\n\x1a\n", 8));
  std::size_t pos = 8;
  std::string idat;
  std::vector<std::string> types;
  // A chunk takes 12 bytes besides its data: length, type and checksum, four each.
  while (pos + 12 <= png.size()) {
    const std::uint32_t len = be32(png, pos);
    std::string_view type = png.substr(pos + 4, 4);
    std::string_view data = png.substr(pos + 8, len);
    const std::uint32_t crc = be32(png, pos + 8 + len);
    // The checksum covers the type and the data but not the length field, hence the start at pos +
    // 4 and the size len + 4.
    std::uint32_t want = crc32(0, reinterpret_cast<const Bytef*>(png.data() + pos + 4), len + 4);
    EXPECT_EQ(crc, want) << type;
    types.emplace_back(type);
    if (type == "IHDR") {
      ASSERT_EQ(len, 13u);
      EXPECT_EQ(be32(data, 0), 128u);
      EXPECT_EQ(be32(data, 4), 128u);
      EXPECT_EQ(data[8], 8);   // bit depth
      EXPECT_EQ(data[9], 6);   // RGBA
      EXPECT_EQ(data[12], 0);  // not interlaced
    }
    if (type == "IDAT") idat.append(data);
    pos += 12 + len;
  }
  EXPECT_EQ(pos, png.size());
  EXPECT_EQ(types, (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));
  // Each row is one filter byte and 128 pixels of four bytes, so 128 * 513 = 65664 bytes. The 16
  // spare bytes let slightly oversized data show up in raw_len.
  std::string raw(128 * (1 + 128 * 4) + 16, '\0');
  uLongf raw_len = raw.size();
  ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(raw.data()), &raw_len, reinterpret_cast<const Bytef*>(idat.data()),
                       idat.size()),
            Z_OK);
  EXPECT_EQ(raw_len, 128u * (1 + 128 * 4));
  // The same bytes on every call.
  EXPECT_EQ(dash::icon_png().data(), png.data());
}

TEST(DashboardPage, IsSelfContainedAndInsertsNoMarkupFromData) {
  std::string_view page = dash::page_html();
  EXPECT_NE(page.find("<title>Zentu Proxy Dashboard</title>"), std::string_view::npos);
  EXPECT_NE(page.find("/dashboard/icon.png"), std::string_view::npos);
  // Nothing is fetched from another host: every URL in the page is local.
  EXPECT_EQ(page.find("https://"), std::string_view::npos);
  for (auto p = page.find("http://"); p != std::string_view::npos; p = page.find("http://", p + 1))
    EXPECT_EQ(page.substr(p, 24), "http://localhost:8080/v1");
  EXPECT_EQ(page.find("@import"), std::string_view::npos);
  // Data is put in as text only.
  EXPECT_EQ(page.find("innerHTML"), std::string_view::npos);
  EXPECT_EQ(page.find("insertAdjacentHTML"), std::string_view::npos);
  EXPECT_EQ(page.find("document.write"), std::string_view::npos);
}
