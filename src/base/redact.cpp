#include "base/redact.hpp"

#include <string.h>  // memmem

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>

#include <re2/re2.h>

#include "base/regex.hpp"
#include "base/text.hpp"

extern char** environ;

namespace mv::redact {

namespace {

// A stretch of the text to replace; `remove` stretches (address user information) become nothing
// unless they merge with a secret.
struct Span {
  std::size_t begin, end;
  bool remove = false;
};

enum Class : unsigned char {
  kLower = 1,
  kUpper = 2,
  kDigit = 4,
  kUnderscore = 8,
  kDash = 16,
  kB64 = 32,     // "+", "/", "="
  kTokenX = 64,  // ".", "~"
};

constexpr std::array<unsigned char, 256> make_classes() {
  std::array<unsigned char, 256> t{};
  for (int c = 'a'; c <= 'z'; ++c) t[c] = kLower;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = kUpper;
  for (int c = '0'; c <= '9'; ++c) t[c] = kDigit;
  t['_'] = kUnderscore;
  t['-'] = kDash;
  t['+'] = t['/'] = t['='] = kB64;
  t['.'] = t['~'] = kTokenX;
  return t;
}
constexpr auto kClasses = make_classes();

constexpr unsigned char kAlnum = kLower | kUpper | kDigit;
constexpr unsigned char kWord = kAlnum | kUnderscore;
constexpr unsigned char kKeyChars = kWord | kDash;                   // sk-, AIza, JWT parts
constexpr unsigned char kBearerChars = kKeyChars | kB64 | kTokenX;  // RFC 6750 b64token
constexpr unsigned char kAwsSecretChars = kAlnum | kB64;

// The bytes at which a rule may be recognised: the rarer byte inside each secret's prefix, so the
// loop skips most of a text with one table look-up per byte.
constexpr std::array<bool, 256> make_triggers() {
  std::array<bool, 256> t{};
  for (unsigned char c : std::string_view("-_AJKbB:=")) t[c] = true;
  return t;
}
constexpr auto kTriggers = make_triggers();

bool is(unsigned char c, unsigned char cls) { return (kClasses[c] & cls) != 0; }

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// Whether t holds `lit` (small letters) at i, letters in any case.
bool at_ci(std::string_view t, std::size_t i, std::string_view lit) {
  if (i > t.size() || t.size() - i < lit.size()) return false;
  for (std::size_t k = 0; k < lit.size(); ++k)
    if (lower(t[i + k]) != lit[k]) return false;
  return true;
}

// Whether t holds `lit` at i. Written out: the literals are short, and a library compare costs
// more than the bytes it looks at.
bool at(std::string_view t, std::size_t i, std::string_view lit) {
  if (i > t.size() || t.size() - i < lit.size()) return false;
  for (std::size_t k = 0; k < lit.size(); ++k)
    if (t[i + k] != lit[k]) return false;
  return true;
}

// No byte of class `cls` right before i.
bool starts_word(std::string_view t, std::size_t i, unsigned char cls) {
  return i == 0 || !is(static_cast<unsigned char>(t[i - 1]), cls);
}

// The end of the run of class `cls` from i.
std::size_t run_end(std::string_view t, std::size_t i, unsigned char cls) {
  while (i < t.size() && is(static_cast<unsigned char>(t[i]), cls)) ++i;
  return i;
}

bool holds(std::string_view t, std::size_t b, std::size_t e, unsigned char cls) {
  for (std::size_t i = b; i < e; ++i)
    if (is(static_cast<unsigned char>(t[i]), cls)) return true;
  return false;
}

bool blank(char c) { return c == ' ' || c == '\t'; }

// The separator between a name and its value: an optional closing quote, blanks, ":" or "=",
// blanks, an optional opening quote. The value's start, or npos.
std::size_t after_separator(std::string_view t, std::size_t i) {
  if (i < t.size() && (t[i] == '"' || t[i] == '\'')) ++i;
  while (i < t.size() && blank(t[i])) ++i;
  if (i >= t.size() || (t[i] != ':' && t[i] != '=')) return std::string_view::npos;
  ++i;
  if (i < t.size() && t[i] == '>') ++i;  // "=>"
  while (i < t.size() && blank(t[i])) ++i;
  if (i < t.size() && (t[i] == '"' || t[i] == '\'')) ++i;
  return i;
}

class Scanner {
 public:
  Scanner(std::string_view t, std::vector<Span>& out) : t_(t), out_(out) {}

