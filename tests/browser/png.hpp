#pragma once
// Reads the pixels of the PNG screenshots that Chromium writes: 8-bit RGB or RGBA, not interlaced.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace corvane::testing {

struct Rgb {
  std::uint8_t r = 0;
  std::uint8_t g = 0;
  std::uint8_t b = 0;
};

// Pixels row by row from the top left; alpha is dropped.
class Image {
 public:
  Image(std::uint32_t width, std::uint32_t height, std::vector<Rgb> pixels)
      : width_(width), height_(height), pixels_(std::move(pixels)) {}

  [[nodiscard]] std::uint32_t width() const noexcept { return width_; }
  [[nodiscard]] std::uint32_t height() const noexcept { return height_; }
  [[nodiscard]] Rgb At(std::uint32_t x, std::uint32_t y) const { return pixels_.at(std::size_t{y} * width_ + x); }

 private:
  std::uint32_t width_;
  std::uint32_t height_;
  std::vector<Rgb> pixels_;
};

// Decodes a PNG file's bytes; an error when they are not a PNG of the kind above.
Result<Image> DecodePng(const std::string& bytes);

}  // namespace corvane::testing
