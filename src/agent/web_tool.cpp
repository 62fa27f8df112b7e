/*
 * Fetches one http or https address and returns its text between two marker lines, under a short
 * header with the final URL, status and content type. Each hop of the loop in fetch_url checks the
 * address as written, looks up its name, checks the resulting addresses and then sends a request
 * carrying them. Redirects return to the loop instead of being followed by the client, so their
 * targets meet the same checks. One deadline spans the lookups and transfers of all hops. The body
 * is then decoded, converted if it is HTML, scrubbed of markers and cut to the budget.
 */
#include "agent/web_tool.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "agent/html_text.hpp"
#include "base/http_client.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "base/unicode.hpp"
#include "base/url_host.hpp"
#include "base/version.hpp"

namespace mv::agent {

using namespace mv::text;

namespace {

using namespace std::chrono;

constexpr std::size_t kBodyLimit = 2097152;
// Applies to the decoded HTML handed to the converter, in bytes; it is lower than the download
// limit, so a large page is converted in part.
constexpr std::size_t kHtmlLimit = 512000;
constexpr int kMaxRedirects = 5;

const char* reason_phrase(int code) {
  switch (code) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 410: return "Gone";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return nullptr;
  }
}

// Codes missing from the table still give a readable text, for example "418 <unknown status
// code>".
std::string status_text(int code) {
  const char* r = reason_phrase(code);
  return std::to_string(code) + " " + (r ? r : "<unknown status code>");
}

// Decides whether a header value can be used: tabs and printable ASCII pass, control characters
// and bytes from 0x7f up do not. An empty value passes.
bool visible_ascii(std::string_view s) {
  for (unsigned char c : s)
    if (!(c == '\t' || (c >= 0x20 && c < 0x7f))) return false;
  return true;
}

// Name resolution off the loop's thread, abandoned at the deadline or a stop.
Result<std::vector<std::string>> resolve(const std::string& host, std::uint16_t port, steady_clock::time_point deadline,
                                         const CancelToken& stop) {
  // Owned jointly by the lookup thread, the stop callback and the caller. The thread may outlive
  // this call, so nothing it touches may live on the caller's stack.
  struct Shared {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    int rc = 0;
    std::vector<std::string> ips;
  };
  auto sh = std::make_shared<Shared>();
  // getaddrinfo blocks and cannot be interrupted, so it runs on a detached thread. When the caller
  // gives up, the thread finishes later and its result is freed with the last reference. Host and
  // port are captured by value for the same reason.
  std::thread([sh, host, port] {
    addrinfo hints{};
    // Asking for one socket type keeps getaddrinfo from listing the same address once per type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res);
    std::vector<std::string> ips;
    for (addrinfo* a = res; rc == 0 && a; a = a->ai_next) {
      char buf[INET6_ADDRSTRLEN] = {};
      if (a->ai_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr, buf, sizeof buf);
      else if (a->ai_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr, buf, sizeof buf);
      else continue;
      ips.emplace_back(buf);
    }
    if (res) freeaddrinfo(res);
    // The results are published under the lock together with `done`, so a waiter that sees `done`
    // also sees the complete list.
    std::lock_guard lk(sh->m);
    sh->done = true;
    sh->rc = rc;
    sh->ips = std::move(ips);
    sh->cv.notify_all();
  }).detach();
  auto sub = stop.subscribe([sh] { sh->cv.notify_all(); });
  std::unique_lock lk(sh->m);
  sh->cv.wait_until(lk, deadline, [&] { return sh->done || stop.cancelled(); });
  // The stop is tested first, so a cancelled run reports "stopped" even if the lookup has finished
  // or the deadline has passed as well.
  if (stop.cancelled()) return fail(ErrorCode::cancelled, "stopped");
  if (!sh->done) return fail(ErrorCode::timed_out, "time");
  if (sh->rc != 0) return fail("could not look up " + host + ": " + gai_strerror(sh->rc));
  if (sh->ips.empty()) return fail(host + " did not resolve");
  return sh->ips;
}

// Whole seconds print without a fraction: 20000 ms gives "20", while 1500 ms goes through the
// double and gives "1.5".
std::string limit_text(milliseconds limit) {
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000);
  return json::format_double(static_cast<double>(limit.count()) / 1000.0);
}

