/*
 * Turns a seed into three picks, one per reel, and turns the picks into the prompt for a model. A
 * roll takes its seed from typed text or from random bytes, computes all three picks from it and
 * then lays the locked values over them. Nothing but the seed and the constant reel tables decides
 * the rolled values, so the same seed repeats them. Requests from the page are decoded first and
 * judged separately, before their picks may be used for a prompt.
 */
#include "lab/ideas.hpp"

#include <cstring>

#include "base/ids.hpp"
#include "base/unicode.hpp"

namespace mv::lab::ideas {

// A pick is an index into these lists, so adding, removing or reordering a value changes what
// existing seeds roll.
const std::array<Reel, 3>& reels() {
  static const std::array<Reel, 3> r{{
      {"DOMAIN",
       {"live music",
        "trading",
        "video games",
        "local AI models",
        "music production",
        "fitness",
        "cooking",
        "travel",
        "personal finance",
        "cats",
        "sports betting odds",
        "studying",
        "home renovation",
        "crypto",
        "productivity",
        "group chats",
        "generative art",
        "weather",
        "sleep",
        "concert tickets",
        "dating",
        "plants",
        "film",
        "fashion",
        "space"}},
      {"TWIST",
       {"but it's a roguelike", "run by local agents", "ASCII-only interface", "multiplayer", "fully offline",
        "voice-first", "built for your friend group", "turns data into music", "with daily streaks",
        "as a menu bar app", "as a browser extension", "as a phone widget", "that predicts the future",
        "with a leaderboard", "as a terminal app", "that roasts you"}},
      {"CONSTRAINT",
       {"ship it in a weekend", "under 500 lines", "no backend", "first dollar within 7 days", "zero cloud calls",
        "single HTML file", "only uses Ollama", "one screen only", "no login", "works on a phone",
        "must be free to run", "keyboard only", "under 1 MB", "needs no API keys"}},
  }};
  return r;
}

std::array<std::string, 3> rolled(std::uint64_t seed) {
  std::array<std::string, 3> out;
  for (std::uint64_t k = 1; k <= 3; ++k) {
    // Each pick is computed from the seed and k alone, with unsigned arithmetic that wraps at 64
    // bits as the algorithm needs.
    std::uint64_t z = seed + k * 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z = z ^ (z >> 31);
    const auto& values = reels()[k - 1].values;
    // The remainder keeps the index inside the list. DOMAIN has 25 values, so a z of 53 gives
    // index 3, "local AI models".
    out[k - 1] = values[z % values.size()];
  }
  return out;
}

Result<std::uint64_t> parse_seed(std::string_view text) {
  const std::string_view trimmed = unicode::trim(text);
  auto refuse = [&] {
    return fail(ErrorCode::invalid, "\"" + std::string(trimmed) + "\" is not a hex seed (0-9, A-F).");
  };
  std::string_view rest = trimmed;
  // The prefix is cut before the sign, so "0x+1F" reads as 31 while "+0x1F" is refused at its "x".
  // A bare "0x" leaves nothing and is refused too.
  if (rest.size() >= 2 && rest[0] == '0' && (rest[1] == 'x' || rest[1] == 'X')) rest.remove_prefix(2);
  if (!rest.empty() && rest[0] == '+') rest.remove_prefix(1);
  if (rest.empty()) return refuse();
  std::uint64_t v = 0;
  for (char c : rest) {
    unsigned d;
    if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
    else return refuse();
    // Tested before the shift, which would otherwise push the top four bits out unnoticed. Sixteen
    // F digits still fit; a seventeenth digit is refused unless the extra ones are leading zeros.
    if (v > (~std::uint64_t{0} >> 4)) return refuse();
    v = (v << 4) | d;
  }
  return v;
}

std::string seed_text(std::uint64_t seed) {
  static const char* digits = "0123456789ABCDEF";
  // The loop below would write nothing for zero.
  if (seed == 0) return "0";
  std::string out;
  // Digits come out lowest first, so each goes to the front: 31 gives "F", then "1F".
  for (; seed; seed >>= 4) out.insert(out.begin(), digits[seed & 15]);
  return out;
}

std::uint64_t draw_seed() {
  // The low 64 bits of a random version-4 UUID: the variant bits make the top two 1 and 0.
  auto bytes = random_bytes(8);
  std::uint64_t r = 0;
  for (unsigned char b : bytes) r = (r << 8) | b;
  r = (r & 0x3FFFFFFFFFFFFFFFull) | 0x8000000000000000ull;
  // The remainder is at most EFFFFFFE, so the sum lies between 10000000 and FFFFFFFE and always
  // prints as eight digits.
  return 0x10000000ull + (r % 0xEFFFFFFFull);
}

Result<Roll> roll(const std::optional<std::string>& seed, const std::vector<std::optional<std::string>>& locked) {
  Roll r;
  if (seed && !unicode::trim(*seed).empty()) {
    auto parsed = parse_seed(*seed);
    if (!parsed) return std::move(parsed).take_error();
    r.seed = *parsed;
  } else {
    r.seed = draw_seed();
  }
  // All three reels are rolled before the locks apply, so locking one does not change what the
  // others show for the same seed.
  r.picks = rolled(r.seed);
  for (std::size_t i = 0; i < 3 && i < locked.size(); ++i)
    if (locked[i] && !unicode::trim(*locked[i]).empty()) r.picks[i] = *locked[i];
  return r;
}

std::string prompt(const std::array<std::string, 3>& picks) {
  return "Invent one specific, buildable software project idea from these three ingredients:\n"
         "DOMAIN: " +
         picks[0] +
         "\n"
         "TWIST: " +
         picks[1] +
         "\n"
         "CONSTRAINT: " +
         picks[2] +
         "\n"
         "\n"
         "Reply in exactly this format, plain text, no preamble:\n"
         "TITLE: <a punchy 2-4 word product name>\n"
         "PITCH: <one sentence>\n"
         "HOW IT WORKS:\n"
         "- <bullet>\n"
         "- <bullet>\n"
         "- <bullet>\n"
         "FIRST STEP: <the very first thing to build, one sentence>";
}

IdeaRequest IdeaRequest::from_json(const json::Ordered& v) {
  IdeaRequest r;
  if (v.is_array()) {
    // Only the outer array's length is checked here; the number of picks is left to
    // `request_error`.
    if (v.size() != 2) throw json::DecodeError("invalid length " + std::to_string(v.size()) + ", expected 2 elements");
    r.model = json::decode<std::string>(v[0]);
    r.picks = json::decode<std::vector<std::string>>(v[1]);
    return r;
  }
  json::Fields f(v, "an idea request");
  r.model = f.req<std::string>("model");
  r.picks = f.req<std::vector<std::string>>("picks");
  return r;
}

// Beyond the message, a pass guarantees exactly three picks that are not blank.
std::optional<std::string> request_error(const IdeaRequest& req) {
  if (unicode::trim(req.model).empty()) return "Select a model first.";
  if (req.picks.size() != 3) return "All three reels need a value.";
  for (const auto& p : req.picks)
    if (unicode::trim(p).empty()) return "All three reels need a value.";
  return std::nullopt;
}

}  // namespace mv::lab::ideas
