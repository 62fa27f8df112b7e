#include "base/redact.hpp"

#include <string.h>  // memmem

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <bit>
#include <memory>
#include <mutex>
#include <utility>

#include <re2/re2.h>

#include "base/redact_rules.hpp"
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

using namespace rules;

constexpr std::array<std::uint16_t, 256> make_classes() {
  std::array<std::uint16_t, 256> t{};
  for (int c = 'a'; c <= 'z'; ++c) t[c] = kLower;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = kUpper;
  for (int c = 'a'; c <= 'f'; ++c) t[c] |= kHexLower;
  for (int c = 'A'; c <= 'F'; ++c) t[c] |= kHexUpper;
  for (int c = '0'; c <= '9'; ++c) t[c] = kDigit;
  t['_'] = kUnderscore;
  t['-'] = kDash;
  t['+'] = t['='] = kB64;
  t['/'] = kB64 | kSlash;
  t['.'] = t['~'] = kTokenX;
  t['%'] = kPercent;
  t['$'] = kDollar;
  t['@'] = kAt;
  return t;
}
constexpr auto kClasses = make_classes();

constexpr std::uint16_t kBearerChars = kKeyChars | kB64 | kTokenX;  // RFC 6750 b64token
constexpr std::uint16_t kAwsSecretChars = kAlnum | kB64;

constexpr bool rare_byte(char c) { return c == '_' || c == '-' || c == '.' || c == '='; }

constexpr std::size_t anchor_of(std::string_view prefix) {
  for (std::size_t k = 0; k < prefix.size(); ++k)
    if (rare_byte(prefix[k])) return k;
  return 0;
}

// The bytes at which a rule may be recognised: the rarer byte inside each secret's prefix, so the
// loop skips most of a text. "w" is the one of "password" in a .netrc line. The vendors' prefixes
// that hold no rare byte are looked up at their first letter, at word starts (below).
constexpr std::string_view kTriggerBytes = "-_AJKbB:=w~.a";

// The letters looked for only where a word starts: the first letters of the vendors' prefixes
// that hold no rare byte, and those of "bearer".
constexpr std::array<bool, 256> make_word_letters() {
  std::array<bool, 256> t{};
  t['b'] = t['B'] = true;
  for (const Rule& r : kRules)
    if (r.prefix.size() > 1 && anchor_of(r.prefix) == 0 && !r.dotted) t[static_cast<unsigned char>(r.prefix[0])] = true;
  return t;
}
constexpr auto kWordLetters = make_word_letters();

constexpr std::array<bool, 256> make_triggers() {
  std::array<bool, 256> t = kWordLetters;
  for (unsigned char c : kTriggerBytes) t[c] = true;
  return t;
}
constexpr auto kTriggers = make_triggers();

// Where a vendor's rule is looked for: its anchor, the first byte of its prefix that is rare in
// text ("_", "-", ".", "="), or its first byte when it has none (then a letter the scan
// stops at). The rules are kept by the anchor and the byte before it (or after it, for an anchor
// that starts the prefix), hashed into a small table with a bit set of the slots in use, so that
// an anchor byte next to a byte that begins no prefix costs one look-up.
struct Buckets {
  static constexpr std::size_t kSize = 4096;
  static std::size_t slot(unsigned char anchor, unsigned char near, bool after) {
    return (anchor * 131u + near * 31u + (after ? 17u : 0u)) & (kSize - 1);
  }
  std::array<std::vector<std::uint16_t>, kSize> rules;
  std::array<std::uint64_t, kSize / 64> used{};
  std::vector<std::uint16_t> one_letter;                 // the rules found at a dot of theirs (Discord, Airtable)
  std::array<std::uint8_t, std::size(kRules)> anchor{};  // each rule's anchor in its prefix

  bool in_use(std::size_t k) const { return ((used[k >> 6] >> (k & 63)) & 1) != 0; }
};

const Buckets& buckets() {
  static const Buckets b = [] {
    Buckets made;
    for (std::size_t k = 0; k < std::size(kRules); ++k) {
      const auto p = kRules[k].prefix;
      made.anchor[k] = static_cast<std::uint8_t>(p.size() == 1 || kRules[k].dotted ? 0 : anchor_of(p));
      if (p.size() == 1 || kRules[k].dotted) {
        made.one_letter.push_back(static_cast<std::uint16_t>(k));
        continue;
      }
      const std::size_t a = anchor_of(p);
      const std::size_t slot =
          a > 0 ? Buckets::slot(static_cast<unsigned char>(p[a]), static_cast<unsigned char>(p[a - 1]), false)
                : Buckets::slot(static_cast<unsigned char>(p[0]), static_cast<unsigned char>(p[1]), true);
      made.rules[slot].push_back(static_cast<std::uint16_t>(k));
      made.used[slot >> 6] |= std::uint64_t{1} << (slot & 63);
    }
    return made;
  }();
  return b;
}

bool is(unsigned char c, std::uint16_t cls) { return (kClasses[c] & cls) != 0; }

// ---- where the scan stops --------------------------------------------------------------------

// The scan stops at a trigger byte only where one of its rules can begin, judged by the bytes
// next to it; at every byte passed over, at_trigger() and anchored() would give up at once, so
// what the scan finds is the same. It stops at
// - "-", "_", ".", "=" always;
// - ":" before "/" ("://"), "A" (Firebase, Telegram) or a blank, or after "n", "N" or a quote
//   ("Authorization:"), "s" ("Private-Lines:") or a blank: where an assignment's name has no
//   quotes, its ":" is followed by a blank;
// - a word letter (kWordLetters) where no letter, digit or "_" stands before it and a byte that
//   can be its prefix's second follows (kSecondLetters); "A" also after "_" (the AWS and Google
//   keys);
// - "J" after "ey" (a JSON Web Token), "K" and "w" after "s" ("SecretAccessKey", "passw"), "~"
//   after "Q" (an Azure secret).
constexpr bool always_stops(unsigned char c) { return c == '-' || c == '_' || c == '.' || c == '='; }

constexpr std::array<bool, 256> make_second_letters() {
  std::array<bool, 256> t{};
  for (unsigned char c : std::string_view("eEKSI")) t[c] = true;  // "bearer", AKIA, ASIA, AIza
  for (const Rule& r : kRules)
    if (r.prefix.size() > 1 && anchor_of(r.prefix) == 0 && !r.dotted) t[static_cast<unsigned char>(r.prefix[1])] = true;
  return t;
}
constexpr auto kSecondLetters = make_second_letters();

constexpr bool stop_covers(unsigned char c) {
  return always_stops(c) || c == ':' || kWordLetters[c] || c == 'A' || c == 'J' || c == 'K' || c == 'w' || c == '~' ||
         c == 'a';
}
static_assert(
    [] {
      for (int c = 0; c < 256; ++c)
        if (kTriggers[c] && !stop_covers(static_cast<unsigned char>(c))) return false;
      return true;
    }(),
    "every trigger byte needs its condition in stop_at() and stops16()");

// Whether an escape of an address stands right before i: "%20", "%22", "%3A" (any case), so
// that "Authorization%3A%20Bearer%20…" is read as written before it was encoded.
bool url_encoded_before(std::string_view t, std::size_t i) {
  if (i < 3 || t[i - 3] != '%') return false;
  const char a = t[i - 2], b = t[i - 1];
  return (a == '2' && (b == '0' || b == '2')) || (a == '3' && (b == 'A' || b == 'a'));
}

bool stop_at(std::string_view t, std::size_t i) {
  const auto c = static_cast<unsigned char>(t[i]);
  if (!kTriggers[c]) return false;
  if (always_stops(c)) return true;
  const auto p1 = static_cast<unsigned char>(i > 0 ? t[i - 1] : ' ');
  if (i + 1 == t.size()) return c == ':';
  const auto n1 = static_cast<unsigned char>(t[i + 1]);
  if (c == ':')
    return n1 == '/' || n1 == 'A' || n1 == ' ' || n1 == '\t' || p1 == 'n' || p1 == 'N' || p1 == '"' || p1 == '\'' ||
           p1 == 's' || p1 == ' ' || p1 == '\t';
  if ((kWordLetters[c] || c == 'A') && kSecondLetters[n1] && !is(p1, c == 'A' ? kAlnum : kWord)) return true;
  if ((c == 'b' || c == 'B') && url_encoded_before(t, i) && (n1 == 'e' || n1 == 'E')) return true;
  switch (c) {
    case 'a': return p1 == 'd' && n1 == 'p';
    case 'J': return p1 == 'y' && i >= 2 && t[i - 2] == 'e';
    case 'K':
    case 'w': return p1 == 's';
    case '~': return p1 == 'Q';
    default: return false;
  }
}

