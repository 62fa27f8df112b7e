#pragma once
// libcurl, opened the first time the HTTP client sends (the program does not link it: it pulls
// in a TLS stack, Kerberos, LDAP, SSH and more). Only the HTTP client uses this table.
//
// curl's setters and getters are variadic, so nothing checks what is passed to them; the
// wrappers here check each value against the type its option's number says curl reads.

#include <type_traits>

#include <curl/curl.h>

#include "base/loadable.hpp"
#include "base/result.hpp"

namespace mv::http {

// clang-format off
#define MV_CURL_FUNCTIONS(X)                                                                               \
  X(curl_global_init) X(curl_easy_strerror) X(curl_multi_strerror) X(curl_share_init) X(curl_share_setopt) \
  X(curl_share_cleanup) X(curl_easy_init) X(curl_easy_setopt) X(curl_easy_getinfo) X(curl_easy_cleanup)    \
  X(curl_multi_init) X(curl_multi_add_handle) X(curl_multi_remove_handle) X(curl_multi_cleanup)          \
  X(curl_multi_perform) X(curl_multi_poll) X(curl_multi_wakeup) X(curl_multi_info_read)                   \
  X(curl_slist_append) X(curl_slist_free_all) X(curl_url) X(curl_url_set) X(curl_url_get)                 \
  X(curl_url_cleanup) X(curl_free)
// clang-format on

struct CurlApi {
  MV_LOADABLE_MEMBERS(MV_CURL_FUNCTIONS)

  template <CURLoption option, class T>
  CURLcode setopt(CURL* easy, T value) const {
    constexpr int kind = option / 10000 * 10000;
    if constexpr (kind == CURLOPTTYPE_LONG) {
      static_assert(std::is_same_v<T, long>, "this option takes a long");
    } else if constexpr (kind == CURLOPTTYPE_OFF_T) {
      static_assert(std::is_same_v<T, curl_off_t>, "this option takes a curl_off_t");
    } else if constexpr (kind == CURLOPTTYPE_FUNCTIONPOINT) {
      if constexpr (option == CURLOPT_WRITEFUNCTION || option == CURLOPT_HEADERFUNCTION)
        static_assert(std::is_same_v<T, curl_write_callback>, "this option takes a curl_write_callback");
      else static_assert(sizeof(T) == 0, "name this callback option's type here");
    } else if constexpr (kind == CURLOPTTYPE_OBJECTPOINT) {
      if constexpr (option == CURLOPT_HTTPHEADER || option == CURLOPT_RESOLVE)
        static_assert(std::is_same_v<T, curl_slist*>, "this option takes a curl_slist*");
      else if constexpr (option == CURLOPT_HEADERDATA || option == CURLOPT_WRITEDATA)
        static_assert(std::is_same_v<T, void*>, "this option takes a void*");
      else if constexpr (option == CURLOPT_SHARE)
        static_assert(std::is_same_v<T, CURLSH*>, "this option takes a CURLSH*");
      else if constexpr (option == CURLOPT_ERRORBUFFER)
        static_assert(std::is_same_v<T, char*>, "this option takes a char*");
      else  // the rest of the pointer options used are texts; name any other here
        static_assert(std::is_same_v<T, const char*>, "this option takes a text (or name its type here)");
    } else {
      static_assert(sizeof(T) == 0, "an option of a kind not used here");
    }
    return this->curl_easy_setopt(easy, option, value);
  }

  template <CURLINFO info, class T>
  CURLcode getinfo(CURL* easy, T* out) const {
    constexpr int kind = info & CURLINFO_TYPEMASK;
    if constexpr (kind == CURLINFO_LONG) static_assert(std::is_same_v<T, long>, "this item is a long");
    else if constexpr (kind == CURLINFO_OFF_T)
      static_assert(std::is_same_v<T, curl_off_t>, "this item is a curl_off_t");
    else static_assert(sizeof(T) == 0, "an item of a kind not used here");
    return this->curl_easy_getinfo(easy, info, out);
  }

  template <CURLSHoption option, class T>
  CURLSHcode share_setopt(CURLSH* share, T value) const {
    if constexpr (option == CURLSHOPT_SHARE || option == CURLSHOPT_UNSHARE)
      static_assert(std::is_same_v<T, int>, "this option takes a curl_lock_data as an int");
    else if constexpr (option == CURLSHOPT_LOCKFUNC)
      static_assert(std::is_same_v<T, curl_lock_function>, "this option takes a curl_lock_function");
    else if constexpr (option == CURLSHOPT_UNLOCKFUNC)
      static_assert(std::is_same_v<T, curl_unlock_function>, "this option takes a curl_unlock_function");
    else if constexpr (option == CURLSHOPT_USERDATA)
      static_assert(std::is_same_v<T, void*>, "this option takes a void*");
    else static_assert(sizeof(T) == 0, "an option not used here");
    return this->curl_share_setopt(share, option, value);
  }
};

// The feature named when libcurl cannot be opened.
inline constexpr const char* kCurlFeature = "Sending HTTP requests";

// The table, filled and curl_global_init run by the first call that succeeds (thread-safe) and
// kept for the life of the process; or why it cannot be had now (ErrorCode::unavailable), which
// the next call tries again.
Result<const CurlApi*> curl_api();

}  // namespace mv::http
