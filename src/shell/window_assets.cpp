/*
 * Turns one asset request into an answer: the shared headers go on first, so success and refusal
 * carry them alike, then the decoded path is read within the images folder.
 */
#include "shell/window_assets.hpp"

#include "shell/asset_scope.hpp"
#include "webassets/assets.hpp"

namespace mv::shell {

FileAnswer window_asset_answer(const std::filesystem::path& images_root, std::string_view encoded_path,
                               const std::string& csp) {
  FileAnswer a;
  a.headers = common_headers(csp);
  a.headers.emplace_back("Access-Control-Allow-Origin", kWindowAppOrigin);
  a.headers.emplace_back("Cache-Control", "no-cache");
  auto file = read_scoped_file(images_root, webassets::percent_decode(encoded_path));
  if (file) {
    a.content_type = file->mime;
    a.body = std::move(file->bytes);
    return a;
  }
  a.status = file.code() == ErrorCode::outside ? 403 : 404;
  a.content_type = "text/plain; charset=utf-8";
  a.body = file.error();
  return a;
}

}  // namespace mv::shell
