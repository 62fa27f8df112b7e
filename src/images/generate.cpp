/*
 * Turns a page's image request into stored images. The JSON is decoded into a plain struct, and
 * generate_image then checks it, resolves the provider, loads the input pictures, runs the engine
 * and saves each result, stopping at the first error. The work after the provider lookup sits in
 * one inner lambda, so its outcome is logged in a single place. The cancel token is taken before
 * the pictures are loaded, so a signal during loading still stops the generation.
 */
#include "images/generate.hpp"

#include <chrono>
#include <cstdio>

#include "app/activity.hpp"
#include "app/app_state.hpp"
#include "base/files.hpp"
#include "base/unicode.hpp"

namespace mv::images {

namespace fs = std::filesystem;

namespace {

void log(app::AppState& state, const char* level, const std::string& text) {
  (void)app::log_activity(state, level, "images", text);  // a failed log line is dropped
}

}  // namespace

// Only the shape is settled here; ranges wait for validate_request. The count must be present in
// the JSON even though the struct defaults it to 1.
ImageRequest ImageRequest::from_json(const json::Ordered& v) {
  json::Fields f(v, "struct ImageRequest");
  ImageRequest r;
  r.provider_id = f.req<std::string>("provider_id");
  r.model = f.req<std::string>("model");
  r.prompt = f.req<std::string>("prompt");
  r.aspect_ratio = f.opt<std::string>("aspect_ratio");
  r.count = f.req<std::uint32_t>("count");
  r.input_images = f.opt<std::vector<std::string>>("input_images");
  r.seed = f.opt<std::int64_t>("seed");
  r.negative_prompt = f.opt<std::string>("negative_prompt");
  r.steps = f.opt<std::uint32_t>("steps");
  return r;
}

Notifier& image_cancel() {
  static Notifier* n = new Notifier();  // never destroyed: generations may outlive main's return
  return *n;
}

// Checks run in order and the first failure wins. The provider id and the number of input images
// are not looked at here: resolve_model and generate_image deal with those.
Status validate_request(const ImageRequest& req) {
  if (unicode::trim(req.prompt).empty()) return fail(ErrorCode::invalid, "Write a prompt first.");
  if (req.count == 0 || req.count > 4) return fail(ErrorCode::invalid, "Count must be between 1 and 4.");
  if (req.model.empty() || unicode::count(req.model) > 200 || has_control_char(req.model)) {
    return fail(ErrorCode::invalid, "Choose an image model.");
  }
  if (req.steps && (*req.steps == 0 || *req.steps > 150))
    return fail(ErrorCode::invalid, "Steps must be between 1 and 150.");
  // The upper bound is 2^32 - 1, the range in which local_seed wraps: with seed 4294967295 the
  // second image gets seed 0.
  if (req.seed && (*req.seed < -1 || *req.seed > 4294967295LL)) {
    return fail(ErrorCode::invalid, "Seed must be -1 (random) or a number up to 4294967295.");
  }
  // The length is taken before trimming, so surrounding white space counts towards the 2000.
  if (req.negative_prompt && unicode::count(*req.negative_prompt) > 2000) {
    return fail(ErrorCode::invalid, "The negative prompt is too long.");
  }
  if (req.aspect_ratio && !valid_aspect_ratio(*req.aspect_ratio)) {
    return fail(ErrorCode::invalid, "\"" + *req.aspect_ratio + "\" is not a valid aspect ratio.");
  }
  return {};
}

namespace {

constexpr std::string_view kDataPrefix = "data:";

// "data:image/png;base64,…" of a picture dropped on the page in a browser (which gives no path).
Result<InputImage> load_data_address(std::string_view address) {
  // The caller has already matched the "data:" prefix, so a comma found here lies at index 5 or
  // later and the subtraction below cannot wrap. For "data:image/png;base64,AAAA" the comma is at
  // 21 and the head is the 16 characters "image/png;base64".
  const auto comma = address.find(',');
  const std::string_view head =
      address.substr(kDataPrefix.size(), comma == std::string_view::npos ? 0 : comma - kDataPrefix.size());
  const std::string_view base64 = ";base64";
  // The strict comparison demands a type in front of ";base64". Extra parameters stay in the type,
  // so "image/png;charset=x;base64" matches none of the three below and is refused.
  const bool encoded = head.size() > base64.size() && head.substr(head.size() - base64.size()) == base64;
  const std::string mime = encoded ? std::string(head.substr(0, head.size() - base64.size())) : std::string();
  std::optional<std::string> ext;
  if (mime == "image/png") ext = "png";
  if (mime == "image/jpeg") ext = "jpg";
  if (mime == "image/webp") ext = "webp";
  if (comma == std::string_view::npos || !ext)
    return fail(ErrorCode::invalid, "The dropped image is not a PNG, JPEG or WebP image.");
  // Base64 grows by a third: a longer text cannot hold a picture within the limit.
  if (address.size() - comma - 1 > (kMaxInputImageBytes + 2) / 3 * 4) {
    return fail(ErrorCode::invalid, "The dropped image is larger than 20 MB.");
  }
  auto bytes = decode_base64_image(address.substr(comma + 1));
  if (!bytes) return fail(ErrorCode::invalid, "The dropped image could not be read.");
  // The text check above is rounded up to whole groups of four: 27962028 characters pass, and
  // without padding they decode to 20971521 bytes, one over the limit. Hence the exact size is
  // checked again.
  if (bytes->size() > kMaxInputImageBytes) return fail(ErrorCode::invalid, "The dropped image is larger than 20 MB.");
  InputImage im;
  im.mime = image_mime(*bytes, mime);
  im.bytes = std::move(*bytes);
  im.name = "dropped." + *ext;
  return im;
}

}  // namespace

// Cuts a data address at its first ";" or ",": "data:image/png;base64,AAAA" becomes
// "data:image/png". An ordinary path comes back whole, even with those characters in it.
std::string input_image_label(const std::string& path) {
  if (!path.starts_with(kDataPrefix)) return path;
  const auto end = path.find_first_of(";,");
  return path.substr(0, end == std::string::npos ? path.size() : end);
}

Result<InputImage> load_input_image(std::string_view path) {
  if (path.starts_with(kDataPrefix)) return load_data_address(path);
  const std::string shown(path);
  const fs::path p(shown);
  const std::string name = p.filename().string();
  // The last dot decides, so "a.b.png" counts as "png", while a name such as ".png" has its only
  // dot in front and counts as having no extension.
  const auto dot = name.rfind('.');
  const auto mime = dot == std::string::npos || dot == 0 ? std::nullopt : mime_for_ext(name.substr(dot + 1));
  if (!mime) return fail(ErrorCode::invalid, shown + " is not a PNG, JPEG or WebP image.");
  auto bytes = files::read_regular_prefix(p, kMaxInputImageBytes);
  if (!bytes) return fail(ErrorCode::io, "Cannot read " + shown + ": " + bytes.error());
  if (bytes->longer) return fail(ErrorCode::invalid, shown + " is larger than 20 MB.");
  InputImage im;
  // The type must be worked out before the next line moves the bytes away.
  im.mime = image_mime(bytes->bytes, *mime);
  im.bytes = std::move(bytes->bytes);
  // A file name on disk need not be valid UTF-8.
  im.name = unicode::lossy(name);
  return im;
}

// A request that fails validation or names an unusable provider returns before the start entry is
// logged; later failures leave both a start and a warning entry.
Result<std::vector<ImageRecord>> generate_image(app::AppState& state, const ImageRequest& req, Notifier& cancel) {
  if (auto v = validate_request(req); !v) return std::move(v).take_error();
  auto provider = resolve_model(state, req.provider_id);
  if (!provider) return std::move(provider).take_error();
  const bool editing = req.input_images && !req.input_images->empty();
  const std::string prompt(unicode::trim(req.prompt));
  log(state, "info",
      std::string(editing ? "Editing image" : "Generating image") + " via " + provider->name + " (" + req.model +
          "): " + unicode::truncate(prompt, 80));
  // A steady clock, so a change of the system time cannot distort the reported duration, which
  // includes loading the pictures and saving the results.
  const auto started = std::chrono::steady_clock::now();

  auto run = [&]() -> Result<std::vector<ImageRecord>> {
    const auto token = cancel.listen();
    // A closed notifier gives no token, so the work ends before a picture is read or a request is
    // sent.
    if (!token) return fail(ErrorCode::cancelled, "Cancelled.");
    GenerateArgs args;
    // Checked before the loop so that no file is read for a request with too many.
    if (editing && req.input_images->size() > kMaxInputImages) {
      return fail(ErrorCode::invalid, "At most " + std::to_string(kMaxInputImages) + " input images are allowed.");
    }
    if (editing) {
      for (const auto& path : *req.input_images) {
        auto im = load_input_image(path);
        if (!im) return std::move(im).take_error();
        args.input_images.push_back(std::move(*im));
      }
    }
    args.model = req.model;
    args.prompt = prompt;
    args.options.seed = req.seed;
    // A blank negative prompt is left out, as if none had been given.
    if (req.negative_prompt && !unicode::trim(*req.negative_prompt).empty()) {
      args.options.negative_prompt = std::string(unicode::trim(*req.negative_prompt));
    }
    args.options.steps = req.steps;
    args.aspect_ratio = req.aspect_ratio;
    args.count = req.count;
    auto out = generate(*state.web_client, *provider, args, *token);
    // The token is looked at before the engine's own result, so a cancelled run reports
    // "Cancelled." whatever error the broken transfer gave, and images that arrived just before
    // the signal are not saved.
    if (token->cancelled()) {
      // A local server keeps drawing until it is told to stop; a cloud one just loses its reply.
      if (provider->kind == ImageProviderKind::sdwebui) interrupt_local_server(*state.web_client, *provider);
      return fail(ErrorCode::cancelled, "Cancelled.");
    }
    if (!out) return std::move(out).take_error();

    // One instant serves the whole batch: the month folder and each save use it, so a run that
    // crosses midnight at a month's end is not split over two folders.
    const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
    auto month = create_month_folder(state.data_dir, now);
    if (!month) return std::move(month).take_error();
    ImageValues values;
    // The details keep the prompt as typed, while the engine received the trimmed one.
    values.prompt = req.prompt;
    values.model = req.model;
    values.provider_id = provider->kind == ImageProviderKind::sdwebui ? "local" : provider->id;
    values.provider_name = provider->name;
    values.aspect_ratio = req.aspect_ratio;
    for (const auto& path : req.input_images.value_or(std::vector<std::string>{})) {
      values.input_images.push_back(input_image_label(path));
    }
    values.text_reply = out->text_reply;
    std::vector<ImageRecord> records;
    for (const auto& im : out->images) {
      auto r = save_image(*month, now, im.bytes, im.mime, values);
      if (!r) return std::move(r).take_error();
      records.push_back(std::move(*r));
    }
    return records;
  };

  auto result = run();
  if (!result) {
    // Only the log entry is cut to 200; the caller gets the whole error.
    log(state, "warn", "Image generation failed: " + unicode::truncate(result.error(), 200));
    return result;
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  char took[32];
  std::snprintf(took, sizeof took, "%.1f", secs);
  log(state, "info", std::to_string(result->size()) + " image(s) saved in " + took + " s");
  return result;
}

}  // namespace mv::images
