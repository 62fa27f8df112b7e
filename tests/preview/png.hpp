/*
 * Turns the bytes of a PNG into an Image whose rgb gives the colour at a point. decode_png walks
 * the chunks, joins the compressed data, inflates it in one go and then undoes the row filters
 * from the top down, because a row may build on the one above. Formats it does not handle give
 * nullopt.
 */
#pragma once
// Reads an 8-bit RGB or RGBA PNG (what Chromium writes) for the tests' pixel checks.

#include <zlib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace mv::testing {

struct Image {
  std::uint32_t width = 0, height = 0;
  unsigned channels = 0;
  std::vector<std::uint8_t> pixels;  // rows of width * channels bytes

  // Packs a pixel as 0xRRGGBB and leaves alpha out; x and y must lie inside the image.
  std::uint32_t rgb(std::uint32_t x, std::uint32_t y) const {
    const std::size_t at = (static_cast<std::size_t>(y) * width + x) * channels;
    return (std::uint32_t{pixels[at]} << 16) | (std::uint32_t{pixels[at + 1]} << 8) | pixels[at + 2];
  }
};

inline std::optional<Image> decode_png(const std::string& file) {
  auto be32 = [&](std::size_t at) {
    // Without the cast to uint8_t a byte above 0x7F could be sign-extended and spoil the higher
    // bits.
    return (std::uint32_t(std::uint8_t(file[at])) << 24) | (std::uint32_t(std::uint8_t(file[at + 1])) << 16) |
           (std::uint32_t(std::uint8_t(file[at + 2])) << 8) | std::uint32_t(std::uint8_t(file[at + 3]));
  };
  if (file.size() < 33 || file.compare(1, 3, "PNG") != 0) return std::nullopt;
  Image img;
  std::string idat;
  for (std::size_t at = 8; at + 8 <= file.size();) {
    const std::uint32_t len = be32(at);
    const std::string type = file.substr(at + 4, 4);
    if (type == "IHDR") {
      img.width = be32(at + 8);
      img.height = be32(at + 12);
      if (file[at + 16] != 8) return std::nullopt;
      const int colour = file[at + 17];
      img.channels = colour == 6 ? 4 : colour == 2 ? 3 : 0;
      if (!img.channels || file[at + 20] != 0) return std::nullopt;
    } else if (type == "IDAT") {
      idat += file.substr(at + 8, len);
    }
    // Length, type and CRC add 12 bytes: IHDR at 8 with 13 bytes of data puts the next chunk at
    // 33.
    at += 12 + len;
  }
  const std::size_t stride = std::size_t{img.width} * img.channels;
  std::vector<std::uint8_t> raw((stride + 1) * img.height);
  uLongf size = raw.size();
  if (uncompress(raw.data(), &size, reinterpret_cast<const Bytef*>(idat.data()), idat.size()) != Z_OK) return std::nullopt;
  img.pixels.resize(stride * img.height);
  const unsigned bpp = img.channels;
  for (std::uint32_t y = 0; y < img.height; ++y) {
    const std::uint8_t filter = raw[y * (stride + 1)];
    const std::uint8_t* in = &raw[y * (stride + 1) + 1];
    std::uint8_t* out = &img.pixels[y * stride];
    const std::uint8_t* up = y ? &img.pixels[(y - 1) * stride] : nullptr;
    for (std::size_t i = 0; i < stride; ++i) {
      // The neighbours come from out, not in, since filters refer to restored bytes; those beyond
      // the edge count as 0.
      const int a = i >= bpp ? out[i - bpp] : 0;
      const int b = up ? up[i] : 0;
      const int c = (up && i >= bpp) ? up[i - bpp] : 0;
      int v = in[i];
      switch (filter) {
        case 1: v += a; break;
        case 2: v += b; break;
        case 3: v += (a + b) / 2; break;
        case 4: {
          // With a = 10, b = 20 and c = 10, p is 20, so b is nearest and is added; ties go to a,
          // then b.
          const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
          v += (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
          break;
        }
        default: break;
      }
      out[i] = static_cast<std::uint8_t>(v);
    }
  }
  return img;
}

}  // namespace mv::testing
