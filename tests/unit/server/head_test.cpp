/*
 * Checks the icon that Favicon returns byte by byte, first its headers and then its picture. Read
 * decodes the header fields, while the offset constants lead to the pixels and to the mask behind
 * them. Both tests assert the total size first, since the picture test indexes the icon without
 * bounds checks.
 */
#include "server/head.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <set>
#include <string_view>
#include <tuple>

namespace corvane::server {
namespace {

// Little-endian fields of the icon file, read at byte offsets.
std::uint32_t Read(std::string_view bytes, std::size_t offset, std::size_t width) {
  // Starts at the last byte, which weighs most in little-endian order: bytes 28 00 give 0, then
  // 0x28, so 40. A width above 4 would overflow the result, and at() throws if a field runs past
  // the end.
  std::uint32_t value = 0;
  for (std::size_t i = width; i-- > 0;) {
    value = (value << 8U) | static_cast<unsigned char>(bytes.at(offset + i));
  }
  return value;
}

constexpr std::size_t kSide = 32;
// Directory, one entry and bitmap header take 62 bytes; 4096 bytes of pixels put the mask at 4158,
// and its 32 rows of 4 bytes end at 4286.
constexpr std::size_t kPixelsOffset = 6 + 16 + 40;
constexpr std::size_t kMaskOffset = kPixelsOffset + kSide * kSide * 4;
constexpr std::size_t kMaskRowBytes = kSide / 8;

TEST(Favicon, IsOneUncompressed32BitImageOf32By32) {
  const auto icon = Favicon();
  ASSERT_EQ(icon.size(), 4286U);
  EXPECT_EQ(kFaviconContentType, "image/x-icon");

  struct Field {
    std::size_t offset;
    std::size_t width;
    std::uint32_t expected;
    const char* what;
  };
  const Field fields[] = {
      {0, 2, 0, "directory: reserved"},
      {2, 2, 1, "directory: type icon"},
      {4, 2, 1, "directory: one image"},
      {6, 1, 32, "entry: width"},
      {7, 1, 32, "entry: height"},
      {8, 1, 0, "entry: no palette"},
      {10, 2, 1, "entry: planes"},
      {12, 2, 32, "entry: bits per pixel"},
      {14, 4, 4286 - 22, "entry: image size"},
      {18, 4, 22, "entry: image offset"},
      {22, 4, 40, "bitmap header: size"},
      {26, 4, 32, "bitmap header: width"},
      {30, 4, 64, "bitmap header: height of colour image and mask together"},
      {34, 2, 1, "bitmap header: planes"},
      {36, 2, 32, "bitmap header: bits per pixel"},
      {38, 4, 0, "bitmap header: uncompressed"},
  };
  for (const auto& field : fields) {
    EXPECT_EQ(Read(icon, field.offset, field.width), field.expected) << field.what;
  }
}

// The mask agrees with the alpha channel (set bit = transparent), and there is a picture: a transparent
// rim, an opaque middle and several colours.
TEST(Favicon, MaskMatchesAlphaAndThePictureIsNotBlank) {
  const auto icon = Favicon();
  ASSERT_EQ(icon.size(), 4286U);
  std::set<std::tuple<int, int, int>> colours;
  std::size_t transparent = 0;
  for (std::size_t row = 0; row < kSide; ++row) {
    for (std::size_t column = 0; column < kSide; ++column) {
      const auto pixel = kPixelsOffset + (row * kSide + column) * 4;
      const auto alpha = static_cast<unsigned char>(icon[pixel + 3]);
      const auto mask_byte = static_cast<unsigned char>(icon[kMaskOffset + row * kMaskRowBytes + column / 8]);
      // The leftmost pixel is the highest bit: column 10 is bit 5 of the row's second byte.
      const bool masked = ((mask_byte >> (7 - column % 8)) & 1U) != 0;
      EXPECT_EQ(masked, alpha == 0) << "row " << row << " column " << column;
      transparent += alpha == 0 ? 1 : 0;
      if (alpha == 255) {
        // Only fully opaque pixels count, so blended edge shades cannot make up the three colours.
        colours.emplace(icon[pixel], icon[pixel + 1], icon[pixel + 2]);
      }
    }
  }
  const auto alpha_at = [&](std::size_t row, std::size_t column) {
    return static_cast<unsigned char>(icon[kPixelsOffset + (row * kSide + column) * 4 + 3]);
  };
  EXPECT_EQ(alpha_at(0, 0), 0);
  EXPECT_EQ(alpha_at(kSide - 1, kSide - 1), 0);
  EXPECT_EQ(alpha_at(kSide / 2, kSide / 2), 255);
  EXPECT_GT(transparent, 0U);
  EXPECT_GE(colours.size(), 3U);
}

}  // namespace
}  // namespace corvane::server
