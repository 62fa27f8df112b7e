// The image codecs and the Lanczos resampler against files made by Debian's ImageMagick
// (/usr/bin/convert, never the tool stand-in of the same name elsewhere on PATH).

#include "images/codec.hpp"

#include <cmath>
#include <cstdlib>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/temp_home.hpp"

namespace mv::images {
namespace {

namespace fs = std::filesystem;
using mv::testing::read_file;

constexpr const char* kConvert = "/usr/bin/convert";

class CodecTest : public mv::testing::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    fs::create_directories(scratch());
    ASSERT_TRUE(fs::exists(kConvert)) << "ImageMagick is needed: apt-get install imagemagick";
  }
  // Runs a shell command line in the scratch folder; its standard output.
  std::string sh(const std::string& line) {
    const fs::path out = scratch() / "sh.out";
    const std::string full = "cd '" + scratch().string() + "' && { " + line + "; } > '" + out.string() + "' 2>&1";
    const int rc = std::system(full.c_str());
    EXPECT_EQ(rc, 0) << line << "\n" << read_file(out);
    return read_file(out);
  }
  static std::array<int, 3> pixel(const RgbImage& im, std::uint32_t x, std::uint32_t y) {
    const std::size_t i = (std::size_t(y) * im.width + x) * 3;
    return {im.pixels[i], im.pixels[i + 1], im.pixels[i + 2]};
  }
};

TEST_F(CodecTest, EveryInputFormDecodesToItsSizeAndColours) {
  // 40 x 30 of rgb(200,100,50) with a 10 x 10 square of rgb(10,220,30) at the top left.
  const std::string base = std::string(kConvert) +
                           " -size 40x30 xc:'rgb(200,100,50)' -fill 'rgb(10,220,30)' -draw 'rectangle 0,0 9,9'";
  const std::string half_alpha = " -alpha set -channel A -evaluate set 50% +channel";
  const struct {
    const char* file;
    std::string options;
    int tolerance;
  } forms[] = {
      {"rgba.png", half_alpha + " PNG32:rgba.png", 1},
      {"palette.png", " PNG8:palette.png", 1},
      {"deep.png", " -depth 16 PNG48:deep.png", 1},
      {"interlaced.png", " -interlace PNG PNG24:interlaced.png", 1},
      {"grey.png", " -colorspace Gray PNG:grey.png", -1},
      {"progressive.jpg", " -interlace JPEG -quality 95 progressive.jpg", 6},
      {"cmyk.jpg", " -colorspace CMYK -quality 95 cmyk.jpg", 8},
      {"lossy.webp", " -quality 90 lossy.webp", 12},
      {"alpha.webp", half_alpha + " -define webp:lossless=true alpha.webp", 1},
  };
  for (const auto& f : forms) {
    sh(base + f.options);
    const std::string bytes = read_file(scratch() / f.file);
    auto size = image_size(bytes);
    ASSERT_TRUE(size.ok()) << f.file << ": " << size.error();
    EXPECT_EQ(size->width, 40u) << f.file;
    EXPECT_EQ(size->height, 30u) << f.file;
    auto im = decode_rgb(bytes);
    ASSERT_TRUE(im.ok()) << f.file << ": " << im.error();
    ASSERT_EQ(im->width, 40u);
    ASSERT_EQ(im->height, 30u);
    ASSERT_EQ(im->pixels.size(), 40u * 30u * 3u);
    if (f.tolerance < 0) {  // grey: the two areas stay apart and every pixel is grey
      const auto a = pixel(*im, 3, 3), b = pixel(*im, 30, 20);
      EXPECT_EQ(a[0], a[1]);
      EXPECT_EQ(a[1], a[2]);
      EXPECT_NE(a[0], b[0]) << f.file;
      continue;
    }
    const std::array<int, 3> green{10, 220, 30}, brown{200, 100, 50};
    const auto g = pixel(*im, 3, 3), b = pixel(*im, 30, 20);
    for (int c = 0; c < 3; ++c) {
      EXPECT_NEAR(g[c], green[c], f.tolerance) << f.file << " channel " << c;
      EXPECT_NEAR(b[c], brown[c], f.tolerance) << f.file << " channel " << c;
    }
  }
}

TEST_F(CodecTest, BadInputIsRefusedWithTheUnreadableText) {
  // A PNG that declares 60000 x 60000: refused from its header, before anything is allocated.
  sh(std::string(kConvert) + " -size 4x4 xc:red PNG24:small.png");
  // Width and height rewritten, the header's checksum made right again (or libpng would refuse
  // it for that reason alone).
  sh("python3 -c \"import zlib,sys; d=open('small.png','rb').read(); d=bytearray(d); d[16:24]=(60000).to_bytes(4,'big')*2;"
     " d[29:33]=zlib.crc32(bytes(d[12:29])).to_bytes(4,'big'); open('bomb.png','wb').write(d)\"");
  const std::string bomb = read_file(scratch() / "bomb.png");
  sh(std::string(kConvert) + " -size 20x20 xc:blue cut.jpg");
  const std::string jpeg = read_file(scratch() / "cut.jpg");
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"a declared 60000 x 60000 PNG", bomb},
      {"text", "hello, not an image"},
      {"an empty file", ""},
      {"a cut JPEG", jpeg.substr(0, jpeg.size() / 3)},
      {"a RIFF WEBP header and nothing more", std::string("RIFF\x10\0\0\0WEBPVP8 ", 16)},
      {"GIF", "GIF89a\x01\0\x01\0\0\0\0;"},
  };
  for (const auto& c : cases) {
    auto im = decode_rgb(c.bytes);
    ASSERT_FALSE(im.ok()) << c.what;
    EXPECT_EQ(im.error(), kUnreadableInputText) << c.what;
  }
  EXPECT_FALSE(image_size(bomb).ok());
}

TEST_F(CodecTest, ResizedPngIsEightBitRgbAndMatchesImageMagicksLanczos) {
  sh(std::string(kConvert) + " -seed 7 -size 1000x1500 xc:gray +noise Random -blur 0x3 -size 1000x1500 gradient:red-blue -compose Overlay -composite PNG24:source.png");
  auto src = decode_rgb(read_file(scratch() / "source.png"));
  ASSERT_TRUE(src.ok()) << src.error();
  const RgbImage small = resize_lanczos3(*src, 832, 1280);
  auto png = encode_png(small);
  ASSERT_TRUE(png.ok()) << png.error();
  mv::testing::write_file(scratch() / "ours.png", *png);
  EXPECT_EQ(sh("/usr/bin/identify -format '%w %h %z %[channels] %m' ours.png"), "832 1280 8 srgb PNG");
  sh(std::string(kConvert) + " source.png -filter Lanczos -resize 832x1280! PNG24:theirs.png");
  // compare writes the metric on standard error and exits 1 when the images differ at all.
  const std::string psnr = sh("/usr/bin/compare -metric PSNR ours.png theirs.png null: 2>&1 || true");
  EXPECT_GE(std::atof(psnr.c_str()), 35.0) << psnr;

  // Enlarging works too, and a flat image stays flat.
  RgbImage flat{3, 2, std::vector<std::uint8_t>(3 * 2 * 3, 77)};
  const RgbImage big = resize_lanczos3(flat, 64, 128);
  ASSERT_EQ(big.pixels.size(), 64u * 128u * 3u);
  for (auto v : big.pixels) ASSERT_EQ(v, 77);
}

}  // namespace
}  // namespace mv::images
