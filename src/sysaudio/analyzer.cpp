/*
 * Turns interleaved samples into spectrum frames. The constructor builds the window, bit-reversal
 * and twiddle tables once; push mixes, decimates and shifts samples into the ring, and calls frame
 * whenever kHop new mono samples have arrived. Partial decimation groups and the hop position
 * carry over between pushes, so block sizes need not match frame sizes.
 */
#include "sysaudio/analyzer.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

namespace mv::sysaudio {

namespace {

constexpr float kMagnitudeScale = 0.0023251488f;  // 2 / (0.42 * 2048): a full-scale sine at a bin centre is about 1

// An in-place radix-2 decimation-in-time FFT of size kWindow with the forward sign, its bit
// reversal and twiddles (e^(-2 pi i k / kWindow), computed in double precision) from tables.
void fft(std::vector<float>& re, std::vector<float>& im, const std::vector<std::uint32_t>& reversed,
         const std::vector<float>& tw_re, const std::vector<float>& tw_im) {
  const std::size_t n = re.size();
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t j = reversed[i];
    // Each pair is swapped once, when met from its lower index; without the test the second visit
    // would undo the swap.
    if (i < j) {
      std::swap(re[i], re[j]);
      std::swap(im[i], im[j]);
    }
  }
  for (std::size_t size = 2; size <= n; size <<= 1) {
    // The table covers the full size, so smaller stages stride through it: size 8 gives step 256,
    // and k = 3 reads entry 768.
    const std::size_t half = size / 2, step = n / size;
    for (std::size_t start = 0; start < n; start += size) {
      float* ar = re.data() + start;
      float* ai = im.data() + start;
      float* br = ar + half;
      float* bi = ai + half;
      for (std::size_t k = 0; k < half; ++k) {
        const float cr = tw_re[k * step], ci = tw_im[k * step];
        const float tr = br[k] * cr - bi[k] * ci;
        const float ti = br[k] * ci + bi[k] * cr;
        // The lower half is written first because both results need the old value of ar and ai.
        br[k] = ar[k] - tr;
        bi[k] = ai[k] - ti;
        ar[k] += tr;
        ai[k] += ti;
      }
    }
  }
}

void put_float(std::uint8_t* at, float v) {
  std::uint32_t bits;
  // Shifting the copied bits out low byte first gives little-endian output whatever the machine's
  // byte order.
  std::memcpy(&bits, &v, 4);
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(bits >> (8 * i));
}

}  // namespace

// 44100 gives 1, 96000 gives 2, and 16000 rounds to 0 and is raised to 1.
unsigned decimation_ratio(float sample_rate) {
  return std::max(1u, static_cast<unsigned>(std::round(sample_rate / 48000.0f)));
}

AudioAnalyzer::AudioAnalyzer(float sample_rate, unsigned channels)
    : channels_(std::max(1u, channels)),
      ratio_(decimation_ratio(sample_rate)),
      output_rate_(sample_rate / static_cast<float>(ratio_)),
      ring_(kWindow, 0.0f),
      window_(kWindow),
      re_(kWindow),
      im_(kWindow),
      spectrum_(kHop + 2, 0.0f) {
  for (std::size_t n = 0; n < kWindow; ++n) {
    const double x = 2.0 * std::numbers::pi * static_cast<double>(n) / static_cast<double>(kWindow);
    window_[n] = static_cast<float>(0.42 - 0.5 * std::cos(x) + 0.08 * std::cos(2 * x));
  }
  reversed_.resize(kWindow);
  unsigned bits = 0;
  while ((std::size_t{1} << bits) < kWindow) ++bits;
  for (std::size_t i = 0; i < kWindow; ++i) {
    std::uint32_t r = 0;
    // Mirrors the index within 11 bits for a window of 2048, so index 1 maps to 1024.
    for (unsigned b = 0; b < bits; ++b) r |= ((i >> b) & 1u) << (bits - 1 - b);
    reversed_[i] = r;
  }
  tw_re_.resize(kWindow / 2);
  tw_im_.resize(kWindow / 2);
  for (std::size_t k = 0; k < kWindow / 2; ++k) {
    const double angle = -2.0 * std::numbers::pi * static_cast<double>(k) / static_cast<double>(kWindow);
    tw_re_[k] = static_cast<float>(std::cos(angle));
    tw_im_[k] = static_cast<float>(std::sin(angle));
  }
}

std::vector<std::uint8_t> AudioAnalyzer::frame() {
  for (std::size_t n = 0; n < kWindow; ++n) {
    re_[n] = ring_[n] * window_[n];
    im_[n] = 0;
  }
  fft(re_, im_, reversed_, tw_re_, tw_im_);
  // Only bins 0 to 1023 are computed; the last two slots of spectrum_ keep the zeros from
  // construction.
  for (std::size_t k = 0; k < kHop; ++k) spectrum_[k] = std::sqrt(re_[k] * re_[k] + im_[k] * im_[k]) * kMagnitudeScale;
  std::vector<std::uint8_t> out(kFrameBytes, 0);
  put_float(out.data(), output_rate_);
  for (std::size_t n = 0; n < kWindow; ++n) put_float(out.data() + 4 * (1 + n), ring_[n]);
  for (std::size_t k = 0; k < kHop + 2; ++k) put_float(out.data() + 4 * (1 + kWindow + k), spectrum_[k]);
  return out;
}

bool AudioAnalyzer::push(const float* samples, std::size_t count, const Sink& sink) {
  mono_.clear();
  const float share = 1.0f / static_cast<float>(channels_);
  // Samples that do not fill a whole channel group at the end of the block are ignored.
  const std::size_t groups = count / channels_;
  for (std::size_t g = 0; g < groups; ++g) {
    float v;
    if (channels_ == 1) {
      v = samples[g];
    } else {
      float sum = 0;
      for (unsigned c = 0; c < channels_; ++c) sum += samples[g * channels_ + c];
      v = sum * share;
    }
    if (ratio_ == 1) {
      mono_.push_back(v);
      continue;
    }
    dec_sum_ += v;
    if (++dec_count_ == ratio_) {
      mono_.push_back(dec_sum_ / static_cast<float>(ratio_));
      dec_sum_ = 0;
      dec_count_ = 0;
    }
  }
  bool delivered = true;
  std::size_t at = 0;
  while (at < mono_.size()) {
    // A piece never crosses a frame boundary: at position 1000 with 100 new samples, 24 complete a
    // frame and 76 begin the next.
    const std::size_t piece = std::min(kHop - position_, mono_.size() - at);
    std::move(ring_.begin() + static_cast<std::ptrdiff_t>(piece), ring_.end(), ring_.begin());
    std::copy(mono_.begin() + static_cast<std::ptrdiff_t>(at), mono_.begin() + static_cast<std::ptrdiff_t>(at + piece),
              ring_.end() - static_cast<std::ptrdiff_t>(piece));
    at += piece;
    position_ += piece;
    if (position_ == kHop) {
      position_ = 0;
      // After a refusal no more frames are built, but the ring and position still advance through
      // the rest of the block.
      if (delivered && !sink(frame())) delivered = false;
    }
  }
  return delivered;
}

}  // namespace mv::sysaudio
