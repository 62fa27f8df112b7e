#pragma once
// The analysis of captured audio: interleaved blocks are mixed down to mono, decimated to near
// 48 kHz, and every 1024 new samples give one frame: the rate, the latest 2048 samples and the
// magnitudes of their Blackman-windowed spectrum (3075 little-endian floats, 12,300 bytes).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace mv::sysaudio {

// The analysis's sizes: the window, its hop, and the floats and bytes of one frame.
inline constexpr std::size_t kWindow = 2048;
inline constexpr std::size_t kHop = 1024;
inline constexpr std::size_t kFrameFloats = 1 + kWindow + kHop + 2;
inline constexpr std::size_t kFrameBytes = kFrameFloats * 4;

// max(1, round(rate / 48000)), halves away from zero.
unsigned decimation_ratio(float sample_rate);

// Turns captured samples into spectrum frames; used by one thread (the capture's).
class AudioAnalyzer {
 public:
  // A frame as it is sent; false from the sink means it could not be delivered.
  using Sink = std::function<bool(std::vector<std::uint8_t> frame)>;

  // Fixes the channel count and the decimation ratio for its life.
  AudioAnalyzer(float sample_rate, unsigned channels);

  // Fixed at construction.
  unsigned channels() const { return channels_; }
  unsigned ratio() const { return ratio_; }
  float output_rate() const { return output_rate_; }

  // Takes `count` interleaved samples. Returns false when a frame could not be delivered (the
  // frames after it in this push are dropped).
  bool push(const float* samples, std::size_t count, const Sink& sink);

 private:
  // The frame of the current window.
  std::vector<std::uint8_t> frame();

  // The analysis's state, used by the capture thread alone.
  unsigned channels_;
  unsigned ratio_;
  float output_rate_;
  std::vector<float> ring_, window_, re_, im_, spectrum_, mono_, tw_re_, tw_im_;
  std::vector<std::uint32_t> reversed_;
  std::size_t position_ = 0;
  float dec_sum_ = 0;
  unsigned dec_count_ = 0;
};

}  // namespace mv::sysaudio