  void run() {
    const std::size_t n = t_.size();
    for (std::size_t i = 0; i < n; ++i) {
      const auto c = static_cast<unsigned char>(t_[i]);
      if (!kTriggers[c]) continue;
      const std::size_t resume = at_trigger(i);
      if (resume > i) i = resume - 1;
    }
  }

 private:
  // Tries the rules whose trigger byte is at i; the position to go on from (i when none matched).
  std::size_t at_trigger(std::size_t i) {
    switch (t_[i]) {
      case '-': return dash(i);
      case '_': return underscore(i);
      case 'A': return capital_a(i);
      case 'J': return jwt(i);
      case 'K': return secret_access_key(i);
      case 'b': case 'B': return bearer(i);
      case ':': return at(t_, i, "://") ? address(i) : header(i);
      case '=': return header(i);
      default: return i;
    }
  }

  std::size_t add(std::size_t b, std::size_t e, bool remove = false) {
    if (b < floor_) b = floor_;
    if (e <= b) return e;
    out_.push_back({b, e, remove});
    floor_ = e;
    return e;
  }

  std::size_t dash(std::size_t i) {
    // sk-…: "sk" in any case at a word start, then 16 or more key characters.
    if (i >= 2 && lower(t_[i - 2]) == 's' && lower(t_[i - 1]) == 'k' && starts_word(t_, i - 2, kKeyChars)) {
      const std::size_t e = run_end(t_, i + 1, kKeyChars);
      if (e - (i + 1) >= 16) return add(i - 2, e);
    }
    // xox[abprs]-…: Slack's tokens are digits and letters in dash-separated groups.
    if (i >= 4 && at(t_, i - 4, "xox") && std::string_view("abprs").find(t_[i - 1]) != std::string_view::npos &&
        starts_word(t_, i - 4, kKeyChars)) {
      const std::size_t e = run_end(t_, i + 1, kAlnum | kDash);
      if (e - (i + 1) >= 10 && holds(t_, i + 1, e, kDigit)) return add(i - 4, e);
    }
    if (at(t_, i, "-----BEGIN ")) return pem(i);
    return i;
  }

  // A PEM block whose header line names a private key, to its end line (or the end of the text).
  std::size_t pem(std::size_t i) {
    // The header line is short; looking no further keeps the scan linear.
    const std::size_t label = i + 11;
    const std::string_view head = t_.substr(label, std::min<std::size_t>(t_.size() - label, 64));
    const std::size_t rel = head.find("-----");
    if (rel == std::string_view::npos) return i;
    const std::string_view name = head.substr(0, rel);
    if (name.find('\n') != std::string_view::npos || name.find("PRIVATE KEY") == std::string_view::npos) return i;
    const std::size_t close = label + rel;
    const std::size_t end_line = t_.find("-----END ", close + 5);
    if (end_line == std::string_view::npos) return add(i, t_.size());
    const std::size_t end_close = t_.find("-----", end_line + 9);
    return add(i, end_close == std::string_view::npos ? t_.size() : end_close + 5);
  }

  std::size_t underscore(std::size_t i) {
    // gh[pousr]_ and 36 or more letters and digits, as GitHub writes them.
    if (i >= 3 && t_[i - 3] == 'g' && t_[i - 2] == 'h' && std::string_view("pousr").find(t_[i - 1]) != std::string_view::npos &&
        starts_word(t_, i - 3, kWord)) {
      const std::size_t e = run_end(t_, i + 1, kAlnum);
      if (e - (i + 1) >= 36 && !is(static_cast<unsigned char>(e < t_.size() ? t_[e] : ' '), kWord)) return add(i - 3, e);
    }
    // github_pat_: 22 letters and digits, "_", 59 more.
    if (i >= 6 && at(t_, i - 6, "github_pat_") && starts_word(t_, i - 6, kWord)) {
      const std::size_t e = run_end(t_, i + 5, kWord);
      if (e - (i + 5) >= 60) return add(i - 6, e);
      return i + 5;
    }
    // aws_secret_access_key (any case) and its 40-character value; the name stays.
    if (i >= 3 && at_ci(t_, i - 3, "aws_secret_access_key") && starts_word(t_, i - 3, kAlnum)) return aws_value(i + 18);
    return i;
  }

