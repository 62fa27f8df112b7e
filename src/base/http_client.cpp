/*
 * Sends one HTTP request at a time per call over libcurl and turns its outcome into a reply or a
 * described failure. Client::send checks the request, obtains the library table and the client's
 * share from Impl, sets up an easy and a multi handle, then drives the transfer on the calling
 * thread. While it runs, libcurl calls back into a Transfer, which assembles the head and body,
 * and the loop in send checks cancellation and time limits between rounds. Threads sending at once
 * have only Impl in common; the Transfer and the handles belong to one call. Failures go through
 * make_failure, so credentials from the address are removed from both texts.
 */
#include "base/http_client.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cstring>
#include <exception>
#include <mutex>

#include "base/internal/curl_api.hpp"
#include "base/os_error.hpp"
#include "base/redact.hpp"
#include "base/text.hpp"

namespace mv::http {

namespace {

using Clock = std::chrono::steady_clock;

// The longest a running transfer's poll sleeps between looks at its limits and at the bytes it
// has sent. A cancel does not wait for it: the token wakes the poll.
constexpr Duration kTick{1000};

// RFC 9110 token characters: what a header name or a method may hold.
bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (std::isalnum(c)) continue;
    // strchr also matches the string's own terminator, so without the c != 0 test a NUL byte would
    // pass as a token character.
    if (c != 0 && std::strchr("!#$%&'*+-.^_`|~", c)) continue;
    return false;
  }
  return true;
}

bool has_line_break_or_nul(std::string_view s) {
  // The length is given explicitly because a view built from the bare literal would end at its NUL
  // and never search for one.
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// A name shown in a message with its control characters written out, so a refused name with
// a line break does not break the message itself.
std::string printable(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (c == '\r') out += "\\r";
    else if (c == '\n') out += "\\n";
    else if (c < 0x20 || c == 0x7f) {
      // Any other control byte becomes \x and two hex digits: 0x1b gives hex[1] and hex[11], so
      // \x1b. Bytes from 0x80 up pass unchanged, which keeps UTF-8 text readable.
      static const char* hex = "0123456789abcdef";
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else out += static_cast<char>(c);
  }
  return out;
}

// Whole seconds print without a fraction: 15000 ms gives "15 s", 1500 ms gives "1.5 s".
std::string seconds_text(Duration d) {
  auto ms = d.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  std::string s = std::to_string(ms / 1000) + ".";
  // Adding 1000 keeps the leading zeros of the fraction: for 1050 ms, 1000 + 50 is "1050",
  // substr(1) leaves "050", and dropping trailing zeros gives "05", so the text is "1.05 s".
  std::string frac = std::to_string(1000 + ms % 1000).substr(1);
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  return s + frac + " s";
}

// The host of an address, for messages (no credentials, no port).
std::string host_of(std::string_view url) {
  auto scheme = url.find("://");
  std::string_view rest = scheme == std::string_view::npos ? url : url.substr(scheme + 3);
  // The path, query and fragment are cut first, so an '@' or ':' inside them is not mistaken for
  // the end of the credentials or the start of a port.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  // The last '@' is used, so a password that itself holds an '@' is dropped whole.
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  // A bracketed IPv6 host holds colons of its own, so it is cut at the closing bracket, brackets
  // kept, before the port search below could split it.
  if (!rest.empty() && rest.front() == '[') {
    auto close = rest.find(']');
    return std::string(rest.substr(0, close == std::string_view::npos ? rest.size() : close + 1));
  }
  return std::string(rest.substr(0, rest.find(':')));
}

// Picks the codes that failure_from_code reports as Fault::tls. A code not listed here falls
// through to its later branches and loses that fault.
bool is_tls_code(CURLcode c) {
  switch (c) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_USE_SSL_FAILED: return true;
    default: return false;
  }
}

// Only the redirects that finish_block may skip when a location header is present; 300 and 304 are
// final replies.
bool is_redirect_status(long code) { return code == 301 || code == 302 || code == 303 || code == 307 || code == 308; }

