/*
 * Turns PNG, JPEG and WebP bytes into packed 8-bit RGB, resizes such images and writes them out as
 * PNG. decode_any picks a decoder by the leading bytes; image_size and decode_rgb share it and
 * differ in whether it stops after the header. Each decoder refuses an empty or oversized picture
 * before it allocates pixels, and reports a failure with the same sentence. Resizing builds
 * weights for each axis, then filters along rows and afterwards down columns. The JPEG reader and
 * the PNG writer leave on library errors by longjmp, so their buffers are owned by the callers.
 */
#include "images/codec.hpp"

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>

#include <jpeglib.h>
#include <png.h>
#include <webp/decode.h>

namespace mv::images {

namespace {

bool is_png(std::string_view b) { return b.size() >= 8 && std::memcmp(b.data(), "\x89PNG\r\n\x1a\n", 8) == 0; }
bool is_jpeg(std::string_view b) { return b.size() >= 3 && std::memcmp(b.data(), "\xFF\xD8\xFF", 3) == 0; }
bool is_webp(std::string_view b) {
  return b.size() >= 13 && std::memcmp(b.data(), "RIFF", 4) == 0 && std::memcmp(b.data() + 8, "WEBP", 4) == 0;
}

Error unreadable() { return fail(ErrorCode::invalid, kUnreadableInputText); }

// The product is taken in 64 bits and both sides come from values of at most 32 bits, so it cannot
// wrap. In 32 bits, 65536 x 65536 would become 0 and pass.
bool too_many_pixels(std::uint64_t w, std::uint64_t h) { return w == 0 || h == 0 || w * h > kMaxInputPixels; }

// ---- PNG ---------------------------------------------------------------------------------------

Result<RgbImage> decode_png(std::string_view bytes, bool header_only) {
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, bytes.data(), bytes.size())) return unreadable();
  RgbImage out;
  out.width = img.width;
  out.height = img.height;
  if (too_many_pixels(img.width, img.height)) {
    // The begin call has allocated reader state, so an exit before png_image_finish_read must
    // release it.
    png_image_free(&img);
    return unreadable();
  }
  if (header_only) {
    png_image_free(&img);
    return out;
  }
  img.format = PNG_FORMAT_RGBA;
  std::vector<std::uint8_t> rgba(PNG_IMAGE_SIZE(img));
  if (!png_image_finish_read(&img, nullptr, rgba.data(), 0, nullptr)) {
    png_image_free(&img);
    return unreadable();
  }
  const std::size_t n = std::size_t(out.width) * out.height;
  out.pixels.resize(n * 3);
  // Drops the alpha byte without blending: a half-transparent red (255, 0, 0, 128) becomes plain
  // (255, 0, 0).
  for (std::size_t i = 0; i < n; ++i) std::memcpy(&out.pixels[i * 3], &rgba[i * 4], 3);
  return out;
}

// ---- JPEG --------------------------------------------------------------------------------------

struct JpegError {
  // Must stay the first member: jpeg_fail casts libjpeg's error pointer back to the whole
  // JpegError to reach jump.
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};

// libjpeg's error_exit must not return, and its default ends the process; the jump lands in
// jpeg_read instead.
void jpeg_fail(j_common_ptr cinfo) { std::longjmp(reinterpret_cast<JpegError*>(cinfo->err)->jump, 1); }
void jpeg_quiet(j_common_ptr, int) {}

// Kept out of the function that calls setjmp, so no object with a destructor lives across it.
struct JpegRead {
  // cinfo.err points into err of the same object, so a JpegRead must not be copied or moved once
  // jpeg_read has set it up.
  jpeg_decompress_struct cinfo;
  JpegError err;
  std::vector<std::uint8_t> raw;
  bool cmyk = false;
  bool inverted = false;
};

