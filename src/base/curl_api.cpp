#include "base/internal/curl_api.hpp"

#include <string>

namespace mv::http {

Result<const CurlApi*> curl_api() {
  static loadable::Kept<CurlApi> api([]() -> Result<const CurlApi*> {
    auto loaded = loadable::load_api<CurlApi>(
        "libcurl.so.4", kCurlFeature, [](loadable::Binder& bind, CurlApi& a) { MV_LOADABLE_BIND(MV_CURL_FUNCTIONS) });
    if (!loaded) return loaded;
    // Before any other call into the library; a failed one (out of memory) is made again by the
    // next load, which the library allows.
    const CurlApi& curl = **loaded;
    if (CURLcode code = curl.curl_global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK) {
      std::string why = std::string("The HTTP client could not be set up: ") + curl.curl_easy_strerror(code) + ".";
      delete *loaded;
      return fail(ErrorCode::unavailable, std::move(why));
    }
    return loaded;
  });
  return api.get();
}

}  // namespace mv::http