  std::size_t secret_access_key(std::size_t i) {
    if (i >= 12 && at(t_, i - 12, "SecretAccessKey") && starts_word(t_, i - 12, kAlnum)) return aws_value(i + 3);
    return i;
  }

  std::size_t aws_value(std::size_t name_end) {
    const std::size_t v = after_separator(t_, name_end);
    if (v == std::string_view::npos) return name_end;
    const std::size_t e = run_end(t_, v, kAwsSecretChars);
    if (e - v == 40) return add(v, e);
    return name_end;
  }

  std::size_t capital_a(std::size_t i) {
    if (!starts_word(t_, i, kAlnum)) return i;
    // AWS access key ids: AKIA (long-term) or ASIA (temporary) and 16 capitals and digits.
    if (at(t_, i, "AKIA") || at(t_, i, "ASIA")) {
      const std::size_t e = run_end(t_, i + 4, kUpper | kDigit);
      if (e - (i + 4) == 16 && !is(static_cast<unsigned char>(e < t_.size() ? t_[e] : ' '), kAlnum)) return add(i, e);
    }
    // Google API keys: AIza and 35 key characters.
    if (at(t_, i, "AIza")) {
      const std::size_t e = run_end(t_, i + 4, kKeyChars);
      if (e - (i + 4) == 35) return add(i, e);
    }
    return i;
  }

  // A JSON Web Token: header and payload are base64url JSON objects (both start "eyJ"), then a
  // signature (empty for an unsigned token).
  std::size_t jwt(std::size_t i) {
    if (i < 2 || t_[i - 2] != 'e' || t_[i - 1] != 'y' || !starts_word(t_, i - 2, kKeyChars)) return i;
    const std::size_t b = i - 2;
    const std::size_t h = run_end(t_, i + 1, kKeyChars);
    if (h - b < 10 || h >= t_.size() || t_[h] != '.' || !at(t_, h + 1, "eyJ")) return i;
    const std::size_t p = run_end(t_, h + 1, kKeyChars);
    if (p - (h + 1) < 10 || p >= t_.size() || t_[p] != '.') return i;
    return add(b, run_end(t_, p + 1, kKeyChars));
  }

  // "Authorization" (any case) written before position i: blanks and quotes, an optional ":" or
  // "=", blanks and quotes between (`Authorization: Bearer`, `"authorization": "Bearer`).
  bool after_authorization(std::size_t i) const {
    const auto filler = [&](std::size_t k) { return blank(t_[k - 1]) || t_[k - 1] == '"' || t_[k - 1] == '\''; };
    std::size_t k = i;
    while (k > 0 && filler(k)) --k;
    if (k > 0 && (t_[k - 1] == ':' || t_[k - 1] == '=')) --k;
    while (k > 0 && filler(k)) --k;
    return k >= 13 && at_ci(t_, k - 13, "authorization");
  }

  // The value of an Authorization header or member, at its ":" or "=": the name and the scheme
  // (Bearer, Basic or Token) stay.
  std::size_t header(std::size_t i) {
    std::size_t k = i;
    if (k > 0 && (t_[k - 1] == '"' || t_[k - 1] == '\'')) --k;
    if (k < 13 || !at_ci(t_, k - 13, "authorization")) return i;
    std::size_t v = i + 1;
    while (v < t_.size() && (blank(t_[v]) || t_[v] == '"' || t_[v] == '\'')) ++v;
    std::size_t w = 0;
    if (at_ci(t_, v, "bearer")) w = 6;
    else if (at_ci(t_, v, "basic") || at_ci(t_, v, "token")) w = 5;
    if (w == 0 || v + w >= t_.size() || !blank(t_[v + w])) return i;
    v += w;
    while (v < t_.size() && blank(t_[v])) ++v;
    const std::size_t e = run_end(t_, v, kBearerChars);
    return real_value(v, e) ? add(v, e) : std::max(i, e);
  }

