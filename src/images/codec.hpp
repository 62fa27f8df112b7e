#pragma once
// Images as 8-bit RGB: decoding PNG (libpng), JPEG (libjpeg-turbo) and WebP (libwebp) found by
// their content, resizing with our own three-lobe Lanczos filter, and PNG encoding.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace mv::images {

// 3 bytes per pixel (R, G, B), rows top to bottom, no padding.
struct RgbImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;
};

// The most pixels an input image may declare: a small file can claim a huge canvas (a 20 MB PNG
// of 60000 x 60000), and decoding it would take gigabytes. Larger ones are refused unread.
inline constexpr std::uint64_t kMaxInputPixels = 64ull * 1000 * 1000;

// The sentence for an input that is no PNG, JPEG or WebP, or is too large.
inline constexpr const char* kUnreadableInputText = "Could not read the input image. Use a PNG, JPEG or WebP file.";

// The width and height an encoded image declares (PNG, JPEG or WebP), without decoding it.
struct ImageSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
Result<ImageSize> image_size(std::string_view bytes);

// Decodes any PNG (palette, grey, 16-bit, interlaced, with alpha), JPEG (baseline, progressive,
// grey, CMYK) or WebP (lossy, lossless, with alpha) into 8-bit RGB; an alpha channel is dropped.
// Anything else, a damaged file or one over kMaxInputPixels fails with kUnreadableInputText.
Result<RgbImage> decode_rgb(std::string_view bytes);

// The image resized to exactly width x height (both at least 1) with a Lanczos filter of three
// lobes, widened by the scale when shrinking.
RgbImage resize_lanczos3(const RgbImage& in, std::uint32_t width, std::uint32_t height);

// An 8-bit RGB PNG (adaptive filtering; zlib level 0 to 9). The error is the encoder's.
Result<std::string> encode_png(const RgbImage& image, int zlib_level = 7);

}  // namespace mv::images
