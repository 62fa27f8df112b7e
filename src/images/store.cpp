/*
 * Stores generated images in month folders, each with a JSON sidecar, and finds, lists, deletes,
 * reveals and previews them. A caller makes the month folder with create_month_folder, then hands
 * it to save_image together with the time. Reading starts from the sidecar: read_record decodes it
 * and looks for the image beside it, and find_image and list_images are built on that. Deleting
 * and revealing go through find_image, so they act only on an id whose sidecar and image were both
 * found. image_data_url stands apart and takes a plain path.
 */
#include "images/store.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>

#include "base/files.hpp"
#include "base/ids.hpp"
#include "base/os_error.hpp"
#include "base/text.hpp"
#include "base/unicode.hpp"
#include "platform/files.hpp"

namespace mv::images {

namespace fs = std::filesystem;

namespace {

// The extension of a file name: after the last '.', none when the only dot comes first or the
// name is "..".
std::optional<std::string> name_extension(const std::string& name) {
  if (name == "..") return std::nullopt;
  const auto dot = name.rfind('.');
  // "photo." has an extension that is empty, which differs from having none; ".json" has none.
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

// UTC keeps folder names and ids independent of the machine's time zone. The longest format used
// here gives 15 characters; a result that did not fit the buffer would come back as an empty
// string.
std::string utc_format(time::Nanos t, const char* fmt) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::seconds>(t));
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[32];
  const std::size_t n = std::strftime(buf, sizeof buf, fmt, &tm);
  return std::string(buf, n);
}

// Any other type is stored as png, so a saved image has one of three extensions. save_image's
// check for taken names and read_record's search list the same three and must change with this.
std::string extension_for(std::string_view mime) {
  if (mime == "image/jpeg" || mime == "image/jpg") return "jpg";
  if (mime == "image/webp") return "webp";
  return "png";
}

// The id is joined into a path by find_image. Refusing '.' and '/' keeps something like "../x"
// from leading out of the month folder.
bool is_valid_image_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

// Follows links, so a link whose target is gone counts as no image.
bool exists_followed(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// Does not follow links: even a dangling link occupies its name, and a new file could not be
// created there.
bool taken(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

}  // namespace

ImageRecord ImageRecord::from_json(const json::Ordered& v) {
  json::Fields f(v, "struct ImageRecord");
  ImageRecord r;
  // The seven fields read with req must be present. The path is decoded like the rest, but
  // read_record then replaces it with the image actually found, so a stored path may be out of
  // date.
  r.id = f.req<std::string>("id");
  r.path = f.req<std::string>("path");
  r.prompt = f.req<std::string>("prompt");
  r.model = f.req<std::string>("model");
  r.provider_id = f.req<std::string>("provider_id");
  r.provider_name = f.req<std::string>("provider_name");
  r.created_at = f.req<std::string>("created_at");
  r.aspect_ratio = f.opt<std::string>("aspect_ratio");
  // Absent is an empty list; null is not a list.
  if (const auto* m = f.find("input_images")) r.input_images = json::decode<std::vector<std::string>>(*m);
  r.text_reply = f.opt<std::string>("text_reply");
  return r;
}

json::Ordered ImageRecord::to_json() const {
  json::Ordered o = json::Ordered::object();
  o["id"] = id;
  o["path"] = path;
  o["prompt"] = prompt;
  o["model"] = model;
  o["provider_id"] = provider_id;
  o["provider_name"] = provider_name;
  o["created_at"] = created_at;
  o["aspect_ratio"] = json::or_null(aspect_ratio);
  o["input_images"] = input_images;
  o["text_reply"] = json::or_null(text_reply);
  return o;
}

std::optional<std::string> mime_for_ext(std::string_view ext) {
  const std::string e = text::ascii_lower(ext);
  if (e == "png") return "image/png";
  if (e == "jpg" || e == "jpeg") return "image/jpeg";
  if (e == "webp") return "image/webp";
  return std::nullopt;
}

std::string image_mime(std::string_view b, std::string_view declared) {
  // The signature outranks the declared type: JPEG bytes in a file named x.png are reported as
  // image/jpeg.
  if (b.size() >= 4 && b.substr(0, 4) == "\x89PNG") return "image/png";
  if (b.size() >= 3 && b.substr(0, 3) == "\xFF\xD8\xFF") return "image/jpeg";
  // The "WEBP" mark ends at byte 12 and one more byte is required, so a bare 12-byte header falls
  // through to the declared type.
  if (b.size() >= 13 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WEBP") return "image/webp";
  if (declared.size() >= 6 && declared.substr(0, 6) == "image/") return std::string(declared);
  return "image/png";
}

fs::path images_root(const fs::path& data_dir) { return data_dir / "images"; }

fs::path month_folder(const fs::path& data_dir, time::Nanos t) {
  // For example, 31 January 2025, 23:30 at five hours behind UTC is already 1 February in UTC and
  // lands in "2025-02".
  return images_root(data_dir) / utc_format(t, "%Y-%m");
}

Result<fs::path> create_month_folder(const fs::path& data_dir, time::Nanos t) {
  const fs::path month = month_folder(data_dir, t);
  if (auto made = files::make_private_dirs(month); !made)
    return fail(ErrorCode::io, "Cannot create the images folder: " + made.error());
  return month;
}

Result<ImageRecord> save_image(const fs::path& month, time::Nanos t, std::string_view bytes, std::string_view mime,
                               const ImageValues& values) {
  // 2025-01-31 23:59:59 UTC gives "20250131-235959". The stamp only reaches down to the second, so
  // the random suffix tells apart images saved within the same one.
  const std::string stamp = utc_format(t, "%Y%m%d-%H%M%S");
  const std::string ext = extension_for(mime);
  // Each round draws a new suffix. After sixteen taken ids the loop gives up with the "file
  // exists" text below instead of running on.
  for (int attempt = 0; attempt < 16; ++attempt) {
    const std::string id = stamp + "-" + random_hex(4);
    const fs::path image = month / (id + "." + ext);
    const fs::path sidecar = month / (id + ".json");
    // Any image of this id (another extension) or its sidecar makes the id taken.
    if (taken(sidecar) || taken(month / (id + ".png")) || taken(month / (id + ".jpg")) || taken(month / (id + ".webp")))
      continue;
    // The check above is only an early look, as another save may take the name in between. That
    // shows up here as refused and leads to a new draw; any other failure ends the save.
    if (auto w = files::write_new(image, bytes, 0600); !w) {
      if (w.code() == ErrorCode::refused) continue;
      return fail(ErrorCode::io, "Cannot save the image: " + w.error());
    }
    ImageRecord r;
    r.id = id;
    r.path = unicode::lossy(image.string());
    r.prompt = values.prompt;
    r.model = values.model;
    r.provider_id = values.provider_id;
    r.provider_name = values.provider_name;
    r.created_at = time::format_rfc3339_millis(t);
    r.aspect_ratio = values.aspect_ratio;
    r.input_images = values.input_images;
    r.text_reply = values.text_reply;
    // The sidecar is what makes the image visible, since listing and lookup start from it; the
    // image is found only once this write has succeeded.
    if (auto w = files::write_new(sidecar, json::write_pretty(r.to_json()), 0600); !w) {
      return fail(ErrorCode::io, "Cannot save the image details: " + w.error());
    }
    return r;
  }
  return fail(ErrorCode::io, "Cannot save the image: " + os_error_text(EEXIST));
}

std::optional<ImageRecord> read_record(const fs::path& sidecar) {
  // At most kMaxSidecar bytes are accepted. A file that is longer is dropped whole, as its cut-off
  // text would not be complete JSON.
  auto bytes = files::read_regular_prefix(sidecar, kMaxSidecar);
  if (!bytes || bytes->longer) return std::nullopt;
  auto parsed = json::parse(bytes->bytes, json::ParseOptions{.refuse_duplicates = true});
  if (!parsed) return std::nullopt;
  auto record = json::try_decode<ImageRecord>(*parsed);
  if (!record) return std::nullopt;
  for (const char* ext : {"png", "jpg", "webp"}) {
    fs::path image = sidecar;
    image.replace_extension(ext);
    if (exists_followed(image)) {
      // The path is taken from where the sidecar lies now, so records stay right after the data
      // folder has been moved.
      record->path = unicode::lossy(image.string());
      return std::move(*record);
    }
  }
  return std::nullopt;
}

std::vector<fs::path> month_folders(const fs::path& data_dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(images_root(data_dir), ec), end;
  if (ec) return out;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    struct stat st {};
    // stat follows links, so a link to a folder counts as a month folder, while plain files are
    // left out.
    if (::stat(it->path().c_str(), &st) == 0 && S_ISDIR(st.st_mode)) out.push_back(it->path());
  }
  // Month names are zero-padded, so name order is time order: reversed, "2025-10" comes before
  // "2025-09".
  std::sort(out.begin(), out.end());
  std::reverse(out.begin(), out.end());
  return out;
}

Result<ImageRecord> find_image(const fs::path& data_dir, std::string_view id) {
  if (!is_valid_image_id(id)) return fail(ErrorCode::invalid, "That is not a valid image id.");
  for (const auto& month : month_folders(data_dir)) {
    // A sidecar that cannot be used in one month does not end the search; the older months are
    // still tried.
    if (auto r = read_record(month / (std::string(id) + ".json"))) return std::move(*r);
  }
  return fail(ErrorCode::not_found, "That image no longer exists.");
}

std::vector<ImageRecord> list_images(const fs::path& data_dir, std::optional<std::uint32_t> limit) {
  const std::size_t want = std::clamp<std::uint32_t>(limit.value_or(kDefaultListLimit), 1, 500);
  std::vector<ImageRecord> out;
  for (const auto& month : month_folders(data_dir)) {
    // Folder order is arbitrary, so a month is read whole and sorted before it is added. As months
    // come newest first, the loop can then stop early: with a limit of 60 and months of 40 and 50
    // images, 90 are gathered, cut to 60, and no older month is opened.
    std::vector<ImageRecord> here;
    std::error_code ec;
    fs::directory_iterator it(month, ec), end;
    if (ec) continue;
    for (; it != end; it.increment(ec)) {
      if (ec) break;
      const auto ext = name_extension(it->path().filename().string());
      if (!ext || *ext != "json") continue;
      if (auto r = read_record(it->path())) here.push_back(std::move(*r));
    }
    // The times share one fixed UTC format, so comparing them as strings compares them as times.
    std::stable_sort(here.begin(), here.end(),
                     [](const ImageRecord& a, const ImageRecord& b) { return a.created_at > b.created_at; });
    for (auto& r : here) out.push_back(std::move(r));
    if (out.size() >= want) break;
  }
  if (out.size() > want) out.resize(want);
  return out;
}

std::string record_to_json(const std::vector<ImageRecord>& records) {
  json::Ordered a = json::Ordered::array();
  for (const auto& r : records) a.push_back(r.to_json());
  return json::write(a);
}

Status delete_image(const fs::path& data_dir, std::string_view id) {
  auto found = find_image(data_dir, id);
  if (!found) return std::move(found).take_error();
  // find_image returns the image's path; the sidecar has the same name with another extension.
  fs::path sidecar = found->path;
  sidecar.replace_extension("json");
  // The sidecar goes first. If removing the image then fails, the image is merely no longer
  // listed, and no sidecar is left pointing at nothing. An image already gone counts as success.
  if (::unlink(sidecar.c_str()) != 0)
    return fail(ErrorCode::io, "Cannot delete the image details: " + os_error_text(errno));
  if (::unlink(found->path.c_str()) != 0 && errno != ENOENT) {
    return fail(ErrorCode::io, "Cannot delete the image: " + os_error_text(errno));
  }
  return {};
}

Status reveal_image(const fs::path& data_dir, std::string_view id) {
  auto found = find_image(data_dir, id);
  if (!found) return std::move(found).take_error();
  if (auto r = platform::reveal(found->path); !r)
    return fail(ErrorCode::unavailable, "Could not reveal the file: " + r.error());
  return {};
}

Result<std::string> image_data_url(std::string_view path) {
  const std::string shown(path);
  const fs::path p(shown);
  const auto ext = name_extension(p.filename().string());
  // The extension is judged before the disk is touched, so other kinds of file are refused without
  // being opened.
  const auto mime = ext && unicode::is_valid(*ext) ? mime_for_ext(*ext) : std::nullopt;
  if (!mime) return fail(ErrorCode::invalid, "Only PNG, JPEG and WebP images can be previewed.");
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return fail(ErrorCode::io, "Cannot read " + shown + ": " + os_error_text(errno));
  // Refuses a big regular file before reading any of it. Other kinds of file go on to
  // read_regular_prefix, which refuses them.
  if (S_ISREG(st.st_mode) && std::uint64_t(st.st_size) > kMaxPreview)
    return fail(ErrorCode::invalid, "Too large to preview.");
  auto bytes = files::read_regular_prefix(p, kMaxPreview);
  if (!bytes) return fail(ErrorCode::io, "Cannot read " + shown + ": " + bytes.error());
  // The file may have grown since its size was taken, so the read itself is checked too.
  if (bytes->longer) return fail(ErrorCode::invalid, "Too large to preview.");
  const std::string& b = bytes->bytes;
  // The extension's type is only the fallback for bytes without a known signature. Base64 turns 3
  // bytes into 4 characters, so a 12 MiB file gives about 16 MiB of text.
  return "data:" + image_mime(b, *mime) + ";base64," +
         text::base64_encode(reinterpret_cast<const std::uint8_t*>(b.data()), b.size());
}

}  // namespace mv::images
