/*
 * Turns the bytes of a PNG file into a grid of RGB pixels that a test can probe. DecodePng walks
 * the chunks, taking size and pixel format from IHDR and joining the IDAT data, then inflates the
 * result into one buffer. Unfilter restores that buffer in place, and only then are the colours
 * copied into an Image. Bad input comes back as an error at the step that finds it.
 */
#include "browser/png.hpp"

#include <zlib.h>

#include <cstdlib>
#include <string_view>

namespace corvane::testing {
namespace {

constexpr std::string_view kSignature{"\x89PNG\r\n\x1a\n", 8};

std::uint32_t BigEndian32(std::string_view bytes, std::size_t at) {
  std::uint32_t value = 0;
  // Without the cast, a byte from 0x80 up could be sign-extended and overwrite the higher bytes.
  // The bytes 00 00 04 00 give 1024.
  for (std::size_t i = 0; i < 4; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

// Picks the neighbour closest to a + b - c; ties go to a, then b, an order the format fixes. For
// a=10, b=20, c=12 the estimate is 18, the distances are 8, 2 and 6, and b wins.
int PaethPredictor(int a, int b, int c) {
  const int p = a + b - c;
  const int pa = std::abs(p - a);
  const int pb = std::abs(p - b);
  const int pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return a;
  return pb <= pc ? b : c;
}

// Undoes the per-row filters in place; `rows` holds each row's filter byte followed by its bytes.
MaybeError Unfilter(std::vector<unsigned char>& rows, std::size_t row_bytes, std::size_t height,
                    std::size_t pixel_bytes) {
  const std::size_t stride = row_bytes + 1;
  for (std::size_t y = 0; y < height; ++y) {
    // Points past the filter byte, so row[-1] is the filter. Rows must run top down, because
    // `above` has to be restored already.
    unsigned char* row = rows.data() + y * stride + 1;
    const unsigned char* above = y == 0 ? nullptr : row - stride;
    const int filter = row[-1];
    for (std::size_t i = 0; i < row_bytes; ++i) {
      // The left neighbour is the same channel one pixel back; neighbours outside the image count
      // as 0.
      const int a = i >= pixel_bytes ? row[i - pixel_bytes] : 0;
      const int b = above ? above[i] : 0;
      const int c = above && i >= pixel_bytes ? above[i - pixel_bytes] : 0;
      int predicted = 0;
      switch (filter) {
        case 0: break;
        case 1: predicted = a; break;
        case 2: predicted = b; break;
        case 3: predicted = (a + b) / 2; break;
        case 4: predicted = PaethPredictor(a, b, c); break;
        default: return Error("unknown row filter " + std::to_string(filter));
      }
      // The sum wraps modulo 256, as the filters require: 250 + 10 is stored as 4.
      row[i] = static_cast<unsigned char>(row[i] + predicted);
    }
  }
  return std::nullopt;
}

}  // namespace

Result<Image> DecodePng(const std::string& file) {
  const std::string_view bytes(file);
  if (!bytes.starts_with(kSignature)) return Error("not a PNG file");
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::size_t pixel_bytes = 0;
  std::string compressed;
  // A chunk takes 12 bytes besides its data: length, type and checksum, 4 each.
  for (std::size_t at = kSignature.size(); at + 12 <= bytes.size();) {
    const std::size_t length = BigEndian32(bytes, at);
    const auto type = bytes.substr(at + 4, 4);
    if (at + 12 + length > bytes.size()) return Error("chunk " + std::string(type) + " runs past the end");
    const auto data = bytes.substr(at + 8, length);
    if (type == "IHDR") {
      if (length != 13) return Error("bad IHDR");
      width = BigEndian32(data, 0);
      height = BigEndian32(data, 4);
      const int depth = static_cast<unsigned char>(data[8]);
      const int colour = static_cast<unsigned char>(data[9]);
      const int interlace = static_cast<unsigned char>(data[12]);
      if (depth != 8 || (colour != 2 && colour != 6) || interlace != 0) {
        return Error("unsupported PNG kind: depth " + std::to_string(depth) + ", colour type " +
                     std::to_string(colour) + ", interlace " + std::to_string(interlace));
      }
      pixel_bytes = colour == 6 ? 4 : 3;
    } else if (type == "IDAT") {
      // One zlib stream may be split over several IDAT chunks, so they are joined before
      // inflating.
      compressed.append(data);
    } else if (type == "IEND") {
      break;
    }
    at += 12 + length;
  }
  if (pixel_bytes == 0) return Error("no IHDR chunk");

  const std::size_t row_bytes = std::size_t{width} * pixel_bytes;
  std::vector<unsigned char> rows((row_bytes + 1) * height);
  uLongf size = rows.size();
  // `size` goes in as the capacity and comes out as the bytes written, so data that is too short
  // is caught too.
  if (uncompress(rows.data(), &size, reinterpret_cast<const Bytef*>(compressed.data()), compressed.size()) != Z_OK ||
      size != rows.size()) {
    return Error("the image data does not inflate to " + std::to_string(rows.size()) + " bytes");
  }
  if (auto err = Unfilter(rows, row_bytes, height, pixel_bytes)) return *err;

  std::vector<Rgb> pixels;
  pixels.reserve(std::size_t{width} * height);
  for (std::size_t y = 0; y < height; ++y) {
    const unsigned char* row = rows.data() + y * (row_bytes + 1) + 1;
    for (std::size_t x = 0; x < width; ++x) {
      const unsigned char* p = row + x * pixel_bytes;
      pixels.push_back({p[0], p[1], p[2]});
    }
  }
  return Image(width, height, std::move(pixels));
}

}  // namespace corvane::testing
