#include "base/curl_api.hpp"

#include <string>

namespace mv::http {

const Result<const CurlApi*>& curl_api() {
  static const Result<const CurlApi*> api = []() -> Result<const CurlApi*> {
    auto loaded = loadable::load_api<CurlApi>("libcurl.so.4", kCurlFeature,
                                              [](loadable::Binder& bind, CurlApi& a) { MV_LOADABLE_BIND(MV_CURL_FUNCTIONS) });
    if (!loaded) return loaded;
    // Before any other call into the library, once.
    const CurlApi& curl = **loaded;
    if (CURLcode code = curl.curl_global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK)
      return fail(ErrorCode::unavailable,
                  std::string("The HTTP client could not be set up: ") + curl.curl_easy_strerror(code) + ".");
    return loaded;
  }();
  return api;
}

}  // namespace mv::http