bool is_private_ipv4(std::uint32_t a) {
  auto in = [&](std::uint32_t net, int bits) { return (a >> (32 - bits)) == (net >> (32 - bits)); };
  return in(0x00000000, 8) || in(0x0A000000, 8) || in(0x64400000, 10) || in(0x7F000000, 8) || in(0xA9FE0000, 16) ||
         in(0xAC100000, 12) || in(0xC0000000, 24) || in(0xC0000200, 24) || in(0xC0586300, 24) || in(0xC0A80000, 16) ||
         in(0xC6120000, 15) || in(0xC6336400, 24) || in(0xCB007100, 24) || in(0xE0000000, 4) || in(0xF0000000, 4);
}

}  // namespace

// Judges an address in text form; text that is neither IPv4 nor IPv6 counts as not public. IPv6
// forms that carry an IPv4 address are judged by that inner address, and the remaining special
// ranges are refused one by one. The order matters: the embedded forms return before the range
// tests.
bool is_public_address(const std::string& ip) {
  in_addr v4{};
  if (inet_pton(AF_INET, ip.c_str(), &v4) == 1) return !is_private_ipv4(ntohl(v4.s_addr));
  unsigned char b[16];
  if (inet_pton(AF_INET6, ip.c_str(), b) != 1) return false;
  auto group = [&](int i) { return static_cast<unsigned>((b[2 * i] << 8) | b[2 * i + 1]); };
  auto embedded = [&] {
    return (std::uint32_t{b[12]} << 24) | (std::uint32_t{b[13]} << 16) | (std::uint32_t{b[14]} << 8) | b[15];
  };
  bool first80zero = true;
  for (int i = 0; i < 10; ++i) first80zero = first80zero && b[i] == 0;
  if (first80zero && b[10] == 0xff && b[11] == 0xff) return !is_private_ipv4(embedded());
  bool first96zero = first80zero && b[10] == 0 && b[11] == 0;
  bool nat64 =
      group(0) == 0x64 && group(1) == 0xff9b && group(2) == 0 && group(3) == 0 && group(4) == 0 && group(5) == 0;
  const std::uint32_t e = embedded();
  if (nat64 || (first96zero && e != 0 && e != 1)) return !is_private_ipv4(e);
  if (group(0) == 0x64 && group(1) == 0xff9b && group(2) == 1) return false;
  // Teredo (2001::/32) and, on the next line, 6to4 (2002::/16) tunnel to an IPv4 endpoint inside
  // the address; both are refused whole, without decoding that endpoint.
  if (group(0) == 0x2001 && group(1) == 0) return false;
  if (group(0) == 0x2002) return false;
  if ((group(0) & 0xffc0) == 0xfec0) return false;
  if (group(0) == 0x100 && group(1) == 0 && group(2) == 0 && group(3) == 0) return false;
  if (first96zero) return false;  // :: and ::1
  if ((b[0]) == 0xff) return false;
  // The mask drops the lowest bit, so both fc and fd match, which is the unique local range
  // fc00::/7.
  if ((b[0] & 0xfe) == 0xfc) return false;
  if ((group(0) & 0xffc0) == 0xfe80) return false;
  return true;
}

// Removes both marker texts from a page, so that its content cannot appear to close the untrusted
// block early or open another.
std::string scrub_markers(std::string text) {
  const std::string b = kBeginUntrusted, e = kEndUntrusted;
  // Repeats until neither marker is left, because cutting one out joins the text on both sides,
  // and that join can form a new marker.
  while (text.find(b) != std::string::npos || text.find(e) != std::string::npos) {
    for (const std::string* m : {&b, &e}) {
      std::string out;
      std::size_t pos = 0;
      for (std::size_t at; (at = text.find(*m, pos)) != std::string::npos; pos = at + m->size())
        out.append(text, pos, at - pos);
      out.append(text, pos);
      text = std::move(out);
    }
  }
  return text;
}