// The handles of one transfer, freed in this order.
struct Curl {
  // Every early return and exception in send relies on the destructor below, so each handle is
  // stored here as soon as it is made. The easy handle leaves the multi before either is cleaned
  // up, and the lists go last because libcurl uses them without copying.
  const CurlApi& curl;
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  curl_slist* headers = nullptr;
  curl_slist* resolve = nullptr;
  // Set only once the multi handle has accepted the easy one; the destructor removes it only then.
  bool added = false;
  ~Curl() {
    if (added) curl.curl_multi_remove_handle(multi, easy);
    if (easy) curl.curl_easy_cleanup(easy);
    if (multi) curl.curl_multi_cleanup(multi);
    if (headers) curl.curl_slist_free_all(headers);
    if (resolve) curl.curl_slist_free_all(resolve);
  }
};

}  // namespace

// The pointer leads into the given headers, so it is good only until that vector is changed or
// destroyed.
const std::string* find_header(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers)
    if (text::iequals(k, name)) return &v;
  return nullptr;
}

// A missing header and a value with other bytes both give nullopt. Spaces pass the check, and an
// empty value is returned as an empty string.
std::optional<std::string> retry_after_of(const Headers& headers) {
  const std::string* v = find_header(headers, "retry-after");
  if (!v) return std::nullopt;
  for (unsigned char c : *v) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return std::nullopt;
  }
  return *v;
}

// ---- the shared client ---------------------------------------------------------------------

struct Client::Impl {
  ClientOptions options;
  // Made by the first send that can, so a client made at start opens no library; a make that
  // failed (out of memory) is tried again by the next send.
  std::mutex making;
  const CurlApi* curl = nullptr;  // set before the share; the table outlives every client
  std::atomic<CURLSH*> share{nullptr};
  // One mutex for each kind of shared data, indexed by the curl_lock_data value libcurl passes to
  // lock and unlock.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  ~Impl() {
    // Runs before the members are destroyed, so the mutexes still exist if libcurl calls the lock
    // functions during clean-up. A share that is set implies that curl is set too.
    if (CURLSH* s = share.load()) curl->curl_share_cleanup(s);
  }

  // The table with this client's share, or why the client cannot send.
  Result<const CurlApi*> ready() {
    // The fast path once set up. This acquire load pairs with the release store at the end, so a
    // thread that sees the share also sees the plain pointer curl written before it.
    if (share.load(std::memory_order_acquire)) return curl;
    const auto api = curl_api();
    if (!api) return api.failure();
    std::lock_guard lk(making);
    // Another thread may have finished the set-up while this one waited for the mutex. The mutex
    // already orders the two, so a relaxed load is enough.
    if (share.load(std::memory_order_relaxed)) return curl;
    const CurlApi& c = **api;
    CURLSH* s = c.curl_share_init();
    if (!s) return fail(ErrorCode::unavailable, "The HTTP client could not be set up: out of memory.");
    c.share_setopt<CURLSHOPT_LOCKFUNC>(s, &Impl::lock);
    c.share_setopt<CURLSHOPT_UNLOCKFUNC>(s, &Impl::unlock);
    // The share keeps this raw pointer for its lock calls, so an Impl must stay at one address;
    // create() holds it in a shared_ptr that client copies share.
    c.share_setopt<CURLSHOPT_USERDATA>(s, static_cast<void*>(this));
    // Connections, resolved names and TLS sessions are shared by every request of this client.
    c.share_setopt<CURLSHOPT_SHARE>(s, static_cast<int>(CURL_LOCK_DATA_CONNECT));
    c.share_setopt<CURLSHOPT_SHARE>(s, static_cast<int>(CURL_LOCK_DATA_DNS));
    c.share_setopt<CURLSHOPT_SHARE>(s, static_cast<int>(CURL_LOCK_DATA_SSL_SESSION));
    curl = &c;
    // Published last: from here on other threads take the fast path without the mutex, so the
    // share must be fully configured and curl already set.
    share.store(s, std::memory_order_release);
    return curl;
  }

  // The access kind is ignored: a shared request takes the mutex exclusively as well, which is
  // stricter than libcurl asks for.
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Impl*>(self)->locks[static_cast<std::size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Impl*>(self)->locks[static_cast<std::size_t>(data)].unlock();
  }
};

Result<Client> Client::create(ClientOptions options) {
  auto impl = std::make_shared<Impl>();
  impl->options = std::move(options);
  return Client(std::move(impl));
}

const ClientOptions& Client::options() const { return impl_->options; }

// ---- one transfer --------------------------------------------------------------------------