#if defined(__SSE2__)
template <std::size_t N>
constexpr auto list_of(const std::array<bool, 256>& set) {
  std::array<char, N> l{};
  std::size_t n = 0;
  for (int c = 0; c < 256; ++c)
    if (set[c]) l[n++] = static_cast<char>(c);
  return l;
}
constexpr std::size_t count_of(const std::array<bool, 256>& set) {
  std::size_t n = 0;
  for (bool b : set) n += b ? 1 : 0;
  return n;
}
constexpr auto kWordLetterList = list_of<count_of(kWordLetters)>(kWordLetters);
// The second letters but the capitals, which are tested as one range.
constexpr std::array<bool, 256> kSecondNotCapitals = [] {
  std::array<bool, 256> t = kSecondLetters;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = false;
  return t;
}();
constexpr auto kSecondNotCapitalList = list_of<count_of(kSecondNotCapitals)>(kSecondNotCapitals);

// The bytes of x that equal one of the list's, the compares written out.
template <std::size_t N, std::size_t... k>
__m128i equal_any(__m128i x, const std::array<char, N>& list, std::index_sequence<k...>) {
  __m128i l = _mm_setzero_si128();
  ((l = _mm_or_si128(l, _mm_cmpeq_epi8(x, _mm_set1_epi8(list[k])))), ...);
  return l;
}
template <std::size_t N>
__m128i equal_any(__m128i x, const std::array<char, N>& list) {
  return equal_any(x, list, std::make_index_sequence<N>());
}

// stop_at() for the 16 bytes at p, sixteen at a time: bit k for p[k]. Reads the two bytes before
// p and the one after the sixteen.
inline unsigned stops16(const char* p) {
  const auto load = [](const char* q) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(q)); };
  const auto eq = [](__m128i x, char c) { return _mm_cmpeq_epi8(x, _mm_set1_epi8(c)); };
  const auto either = [](__m128i a, __m128i b) { return _mm_or_si128(a, b); };
  // lo <= x <= hi, unsigned: x - lo saturates to nothing past hi - lo.
  const auto within = [](__m128i x, char lo, char hi) {
    const __m128i d = _mm_sub_epi8(x, _mm_set1_epi8(lo));
    return _mm_cmpeq_epi8(_mm_subs_epu8(d, _mm_set1_epi8(static_cast<char>(hi - lo))), _mm_setzero_si128());
  };
  const __m128i v = load(p), p1 = load(p - 1), p2 = load(p - 2), n1 = load(p + 1);
  const __m128i alnum1 = either(within(p1, '0', '9'), within(either(p1, _mm_set1_epi8(0x20)), 'a', 'z'));
  const __m128i word1 = either(alnum1, eq(p1, '_'));
  const __m128i blank1 = either(eq(p1, ' '), eq(p1, '\t'));
  __m128i m = either(either(eq(v, '-'), eq(v, '_')), either(eq(v, '.'), eq(v, '=')));
  const __m128i colon_next = either(either(eq(n1, '/'), eq(n1, 'A')), either(eq(n1, ' '), eq(n1, '\t')));
  const __m128i colon_prev =
      either(either(either(eq(p1, 'n'), eq(p1, 'N')), either(eq(p1, '"'), eq(p1, '\''))), either(eq(p1, 's'), blank1));
  m = either(m, _mm_and_si128(eq(v, ':'), either(colon_next, colon_prev)));
  const __m128i second = either(within(n1, 'A', 'Z'), equal_any(n1, kSecondNotCapitalList));
  m = either(m, _mm_and_si128(second, _mm_andnot_si128(word1, equal_any(v, kWordLetterList))));
  m = either(m, _mm_and_si128(second, _mm_andnot_si128(alnum1, eq(v, 'A'))));
  m = either(m, _mm_and_si128(eq(v, 'J'), _mm_and_si128(eq(p1, 'y'), eq(p2, 'e'))));
  m = either(m, _mm_and_si128(either(eq(v, 'K'), eq(v, 'w')), eq(p1, 's')));
  m = either(m, _mm_and_si128(eq(v, '~'), eq(p1, 'Q')));
  m = either(m, _mm_and_si128(eq(v, 'a'), _mm_and_si128(eq(p1, 'd'), eq(n1, 'p'))));
  // "b" or "B" after "%20", "%22" or "%3A" and before "e" or "E" (the third byte back is not
  // read: stopping at "20Be" without the "%" costs one look).
  const __m128i b_letter = either(eq(v, 'b'), eq(v, 'B'));
  const __m128i escape = either(_mm_and_si128(eq(p2, '2'), either(eq(p1, '0'), eq(p1, '2'))),
                                _mm_and_si128(eq(p2, '3'), either(eq(p1, 'A'), eq(p1, 'a'))));
  m = either(m, _mm_and_si128(_mm_and_si128(b_letter, escape), either(eq(n1, 'e'), eq(n1, 'E'))));
  return static_cast<unsigned>(_mm_movemask_epi8(m));
}
#endif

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
bool starts_word(std::string_view t, std::size_t i, std::uint16_t cls) {
  return i == 0 || !is(static_cast<unsigned char>(t[i - 1]), cls);
}

// The end of the run of class `cls` from i.
std::size_t run_end(std::string_view t, std::size_t i, std::uint16_t cls) {
  while (i < t.size() && is(static_cast<unsigned char>(t[i]), cls)) ++i;
  return i;
}

bool holds(std::string_view t, std::size_t b, std::size_t e, std::uint16_t cls) {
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

// ---- names and values of assignments ---------------------------------------------------------

// The name's parts in capitals: split at "_", "-", "." and where a small letter meets a capital
// ("apiKey" is API, KEY).
std::vector<std::string> name_parts(std::string_view name) {
  std::vector<std::string> parts(1);
  for (std::size_t k = 0; k < name.size(); ++k) {
    const char c = name[k];
    if (c == '_' || c == '-' || c == '.') {
      if (!parts.back().empty()) parts.emplace_back();
      continue;
    }
    if (c >= 'A' && c <= 'Z' && k > 0 && name[k - 1] >= 'a' && name[k - 1] <= 'z' && !parts.back().empty())
      parts.emplace_back();
    parts.back().push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c);
  }
  if (parts.back().empty()) parts.pop_back();
  return parts;
}

// Last parts that make a name about a secret rather than the secret itself ("password_file",
// "secretName", "token_type", "auth_url").
constexpr std::string_view kAboutParts[] = {
    "NAME",    "NAMES",    "FILE",    "FILES",    "PATH",   "DIR",      "URL",        "URI",      "URLS",
    "URIS",    "ENDPOINT", "HOST",    "PORT",     "TYPE",   "TYPES",    "KIND",       "COUNT",    "SIZE",
    "LENGTH",  "LEN",      "LIMIT",   "MAX",      "MIN",    "MODE",     "FIELD",      "HEADER",   "PARAM",
    "FORMAT",  "PROMPT",   "LABEL",   "TTL",      "EXPIRY", "EXPIRES",  "EXPIRATION", "LIFETIME", "TIMEOUT",
    "USER",    "USERNAME", "ENABLED", "REQUIRED", "POLICY", "METHOD",   "ALGORITHM",  "ALG",      "SCOPE",
    "SCOPES",  "PREFIX",   "REF",     "LOCATION", "REGION", "PROVIDER", "HELPER",     "CMD",      "COMMAND",
    "ENV",     "VAR",      "SOURCE",  "VERSION",  "ISSUER", "AUDIENCE", "IN",         "AT",       "HASH",
    "STORE",   "BACKEND",  "LEVEL",   "STRENGTH", "CHARS",  "RULES",    "ID",         "IDS",      "KEYRING",
    "MANAGER", "SERVICE",  "HDR",     "STDIN",
};

