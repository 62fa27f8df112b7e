/*
 * Turns failed provider calls into sentences a user can act on. There are two routes:
 * http_error_text serves a request that failed in transport, and provider_error_text serves a
 * reply with an error status, taking its detail from the body through detail_of. Both strip
 * credentials from URLs before returning, since causes and bodies are outside text. redact_secrets
 * instead cleans and shortens a longer text, keeping its end.
 */
#include "llm/errors.hpp"

#include <array>
#include <initializer_list>
#include <limits>

#include "base/http_client.hpp"
#include "base/json.hpp"
#include "base/redact.hpp"
#include "base/text.hpp"
#include "base/unicode.hpp"

namespace mv::llm {

namespace {

using json::at_path;

// Null when the path leads nowhere or to something other than a string. The pointer leads into
// root, which must outlive it.
const std::string* string_at(const json::Ordered& root, std::initializer_list<std::string_view> path) {
  const json::Ordered* v = at_path(root, path);
  return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

// Any one word is enough, also inside a longer one: "insufficient_quota" and "credits" both match.
bool has_quota_word(std::string_view s) {
  // The words are ASCII, and no other character lower-cases to an ASCII letter among them, so
  // an ASCII-folding search finds exactly what a search of the lower-cased text finds.
  static constexpr std::array<std::string_view, 5> kWords = {"insufficient", "balance", "credit", "quota", "billing"};
  for (auto w : kWords)
    if (text::icontains(s, w)) return true;
  return false;
}

// A whole number of seconds: digits with an optional leading "+", within 64 bits.
std::optional<std::uint64_t> retry_seconds(std::string_view value) {
  // " +30 " gives 30. A lone "+", a fraction or a date gives nothing, and provider_error_text then
  // leaves out the retry hint.
  std::string_view v = unicode::trim(value);
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before it happens, as n * 10 + d would wrap silently. With n =
    // 1844674407370955161, a last digit of 5 gives exactly the 64-bit maximum and passes; for 6
    // the limit drops to 1844674407370955160 and the value is refused.
    if (n > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

std::string detail_of(std::string_view body) {
  std::string detail;
  auto parsed = json::parse(body);
  const std::string* found = nullptr;
  if (parsed) {
    const json::Ordered& j = *parsed;
    // Each shape is tried only when those before it gave no string, so {"error":{"message":"m"}}
    // gives "m" and {"error":"e"} gives "e". An empty string counts as found: the detail is then
    // empty rather than the raw body.
    found = string_at(j, {"error", "message"});
    if (!found) found = string_at(j, {"error"});
    if (!found) found = string_at(j, {"message"});
    if (!found) found = string_at(j, {"0", "error", "message"});
  }
  if (found) detail = *found;
  else detail = std::string(unicode::trim(body));
  return unicode::truncate(detail, kMaxDetailChars);
}

}  // namespace

std::string http_error_text(std::string_view label, std::string_view description) {
  // Drops the URL part of the description. Without a match, cut is npos and substr keeps the whole
  // text.
  const auto cut = description.find(" for url");
  return text::strip_url_credentials("Request to " + std::string(label) +
                                     " failed: " + std::string(description.substr(0, cut)));
}

std::string http_error_text(std::string_view label, const Error& failure) {
  const std::string& cause = failure.detail().cause.empty() ? failure.text : failure.detail().cause;
  // A connect time-out is a failure to connect first of all.
  if (failure.detail().fault == Fault::connect ||
      (failure.code == ErrorCode::timed_out && failure.detail().timeout == http::TimeoutKind::connect))
    return text::strip_url_credentials("Could not connect to " + std::string(label) + " (" + cause +
                                       "). Check your internet connection and the base URL.");
  // Only time-outs after connecting get here. chat_written answers those itself, with the same
  // words, to give them their own code.
  if (failure.code == ErrorCode::timed_out) return std::string(label) + " did not respond in time.";
  return http_error_text(label, cause);
}

std::string provider_error_text(std::string_view name, std::uint16_t status, std::string_view body,
                                std::optional<std::string_view> retry_after, std::string_view model) {
  const std::string detail = detail_of(body);
  // The body is searched too, because the detail may be cut or may omit the telling field: with
  // the message "Slow down" and the code "insufficient_quota", only the body matches. The detail
  // adds words that JSON escapes hide in the raw body.
  const bool quota = has_quota_word(body) || has_quota_word(detail);
  const std::string suffix = detail.empty() ? "" : " (" + detail + ")";
  const std::string n(name);
  const std::string code = std::to_string(status);
  std::string text;
  if (status == 401) {
    text = n + " rejected the API key (HTTP 401). Check it in Settings > Cloud providers." + suffix;
  } else if (status == 402) {
    text = n +
           " says the account has insufficient balance or credits (HTTP 402). Top it up on the provider's "
           "billing page." +
           suffix;
  } else if (status == 403) {
    text = n + " refused the request (HTTP 403): the key may lack access to this model or region." + suffix;
  } else if (status == 404) {
    // An empty model name means there is no model to blame, so the sentence speaks of the
    // endpoint.
    const std::string what = model.empty() ? "that endpoint " : "the model \"" + std::string(model) + "\" ";
    // The base URL is mentioned because a wrong path answers 404 just as an unknown model does.
    text = n + " could not find " + what + "(HTTP 404). Check the model name and base URL." + suffix;
  } else if (status == 429 && quota) {
    // Must stand before the plain 429 branch, which would otherwise take this case and advise
    // waiting when the account has run out.
    text = n + " says the quota or balance is used up (HTTP 429)." + suffix;
  } else if (status == 429) {
    std::string retry;
    if (retry_after) {
      if (auto s = retry_seconds(*retry_after)) retry = " Retry after " + std::to_string(*s) + " s.";
    }
    text = n + " rate limit reached (HTTP 429)." + retry + suffix;
  } else if (status >= 500 && status <= 599) {
    text = n + " had a server error (HTTP " + code + "); try again shortly." + suffix;
  } else {
    // For status 418 and the detail "teapot" this gives "<name>: teapot (HTTP 418)"; the detail is
    // part of the sentence here, so suffix is not used.
    text = n + ": " + (detail.empty() ? "" : detail + " ") + "(HTTP " + code + ")";
  }
  return text::strip_url_credentials(text);
}

// Unlike detail_of, it knows only the error.message shape and does not shorten the result; any
// other body comes back trimmed.
std::string provider_error_message(std::string_view body) {
  if (auto parsed = json::parse(body)) {
    if (const std::string* m = string_at(*parsed, {"error", "message"})) return *m;
  }
  return std::string(unicode::trim(body));
}

std::string redact_secrets(std::string_view text) {
  // Redaction comes before the cut: a secret split at the cut might no longer be recognised, and
  // its remainder would be shown.
  std::string out = redact::secrets(unicode::trim(text));
  constexpr std::size_t kMax = 2048;
  if (out.size() <= kMax) return out;
  // Keeps the last 2048 bytes: for 3000 bytes, from starts at 952. The loop then steps over UTF-8
  // continuation bytes, so the kept part begins with a whole character. The leading ellipsis comes
  // on top of the 2048.
  std::size_t from = out.size() - kMax;
  while (from < out.size() && (static_cast<unsigned char>(out[from]) & 0xC0) == 0x80) ++from;
  return "\u2026" + out.substr(from);
}

// chat_written uses this only for success replies; an oversized error body is cut and still
// explained by its status.
std::string reply_too_large_text(std::string_view name) {
  return "Reading " + std::string(name) + "'s reply failed: the reply is larger than " +
         std::to_string(http::kMaxWholeBodyBytes) + " bytes";
}

}  // namespace mv::llm