namespace {

// Why a callback refused to go on. libcurl sees only a short count and reports a write error, so
// send reads this to tell a caller's stop from an oversized body.
enum class Stop { none, caller, too_large };

// What libcurl's callbacks and send share during one transfer. The callbacks run inside
// curl_multi_perform on the sending thread, so nothing here is locked. The request is held by
// reference, and easy must be set before the first callback.
struct Transfer {
  const CurlApi& curl;
  const Request& req;
  CURL* easy = nullptr;
  Clock::time_point start = Clock::now();
  // Moved forward by each header or body delivery and, in send's loop, by upload progress; the
  // idle limit counts from it.
  Clock::time_point last_activity = start;

  Headers block;  // the header block being received
  bool head_done = false;
  Response resp;

  Stop stop = Stop::none;
  std::exception_ptr error;  // thrown by a caller's callback, rethrown after clean-up
  char errbuf[CURL_ERROR_SIZE] = {};

  Transfer(const CurlApi& c, const Request& r) : curl(c), req(r) {}

  // End of one header block: the final reply's head, unless it is an interim or followed one.
  bool finish_block() {
    long code = 0;
    curl.getinfo<CURLINFO_RESPONSE_CODE>(easy, &code);
    if (code >= 100 && code < 200) {
      block.clear();
      return true;
    }
    if (req.max_redirects > 0 && is_redirect_status(code) && find_header(block, "location")) {
      long followed = 0;
      curl.getinfo<CURLINFO_REDIRECT_COUNT>(easy, &followed);
      // With max_redirects at 2, redirect replies that arrive with 0 or 1 already followed are
      // dropped; one that arrives with 2 followed is kept as the head.
      if (followed < req.max_redirects) {
        block.clear();
        return true;
      }
    }
    head_done = true;
    resp.status = static_cast<int>(code);
    resp.headers = std::move(block);
    // A moved-from vector has no guaranteed content, so it is emptied explicitly.
    block.clear();
    if (req.on_head) {
      Head head{resp.status, resp.headers};
      if (req.on_head(head) == Flow::stop) {
        stop = Stop::caller;
        return false;
      }
    }
    return true;
  }

  // libcurl hands over one header line at a time with its line ending. Returning len accepts it;
  // returning 0 makes libcurl abort the transfer.
  static size_t header_cb(char* data, size_t size, size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    const size_t len = size * n;
    std::string_view raw(data, len);
    try {
      t->last_activity = Clock::now();
      // Lines after the head are trailers of a chunked body: they count as activity but do not
      // change the headers already given to on_head.
      if (t->head_done) return len;
      std::string_view line = raw;
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
      // A status line opens a new block, so whatever an earlier reply left behind is dropped.
      if (text::istarts_with(line, "HTTP/")) {
        t->block.clear();
        return len;
      }
      // The blank line closes the block, and only here is it decided whether this was the final
      // head.
      if (line.empty()) return t->finish_block() ? len : 0;
      if ((line.front() == ' ' || line.front() == '\t') && !t->block.empty()) {
        // An obsolete folded line continues the previous header's value.
        auto& value = t->block.back().second;
        value += ' ';
        value += text::trim_blanks(line);
        return len;
      }
      auto colon = line.find(':');
      if (colon == std::string_view::npos) return len;
      t->block.emplace_back(std::string(line.substr(0, colon)), std::string(text::trim_blanks(line.substr(colon + 1))));
      return len;
    } catch (...) {
      // An exception must not unwind through libcurl's C frames. It is parked here, the transfer
      // is aborted, and send rethrows it after curl_multi_perform returns.
      t->error = std::current_exception();
      return 0;
    }
  }

  static size_t write_cb(char* data, size_t size, size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    const size_t len = size * n;
    try {
      t->last_activity = Clock::now();
      // If body bytes come before a blank line closed the head, it is closed here, so on_head
      // still runs before the first body byte.
      if (!t->head_done && !t->finish_block()) return 0;
      std::string_view bytes(data, len);
      if (t->req.on_body) {
        if (t->req.on_body(bytes) == Flow::stop) {
          t->stop = Stop::caller;
          return 0;
        }
        return len;
      }
      // The first test keeps the subtraction from wrapping below zero. With max_body 10 and 7
      // bytes held, 3 more fit (7 > 7 is false) and 4 more do not (7 > 6). An oversized chunk is
      // not stored even in part.
      if (len > t->req.max_body || t->resp.body.size() > t->req.max_body - len) {
        t->stop = Stop::too_large;
        return 0;
      }
      t->resp.body.append(bytes);
      return len;
    } catch (...) {
      t->error = std::current_exception();
      return 0;
    }
  }
};

// A failure while it is being put together.
struct Failure {
  ErrorCode code = ErrorCode::unavailable;
  std::string text;
  ErrorDetail detail;