// What stands before KEY in names of keys that are not secrets: a table's, a map's, a cache's
// or a keyboard's keys, and public halves.
constexpr std::string_view kPlainKeyParts[] = {
    "PUBLIC", "PRIMARY", "FOREIGN", "SORT",        "PARTITION", "CACHE",  "HASH",   "RANGE", "LOOKUP",   "MAP",
    "DICT",   "ROW",     "COLUMN",  "HOT",         "SHORTCUT",  "UNIQUE", "INDEX",  "GROUP", "SEARCH",   "CLUSTER",
    "SHARD",  "ROUTING", "DEDUP",   "IDEMPOTENCY", "OBJECT",    "S3",     "BUCKET", "FILE",  "REGISTRY", "TRANSLATION",
    "I18N",   "MESSAGE", "STATE",   "CONFIG",      "SETTINGS",  "ENV",    "FIELD",  "JSON",  "SELF",
};

// Names that end in a secret's own word: PASS, CREDS and PSK in any case ("smtp_pass", "wpa-psk"),
// KEY after another part where the name is an environment variable's (capitals) or a header's
// ("APP_KEY", "LICENSE_KEY", "X-Auth-Key", "DD-APPLICATION-KEY"), not in code ("sort_key"), and a
// key's data ("client-key-data" of a kubeconfig).
bool secret_ending(std::string_view name, const std::vector<std::string>& parts) {
  const std::string& last = parts.back();
  if (last == "PASS" || last == "CREDS" || last == "PSK") return true;
  if (parts.size() < 2) return false;
  const std::string& before = parts[parts.size() - 2];
  if (last == "DATA") return before == "KEY";
  if (last != "KEY") return false;
  if (holds(name, 0, name.size(), kLower) && name.find('-') == std::string_view::npos) return false;
  for (std::string_view plain : kPlainKeyParts)
    if (before == plain) return false;
  return true;
}

// Whether a name holds PASSWORD, PASSWD, PWD, SECRET, TOKEN, API_KEY, APIKEY, ACCESS_KEY,
// PRIVATE_KEY, AUTH or CREDENTIAL as the assignments of config files write them. "max_tokens",
// "tokenizer", "author" and "authentication" do not.
bool secret_word(std::string_view name) {
  // Every name the words below accept holds one of these stems, in any case; most names hold
  // none and are passed over without being taken apart.
  bool maybe = false;
  for (std::size_t k = 0; k + 3 <= name.size() && !maybe; ++k) {
    switch (lower(name[k])) {
      case 'p': maybe = at_ci(name, k, "pass") || at_ci(name, k, "pwd") || at_ci(name, k, "psk"); break;
      case 's': maybe = at_ci(name, k, "secret"); break;
      case 't': maybe = at_ci(name, k, "token"); break;
      case 'k': maybe = at_ci(name, k, "key"); break;
      case 'a': maybe = at_ci(name, k, "auth"); break;
      case 'c': maybe = at_ci(name, k, "cred"); break;
      default: break;
    }
  }
  if (!maybe) return false;
  const auto parts = name_parts(name);
  if (parts.empty()) return false;
  for (std::string_view about : kAboutParts)
    if (parts.back() == about) return false;
  if (secret_ending(name, parts)) return true;
  std::string joined;
  for (const auto& p : parts) {
    if (p == "PWD" || p == "AUTH" || (p.starts_with("AUTH") && p.size() > 4 && p[4] != 'O' && p[4] != 'E')) return true;
    joined += p;
    joined += '_';
  }
  for (std::string_view w : {"PASSWORD", "PASSWD", "SECRET", "CREDENTIAL", "API_KEY", "APIKEY", "ACCESS_KEY",
                             "ACCESSKEY", "PRIVATE_KEY", "PRIVATEKEY"})
    if (joined.find(w) != std::string::npos) return true;
  for (std::size_t k = joined.find("TOKEN"); k != std::string::npos; k = joined.find("TOKEN", k + 5)) {
    const char next = k + 5 < joined.size() ? joined[k + 5] : '_';
    if (next != 'S' && next != 'I' && next != 'Z') return true;
  }
  return false;
}

bool starts_ci(std::string_view v, std::string_view lit) { return at_ci(v, 0, lit); }

// A value that documentation, templates and examples write in place of a secret.
bool placeholder(std::string_view v) {
  if (v.size() < 6) return true;
  if (!holds(v, 0, v.size(), kLower | kDigit)) return true;  // capitals and marks: "YOUR_KEY", "••••"
  const char f = v.front();
  if (f == '$' || f == '%' || f == '/' || f == '~' || f == '*' || v.starts_with("{{") || v.starts_with("./") ||
      v.starts_with("../"))
    return true;
  if (f == '<' && v.back() == '>') return true;
  if (v.find("://") != std::string_view::npos) return true;  // an address: its user information has its own rule
  // No letters and a "." or ":" or "-": a version, a date, an address or an OID ("1.3.6.1.5.5.7.3.1").
  if (!holds(v, 0, v.size(), kLetters) && v.find_first_of(".:-") != std::string_view::npos) return true;
  for (std::string_view w : {"xxx", "...", "changeme", "change_me", "change-me", "your", "replace", "insert", "example",
                             "dummy", "placeholder", "redacted", "[redacted]", "undefined", "enter_", "enter-"})
    if (starts_ci(v, w)) return true;
  for (std::string_view w : {"secret", "password", "sample", "testing", "nothing", "hidden"})
    if (v.size() == w.size() && starts_ci(v, w)) return true;
  return false;
}

// A line of a .netrc entry: its first word is one of the file's keywords.
bool netrc_keyword_line(std::string_view line) {
  std::size_t k = 0;
  while (k < line.size() && blank(line[k])) ++k;
  for (std::string_view w : {"machine ", "default", "login ", "password ", "passwd ", "account ", "macdef "})
    if (at(line, k, w)) return true;
  return false;
}

// A word of a log line's time stamp: "2026-12-27T08:00:01.5Z", "[2026-12-27", "08:00:01,123]".
bool time_word(std::string_view w) {
  if (w.empty()) return false;
  bool mark = false;
  for (char c : w) {
    if (c == '-' || c == ':' || c == '/') mark = true;
    else if (!((c >= '0' && c <= '9') || c == 'T' || c == 'Z' || c == '.' || c == ',' || c == '+' || c == '[' ||
               c == ']'))
      return false;
  }
  return mark;
}

bool digits(std::string_view w) { return !w.empty() && w.find_first_not_of("0123456789") == std::string_view::npos; }

