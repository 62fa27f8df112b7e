// The analysis of captured blocks into frames, on made-up signals.
#include "sysaudio/analyzer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>

namespace mv::sysaudio {
namespace {

std::vector<float> floats(const std::vector<std::uint8_t>& frame) {
  std::vector<float> out(frame.size() / 4);
  std::memcpy(out.data(), frame.data(), frame.size());
  return out;
}

TEST(Decimation, RatioByRate) {
  for (auto [rate, ratio] : std::vector<std::pair<float, unsigned>>{
           {44100, 1}, {48000, 1}, {72000, 2}, {88200, 2}, {96000, 2}, {192000, 4}, {8000, 1}}) {
    EXPECT_EQ(decimation_ratio(rate), ratio) << rate;
    EXPECT_FLOAT_EQ(AudioAnalyzer(rate, 2).output_rate(), rate / static_cast<float>(ratio)) << rate;
  }
}

TEST(Analyzer, FramesComeEvery1024SamplesAndShowASineAtItsBin) {
  AudioAnalyzer a(96000, 2);  // stereo at twice the rate: mixed down and halved
  std::vector<std::vector<float>> frames;
  auto sink = [&](std::vector<std::uint8_t> f) {
    EXPECT_EQ(f.size(), kFrameBytes);
    frames.push_back(floats(f));
    return true;
  };
  // 1500 Hz at 48 kHz is exactly bin 64; both channels carry it at full scale.
  std::vector<float> block;
  for (std::size_t i = 0; i < 96000; ++i) {
    const float v = static_cast<float>(std::sin(2 * std::numbers::pi * 1500.0 * static_cast<double>(i) / 96000.0));
    block.push_back(v);
    block.push_back(v);
  }
  // In uneven pieces, so decimation and the ring carry over between pushes.
  std::size_t at = 0;
  for (std::size_t piece : {2047u, 1u, 3000u, 10000u}) {
    ASSERT_TRUE(a.push(block.data() + at, piece * 2, sink));
    at += piece * 2;
  }
  ASSERT_TRUE(a.push(block.data() + at, block.size() - at, sink));
  ASSERT_EQ(frames.size(), 46u);  // 48000 decimated samples / 1024
  // The first frame: its older half still zeros.
  const auto& first = frames.front();
  EXPECT_EQ(first[0], 48000.0f);
  for (std::size_t i = 1; i <= 1024; ++i) ASSERT_EQ(first[i], 0.0f) << i;
  EXPECT_NE(first[1025 + 10], 0.0f);
  const auto& later = frames[10];
  EXPECT_NEAR(later[1 + 2048 + 64], 1.0f, 0.01f);
  EXPECT_LT(later[1 + 2048 + 80], 0.01f);
  EXPECT_EQ(later[1 + 2048 + 1024], 0.0f);
  EXPECT_EQ(later[1 + 2048 + 1025], 0.0f);
}

TEST(Analyzer, AFrameThatCannotBeDeliveredEndsThePush) {
  AudioAnalyzer a(48000, 1);
  int sent = 0;
  std::vector<float> zeros(4096, 0.0f);
  EXPECT_FALSE(a.push(zeros.data(), zeros.size(), [&](std::vector<std::uint8_t>) { return ++sent < 2; }));
  EXPECT_EQ(sent, 2);  // the frames after the failed one are dropped
  // A trailing incomplete group of channels is dropped.
  AudioAnalyzer b(48000, 3);
  std::vector<float> odd(3 * 1024 + 2, 0.5f);
  int frames = 0;
  EXPECT_TRUE(b.push(odd.data(), odd.size(), [&](std::vector<std::uint8_t> f) {
    EXPECT_FLOAT_EQ(floats(f)[2048], 0.5f);
    ++frames;
    return true;
  }));
  EXPECT_EQ(frames, 1);
}

}  // namespace
}  // namespace mv::sysaudio