  // A header's value, not a placeholder of documentation: 4 characters or more (no vendor's token
  // is shorter: "Bearer T") and not capitals alone ("Bearer TOKEN", "Basic YOUR_CREDENTIALS").
  bool real_value(std::size_t v, std::size_t e) const {
    return e - v >= 4 && holds(t_, v, e, kLower | kDigit | kDash | kB64 | kTokenX);
  }

  // A bearer token written without an Authorization name before it ("AUTHORIZATION  BEARER x",
  // "using bearer x"): only one that could not be a word of prose, six or more characters with a
  // digit or a token's punctuation inside, or twenty that are not all small letters.
  std::size_t bearer(std::size_t i) {
    if (!starts_word(t_, i, kWord) || !at_ci(t_, i, "bearer")) return i;
    std::size_t v = i + 6;
    if (v >= t_.size() || !blank(t_[v])) return i;
    while (v < t_.size() && blank(t_[v])) ++v;
    std::size_t e = run_end(t_, v, kBearerChars);
    if (e == v) return i;
    if (after_authorization(i)) return real_value(v, e) ? add(v, e) : e;
    while (e > v && t_[e - 1] == '.') --e;  // the full stop of a sentence
    const std::size_t len = e - v;
    const bool marked = holds(t_, v, e, kDigit | kUnderscore | kDash | kB64 | kTokenX);  // "abc.def", "tok123"
    const bool not_a_word = marked || holds(t_, v + 1, e, kUpper);
    if ((marked && len >= 6) || (len >= 20 && not_a_word)) return add(v, e);
    return i;
  }

  // The user information of "scheme://user:pass@host": removed; the address stays usable.
  std::size_t address(std::size_t i) {
    if (!at(t_, i, "://")) return i;
    const std::size_t start = i + 3;
    std::size_t end = start;
    while (end < t_.size() && !text::ends_authority(t_[end])) ++end;
    const auto at_sign = t_.substr(start, end - start).rfind('@');
    if (at_sign == std::string_view::npos) return end;
    add(start, start + at_sign + 1, true);
    return start + at_sign + 1;
  }

