/*
 * Decodes the two icon images with zlib and checks that each is a complete 8-bit RGBA PNG of the
 * expected size. Each test passes its icon to expectRgbaImage, which gets the header fields and
 * inflated rows from readPng and compares them. Most mismatches are reported with EXPECT and the
 * code carries on, so one bad image can produce several failures.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <string>

#include "site/icons.h"

namespace help {
namespace {

std::uint32_t bigEndian32(std::string_view bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  }
  return value;
}

struct PngImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int bitDepth = 0;
  int colourType = 0;
  // No header byte yields -1, so an image without an IHDR chunk fails the interlace check instead
  // of passing as 0.
  int interlace = -1;
  std::string pixels;  // the inflated image data: one filter byte and the samples per row
};

// Walks the chunks, checking each one's CRC, and inflates the joined image data.
PngImage readPng(std::string_view png) {
  PngImage image;
  EXPECT_EQ(png.substr(0, 8), std::string_view("\x89PNG\r\n\x1a\n", 8));
  std::string imageData;
  std::size_t at = 8;
  std::vector<std::string> kinds;
  // A chunk takes 12 bytes besides its data: length, kind and CRC, four each. Fewer left-over
  // bytes end the loop and leave at short of png.size(), which the check after it reports.
  while (at + 12 <= png.size()) {
    std::uint32_t length = bigEndian32(png, at);
    EXPECT_LE(at + 12 + length, png.size());
    std::string_view kindAndData = png.substr(at + 4, 4 + length);
    std::string kind(kindAndData.substr(0, 4));
    uLong crc = crc32(0, reinterpret_cast<const Bytef*>(kindAndData.data()),
                      static_cast<uInt>(kindAndData.size()));
    EXPECT_EQ(bigEndian32(png, at + 8 + length), crc) << kind;
    std::string_view data = kindAndData.substr(4);
    if (kind == "IHDR") {
      EXPECT_EQ(length, 13u);
      image.width = bigEndian32(data, 0);
      image.height = bigEndian32(data, 4);
      image.bitDepth = static_cast<unsigned char>(data[8]);
      image.colourType = static_cast<unsigned char>(data[9]);
      EXPECT_EQ(data[10], 0);  // compression
      EXPECT_EQ(data[11], 0);  // filter method
      image.interlace = static_cast<unsigned char>(data[12]);
    } else if (kind == "IDAT") {
      imageData.append(data);
    }
    kinds.push_back(kind);
    at += 12 + length;
  }
  EXPECT_EQ(at, png.size());
  EXPECT_EQ(kinds.empty() ? "" : kinds.front(), "IHDR");
  EXPECT_EQ(kinds.empty() ? "" : kinds.back(), "IEND");

  // One spare byte of room shows whether the stream inflates to more than it should.
  std::string pixels(static_cast<std::size_t>(image.height) * (1 + 4 * image.width) + 1, '\0');
  // size goes in as the capacity and comes back as the number of bytes written. For 20 by 17
  // pixels the rows need 17 * 81 = 1377 bytes, so 1378 are offered.
  uLongf size = static_cast<uLongf>(pixels.size());
  EXPECT_EQ(uncompress(reinterpret_cast<Bytef*>(pixels.data()), &size,
                       reinterpret_cast<const Bytef*>(imageData.data()),
                       static_cast<uLong>(imageData.size())),
            Z_OK);
  pixels.resize(size);
  image.pixels = pixels;
  return image;
}

void expectRgbaImage(std::string_view png, std::uint32_t width, std::uint32_t height) {
  PngImage image = readPng(png);
  EXPECT_EQ(image.width, width);
  EXPECT_EQ(image.height, height);
  EXPECT_EQ(image.bitDepth, 8);
  EXPECT_EQ(image.colourType, 6);
  EXPECT_EQ(image.interlace, 0);
  // Has to stop here on a mismatch, as the loop below indexes pixels by the expected size.
  ASSERT_EQ(image.pixels.size(), height * (1 + 4 * width));
  for (std::uint32_t row = 0; row < height; ++row) {
    EXPECT_LE(static_cast<unsigned char>(image.pixels[row * (1 + 4 * width)]), 4) << row;
  }
}

TEST(Icons, FolderIconIsA20By17RgbaPng) {
  expectRgbaImage(kFolderIconPng, 20, 17);
}

TEST(Icons, LogoIconIsA16By12RgbaPng) {
  expectRgbaImage(kLogoIconPng, 16, 12);
}

}  // namespace
}  // namespace help
