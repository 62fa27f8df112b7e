#pragma once
// The idea generator's reels and roll: three fixed reels, one pick each from a 64-bit seed by
// SplitMix64, locked reels kept as typed. The flows' idea node rolls through the same function,
// so one seed gives the same picks in both places.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"

namespace mv::lab::ideas {

// One reel of the idea slot machine: its name and values, static for the program's life.
struct Reel {
  const char* name;
  std::vector<const char*> values;
};

// DOMAIN, TWIST, CONSTRAINT.
const std::array<Reel, 3>& reels();

// The three rolled values of a seed (the first three outputs of SplitMix64 from it).
std::array<std::string, 3> rolled(std::uint64_t seed);

// A typed seed: trimmed, one "0x"/"0X" cut, then hexadecimal with at most one leading "+"
// (leading zeros allowed, 64 bits at most). The error quotes the trimmed text:
// "\"<text>\" is not a hex seed (0-9, A-F).".
Result<std::uint64_t> parse_seed(std::string_view text);
// Upper-case hexadecimal without prefix or leading zeros ("0" for zero).
std::string seed_text(std::uint64_t seed);
// A fresh seed from the secure random source: eight hexadecimal digits, 10000000..FFFFFFFE.
std::uint64_t draw_seed();

// A seed and the three values it rolled.
struct Roll {
  std::uint64_t seed = 0;
  std::array<std::string, 3> picks;
};
// The roll of idea_roll: a blank or missing seed draws one; a locked entry (a text that is not
// blank) is the pick exactly as given; entries past the third are ignored.
Result<Roll> roll(const std::optional<std::string>& seed, const std::vector<std::optional<std::string>>& locked);

// The thirteen-line prompt for the three picks, as given.
std::string prompt(const std::array<std::string, 3>& picks);

// An idea as the page asks for it.
struct IdeaRequest {
  std::string model;
  std::vector<std::string> picks;
  // An object with both keys or an array of exactly the two values.
  static IdeaRequest from_json(const json::Ordered& v);
};

// "Select a model first.", "All three reels need a value.", or nothing.
std::optional<std::string> request_error(const IdeaRequest& req);

}  // namespace mv::lab::ideas