// On false the decompressor is already destroyed. On true it is destroyed after a full read but
// still live after a header-only one.
bool jpeg_read(JpegRead& r, std::string_view bytes, bool header_only) {
  r.cinfo.err = jpeg_std_error(&r.err.mgr);
  r.err.mgr.error_exit = jpeg_fail;
  r.err.mgr.emit_message = jpeg_quiet;
  if (setjmp(r.err.jump)) {
    jpeg_destroy_decompress(&r.cinfo);
    return false;
  }
  jpeg_create_decompress(&r.cinfo);
  jpeg_mem_src(&r.cinfo, reinterpret_cast<const unsigned char*>(bytes.data()),
               static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&r.cinfo, TRUE);
  if (too_many_pixels(r.cinfo.image_width, r.cinfo.image_height)) {
    jpeg_destroy_decompress(&r.cinfo);
    return false;
  }
  if (header_only) return true;  // the caller reads the size and destroys
  // libjpeg can turn YCCK into CMYK but neither of them into RGB, so four-ink pictures come out as
  // CMYK and decode_jpeg converts them.
  r.cmyk = r.cinfo.jpeg_color_space == JCS_CMYK || r.cinfo.jpeg_color_space == JCS_YCCK;
  r.inverted = r.cmyk && r.cinfo.saw_Adobe_marker;
  r.cinfo.out_color_space = r.cmyk ? JCS_CMYK : JCS_RGB;
  jpeg_start_decompress(&r.cinfo);
  const std::size_t stride = std::size_t(r.cinfo.output_width) * r.cinfo.output_components;
  r.raw.resize(stride * r.cinfo.output_height);
  while (r.cinfo.output_scanline < r.cinfo.output_height) {
    JSAMPROW row = r.raw.data() + stride * r.cinfo.output_scanline;
    jpeg_read_scanlines(&r.cinfo, &row, 1);
  }
  jpeg_finish_decompress(&r.cinfo);
  jpeg_destroy_decompress(&r.cinfo);
  return true;
}

Result<RgbImage> decode_jpeg(std::string_view bytes, bool header_only) {
  auto r = std::make_unique<JpegRead>();
  if (!jpeg_read(*r, bytes, header_only)) return unreadable();
  RgbImage out;
  if (header_only) {
    out.width = r->cinfo.image_width;
    out.height = r->cinfo.image_height;
    jpeg_destroy_decompress(&r->cinfo);
    return out;
  }
  out.width = r->cinfo.output_width;
  out.height = r->cinfo.output_height;
  if (!r->cmyk) {
    out.pixels = std::move(r->raw);
    return out;
  }
  // Adobe's CMYK JPEGs store the inks inverted (255 = no ink).
  const std::size_t n = std::size_t(out.width) * out.height;
  out.pixels.resize(n * 3);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t* p = &r->raw[i * 4];
    unsigned c = p[0], m = p[1], y = p[2], k = p[3];
    // Brings plain CMYK to the inverted sense too, so that from here on 255 means no ink in either
    // case.
    if (!r->inverted) c = 255 - c, m = 255 - m, y = 255 - y, k = 255 - k;
    // Each channel is its ink times black over 255, and the 127 rounds to nearest. With c = 200
    // and k = 128, (25600 + 127) / 255 = 100; k = 0, full black, gives 0.
    out.pixels[i * 3 + 0] = static_cast<std::uint8_t>((c * k + 127) / 255);
    out.pixels[i * 3 + 1] = static_cast<std::uint8_t>((m * k + 127) / 255);
    out.pixels[i * 3 + 2] = static_cast<std::uint8_t>((y * k + 127) / 255);
  }
  return out;
}

// ---- WebP --------------------------------------------------------------------------------------

Result<RgbImage> decode_webp(std::string_view bytes, bool header_only) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  int w = 0, h = 0;
  if (!WebPGetInfo(data, bytes.size(), &w, &h) || too_many_pixels(std::uint64_t(w), std::uint64_t(h)))
    return unreadable();
  RgbImage out;
  out.width = static_cast<std::uint32_t>(w);
  out.height = static_cast<std::uint32_t>(h);
  if (header_only) return out;
  out.pixels.resize(std::size_t(w) * h * 3);
  if (!WebPDecodeRGBInto(data, bytes.size(), out.pixels.data(), out.pixels.size(), w * 3)) return unreadable();
  return out;
}