  std::string_view t_;
  std::vector<Span>& out_;
  std::size_t floor_ = 0;  // spans never overlap: nothing is added before the last one's end
};

void find_values(std::string_view t, std::string_view v, std::vector<Span>& out) {
  if (v.empty()) return;
  std::size_t pos = 0;
  while (pos + v.size() <= t.size()) {
    const void* hit = ::memmem(t.data() + pos, t.size() - pos, v.data(), v.size());
    if (!hit) return;
    const auto b = static_cast<std::size_t>(static_cast<const char*>(hit) - t.data());
    out.push_back({b, b + v.size()});
    pos = b + v.size();
  }
}

bool path_like(std::string_view v) { return !v.empty() && (v.front() == '/' || v.front() == '~'); }

bool long_enough(std::string_view v) { return v.size() >= 8 && !path_like(v); }

// The secret store holds a few dozen keys; the cap only keeps a runaway caller bounded.
constexpr std::size_t kMaxRemembered = 1024;

// Values remembered for the whole process, and the program's own secret environment values (read
// once: the environment of a running program is not changed by us after start-up).
struct Known {
  std::mutex mu;
  std::shared_ptr<const std::vector<std::string>> values = std::make_shared<const std::vector<std::string>>();
};

Known& known() {
  static Known* k = [] {
    auto* made = new Known;
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
      const std::string_view entry(*e);
      const auto eq = entry.find('=');
      if (eq == std::string_view::npos) continue;
      const std::string_view value = entry.substr(eq + 1);
      if (secret_name(entry.substr(0, eq)) && long_enough(value)) env.emplace_back(value);
    }
    made->values = std::make_shared<const std::vector<std::string>>(std::move(env));
    return made;
  }();
  return *k;
}

std::shared_ptr<const std::vector<std::string>> known_values() {
  Known& k = known();
  std::lock_guard lock(k.mu);
  return k.values;
}

// Named values of texts people write: the name and separator stay, the value goes.
std::string named_values(std::string out, std::string_view marker) {
  static const re2::RE2 named(R"((?i)\b(api[_-]?key|token|secret|password|passwd|credential)(\s*[:=]\s*)("[^"]*"|'[^']*'|[^\s,;]+))");
  const std::string mark(marker);
  return text::regex_replace(out, named, [&](const text::MatchGroups& g) {
    return std::string(*g[1]) + std::string(*g[2]) + mark;
  });
}

}  // namespace

bool secret_name(std::string_view name) {
  std::string up(name);
  for (char& c : up)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  for (std::string_view word : {"KEY", "TOKEN", "SECRET", "PASSWORD", "PASSWD", "CREDENTIAL"})
    if (up.find(word) != std::string::npos) return true;
  return false;
}

std::vector<std::string> environment_values(const std::map<std::string, std::string>& env) {
  std::vector<std::string> out;
  for (const auto& [name, value] : env)
    if (secret_name(name) && long_enough(value)) out.push_back(value);
  return out;
}

void remember(std::string_view value) {
  if (value.size() < 8) return;
  Known& k = known();
  std::lock_guard lock(k.mu);
  if (std::find(k.values->begin(), k.values->end(), value) != k.values->end()) return;
  if (k.values->size() >= kMaxRemembered) return;
  auto next = std::make_shared<std::vector<std::string>>(*k.values);
  next->emplace_back(value);
  k.values = std::move(next);
}

std::string secrets(std::string_view text, const Options& options) {
  std::vector<Span> spans;
  Scanner(text, spans).run();
  const auto remembered = known_values();
  for (const auto& v : *remembered) find_values(text, v, spans);
  for (const auto& v : options.values)
    if (v.size() >= 4) find_values(text, v, spans);

  std::string out;
  if (spans.empty()) {
    out.assign(text);
  } else {
    // The scanner's spans come in order; known values may fall anywhere, so sort and merge. A
    // known value inside removed user information ("user:pass" of the address) goes with it.
    std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) {
      return a.begin != b.begin ? a.begin < b.begin : a.end != b.end ? a.end > b.end : a.remove > b.remove;
    });
    out.reserve(text.size());
    std::size_t pos = 0;
    for (std::size_t k = 0; k < spans.size();) {
      Span merged = spans[k++];
      while (k < spans.size() && spans[k].begin < merged.end) {
        if (!(merged.remove && spans[k].end <= merged.end)) merged.remove = merged.remove && spans[k].remove;
        merged.end = std::max(merged.end, spans[k].end);
        ++k;
      }
      out.append(text.substr(pos, merged.begin - pos));
      if (!merged.remove) out.append(options.marker);
      pos = merged.end;
    }
    out.append(text.substr(pos));
  }
  if (options.named_values) out = named_values(std::move(out), options.marker);
  return out;
}

std::string error_text(std::string_view text, std::optional<std::string_view> key, std::string_view address) {
  std::vector<std::string> values;
  if (key) values.emplace_back(*key);
  if (const auto scheme = address.find("://"); scheme != std::string_view::npos) {
    std::string_view authority = address.substr(scheme + 3);
    std::size_t end = 0;
    while (end < authority.size() && !text::ends_authority(authority[end])) ++end;
    authority = authority.substr(0, end);
    if (const auto at_sign = authority.rfind('@'); at_sign != std::string_view::npos) {
      const std::string_view userinfo = authority.substr(0, at_sign);
      values.emplace_back(userinfo);
      if (const auto colon = userinfo.find(':'); colon != std::string_view::npos) values.emplace_back(userinfo.substr(colon + 1));
    }
  }
  return secrets(text, {.values = values, .marker = kLowerMarker});
}

}  // namespace mv::redact