namespace {

struct HostText {
  std::string host;  // without a trailing dot
  std::string bare;  // an IPv6 literal also without its brackets
  bool literal;      // an IPv4 or IPv6 address, not a name
};

// The URL must have a host, since it is dereferenced at once; refused_as_written tests this before
// calling. Trailing dots go first, so "localhost." is compared as "localhost", and "[::1]" becomes
// "::1" because inet_pton accepts no brackets.
HostText host_text(const url::Url& u) {
  HostText h{*u.host, {}, false};
  while (!h.host.empty() && h.host.back() == '.') h.host.pop_back();
  h.bare = h.host;
  if (h.bare.size() > 2 && h.bare.front() == '[') h.bare = h.bare.substr(1, h.bare.size() - 2);
  in_addr a4{};
  in6_addr a6{};
  h.literal = inet_pton(AF_INET, h.bare.c_str(), &a4) == 1 || inet_pton(AF_INET6, h.bare.c_str(), &a6) == 1;
  return h;
}

// The refusal of an address that its text alone decides (no name is looked up): the scheme, user
// information, a missing host, local names, and a literal address that is not public.
std::optional<Error> refused_as_written(const url::Url& current, const FetchOptions& options) {
  if (current.scheme != "http" && current.scheme != "https")
    return fail("only http and https addresses can be fetched, not " + current.scheme);
  if (!current.username.empty() || !current.password.empty())
    return fail("addresses with a username or password are not fetched");
  if (!current.host || current.host->empty()) return fail("the address has no host");
  const auto [host, bare, literal] = host_text(current);
  if (literal) {
    // A supplied address_allowed replaces the public-address test entirely; it is not an extra
    // condition on top of it.
    const bool ok = options.address_allowed ? options.address_allowed(bare) : is_public_address(bare);
    if (!ok) return fail(host + " points at " + bare + ", a local or private network address, which is not fetched");
  } else if (host == "localhost" || host.ends_with(".localhost") || host.ends_with(".local") ||
             host.ends_with(".internal")) {
    return fail(host + " is a local or internal name, which is not fetched");
  }
  return std::nullopt;
}

// The addresses a hop may connect to, after every check: the address as written, then each
// address its name resolves to.
Result<std::vector<std::string>> checked_addresses(const url::Url& current, const FetchOptions& options,
                                                   steady_clock::time_point deadline, const CancelToken& stop,
                                                   const std::string& took) {
  if (auto refused = refused_as_written(current, options)) return std::move(*refused);
  const auto [host, bare, literal] = host_text(current);
  if (literal) return std::vector<std::string>{bare};
  auto r = resolve(host, current.port_or_default(), deadline, stop);
  if (!r) {
    // The lookup's own timeout text is just "time"; it is exchanged for the sentence that names
    // the limit.
    if (r.code() == ErrorCode::timed_out) return fail(took);
    return std::move(r).take_error();
  }
  for (const auto& ip : *r) {
    const bool ok = options.address_allowed ? options.address_allowed(ip) : is_public_address(ip);
    // One refused address refuses the whole host, even if others are public, because the
    // connection could be made to any of them.
    if (!ok) return fail(host + " points at " + ip + ", a local or private network address, which is not fetched");
  }
  return std::move(*r);
}

}  // namespace

