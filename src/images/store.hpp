#pragma once
// The image store: <data folder>/images/<YYYY-MM>/ holds, per image, the image file <id>.<ext>
// and its sidecar <id>.json (one ImageRecord). No index and no table: every operation reads the
// folders afresh.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "base/time.hpp"

namespace mv::images {

// One stored image. JSON keys in this order, all ten always written.
struct ImageRecord {
  std::string id;
  std::string path;
  std::string prompt;
  std::string model;
  std::string provider_id;  // "local" for a local image server
  std::string provider_name;
  std::string created_at;  // RFC 3339, milliseconds, "Z"
  std::optional<std::string> aspect_ratio;
  std::vector<std::string> input_images;
  std::optional<std::string> text_reply;
  static ImageRecord from_json(const json::Ordered& v);
  json::Ordered to_json() const;
};

// The biggest sidecar read back, and the biggest file image_data_url sends (12 MiB).
inline constexpr std::size_t kMaxSidecar = 1u << 20;
inline constexpr std::size_t kMaxPreview = 12u << 20;
inline constexpr std::uint32_t kDefaultListLimit = 60;

// "png" -> image/png, "jpg"/"jpeg" -> image/jpeg, "webp" -> image/webp (any case); else none.
std::optional<std::string> mime_for_ext(std::string_view ext);
// The type the bytes' signature shows (PNG, JPEG, WebP), else `declared` when it is at least 6
// bytes and begins "image/", else image/png.
std::string image_mime(std::string_view bytes, std::string_view declared);

// <data folder>/images and the month folder of a time ("%Y-%m", UTC).
std::filesystem::path images_root(const std::filesystem::path& data_dir);
std::filesystem::path month_folder(const std::filesystem::path& data_dir, time::Nanos t);
// Creates the month folder: "Cannot create the images folder: {}".
Result<std::filesystem::path> create_month_folder(const std::filesystem::path& data_dir, time::Nanos t);

// What the request says about an image, stored beside it.
struct ImageValues {
  std::string prompt;
  std::string model;
  std::string provider_id;
  std::string provider_name;
  std::optional<std::string> aspect_ratio;
  std::vector<std::string> input_images;
  std::optional<std::string> text_reply;
};

// Saves one image and its sidecar. Both are written as new files (a temporary file, flushed,
// then linked in under the final name), so a crash never leaves half a file under either
// name, and a suffix that is drawn again finds its names taken and is drawn anew rather than
// replacing another image. The image goes first: a sidecar always has its image.
Result<ImageRecord> save_image(const std::filesystem::path& month, time::Nanos t, std::string_view bytes,
                               std::string_view mime, const ImageValues& values);

// A sidecar read back, with `path` naming the image beside it (png, then jpg, then webp); nothing
// when the sidecar breaks the reading rules or no image file is there.
std::optional<ImageRecord> read_record(const std::filesystem::path& sidecar);
// The month folders (any subfolder of the root), newest name first.
std::vector<std::filesystem::path> month_folders(const std::filesystem::path& data_dir);
// "That is not a valid image id." / "That image no longer exists."
Result<ImageRecord> find_image(const std::filesystem::path& data_dir, std::string_view id);
// Newest first, at most `limit` (absent: 60; 0 counts as 1, above 500 as 500).
std::vector<ImageRecord> list_images(const std::filesystem::path& data_dir, std::optional<std::uint32_t> limit);
// The reply text: one compact JSON array.
std::string record_to_json(const std::vector<ImageRecord>& records);

// Removes the sidecar, then the image.
Status delete_image(const std::filesystem::path& data_dir, std::string_view id);
// Shows the image selected in its folder in the file manager (the file itself is never opened).
Status reveal_image(const std::filesystem::path& data_dir, std::string_view id);
// "data:{mime};base64,{bytes}" for a PNG, JPEG or WebP file of at most 12 MiB. Only regular
// files are read, never more than the limit and one byte, and never in a way that can block (a
// FIFO or a device is refused by its descriptor).
Result<std::string> image_data_url(std::string_view path);

}  // namespace mv::images
