// Images: preparing a photo for a local server (decode, Lanczos, PNG) against ImageMagick's
// convert, WebP decoding against dwebp, and the gallery listing against a Python loop. Each peer
// runs in the same run on the same files.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/files.hpp"
#include "base/process.hpp"
#include "base/time.hpp"
#include "images/codec.hpp"
#include "images/generate.hpp"
#include "images/store.hpp"

namespace {

namespace fs = std::filesystem;

// The files every benchmark here reads, made once per run.
struct Fixture {
  fs::path dir;
  std::string jpeg;
  std::string webp;
  bool ok = false;

  Fixture() {
    dir = fs::temp_directory_path() / ("mv-bench-images-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const std::string make = "cd '" + dir.string() +
                             "' && /usr/bin/convert -size 4032x3024 gradient:orange-navy -attenuate 0.4 +noise Gaussian "
                             "-quality 90 photo.jpg && /usr/bin/convert photo.jpg -quality 80 photo.webp";
    ok = std::system(make.c_str()) == 0;
    if (!ok) return;
    jpeg = mv::files::read_file(dir / "photo.jpg", mv::images::kMaxInputImageBytes).value();
    webp = mv::files::read_file(dir / "photo.webp", mv::images::kMaxInputImageBytes).value();
    // 5,000 sidecars, each with its image, in one month folder.
    const fs::path month = dir / "data" / "images" / "2026-05";
    fs::create_directories(month);
    const auto t = mv::time::parse_rfc3339("2026-05-01T10:00:00.000Z").value();
    mv::images::ImageValues v;
    v.prompt = "a lighthouse at dusk, oil painting, warm light";
    v.model = "gemini-2.5-flash-image";
    v.provider_id = "gem";
    v.provider_name = "My Gemini";
    v.aspect_ratio = "16:9";
    for (int i = 0; i < 5000; ++i) (void)mv::images::save_image(month, t, "\x89PNG tiny", "image/png", v);
  }
  ~Fixture() { std::error_code ec; fs::remove_all(dir, ec); }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void run_peer(benchmark::State& state, std::vector<std::string> argv) {
  for (auto _ : state) {
    auto r = mv::process::run(mv::process::Command{.argv = argv});
    if (!r.ok() || !r->status.success()) {
      state.SkipWithError(r.ok() ? r->err.c_str() : r.error().c_str());
      break;
    }
  }
}

// A 4032 x 3024 JPEG made ready for img2img at 1152 x 896: decoded, resized, written as PNG.
void BM_PrepareJpegForLocalServer(benchmark::State& state) {
  auto& f = fixture();
  if (!f.ok) return state.SkipWithError("ImageMagick could not make the photo");
  for (auto _ : state) {
    auto im = mv::images::decode_rgb(f.jpeg);
    auto png = mv::images::encode_png(mv::images::resize_lanczos3(*im, 1152, 896), 7);
    benchmark::DoNotOptimize(png);
  }
}
BENCHMARK(BM_PrepareJpegForLocalServer)->Unit(benchmark::kMillisecond)->UseRealTime();

// Peer: the same with ImageMagick (its default PNG quality 75 is zlib level 7, adaptive filters).
void BM_PrepareJpegConvertPeer(benchmark::State& state) {
  auto& f = fixture();
  if (!f.ok) return state.SkipWithError("ImageMagick could not make the photo");
  run_peer(state, {"/usr/bin/convert", (f.dir / "photo.jpg").string(), "-filter", "Lanczos", "-resize", "1152x896!",
                   (f.dir / "convert.png").string().insert(0, "PNG24:")});
}
BENCHMARK(BM_PrepareJpegConvertPeer)->Unit(benchmark::kMillisecond)->UseRealTime();

// The photo as lossy WebP, decoded and written as PNG (libpng's default level, as dwebp uses).
void BM_DecodeWebp(benchmark::State& state) {
  auto& f = fixture();
  if (!f.ok) return state.SkipWithError("ImageMagick could not make the photo");
  for (auto _ : state) {
    auto im = mv::images::decode_rgb(f.webp);
    auto png = mv::images::encode_png(*im, 6);
    benchmark::DoNotOptimize(png);
  }
}
BENCHMARK(BM_DecodeWebp)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DecodeWebpDwebpPeer(benchmark::State& state) {
  auto& f = fixture();
  if (!f.ok) return state.SkipWithError("ImageMagick could not make the photo");
  run_peer(state, {"/usr/bin/dwebp", "-quiet", (f.dir / "photo.webp").string(), "-o", (f.dir / "dwebp.png").string()});
}
BENCHMARK(BM_DecodeWebpDwebpPeer)->Unit(benchmark::kMillisecond)->UseRealTime();

// The gallery: 5,000 sidecars in one month, every one read (limit 500).
void BM_ListImages5000(benchmark::State& state) {
  auto& f = fixture();
  if (!f.ok) return state.SkipWithError("ImageMagick could not make the photo");
  for (auto _ : state) {
    auto list = mv::images::list_images(f.dir / "data", 500);
    if (list.size() != 500) state.SkipWithError("not 500 records");
    benchmark::DoNotOptimize(list);
  }
}
BENCHMARK(BM_ListImages5000)->Unit(benchmark::kMillisecond)->UseRealTime();

// Peer: the same reading in a Python loop (parse each sidecar, look for its image, sort).
void BM_ListImages5000PythonPeer(benchmark::State& state) {
  auto& f = fixture();
  if (!f.ok) return state.SkipWithError("ImageMagick could not make the photo");
  const std::string loop =
      "import json, os, sys\n"
      "d = sys.argv[1]\n"
      "out = []\n"
      "for name in os.listdir(d):\n"
      "    if not name.endswith('.json'): continue\n"
      "    with open(os.path.join(d, name), 'rb') as fh: r = json.load(fh)\n"
      "    stem = os.path.join(d, name[:-5])\n"
      "    for ext in ('.png', '.jpg', '.webp'):\n"
      "        if os.path.exists(stem + ext): r['path'] = stem + ext; out.append(r); break\n"
      "out.sort(key=lambda r: r['created_at'], reverse=True)\n"
      "json.dumps(out[:500])\n";
  run_peer(state, {"python3", "-c", loop, (f.dir / "data" / "images" / "2026-05").string()});
}
BENCHMARK(BM_ListImages5000PythonPeer)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