  // Callable only on an rvalue because it moves the text and detail out; the Failure is spent
  // afterwards.
  Error error() && { return fail(code, std::move(text), std::move(detail)); }
};

// The cause is the bare reason kept in the detail, the text the full sentence around it. Both are
// cleaned here, so callers may pass libcurl's wording as it came.
Failure make_failure(const Request& req, ErrorCode code, Fault fault, std::string cause, std::string text) {
  Failure f;
  f.code = code;
  f.detail.fault = fault;
  f.detail.cause = std::move(cause);
  f.text = std::move(text);
  // A credential in the address must not reach any message, wherever a library quoted it.
  f.detail.cause = redact::error_text(f.detail.cause, std::nullopt, req.url);
  f.text = redact::error_text(f.text, std::nullopt, req.url);
  return f;
}

Failure invalid(const Request& req, std::string text) {
  return make_failure(req, ErrorCode::invalid, Fault::none, text, text);
}

// Runs before anything is opened or sent; nullopt means the request may go on. The order matters:
// once the address is known to hold no control characters, the later message can show it without
// printable().
std::optional<Failure> check_request(const Request& req) {
  if (!is_token(req.method)) return invalid(req, "The request method \"" + printable(req.method) + "\" is not valid.");
  for (unsigned char c : req.url) {
    if (c <= 0x20 || c == 0x7f)
      return invalid(req, "The address " + printable(text::strip_url_credentials(req.url)) +
                              " holds a space or a control character.");
  }
  // The scheme has to be written out, because libcurl guesses one for an address that lacks it.
  if (!text::istarts_with(req.url, "http://") && !text::istarts_with(req.url, "https://"))
    return invalid(req, "The address " + text::strip_url_credentials(req.url) + " is not an http or https address.");
  for (const auto& [name, value] : req.headers) {
    if (!is_token(name))
      return invalid(req, "The header name \"" + printable(name) + "\" is not valid, so the request was not sent.");
    // A line break inside a value would end the header early and let the rest go out as further
    // header lines.
    if (has_line_break_or_nul(value))
      // The value is not quoted: it may be a credential.
      return invalid(req, "The value of the header \"" + name +
                              "\" holds a line break or a NUL character, so the request was not sent.");
  }
  return std::nullopt;
}

// The request's headers with repeats folded: a later value replaces the earlier one in place.
Headers merged_headers(const Headers& given) {
  Headers out;
  for (const auto& header : given) {
    const auto& [name, value] = header;
    auto it = std::find_if(out.begin(), out.end(), [&](const auto& h) { return text::iequals(h.first, header.first); });
    if (it != out.end()) it->second = value;
    else out.emplace_back(name, value);
  }
  return out;
}

// Turns a libcurl result code into a Failure. connect_clipped says the connect limit was really
// the total limit, and is true only when total_timeout is set, so the dereferences below hold.
Failure failure_from_code(const Request& req, const Transfer& t, CURLcode code, bool connect_clipped,
                          Duration connect_limit) {
  const std::string where = text::strip_url_credentials(req.url);
  const CurlApi& curl = t.curl;
  long os = 0;
  curl.getinfo<CURLINFO_OS_ERRNO>(t.easy, &os);
  // The error buffer, when libcurl filled it, is more specific than the general text for the code.
  // Trailing dots and newlines are dropped because the sentences below add their own full stop.
  std::string detail = t.errbuf[0] ? std::string(t.errbuf) : std::string(curl.curl_easy_strerror(code));
  while (!detail.empty() && (detail.back() == '\n' || detail.back() == '.')) detail.pop_back();

  Failure f;
  if (code == CURLE_COULDNT_RESOLVE_HOST || code == CURLE_COULDNT_RESOLVE_PROXY) {
    std::string cause = code == CURLE_COULDNT_RESOLVE_HOST
                            ? "the host name \"" + host_of(req.url) + "\" could not be resolved"
                            : "the proxy's host name could not be resolved";
    f = make_failure(req, ErrorCode::unavailable, Fault::connect, cause,
                     "Could not connect to " + where + ": " + cause + ".");
  } else if (code == CURLE_COULDNT_CONNECT) {
    std::string cause = os ? mv::os_error_text(static_cast<int>(os)) : detail;
    f = make_failure(req, ErrorCode::unavailable, Fault::connect, cause,
                     "Could not connect to " + where + ": " + cause + ".");
  } else if (code == CURLE_OPERATION_TIMEDOUT) {
    // No total limit is given to libcurl: its only clock is the connect limit.
    if (connect_clipped) {
      std::string cause = "the request took longer than " + seconds_text(*req.total_timeout);
      f = make_failure(req, ErrorCode::timed_out, Fault::none, cause,
                       "The request to " + where + " timed out after " + seconds_text(*req.total_timeout) + ".");
      f.detail.timeout = TimeoutKind::total;
    } else {
      std::string cause = "no connection within " + seconds_text(connect_limit);
      f = make_failure(req, ErrorCode::timed_out, Fault::none, cause,
                       "Connecting to " + where + " timed out (" + cause + ").");
      f.detail.timeout = TimeoutKind::connect;
    }
  } else if (is_tls_code(code)) {
    f = make_failure(req, ErrorCode::unavailable, Fault::tls, detail,
                     "The secure connection to " + where + " failed: " + detail + ".");
  } else if (code == CURLE_TOO_MANY_REDIRECTS) {
    std::string cause = "it was redirected more than " + std::to_string(req.max_redirects) + " times";
    f = make_failure(req, ErrorCode::unavailable, Fault::none, cause,
                     "The request to " + where + " failed: " + cause + ".");
  } else if (code == CURLE_URL_MALFORMAT || code == CURLE_UNSUPPORTED_PROTOCOL) {
    f = make_failure(req, ErrorCode::invalid, Fault::none, detail,
                     "The address " + where + " is not a valid http or https address (" + detail + ").");
  } else {
    std::string cause;
    if (code == CURLE_GOT_NOTHING) cause = "the server closed the connection without replying";
    else if (code == CURLE_PARTIAL_FILE) cause = "the connection closed before the reply was complete (" + detail + ")";
    else if (os && (code == CURLE_RECV_ERROR || code == CURLE_SEND_ERROR))
      cause = mv::os_error_text(static_cast<int>(os));
    else cause = detail;
    // A head that had arrived means the reply was cut short, otherwise the request itself failed;
    // the two read differently to the user.
    std::string text = t.head_done ? "The reply from " + where + " broke off: " + cause + "."
                                   : "The request to " + where + " failed: " + cause + ".";
    f = make_failure(req, ErrorCode::unavailable, Fault::none, cause, text);
  }
  // Set after the branches because each of them assigns a whole new Failure, which would wipe it
  // out.
  f.detail.os_error = static_cast<int>(os);
  return f;
}

}  // namespace