// A log line's level: capitals ("INFO", "WARN") or one of the small words loggers print.
bool level_word(std::string_view w) {
  if (w.size() < 3 || w.size() > 8) return false;
  if (w.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ") == std::string_view::npos) return true;
  for (std::string_view l : {"info", "debug", "warn", "warning", "error", "trace", "fatal", "notice"})
    if (w == l) return true;
  return false;
}

bool month_word(std::string_view w) {
  for (std::string_view m : {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"})
    if (w == m) return true;
  return false;
}

// A log line's start before what it logs: a time stamp (or syslog's month and day), then times,
// numbers, levels, "[…]" and "source:" words ("2026-12-27 08:00:01,5 INFO [main] app:"). Syslog
// names its host after the time.
bool log_prefix(std::string_view p) {
  std::size_t words = 0, pos = 0;
  bool syslog = false;
  while (pos < p.size()) {
    const std::size_t end = std::min(p.find_first_of(" \t", pos), p.size());
    const std::string_view w = p.substr(pos, end - pos);
    pos = end;
    while (pos < p.size() && blank(p[pos])) ++pos;
    if (++words > 7) return false;
    if (words == 1) {
      syslog = month_word(w);
      if (!syslog && !(time_word(w) && (w[0] == '[' || (w[0] >= '0' && w[0] <= '9')))) return false;
      continue;
    }
    const bool bracketed = w.front() == '[' && (w.back() == ']' || w.ends_with("]:"));
    if (time_word(w) || digits(w) || level_word(w) || bracketed || w.back() == ':' || (syslog && words == 4)) continue;
    return false;
  }
  return words > 0;
}

// grep's "path:" and "path:12:" (and a column's "12:5:"), no blank in the path.
bool grep_prefix(std::string_view p) {
  const std::size_t colon = p.find(':');
  if (colon == 0 || colon == std::string_view::npos || p.back() != ':') return false;
  for (std::size_t k = 0; k < colon; ++k)
    if (blank(p[k]) || p[k] == '"' || p[k] == '\'' || p[k] == '=') return false;
  std::size_t groups = 0;
  for (std::size_t k = colon + 1; k < p.size(); ++groups) {
    const std::size_t e = p.find(':', k);
    if (!digits(p.substr(k, e - k)) || groups == 2) return false;
    k = e + 1;
  }
  return true;
}

// What may stand before an assignment at a line's start (blanks after it dropped): a diff's "+"
// or "-", curl's "> " and "< ", grep's path and line number, a log line's time stamp.
bool known_prefix(std::string_view p) {
  if (p.size() == 1) return p[0] == '+' || p[0] == '-' || p[0] == '>' || p[0] == '<';
  return grep_prefix(p) || log_prefix(p);
}

// What a scan carries from one line to the next in the line-by-line form: a block whose end line
// has not come yet, and whether the last line was one of a .netrc entry.
struct ScanState {
  std::string_view open_end;  // the end line's literal of an open block, or empty
  bool netrc_line = false;
};

class Scanner {
 public:
  Scanner(std::string_view t, std::vector<Span>& out, ScanState& state) : t_(t), out_(out), state_(state) {}

  // Sixteen bytes at a time where the two bytes before them and the one after are in the text
  // (the tail as the sixteen before the last byte, the bits before i dropped); one at a time at
  // the text's start, its last byte and in a text of fewer than 19 bytes.
  void run() {
    const std::size_t n = t_.size();
    std::size_t i = 0;
    while (i < n) {
      std::size_t base = i, width = 1;
      unsigned m;
#if defined(__SSE2__)
      if (i >= 2 && n >= 19 && i + 1 < n) {
        base = std::min(i, n - 17);
        width = 16;
        m = stops16(t_.data() + base) & (~0u << (i - base));
      } else
#endif
      {
        m = stop_at(t_, i) ? 1u : 0u;
      }
      i = base + width;
      while (m != 0) {
        const std::size_t k = base + static_cast<std::size_t>(std::countr_zero(m));
        std::size_t resume = at_trigger(k);
        if (resume == k) resume = anchored(k);
        if (resume <= k) {
          m &= m - 1;
        } else if (resume >= base + width) {
          i = resume;
          break;
        } else {
          m &= ~0u << (resume - base);
        }
      }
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
      case 'b':
      case 'B': return bearer(i);
      case ':': {
        if (at(t_, i, "://")) return address(i);
        std::size_t r = header(i);
        if (r == i) r = firebase(i);
        if (r == i) r = telegram(i);
        if (r == i) r = putty(i);
        if (r == i) r = assignment(i);
        return r;
      }
      case '=': {
        const std::size_t r = header(i);
        return r == i ? assignment(i) : r;
      }
      case 'w': return netrc(i);
      case '~': return azure_secret(i);
      case 'a': return databricks(i);
      default: return i;
    }
  }

  // The vendors' rules anchored at i, the Discord and Terraform Cloud tokens a dot of theirs ends.
  std::size_t anchored(std::size_t i) {
    const Buckets& b = buckets_;
    const auto c = static_cast<unsigned char>(t_[i]);
    std::size_t r = i;
    if (rare_byte(static_cast<char>(c))) {
      // A rare byte is never a prefix's first: the rules are kept by the byte before it.
      if (i > 0) {
        const std::size_t slot = Buckets::slot(c, static_cast<unsigned char>(t_[i - 1]), false);
        if (b.in_use(slot)) r = vendor(b.rules[slot], i);
      }
    } else if (i + 1 < t_.size() && starts_word(t_, i, kWord)) {
      const std::size_t slot = Buckets::slot(c, static_cast<unsigned char>(t_[i + 1]), true);
      if (b.in_use(slot)) r = vendor(b.rules[slot], i);
      if (r == i && c == 'L') r = base64_pem(i);
      return r;
    }
    if (r == i && c == '.') {
      if (i >= 14 && at(t_, i, ".atlasv1.")) r = terraform(i - 14);
      if (i >= 17 && at(t_, i - 17, "pat")) r = vendor(b.one_letter, i - 17);
      for (std::size_t back = 24; r == i && back <= 26; ++back)
        if (i >= back && (t_[i - back] == 'M' || t_[i - back] == 'N' || t_[i - back] == 'O') &&
            starts_word(t_, i - back, kWord))
          r = vendor(b.one_letter, i - back);
    }
    return r;
  }

  // The rules of `list` whose anchor stands at i.
  std::size_t vendor(const std::vector<std::uint16_t>& list, std::size_t a) {
    const Buckets& b = buckets_;
    for (const auto k : list) {
      const Rule& r = kRules[k];
      const std::size_t off = b.anchor[k];
      if (a < off) continue;
      const std::size_t i = a - off;
      if (i < floor_ || !starts_word(t_, i, kWord) || !at(t_, i, r.prefix)) continue;
      const std::size_t body = i + r.prefix.size();
      std::size_t p = body;
      bool ok = true;
      for (const Run& part : r.runs) {
        if (part.cls == 0) break;
        const std::size_t e = run_end(t_, p, part.cls);
        const std::size_t len = e - p;
        if (len < part.min || (part.max != 0 && len > part.max)) {
          ok = false;
          break;
        }
        p = e;
        if (part.close) {
          if (p >= t_.size() || t_[p] != part.close) {
            ok = false;
            break;
          }
          ++p;
        }
      }
      if (!ok || (p < t_.size() && is(static_cast<unsigned char>(t_[p]), kWord))) continue;
      if (r.needs_digit && !holds(t_, body, p, kDigit)) continue;
      return add(r.keep_prefix ? body : i, p);
    }
    return a;
  }

  // Shapes whose rare part stands inside them, found at that part.
  std::size_t terraform(std::size_t b) {  // 14 letters and digits, ".atlasv1.", 60 to 70 more
    if (run_end(t_, b, kAlnum) != b + 14 || !at(t_, b + 14, ".atlasv1.")) return b;
    const std::size_t e = run_end(t_, b + 23, kKeyChars);
    if (e - (b + 23) < 60 || e - (b + 23) > 70) return b;
    return add(b, e);
  }

  std::size_t azure_secret(std::size_t i) {  // 3 characters, a digit, "Q~", 31 to 34 more
    constexpr std::uint16_t cls = kKeyChars | kTokenX;
    if (i < 5 || t_[i - 1] != 'Q' || !is(static_cast<unsigned char>(t_[i - 2]), kDigit)) return i;
    const std::size_t b = i - 5;
    for (std::size_t k = b; k < i - 1; ++k)
      if (!is(static_cast<unsigned char>(t_[k]), cls)) return i;
    if (b > 0 && is(static_cast<unsigned char>(t_[b - 1]), cls)) return i;
    const std::size_t e = run_end(t_, i + 1, cls);
    if (e - (i + 1) < 31 || e - (i + 1) > 34) return i;
    return add(b, e);
  }

  std::size_t firebase(std::size_t i) {  // "AAAA" and 7 characters, ":APA91b", 100 or more
    if (i < 11 || !at(t_, i, ":APA91b") || !at(t_, i - 11, "AAAA") || run_end(t_, i - 7, kKeyChars) != i ||
        !starts_word(t_, i - 11, kKeyChars))
      return i;
    const std::size_t e = run_end(t_, i + 7, kKeyChars);
    if (e - (i + 7) < 100) return i;
    return add(i - 11, e);
  }

  std::size_t mailchimp(std::size_t i) {  // 32 hex digits, "-us" and the data centre's number
    if (i < 32 || !at(t_, i, "-us") || run_end(t_, i - 32, kHex) != i || !starts_word(t_, i - 32, kWord)) return i;
    const std::size_t e = run_end(t_, i + 3, kDigit);
    if (e - (i + 3) < 1 || e - (i + 3) > 2 || (e < t_.size() && is(static_cast<unsigned char>(t_[e]), kWord))) return i;
    return add(i - 32, e);
  }

  // Mailgun's keys since 2023: 32 hex digits, "-", 8, "-", 8 (found at the first dash).
  std::size_t mailgun(std::size_t i) {
    // The 8 digits after the dash first: most dashes are followed by anything else.
    if (i < 32 || i + 9 >= t_.size() || t_[i + 9] != '-') return i;
    const std::size_t a = run_end(t_, i + 1, kHex);
    if (a != i + 9 || run_end(t_, i - 32, kHex) != i || !starts_word(t_, i - 32, kWord)) return i;
    const std::size_t e = run_end(t_, a + 1, kHex);
    if (e - (a + 1) != 8 || (e < t_.size() && is(static_cast<unsigned char>(t_[e]), kWord | kDash))) return i;
    return add(i - 32, e);
  }

  // Databricks' tokens: "dapi", 32 hex digits and an optional "-" and digit (found at the "a").
  std::size_t databricks(std::size_t i) {
    if (i < 1 || !at(t_, i - 1, "dapi") || !starts_word(t_, i - 1, kWord)) return i;
    std::size_t e = run_end(t_, i + 3, kHex);
    if (e - (i + 3) != 32) return i;
    if (e + 1 < t_.size() && t_[e] == '-' && is(static_cast<unsigned char>(t_[e + 1]), kDigit))
      e = run_end(t_, e + 1, kDigit);
    if (e < t_.size() && is(static_cast<unsigned char>(t_[e]), kWord)) return i;
    return add(i - 1, e);
  }

  // A private key's PEM text in base64, as kubeconfig's client-key-data and Kubernetes secrets
  // hold it: "LS0tLS1CRUdJTi" is "-----BEGIN"; the label, decoded, names a private key.
  std::size_t base64_pem(std::size_t i) {
    if (!at(t_, i, "LS0tLS1CRUdJTi")) return i;
    const std::size_t e = run_end(t_, i, kBase64);
    if (e - i < 64) return i;
    const auto head = text::base64_decode(t_.substr(i, 64));
    if (!head || head->find("PRIVATE KEY") == std::string::npos) return e;
    return add(i, e);
  }

  std::size_t add(std::size_t b, std::size_t e, bool remove = false) {
    if (b < floor_) b = floor_;
    if (e <= b) return e;
    out_.push_back({b, e, remove});
    floor_ = e;
    return e;
  }

  std::size_t dash(std::size_t i) {
    if (const std::size_t r = mailchimp(i); r > i) return r;
    if (const std::size_t r = mailgun(i); r > i) return r;
    if (const std::size_t r = command_credential(i); r > i) return r;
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
    if (!at(t_, i, "----")) return i;
    if (at(t_, i, "-----BEGIN ")) return pem(i, 11, "-----", "-----END ");
    // The same in an address or a form: the blanks written "%20" or "+".
    if (at(t_, i, "-----BEGIN%20")) return pem(i, 13, "-----", "-----END%20", "%20");
    if (at(t_, i, "-----BEGIN+")) return pem(i, 11, "-----", "-----END+", "+");
    if (at(t_, i, "---- BEGIN ")) return pem(i, 11, " ----", "---- END ");  // SSH2 (RFC 4716) keys
    if (at(t_, i, "-----END ")) return orphan_end(i, 9, "-----");
    if (at(t_, i, "---- END ")) return orphan_end(i, 9, " ----");
    return i;
  }

  // The label of a PEM header line at `label`, closed by `closer` on the same line, if it names a
  // private key (RSA, EC, DSA, OpenSSH, PKCS #8, encrypted, PGP, SSH2); npos otherwise.
  std::size_t private_label(std::size_t label, std::string_view closer, std::string_view space = " ") const {
    // The header line is short; looking no further keeps the scan linear.
    const std::string_view head = t_.substr(label, std::min<std::size_t>(t_.size() - label, 64));
    const std::size_t rel = head.find(closer);
    if (rel == std::string_view::npos) return std::string_view::npos;
    const std::string_view name = head.substr(0, rel);
    if (name.find('\n') != std::string_view::npos ||
        name.find("PRIVATE" + std::string(space) + "KEY") == std::string_view::npos)
      return std::string_view::npos;
    return label + rel;
  }

  // A PEM block whose header line names a private key, to its end line (or the end of the text,
  // which the line-by-line form carries on to the next lines).
  std::size_t pem(std::size_t i, std::size_t skip, std::string_view closer, std::string_view end,
                  std::string_view space = " ") {
    const std::size_t close = private_label(i + skip, closer, space);
    if (close == std::string_view::npos) return i;
    const std::size_t end_line = t_.find(end, close + closer.size());
    if (end_line == std::string_view::npos) {
      state_.open_end = end;
      return add(i, t_.size());
    }
    const std::size_t end_close = t_.find(closer, end_line + end.size());
    return add(i, end_close == std::string_view::npos ? t_.size() : end_close + closer.size());
  }

  // The end line of a private key whose start is not in the text (the tail of a longer output):
  // the base64 lines right before it go with it.
  std::size_t orphan_end(std::size_t i, std::size_t skip, std::string_view closer) {
    const std::size_t close = private_label(i + skip, closer);
    if (close == std::string_view::npos) return i;
    std::size_t b = i;
    while (b > floor_) {
      std::size_t line = b - 1;  // the line feed ending the line before
      if (t_[line] != '\n') break;
      std::size_t k = line;
      while (k > floor_ && t_[k - 1] != '\n') --k;
      std::string_view l = t_.substr(k, line - k);
      if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
      if (l.empty() || run_end(l, 0, kBase64) != l.size()) break;
      b = k;
    }
    if (i - b < 16) return close + closer.size();
    return add(b, close + closer.size());
  }

  // A PuTTY key file's private part: "Private-Lines: N", the lines, and its "Private-MAC:" line.
  std::size_t putty(std::size_t i) {
    if (i < 13 || !at(t_, i - 13, "Private-Lines") || !starts_word(t_, i - 13, kKeyChars)) return i;
    const std::size_t mac = t_.find("Private-MAC:", i);
    if (mac == std::string_view::npos) {
      state_.open_end = "Private-MAC:";
      return add(i - 13, t_.size());
    }
    const std::size_t eol = t_.find('\n', mac);
    return add(i - 13, eol == std::string_view::npos ? t_.size() : eol);
  }

  // Telegram bot tokens: the bot's number, ":", "AA" and 33 more characters.
  std::size_t telegram(std::size_t i) {
    std::size_t b = i;
    while (b > 0 && i - b <= 10 && is(static_cast<unsigned char>(t_[b - 1]), kDigit)) --b;
    if (i - b < 8 || i - b > 10 || !starts_word(t_, b, kWord) || !at(t_, i + 1, "AA")) return i;
    const std::size_t e = run_end(t_, i + 3, kKeyChars);
    if (e - (i + 3) != 33) return i;
    return add(b, e);
  }

  std::size_t underscore(std::size_t i) {
    // gh[pousr]_ and 36 or more letters and digits, as GitHub writes them.
    if (i >= 3 && t_[i - 3] == 'g' && t_[i - 2] == 'h' &&
        std::string_view("pousr").find(t_[i - 1]) != std::string_view::npos && starts_word(t_, i - 3, kWord)) {
      const std::size_t e = run_end(t_, i + 1, kAlnum);
      if (e - (i + 1) >= 36 && !is(static_cast<unsigned char>(e < t_.size() ? t_[e] : ' '), kWord))
        return add(i - 3, e);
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

  // The blank between a scheme and its value at v, as written or escaped ("%20", "+"): its
  // length, or 0.
  std::size_t scheme_gap(std::size_t v) const {
    if (v >= t_.size()) return 0;
    if (blank(t_[v])) return run_end_blank(v) - v;
    if (at(t_, v, "%20")) return 3;
    return t_[v] == '+' ? 1 : 0;
  }
  std::size_t run_end_blank(std::size_t v) const {
    while (v < t_.size() && blank(t_[v])) ++v;
    return v;
  }

  // The value of an Authorization header or member, at its ":" or "=": the name and the scheme
  // (any: Bearer, Basic, Token, SSWS, ApiKey, …) stay; a value without a scheme goes whole.
  std::size_t header(std::size_t i) {
    std::size_t k = i;
    if (k > 0 && (t_[k - 1] == '"' || t_[k - 1] == '\'')) --k;
    if (k < 13 || !at_ci(t_, k - 13, "authorization")) return i;
    std::size_t v = i + 1;
    while (v < t_.size() && (blank(t_[v]) || t_[v] == '"' || t_[v] == '\'')) ++v;
    const std::size_t se = run_end(t_, v, kAlnum | kDash | kUnderscore);
    const bool known =
        (se - v == 6 && at_ci(t_, v, "bearer")) || (se - v == 5 && (at_ci(t_, v, "basic") || at_ci(t_, v, "token")));
    const std::size_t gap = scheme_gap(se);
    const bool encoded = gap == 3 || (gap == 1 && t_[se] == '+');
    const std::uint16_t cls = encoded ? kBearerChars | kPercent : kBearerChars;
    if (se > v && gap > 0) {
      const std::size_t w = se + gap;
      const std::size_t e = run_end(t_, w, cls);
      if (known) return real_value(w, e) ? add(w, e) : std::max(i, e);
      return token_like(w, e) ? add(w, e) : std::max(i, se);
    }
    // No scheme: the credential alone ("Authorization: 3f9a…").
    const std::size_t e = run_end(t_, v, kBearerChars);
    return !known && token_like(v, e) ? add(v, e) : i;
  }

  // A value after an unknown scheme or none that is a credential, not a word of a sentence
  // ("Authorization: Required for this call"): 8 or more characters holding a letter and a
  // digit, or 20 or more holding both letter cases.
  bool token_like(std::size_t v, std::size_t e) const {
    if (e - v >= 8 && holds(t_, v, e, kDigit) && holds(t_, v, e, kLetters)) return true;
    return e - v >= 20 && holds(t_, v, e, kLower) && holds(t_, v, e, kUpper);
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
    const bool encoded = url_encoded_before(t_, i);
    if (!(starts_word(t_, i, kWord) || encoded) || !at_ci(t_, i, "bearer")) return i;
    std::size_t v = i + 6;
    if (encoded && at(t_, v, "%20")) {
      v += 3;
    } else {
      if (v >= t_.size() || !blank(t_[v])) return i;
      while (v < t_.size() && blank(t_[v])) ++v;
    }
    std::size_t e = run_end(t_, v, encoded ? kBearerChars | kPercent : kBearerChars);
    if (e == v) return i;
    if (after_authorization(i)) return real_value(v, e) ? add(v, e) : e;
    while (e > v && t_[e - 1] == '.') --e;  // the full stop of a sentence
    const std::size_t len = e - v;
    const bool marked = holds(t_, v, e, kDigit | kUnderscore | kDash | kB64 | kTokenX);  // "abc.def", "tok123"
    const bool not_a_word = marked || holds(t_, v + 1, e, kUpper);
    if ((marked && len >= 6) || (len >= 20 && not_a_word)) return add(v, e);
    return i;
  }

  // ---- values assigned to secret names -------------------------------------------------------

  enum class Form { line, member, connection, query, npmrc, command, header, env_string };

  // A value assigned to a name that holds a secret word, at its ":" or "=" (i): in .env and export
  // lines, YAML, INI and TOML, JSON members, connection strings ("…;Password=…;"), query
  // parameters, .npmrc entries and `NAME=value` arguments of a command line. The name and the
  // separator stay; placeholders, references, paths and code stay.
  std::size_t assignment(std::size_t i) {
    const char sep = t_[i];
    std::size_t j = i;
    std::size_t gap = 0;
    while (j > 0 && blank(t_[j - 1]) && gap < 8) --j, ++gap;
    char quote = 0;
    if (j > 0 && (t_[j - 1] == '"' || t_[j - 1] == '\'')) quote = t_[--j];
    // A ":" after a name without quotes is a line's only ("password: x"): not "08:00", "std::".
    if (sep == ':' && !quote && i + 1 < t_.size() && !blank(t_[i + 1])) return i;
    const std::size_t name_end = j;
    std::size_t nb = j;
    while (nb > 0 && name_end - nb < 64 && name_char(t_[nb - 1])) --nb;
    if (nb == name_end || (nb > 0 && name_char(t_[nb - 1]))) return i;
    std::size_t before = nb;
    if (quote) {
      if (nb == 0 || t_[nb - 1] != quote) return i;
      before = nb - 1;
    }
    const std::string_view name = t_.substr(nb, name_end - nb);
    if (quote && sep == ':' && name == "value") return sensitive_output(i, nb);
    if (!secret_word(name)) return i;

    const std::optional<Form> chosen = form_of(i, name, nb, before, quote, gap);
    if (!chosen) return i;
    const Form form = *chosen;
    std::size_t v = i + 1;
    if (form != Form::command && form != Form::query)
      while (v < t_.size() && blank(t_[v])) ++v;
    if (form == Form::header || form == Form::env_string) {
      // A header inside a quoted argument, an environment entry inside a JSON string: the value
      // runs to the quote that closes them.
      const char closer = t_[before - 1];
      std::size_t e = v;
      while (e < t_.size() && !value_end(form, t_[e]) && e - v < 4096) ++e;
      const std::string_view value = t_.substr(v, e - v);
      if (e >= t_.size() || t_[e] != closer || value.empty() || placeholder(value) || code(value)) return i;
      return add(v, e);
    }
    if (v < t_.size() && (t_[v] == '"' || t_[v] == '\'')) {
      const char q = t_[v];
      std::size_t e = v + 1;
      while (e < t_.size() && t_[e] != q && t_[e] != '\n' && e - v < 4096) e += t_[e] == '\\' ? 2 : 1;
      if (e >= t_.size() || t_[e] != q) return i;
      const std::string_view value = t_.substr(v + 1, e - v - 1);
      // A rejected value is still scanned: a key or a PEM block may stand inside it. A string
      // that an expression goes on after (`auth = "Basic " + b64`) is code.
      if (placeholder(value) || prose(value) || !after_string(form, e + 1)) return i;
      return add(v + 1, e);
    }
    if (form == Form::member) return i;  // JSON: only strings; numbers and names are not secrets
    std::size_t e = v;
    while (e < t_.size() && !value_end(form, t_[e])) ++e;
    std::string_view value = t_.substr(v, e - v);
    if (value.empty() || placeholder(value) || code(value)) return i;
    if (form == Form::line && !rest_is_comment(e)) return i;
    if (form == Form::line && indented(before) && identifier(value)) return i;  // code in a block
    return add(v, e);
  }

  static bool name_char(char c) { return is(static_cast<unsigned char>(c), kWord | kDash) || c == '.'; }

  // Terraform's state and `terraform output -json`: the "value" string of an output whose object
  // says "sensitive": true, before or after it (at the ":" after "value", whose name starts at nb).
  std::size_t sensitive_output(std::size_t i, std::size_t nb) {
    std::size_t v = i + 1;
    while (v < t_.size() && blank(t_[v])) ++v;
    if (v >= t_.size() || t_[v] != '"') return i;
    std::size_t e = v + 1;
    while (e < t_.size() && t_[e] != '"' && t_[e] != '\n' && e - v < 4096) e += t_[e] == '\\' ? 2 : 1;
    if (e >= t_.size() || t_[e] != '"' || e == v + 1) return i;
    std::size_t open = nb;
    while (open > 0 && t_[open - 1] != '{' && t_[open - 1] != '}' && nb - open < 512) --open;
    std::size_t close = e;
    while (close < t_.size() && t_[close] != '}' && t_[close] != '{' && close - e < 512) ++close;
    if (open == 0 || t_[open - 1] != '{' || close >= t_.size() || t_[close] != '}') return i;
    const std::string_view object = t_.substr(open, close - open);
    for (std::size_t k = object.find("\"sensitive\""); k != std::string_view::npos;
         k = object.find("\"sensitive\"", k + 1)) {
      const std::size_t at_value = after_separator(object, k + 11);
      if (at_value != std::string_view::npos && at(object, at_value, "true")) return add(v + 1, e);
    }
    return i;
  }

  // Whether one of `programs` is the command of the line before i (within 256 bytes): a word
  // of its own, after the line's start, a blank, a path's "/", a shell's ";", "|", "&", "(",
  // grep's ":" before the line it found or a diff's "+" and "-".
  bool command_before(std::size_t i, std::initializer_list<std::string_view> programs) const {
    std::size_t ls = i;
    while (ls > 0 && t_[ls - 1] != '\n' && i - ls < 256) --ls;
    const std::string_view line = t_.substr(ls, i - ls);
    for (std::string_view p : programs)
      for (std::size_t k = line.find(p); k != std::string_view::npos; k = line.find(p, k + 1)) {
        const bool starts = k == 0 || std::string_view(" \t/;|&(:+-").find(line[k - 1]) != std::string_view::npos;
        if (starts && k + p.size() < line.size() && blank(line[k + p.size()])) return true;
      }
    return false;
  }

  // The end of a command-line argument at v: quoted to its quote, else to a blank; npos when it
  // is not closed on its line.
  std::size_t argument_end(std::size_t v) const {
    if (v < t_.size() && (t_[v] == '"' || t_[v] == '\'')) {
      const std::size_t e = t_.find_first_of(std::string_view(t_[v] == '"' ? "\"\n" : "'\n"), v + 1);
      return e == std::string_view::npos || t_[e] == '\n' ? std::string_view::npos : e + 1;
    }
    std::size_t e = v;
    while (e < t_.size() && !blank(t_[e]) && t_[e] != '\n' && t_[e] != '\r') ++e;
    return e;
  }

  // Replaces the argument [v, e) but its quotes, unless it is a placeholder (`$PASS`, `<pw>`).
  std::size_t secret_argument(std::size_t v, std::size_t e, std::size_t fallback) {
    if (e == std::string_view::npos || e <= v) return fallback;
    const bool quoted = t_[v] == '"' || t_[v] == '\'';
    const std::size_t b = quoted ? v + 1 : v, end = quoted ? e - 1 : e;
    if (end <= b || placeholder(t_.substr(b, end - b))) return fallback;
    return add(b, end);
  }

  // Passwords given on a command line, at the "-" of an option after a blank: `mysql -pPASS`,
  // `sshpass -p PASS`, the password of `curl -u user:pass`, and `--password VALUE` (or
  // `--token`, `--api-key`, any secret name) as a separate argument.
  std::size_t command_credential(std::size_t i) {
    if (i == 0 || !blank(t_[i - 1])) return i;
    if (at(t_, i, "-p") && i + 2 < t_.size()) {
      if (!blank(t_[i + 2]) && t_[i + 2] != '-' &&
          command_before(i, {"mysql", "mariadb", "mysqldump", "mysqladmin", "sshpass"}))
        return secret_argument(i + 2, argument_end(i + 2), i);
      if (blank(t_[i + 2]) && command_before(i, {"sshpass"})) return secret_argument(i + 3, argument_end(i + 3), i);
      return i;
    }
    if ((at(t_, i, "-u ") || at(t_, i, "--user ") || at(t_, i, "--user=")) && command_before(i, {"curl"})) {
      std::size_t v = t_[i + 1] == 'u' ? i + 3 : i + 7;
      while (v < t_.size() && blank(t_[v])) ++v;
      const std::size_t e = argument_end(v);
      if (e == std::string_view::npos) return i;
      const std::string_view arg = t_.substr(v, e - v);
      const std::size_t colon = arg.find(':');
      if (colon == std::string_view::npos) return i;
      const bool quoted = arg.front() == '"' || arg.front() == '\'';
      const std::size_t b = v + colon + 1, end = quoted ? e - 1 : e;
      if (end <= b || placeholder(t_.substr(b, end - b)) || t_[v + (quoted ? 1 : 0)] == '$') return i;
      return add(b, end);
    }
    if (!at(t_, i, "--") || i + 2 >= t_.size() || !is(static_cast<unsigned char>(t_[i + 2]), kLetters)) return i;
    const std::size_t ne = run_end(t_, i + 2, kWord | kDash);
    if (ne == i + 2 || ne >= t_.size() || !blank(t_[ne]) || !secret_word(t_.substr(i + 2, ne - i - 2))) return i;
    std::size_t v = ne;
    while (v < t_.size() && blank(t_[v])) ++v;
    if (v >= t_.size() || t_[v] == '-' || t_[v] == '\\') return i;
    const std::size_t e = argument_end(v);
    if (e != std::string_view::npos && e > v && !(t_[v] == '"' || t_[v] == '\'') && code(t_.substr(v, e - v))) return i;
    return secret_argument(v, e, i);
  }

  // The form of a secret name's assignment at i, by what stands before the name (at nb; `before`
  // is where its opening quote stands, if any), or none where it is no assignment of a value.
  std::optional<Form> form_of(std::size_t i, std::string_view name, std::size_t nb, std::size_t before, char quote,
                              std::size_t gap) const {
    const char sep = t_[i];
    const char prev = before > 0 ? t_[before - 1] : '\n';
    const bool blank_after = i + 1 >= t_.size() || blank(t_[i + 1]);
    if (quote && sep == ':') return Form::member;
    if (line_start(before) && (sep == '=' || blank_after)) return Form::line;
    if (quote) return std::nullopt;
    // `curl -H 'X-Auth-Key: …'`: a header's name holds a dash.
    if (sep == ':')
      return (prev == '\'' || prev == '"') && gap == 0 && name.find('-') != std::string_view::npos
                 ? std::optional<Form>(Form::header)
                 : std::nullopt;
    if (prev == ';') return Form::connection;
    if (prev == '?' || prev == '&') return Form::query;
    if (prev == ':' && name.front() == '_') return Form::npmrc;
    const bool capitals = !holds(name, 0, name.size(), kLower);
    if (prev == '"' && capitals && gap == 0) return Form::env_string;  // docker's "Env": ["NAME=value"]
    // `NAME=value` and `--name=value` arguments, and logfmt's `name=value` after another pair.
    if (blank(prev) && gap == 0 && !blank_after && (capitals || name.starts_with("--") || logfmt_before(nb)))
      return Form::command;
    return std::nullopt;
  }

  // Whether a logfmt pair (`level=info`) stands before b on its line.
  bool logfmt_before(std::size_t b) const {
    for (std::size_t k = b; k > 1 && b - k < 256 && t_[k - 1] != '\n'; --k)
      if (t_[k - 1] == '=' && is(static_cast<unsigned char>(t_[k - 2]), kWord) && k < b && !blank(t_[k])) return true;
    return false;
  }

  // Whether only blanks, an "export", a YAML list's "- " or a known prefix (known_prefix) stand
  // between the line's start and b.
  bool line_start(std::size_t b) const {
    std::size_t k = b;
    while (k > 0 && blank(t_[k - 1]) && b - k < 256) --k;
    if (k >= 1 && t_[k - 1] == '-' && k < b) {
      --k;
      while (k > 0 && blank(t_[k - 1]) && b - k < 256) --k;
    } else if (k >= 6 && at(t_, k - 6, "export") && k < b) {
      k -= 6;
      while (k > 0 && blank(t_[k - 1]) && b - k < 256) --k;
    }
    if (k == 0 || t_[k - 1] == '\n' || t_[k - 1] == '\r') return true;
    if (!prefix_end(k)) return false;
    std::size_t ls = k;
    while (ls > 0 && t_[ls - 1] != '\n' && t_[ls - 1] != '\r' && k - ls < 256) --ls;
    if (ls > 0 && t_[ls - 1] != '\n' && t_[ls - 1] != '\r') return false;
    return known_prefix(t_.substr(ls, k - ls));
  }

  // Whether the byte before k can end a known prefix, judged without reading the whole line: a
  // diff's or curl's sign, grep's ":", a time's digit, a "]" or a level word.
  bool prefix_end(std::size_t k) const {
    const char c = t_[k - 1];
    if (std::string_view("+-<>:]").find(c) != std::string_view::npos || (c >= '0' && c <= '9')) return true;
    std::size_t w = k;
    while (w > 0 && k - w <= 8 && is(static_cast<unsigned char>(t_[w - 1]), kLetters)) --w;
    return w < k && level_word(t_.substr(w, k - w));
  }

  bool indented(std::size_t b) const { return b > 0 && blank(t_[b - 1]); }

  static bool value_end(Form form, char c) {
    if (c == '\n' || c == '\r') return true;
    switch (form) {
      case Form::connection: return c == ';' || c == '"' || c == '\'';
      case Form::query:
        return c == '&' || c == '#' || blank(c) || c == '"' || c == '\'' || c == '<' || c == '>' || c == ')';
      case Form::header: return blank(c) || c == '"' || c == '\'';
      case Form::env_string: return c == '"';
      default: return blank(c);
    }
  }

  // After a quoted value: the end of the line (a comment, or "," and "}" of a member).
  bool after_string(Form form, std::size_t e) const {
    while (e < t_.size() && blank(t_[e])) ++e;
    if (e >= t_.size() || t_[e] == '\n' || t_[e] == '\r' || t_[e] == '#') return true;
    // A line's string with "," after it is code (`credentials: "same-origin",` in a script).
    if (form == Form::member) return t_[e] == ',' || t_[e] == '}' || t_[e] == ']';
    return form != Form::line;
  }

  // After an unquoted value of a line: nothing, or a comment.
  bool rest_is_comment(std::size_t e) const {
    while (e < t_.size() && blank(t_[e])) ++e;
    return e >= t_.size() || t_[e] == '\n' || t_[e] == '\r' || t_[e] == '#' || t_[e] == ';';
  }

  // An unquoted value that is code, not a literal: a call, an index, a reference, a list item.
  static bool code(std::string_view v) {
    if (v.find_first_of("()[]{}<>`\"'") != std::string_view::npos) return true;
    const char last = v.back();
    if (last == ',' || last == ';' || last == ':' || last == '\\') return true;
    if (v.find("::") != std::string_view::npos || v.find("->") != std::string_view::npos) return true;
    // `self.password`, `config.token`: names joined by dots.
    bool dotted = false, only_names = true;
    for (char c : v) {
      if (c == '.') dotted = true;
      else if (!is(static_cast<unsigned char>(c), kLetters | kUnderscore)) only_names = false;
    }
    return dotted && only_names;
  }

  static bool identifier(std::string_view v) {
    for (char c : v)
      if (!is(static_cast<unsigned char>(c), kLetters | kUnderscore)) return false;
    return true;
  }

  // A quoted value of three words or more is a sentence, not a secret.
  static bool prose(std::string_view v) { return std::count(v.begin(), v.end(), ' ') >= 2; }

  // ".netrc": "password" (or "passwd") and a value, after "login NAME" on its line or as a line
  // of its own below a line of the same entry.
  std::size_t netrc(std::size_t i) {
    if (i < 4 || !at(t_, i - 4, "passw")) return i;
    const std::size_t b = i - 4;
    std::size_t w = i + 1;
    if (at(t_, w, "ord")) w += 3;
    else if (at(t_, w, "d")) w += 1;
    else return i;
    if (!starts_word(t_, b, kWord) || w >= t_.size() || !blank(t_[w])) return i;
    std::size_t v = w;
    while (v < t_.size() && blank(t_[v])) ++v;
    const std::size_t e = run_end_not_blank(v);
    if (e == v || !rest_is_comment(e)) return i;
    const std::string_view value = t_.substr(v, e - v);
    if (placeholder(value)) return i;
    if (!after_login(b) && !(line_start(b) && netrc_line_before(b))) return i;
    return add(v, e);
  }

  std::size_t run_end_not_blank(std::size_t v) const {
    while (v < t_.size() && !blank(t_[v]) && t_[v] != '\n' && t_[v] != '\r') ++v;
    return v;
  }

  // "login NAME " (or "machine HOST login NAME ") right before b.
  bool after_login(std::size_t b) const {
    std::size_t k = b;
    if (k == 0 || !blank(t_[k - 1])) return false;
    while (k > 0 && blank(t_[k - 1])) --k;
    const std::size_t ue = k;
    while (k > 0 && !blank(t_[k - 1]) && t_[k - 1] != '\n' && ue - k < 256) --k;
    if (k == ue || k == 0 || !blank(t_[k - 1])) return false;
    while (k > 0 && blank(t_[k - 1])) --k;
    return k >= 5 && at(t_, k - 5, "login") && starts_word(t_, k - 5, kWord);
  }

  // Whether the line before the one at b starts with a .netrc keyword (the line-by-line form
  // carries this over from the previous line).
  bool netrc_line_before(std::size_t b) const {
    std::size_t k = b;
    while (k > 0 && t_[k - 1] != '\n') --k;
    if (k == 0) return state_.netrc_line;
    std::size_t e = k - 1;
    std::size_t s = e;
    while (s > 0 && t_[s - 1] != '\n' && e - s < 512) --s;
    return netrc_keyword_line(t_.substr(s, e - s));
  }

  // The user information of "scheme://user:pass@host": removed; the address stays usable.
  std::size_t address(std::size_t i) {
    if (!at(t_, i, "://")) return i;
    const std::size_t start = i + 3;
    std::size_t end = start;
    while (end < t_.size() && !text::ends_authority(t_[end])) ++end;
    const auto at_sign = t_.substr(start, end - start).rfind('@');
    if (at_sign == std::string_view::npos) return start;  // the host may begin a webhook's address
    add(start, start + at_sign + 1, true);
    return start + at_sign + 1;
  }

  std::string_view t_;
  std::vector<Span>& out_;
  ScanState& state_;
  const Buckets& buckets_ = buckets();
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
  static const re2::RE2 named(
      R"((?i)\b(api[_-]?key|token|secret|password|passwd|credential)(\s*[:=]\s*)("[^"]*"|'[^']*'|[^\s,;]+))");
  const std::string mark(marker);
  return text::regex_replace(
      out, named, [&](const text::MatchGroups& g) { return std::string(*g[1]) + std::string(*g[2]) + mark; });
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

namespace {

std::string redact_text(std::string_view text, const Options& options, ScanState& state) {
  std::vector<Span> spans;
  Scanner(text, spans, state).run();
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

// A PEM body is a few dozen lines; a block still open after this many has lost its end line.
constexpr std::size_t kMaxBlockLines = 400;

}  // namespace

std::string secrets(std::string_view text, const Options& options) {
  ScanState state;
  return redact_text(text, options, state);
}

std::optional<std::string> Lines::line(std::string_view line) {
  if (!open_end_.empty()) {
    const std::size_t end = line.find(open_end_);
    if (end == std::string_view::npos) {
      if (++block_lines_ <= kMaxBlockLines) return std::nullopt;
      open_end_ = {};
    } else {
      // The end line goes with the block; what follows its closing dashes is a line of its own.
      std::size_t rest = line.size();
      if (open_end_ == "Private-MAC:") {
        open_end_ = {};
        return std::nullopt;
      }
      const std::string_view closer = open_end_ == "---- END " ? " ----" : "-----";
      if (const auto c = line.find(closer, end + open_end_.size()); c != std::string_view::npos)
        rest = c + closer.size();
      open_end_ = {};
      line = line.substr(rest);
      if (line.find_first_not_of(" \t\r") == std::string_view::npos) return std::nullopt;
    }
  }
  ScanState state;
  state.netrc_line = netrc_line_;
  std::string out = redact_text(line, options_, state);
  netrc_line_ = netrc_keyword_line(line);
  if (!state.open_end.empty()) {
    open_end_ = state.open_end;
    block_lines_ = 0;
  }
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
      if (const auto colon = userinfo.find(':'); colon != std::string_view::npos)
        values.emplace_back(userinfo.substr(colon + 1));
    }
  }
  return secrets(text, {.values = values, .marker = kLowerMarker});
}

}  // namespace mv::redact
