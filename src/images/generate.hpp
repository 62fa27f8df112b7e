#pragma once
// The image page's generation command: the request checked, the provider resolved, the input
// images loaded, the engine run against the process-wide cancel notifier, every image stored,
// and a start and an outcome entry in the activity log.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/http_client.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "images/engine.hpp"
#include "images/notifier.hpp"
#include "images/store.hpp"

namespace mv::app {
class AppState;
}

namespace mv::images {

// A generation as the page asks for it.
struct ImageRequest {
  std::string provider_id;
  std::string model;
  std::string prompt;
  std::optional<std::string> aspect_ratio;
  std::uint32_t count = 1;
  std::optional<std::vector<std::string>> input_images;
  std::optional<std::int64_t> seed;
  std::optional<std::string> negative_prompt;
  std::optional<std::uint32_t> steps;
  // Throws json::DecodeError for a member of the wrong type or a required one absent.
  static ImageRequest from_json(const json::Ordered& v);
};

// The most input images a request may carry, and the most bytes each may hold.
inline constexpr std::size_t kMaxInputImages = 8;
inline constexpr std::size_t kMaxInputImageBytes = 20971520;

// Every generation waits on it; cancel_image wakes those waiting then.
Notifier& image_cancel();

// The first failing check's message, or nothing.
Status validate_request(const ImageRequest& req);

// One input image: PNG, JPEG or WebP by its extension, a regular file of at most 20 MB read
// without ever blocking (a FIFO or a device is refused by its descriptor); or a base64 data
// address of one of those types (a picture dropped on the page in a browser), decoded.
Result<InputImage> load_input_image(std::string_view path);

// How an input picture is kept in the image's details: its path, or for a data address only
// its "data:<type>" head (the picture itself is not copied into every sidecar).
std::string input_image_label(const std::string& path);

// The whole command, blocking (run it on the blocking pool).
Result<std::vector<ImageRecord>> generate_image(app::AppState& state, const ImageRequest& req,
                                                Notifier& cancel = image_cancel());

}  // namespace mv::images