Result<RgbImage> decode_any(std::string_view bytes, bool header_only) {
  if (is_png(bytes)) return decode_png(bytes, header_only);
  if (is_jpeg(bytes)) return decode_jpeg(bytes, header_only);
  if (is_webp(bytes)) return decode_webp(bytes, header_only);
  return unreadable();
}

// ---- Lanczos -----------------------------------------------------------------------------------

double sinc(double x) {
  if (x == 0.0) return 1.0;
  const double px = M_PI * x;
  return std::sin(px) / px;
}
// The kernel dips below zero for |x| between 1 and 2, so weighted sums can leave the range 0 to
// 255.
double lanczos3(double x) { return std::fabs(x) < 3.0 ? sinc(x) * sinc(x / 3.0) : 0.0; }

// For each output position: the first input index and its normalised weights (16.16 fixed point
// would lose too much on big reductions; floats are plenty fast).
struct Taps {
  std::vector<std::uint32_t> first;
  std::vector<std::uint32_t> count;
  std::vector<float> weights;  // `width` per output position
  std::uint32_t width = 0;
};

// Shrinking 100 to 50 gives scale 2, support 6 and width 13. Output 0 has its centre at 1, so
// inputs 0 to 6 take part (lo is raised from -5 to 0); output 10 has its centre at 21 and uses
// inputs 15 to 26. When enlarging, stretch stays 1 and the support is three inputs on either side.
Taps make_taps(std::uint32_t in, std::uint32_t out) {
  Taps t;
  const double scale = double(in) / out;
  const double stretch = std::max(1.0, scale);  // the filter widens when shrinking
  const double support = 3.0 * stretch;
  t.width = static_cast<std::uint32_t>(std::ceil(support) * 2 + 1);
  t.first.resize(out);
  t.count.resize(out);
  t.weights.assign(std::size_t(out) * t.width, 0.0f);
  std::vector<double> w(t.width);
  for (std::uint32_t o = 0; o < out; ++o) {
    const double centre = (o + 0.5) * scale;
    const auto lo = static_cast<std::int64_t>(std::max(0.0, std::floor(centre - support + 0.5)));
    const auto hi = static_cast<std::int64_t>(std::min<double>(in, std::floor(centre + support + 0.5)));
    double sum = 0;
    std::uint32_t n = 0;
    for (std::int64_t i = lo; i < hi && n < t.width; ++i, ++n) {
      w[n] = lanczos3((static_cast<double>(i) + 0.5 - centre) / stretch);
      sum += w[n];
    }
    t.first[o] = static_cast<std::uint32_t>(lo);
    t.count[o] = n;
    // Dividing by the sum makes the weights add up to 1, so a flat colour keeps its value even at
    // an edge, where part of the filter is cut off.
    for (std::uint32_t k = 0; k < n; ++k)
      t.weights[std::size_t(o) * t.width + k] = static_cast<float>(sum != 0 ? w[k] / sum : 0);
  }
  return t;
}

std::uint8_t clamp_byte(float v) {
  const float r = std::nearbyint(v);
  return static_cast<std::uint8_t>(r < 0 ? 0 : r > 255 ? 255 : r);
}

// ---- PNG writing -------------------------------------------------------------------------------

struct PngWrite {
  std::string out;
  std::string error;
};

void png_write_bytes(png_structp png, png_bytep data, png_size_t n) {
  static_cast<PngWrite*>(png_get_io_ptr(png))->out.append(reinterpret_cast<const char*>(data), n);
}
void png_flush_nothing(png_structp) {}
void png_fail(png_structp png, png_const_charp msg) {
  // Stores the message before the jump, since png_write itself can only answer false. libpng's
  // error handler must not return.
  static_cast<PngWrite*>(png_get_error_ptr(png))->error = msg ? msg : "the PNG encoder failed";
  png_longjmp(png, 1);
}
void png_warn_nothing(png_structp, png_const_charp) {}