Result<Response> Client::send(const Request& req) const {
  if (auto bad = check_request(req)) return std::move(*bad).error();
  const std::string where = text::strip_url_credentials(req.url);
  // Checked before ready(), so a request cancelled beforehand does not even open the library.
  if (req.cancel && req.cancel->cancelled())
    return make_failure(req, ErrorCode::cancelled, Fault::none, "cancelled",
                        "The request to " + where + " was cancelled.")
        .error();

  auto ready = impl_->ready();
  if (!ready) return std::move(ready).take_error();
  const CurlApi& curl = **ready;

  Transfer t(curl, req);  // outlives the handles, which point at its error buffer
  Curl c{curl};
  c.easy = curl.curl_easy_init();
  c.multi = curl.curl_multi_init();
  if (!c.easy || !c.multi)
    return make_failure(req, ErrorCode::unavailable, Fault::none, "out of memory",
                        "The request to " + where + " failed: out of memory.")
        .error();
  t.easy = c.easy;
  CURL* e = c.easy;

  curl.setopt<CURLOPT_SHARE>(e, impl_->share.load());
  // Keeps libcurl from using signals for its timeouts, which a program with several threads cannot
  // tolerate.
  curl.setopt<CURLOPT_NOSIGNAL>(e, 1L);
  curl.setopt<CURLOPT_URL>(e, req.url.c_str());
  curl.setopt<CURLOPT_PROTOCOLS_STR>(e, "http,https");
  curl.setopt<CURLOPT_REDIR_PROTOCOLS_STR>(e, "http,https");
  curl.setopt<CURLOPT_ERRORBUFFER>(e, t.errbuf);
  curl.setopt<CURLOPT_TCP_KEEPALIVE>(e, 1L);
  // Without this, a proxy's answer to CONNECT would also reach header_cb, and its blank line could
  // pass for the end of the real reply's head.
  curl.setopt<CURLOPT_SUPPRESS_CONNECT_HEADERS>(e, 1L);
  curl.setopt<CURLOPT_SSL_VERIFYPEER>(e, 1L);
  curl.setopt<CURLOPT_SSL_VERIFYHOST>(e, 2L);
  if (!impl_->options.ca_file.empty()) curl.setopt<CURLOPT_CAINFO>(e, impl_->options.ca_file.c_str());

  Duration connect_limit = req.connect_timeout.value_or(impl_->options.connect_timeout);
  bool connect_clipped = false;
  // A total limit shorter than the connect limit also bounds connecting: with 5000 ms in total and
  // 15000 ms to connect, libcurl gets 5000, and the flag makes a timeout be reported as the total
  // one.
  if (req.total_timeout && *req.total_timeout < connect_limit) {
    connect_limit = *req.total_timeout;
    connect_clipped = true;
  }
  // At least 1 ms, because libcurl reads 0 as its own default connect timeout rather than as no
  // time at all.
  curl.setopt<CURLOPT_CONNECTTIMEOUT_MS>(e, static_cast<long>(std::max<Duration::rep>(1, connect_limit.count())));

  if (req.max_redirects > 0) {
    curl.setopt<CURLOPT_FOLLOWLOCATION>(e, 1L);
    curl.setopt<CURLOPT_MAXREDIRS>(e, static_cast<long>(req.max_redirects));
  }

  // Method and body.
  const bool has_body = req.body.has_value();
  // POST counts as posting even without a body, so it goes out with a length of 0. A body with
  // another method, such as PUT, is set up as a post and then renamed by CURLOPT_CUSTOMREQUEST.
  const bool posting = has_body || req.method == "POST";
  if (req.method == "GET" && !has_body) {
    curl.setopt<CURLOPT_HTTPGET>(e, 1L);
  } else if (req.method == "HEAD" && !has_body) {
    // Naming HEAD as a custom method would not do: libcurl would still wait for a body that never
    // comes.
    curl.setopt<CURLOPT_NOBODY>(e, 1L);
  } else {
    if (posting) {
      // The explicit size lets a body hold NUL bytes. CURLOPT_POSTFIELDS does not copy, so the
      // request's body must stay unchanged until the transfer ends.
      curl.setopt<CURLOPT_POSTFIELDSIZE_LARGE>(e, static_cast<curl_off_t>(has_body ? req.body->size() : 0));
      curl.setopt<CURLOPT_POSTFIELDS>(e, has_body ? req.body->data() : "");
    }
    if (req.method != "POST") curl.setopt<CURLOPT_CUSTOMREQUEST>(e, req.method.c_str());
  }

  // Headers, in the caller's order. libcurl's own additions that the caller did not ask for
  // (a form content type for bodies, "Expect: 100-continue") are switched off.
  Headers headers = merged_headers(req.headers);
  auto add = [&](const std::string& line) -> bool {
    // A failed append returns null and leaves the old list intact, so c.headers is replaced only
    // on success and the list is still freed.
    curl_slist* next = curl.curl_slist_append(c.headers, line.c_str());
    if (!next) return false;
    c.headers = next;
    return true;
  };
  bool ok = true;
  // libcurl takes "Name;" as a header with an empty value, whereas "Name:" would remove the
  // header. After one failed append, ok stops the rest.
  for (const auto& [name, value] : headers) ok = ok && add(value.empty() ? name + ";" : name + ": " + value);
  if (!find_header(headers, "expect")) ok = ok && add("Expect:");
  if (posting && !find_header(headers, "content-type")) ok = ok && add("Content-Type:");
  if (!ok)
    return make_failure(req, ErrorCode::unavailable, Fault::none, "out of memory",
                        "The request to " + where + " failed: out of memory.")
        .error();
  curl.setopt<CURLOPT_HTTPHEADER>(e, c.headers);
  if (req.no_proxy) curl.setopt<CURLOPT_PROXY>(e, "");
  if (req.decode_compressed) curl.setopt<CURLOPT_ACCEPT_ENCODING>(e, "gzip, deflate");
  if (!req.pinned_addresses.empty()) {
    CURLU* u = curl.curl_url();
    char* host = nullptr;
    char* port = nullptr;
    if (u && curl.curl_url_set(u, CURLUPART_URL, req.url.c_str(), 0) == CURLUE_OK &&
        curl.curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl.curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      std::string h = host;
      if (h.size() > 2 && h.front() == '[') h = h.substr(1, h.size() - 2);
      std::string entry = h + ":" + port + ":";
      for (std::size_t i = 0; i < req.pinned_addresses.size(); ++i) {
        const auto& a = req.pinned_addresses[i];
        entry += (i ? "," : "") + (a.find(':') != std::string::npos ? "[" + a + "]" : a);
      }
      c.resolve = curl.curl_slist_append(nullptr, entry.c_str());
    }
    // These strings come from libcurl's allocator and must go back through curl_free. Null is
    // accepted, so a look-up that failed halfway needs no separate path.
    curl.curl_free(host);
    curl.curl_free(port);
    curl.curl_url_cleanup(u);
    // Any failed step above leaves the list null. The request then fails instead of falling back
    // to an ordinary name look-up, which would ignore the pinning.
    if (!c.resolve)
      return make_failure(req, ErrorCode::invalid, Fault::none, "the address could not be pinned",
                          "The request to " + where + " failed: the address could not be pinned.")
          .error();
    curl.setopt<CURLOPT_RESOLVE>(e, c.resolve);
  }
  if (!find_header(headers, "user-agent") && !impl_->options.user_agent.empty())
    curl.setopt<CURLOPT_USERAGENT>(e, impl_->options.user_agent.c_str());

  curl.setopt<CURLOPT_HEADERFUNCTION>(e, &Transfer::header_cb);
  curl.setopt<CURLOPT_HEADERDATA>(e, static_cast<void*>(&t));
  curl.setopt<CURLOPT_WRITEFUNCTION>(e, &Transfer::write_cb);
  curl.setopt<CURLOPT_WRITEDATA>(e, static_cast<void*>(&t));

  if (curl.curl_multi_add_handle(c.multi, e) != CURLM_OK)
    return make_failure(req, ErrorCode::unavailable, Fault::none, "the transfer could not be started",
                        "The request to " + where + " failed: the transfer could not be started.")
        .error();
  c.added = true;
  // The clocks restart here, so opening the library and preparing the handles do not count against
  // the request's limits.
  t.start = t.last_activity = Clock::now();
  // A cancel wakes the poll below at once. Dropped before the handles go (declared after them).
  CancelToken::Subscription wake;
  // curl_multi_wakeup is the one multi call allowed from another thread while this one is polling.
  // A cancel that came before the subscription is caught by the loop's own check before its first
  // poll.
  if (req.cancel) wake = req.cancel->subscribe([&curl, multi = c.multi] { curl.curl_multi_wakeup(multi); });

  // Drive the transfer here, waking at the next limit (at least every tick) and at a cancel, so
  // neither waits for the peer to send something.
  std::optional<Failure> ended;
  curl_off_t last_sent = 0;
  for (;;) {
    int running = 0;
    CURLMcode mc = curl.curl_multi_perform(c.multi, &running);
    // Callbacks run only inside perform, so a parked exception is rethrown right after it;
    // unwinding frees the handles.
    if (t.error) std::rethrow_exception(t.error);
    if (mc != CURLM_OK) {
      std::string cause = curl.curl_multi_strerror(mc);
      ended = make_failure(req, ErrorCode::unavailable, Fault::none, cause,
                           "The request to " + where + " failed: " + cause + ".");
      break;
    }
    // Tested before the cancel and the limits, so a transfer that has just finished is reported by
    // its own outcome even if a deadline has passed.
    if (running == 0) break;

    const auto now = Clock::now();
    auto next = now + kTick;
    // Bytes going out count as activity too: a large body being sent is not an idle peer.
    curl_off_t sent = 0;
    if (curl.getinfo<CURLINFO_SIZE_UPLOAD_T>(e, &sent) == CURLE_OK && sent != last_sent) {
      last_sent = sent;
      t.last_activity = now;
    }
    // The order of the checks decides what is reported when several apply at once: cancel, then
    // the total, head and idle limits.
    if (req.cancel && req.cancel->cancelled()) {
      ended = make_failure(req, ErrorCode::cancelled, Fault::none, "cancelled",
                           "The request to " + where + " was cancelled.");
      break;
    }
    if (req.total_timeout) {
      auto deadline = t.start + *req.total_timeout;
      if (now >= deadline) {
        ended = make_failure(req, ErrorCode::timed_out, Fault::none,
                             "the request took longer than " + seconds_text(*req.total_timeout),
                             "The request to " + where + " timed out after " + seconds_text(*req.total_timeout) + ".");
        ended->detail.timeout = TimeoutKind::total;
        break;
      }
      // Each live limit pulls the next wake-up closer, so the poll ends at the earliest deadline
      // or after one tick.
      next = std::min(next, deadline);
    }
    if (req.head_timeout && !t.head_done) {
      auto deadline = t.start + *req.head_timeout;
      if (now >= deadline) {
        std::string cause = "no reply within " + seconds_text(*req.head_timeout);
        ended = make_failure(req, ErrorCode::timed_out, Fault::none, cause,
                             where + " did not start replying (" + cause + ").");
        ended->detail.timeout = TimeoutKind::head;
        break;
      }
      next = std::min(next, deadline);
    }
    // While a head limit is set and the head is still missing, this check is skipped; without a
    // head limit it applies from the start.
    if (req.idle_timeout && (t.head_done || !req.head_timeout)) {
      auto deadline = t.last_activity + *req.idle_timeout;
      if (now >= deadline) {
        std::string cause = "no data for " + seconds_text(*req.idle_timeout);
        ended =
            make_failure(req, ErrorCode::timed_out, Fault::none, cause, where + " stopped sending (" + cause + ").");
        ended->detail.timeout = TimeoutKind::idle;
        break;
      }
      next = std::min(next, deadline);
    }
    auto wait = std::chrono::duration_cast<Duration>(next - now).count();
    // With a deadline 250 ms away the poll sleeps at most 250 ms. Under one millisecond the cast
    // gives 0, which is raised to 1 so the loop does not spin.
    curl.curl_multi_poll(c.multi, nullptr, 0, static_cast<int>(std::clamp<Duration::rep>(wait, 1, kTick.count())),
                         nullptr);
  }

  // Reached with the transfer still in progress; the handle clean-up on return is what abandons
  // it.
  if (ended) {
    ended->detail.head_received = t.head_done;
    return std::move(*ended).error();
  }

  CURLcode code = CURLE_OK;
  int left = 0;
  // Reads the finished transfer's result from the multi handle's queue; perform's own return value
  // covers only the multi handle.
  while (CURLMsg* msg = curl.curl_multi_info_read(c.multi, &left)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) code = msg->data.result;
  }
  if (t.error) std::rethrow_exception(t.error);

  // Both stops come before the code check, because a callback that returns 0 leaves a write error
  // in code that would otherwise be reported as a broken transfer. A caller's stop is a success
  // that carries whatever had arrived.
  if (t.stop == Stop::caller) {
    t.resp.stopped = true;
    return std::move(t.resp);
  }
  if (t.stop == Stop::too_large) {
    std::string cause = "the reply is larger than " + std::to_string(req.max_body) + " bytes";
    Failure f = make_failure(req, ErrorCode::invalid, Fault::too_large, cause,
                             "The reply from " + where + " is larger than " + std::to_string(req.max_body) + " bytes.");
    // Always true here: write_cb closes the head before it measures the body.
    f.detail.head_received = true;
    return std::move(f).error();
  }
  if (code != CURLE_OK) {
    Failure f = failure_from_code(req, t, code, connect_clipped, connect_limit);
    f.detail.head_received = t.head_done;
    return std::move(f).error();
  }
  if (!t.head_done) {
    // A reply with no blank line after its head (or none at all) that libcurl still accepted.
    long status = 0;
    curl.getinfo<CURLINFO_RESPONSE_CODE>(e, &status);
    t.resp.status = static_cast<int>(status);
    t.resp.headers = std::move(t.block);
  }
  // t.resp is a member, not a local, so without the explicit move the whole body would be copied.
  return std::move(t.resp);
}

}  // namespace mv::http