Result<std::string> fetch_url(const std::string& input, const FetchOptions& options, const CancelToken& stop) {
  // Set once before the loop, so redirects do not renew it: with a 20 second limit and 12 seconds
  // spent on the first hop, the second has 8 left.
  const auto deadline = steady_clock::now() + options.limit;
  const std::string took = "the request took longer than " + limit_text(options.limit) + " seconds";
  auto parsed = url::parse(input);
  if (!parsed) return fail("not a valid URL: " + parsed.error());
  url::Url current = std::move(*parsed);
  // Never destroyed: the client's first send sets up libcurl and with it OpenSSL, whose own exit
  // cleanup would then run before a static's destructor could free the client's TLS sessions.
  static const auto& client = *new auto(
      http::Client::create(http::ClientOptions{milliseconds(15000), "", std::string("Morrowvane/") + mv::kVersion}));
  // The client is created once per process, so a failure to create it is returned again by every
  // later fetch.
  if (!client) return fail(client.error());
  int hop = 0;
  for (;;) {
    if (hop > kMaxRedirects) return fail("more than 5 redirects");
    const int this_hop = hop++;
    auto checked = checked_addresses(current, options, deadline, stop, took);
    if (!checked) return std::move(checked).take_error();
    const std::vector<std::string> ips = std::move(*checked);
    http::Request req;
    req.url = current.serialize();
    req.headers = {{"Accept", "text/html,text/plain,application/json;q=0.9,*/*;q=0.1"},
                   {"User-Agent", std::string("Morrowvane/") + mv::kVersion}};
    // The client must not follow redirects itself, or it would go to a target that
    // checked_addresses has not seen.
    req.max_redirects = 0;
    // Through a proxy the connection would go to the proxy, and the addresses checked here would
    // not decide where the request ends up.
    req.no_proxy = true;
    req.decode_compressed = true;
    // Carries the addresses that were just checked; a second lookup at connect time could return
    // different ones.
    req.pinned_addresses = ips;
    const auto left = duration_cast<milliseconds>(deadline - steady_clock::now());
    // The lookup may have used up the time, so a zero or negative timeout is caught before it
    // reaches the client.
    if (left.count() <= 0) return fail(took);
    req.total_timeout = left;
    req.cancel = stop;
    std::string body;
    bool truncated = false;
    // The body of a redirect is not needed, so the transfer stops at its head; the status and
    // Location are read from the result below.
    req.on_head = [](const http::Head& h) {
      return h.status >= 300 && h.status <= 399 ? http::Flow::stop : http::Flow::proceed;
    };
    req.on_body = [&](std::string_view chunk) {
      // Keeps the part of the chunk that still fits: with 2,000,000 bytes held and 100,000
      // arriving, 97,152 are added. The body never exceeds the limit, so the subtraction cannot
      // wrap. A body of exactly the limit is not marked as truncated.
      if (body.size() + chunk.size() > kBodyLimit) {
        body.append(chunk.substr(0, kBodyLimit - body.size()));
        truncated = true;
        return http::Flow::stop;
      }
      body.append(chunk);
      return http::Flow::proceed;
    };
    auto out = client->send(req);
    if (!out) {
      const Error& f = out.failure();
      if (f.code == ErrorCode::cancelled) return fail(ErrorCode::cancelled, "stopped");
      if (f.code == ErrorCode::timed_out) return fail(took);
      const std::string cause = f.detail().cause.empty() ? f.text : f.detail().cause;
      // Tells a connection that failed before any response from one that broke off while the body
      // was being read.
      return fail((f.detail().head_received ? "read failed: " : "request failed: ") + cause);
    }
    const int status = out->status;
    if (status >= 300 && status <= 399) {
      const std::string* loc = out->header("location");
      // A 3xx without a usable Location, such as a 304, ends the fetch with its status in the
      // message.
      if (!loc || !visible_ascii(*loc))
        return fail("HTTP " + status_text(status) + " from " + current.serialize() +
                    ": the server sent no page and no address to follow");
      // this_hop counts from 0, so five redirects are followed over at most six requests, and a
      // redirect in the sixth answer fails here.
      if (this_hop == kMaxRedirects) return fail("more than 5 redirects");
      // A relative target such as "../b" is resolved against the address that sent it.
      auto next = url::parse(*loc, &current);
      if (!next) return fail("bad redirect target: " + next.error());
      // Asked just for redirect targets; the host of the first address is not put to host_allowed
      // here. Trailing dots are removed so that the callback sees one spelling of a name.
      if (options.host_allowed && next->host) {
        std::string nh = *next->host;
        while (!nh.empty() && nh.back() == '.') nh.pop_back();
        if (!options.host_allowed(nh)) {
          // Offer no fetch that the checks refuse: a target its text already rules out is refused
          // here with their own sentence. Its name is not looked up before the user allows it.
          if (auto refused = refused_as_written(*next, options)) return std::move(*refused);
          return fail("the page redirects to " + nh + ", which this run has not been allowed to fetch from; fetch " +
                      next->serialize() + " to ask");
        }
      }
      current = std::move(*next);
      continue;
    }
    std::string type;
    // Lowercased because the tests below are case-sensitive; a missing or unusable header leaves
    // the type empty.
    if (const std::string* ct = out->header("content-type"); ct && visible_ascii(*ct)) type = ascii_lower(*ct);
    if (status < 200 || status > 299) return fail("HTTP " + status_text(status) + " from " + current.serialize());
    // Turns the bytes into valid UTF-8, also when the download limit cut a character in half. The
    // cutting and counting below rely on that.
    std::string text = unicode::lossy(body);
    bool html = type.find("html") != std::string::npos;
    if (!html && type.empty()) {
      // With no declared type, the start of the text decides. Sixteen characters are enough to
      // hold "<!doctype html", the longer of the two prefixes. Text that matches neither is
      // returned as plain text.
      std::string start = ascii_lower(std::string(trim_blanks(text.substr(0, 256))).substr(0, 16));
      html = start.rfind("<!doctype html", 0) == 0 || start.rfind("<html", 0) == 0;
    }
    // The "json" and "xml" tests search the whole type, so application/ld+json and image/svg+xml
    // pass while image/png is refused.
    if (!html && !(type.rfind("text/", 0) == 0 || type.find("json") != std::string::npos ||
                   type.find("xml") != std::string::npos || type.empty()))
      return fail(current.serialize() + " is " + type + ", not text; only pages, text and JSON can be read");
    if (html) {
      std::string_view h = text;
      if (h.size() > kHtmlLimit) {
        // Moves back over UTF-8 continuation bytes to the start of a character. If a three-byte
        // character starts at 511999, the cut moves from 512000 to 511999 and leaves that
        // character out.
        std::size_t cut = kHtmlLimit;
        while (cut > 0 && (static_cast<unsigned char>(h[cut]) & 0xC0) == 0x80) --cut;
        h = h.substr(0, cut);
      }
      text = html_to_text(h, current);
    }
    // Runs after the HTML conversion, because the converted text is what stands between the
    // markers.
    text = scrub_markers(std::move(text));
    std::vector<std::string> notes;
    if (truncated) notes.push_back("the download stopped at 2 MB");
    // The budget is held between 1 and 40000 and counts characters, not bytes: 0 becomes 1 and
    // 100000 becomes 40000.
    const std::size_t limit = std::min<std::size_t>(std::max<std::size_t>(options.budget, 1), 40000);
    if (unicode::count(text) > limit) {
      text = unicode::truncate(text, limit);
      notes.push_back("truncated to about " + std::to_string(limit) + " characters");
    }
    // Joins the notes into one line, for example "[Note: the download stopped at 2 MB; truncated
    // to about 40000 characters.]". It is placed after the end marker, so it reads as the tool's
    // words and not the page's.
    std::string note;
    if (!notes.empty()) {
      note = "\n[Note: ";
      for (std::size_t i = 0; i < notes.size(); ++i) note += (i ? "; " : "") + notes[i];
      note += ".]";
    }
    return "URL: " + current.serialize() + "\nStatus: " + std::to_string(status) +
           "\nContent-Type: " + (type.empty() ? std::string("unknown") : type) + "\n\n" + kBeginUntrusted + "\n" +
           text + "\n" + kEndUntrusted + note;
  }
}

}  // namespace mv::agent