// rows belongs to encode_png: a longjmp could skip the destructor of a vector made in this
// function.
bool png_write(PngWrite& w, const RgbImage& image, int level, std::vector<png_bytep>& rows) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &w, png_fail, png_warn_nothing);
  if (!png) {
    w.error = "out of memory";
    return false;
  }
  png_infop info = png_create_info_struct(png);
  // A libpng error in the calls below comes back here through png_fail, and both structs are freed
  // on this one path.
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, &w, png_write_bytes, png_flush_nothing);
  png_set_compression_level(png, level);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_ALL_FILTERS);
  png_set_IHDR(png, info, image.width, image.height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  png_write_image(png, rows.data());
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

Result<ImageSize> image_size(std::string_view bytes) {
  // With the header only, no pixel memory is allocated and damage further into the data goes
  // unnoticed.
  auto r = decode_any(bytes, true);
  if (!r) return std::move(r).take_error();
  return ImageSize{r->width, r->height};
}

Result<RgbImage> decode_rgb(std::string_view bytes) { return decode_any(bytes, false); }

RgbImage resize_lanczos3(const RgbImage& in, std::uint32_t width, std::uint32_t height) {
  width = std::max<std::uint32_t>(width, 1);
  height = std::max<std::uint32_t>(height, 1);
  RgbImage out;
  out.width = width;
  out.height = height;
  out.pixels.resize(std::size_t(width) * height * 3);
  // An empty input has nothing to sample, so the result is a black image of the asked size, with a
  // zero side already raised to 1.
  if (in.width == 0 || in.height == 0) return out;
  const Taps tx = make_taps(in.width, width);
  const Taps ty = make_taps(in.height, height);

  // Horizontal pass into floats (in.height rows of `width`), then the vertical pass.
  std::vector<float> mid(std::size_t(width) * in.height * 3);
  // mid keeps unrounded values, also those below 0 or above 255; rounding waits until both passes
  // are done.
  for (std::uint32_t y = 0; y < in.height; ++y) {
    const std::uint8_t* src = &in.pixels[std::size_t(y) * in.width * 3];
    float* dst = &mid[std::size_t(y) * width * 3];
    for (std::uint32_t x = 0; x < width; ++x) {
      const float* w = &tx.weights[std::size_t(x) * tx.width];
      const std::uint8_t* s = src + std::size_t(tx.first[x]) * 3;
      float r = 0, g = 0, b = 0;
      for (std::uint32_t k = 0; k < tx.count[x]; ++k, s += 3) {
        r += w[k] * static_cast<float>(s[0]);
        g += w[k] * static_cast<float>(s[1]);
        b += w[k] * static_cast<float>(s[2]);
      }
      dst[x * 3] = r;
      dst[x * 3 + 1] = g;
      dst[x * 3 + 2] = b;
    }
  }
  const std::size_t row = std::size_t(width) * 3;
  std::vector<float> acc(row);
  // Adds whole weighted rows into acc, so memory is read in order rather than down columns.
  for (std::uint32_t y = 0; y < height; ++y) {
    std::fill(acc.begin(), acc.end(), 0.0f);
    const float* w = &ty.weights[std::size_t(y) * ty.width];
    for (std::uint32_t k = 0; k < ty.count[y]; ++k) {
      const float* src = &mid[std::size_t(ty.first[y] + k) * row];
      const float wk = w[k];
      for (std::size_t i = 0; i < row; ++i) acc[i] += wk * src[i];
    }
    std::uint8_t* dst = &out.pixels[std::size_t(y) * row];
    for (std::size_t i = 0; i < row; ++i) dst[i] = clamp_byte(acc[i]);
  }
  return out;
}

Result<std::string> encode_png(const RgbImage& image, int zlib_level) {
  // The exact size is a precondition of the row pointers: libpng reads width * 3 bytes through
  // each without knowing where pixels ends.
  if (image.width == 0 || image.height == 0 || image.pixels.size() != std::size_t(image.width) * image.height * 3) {
    return fail(ErrorCode::invalid, "the image has no pixels");
  }
  std::vector<png_bytep> rows(image.height);
  for (std::uint32_t y = 0; y < image.height; ++y) {
    rows[y] = const_cast<png_bytep>(&image.pixels[std::size_t(y) * image.width * 3]);
  }
  PngWrite w;
  if (!png_write(w, image, std::clamp(zlib_level, 0, 9), rows)) return fail(ErrorCode::io, w.error);
  return std::move(w.out);
}

}  // namespace mv::images
