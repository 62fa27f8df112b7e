/*
 * Converts the arena's records to and from JSON through the member lists that the header
 * describes, so a new member is stored only once it is in its BOOST_DESCRIBE_STRUCT list. If older
 * saved records lack it, json_form must name it as defaulted as well.
 */
#include "arena_agents/records.hpp"

namespace mv::arena_agents {

// A cost that is not a finite number is written as null (json::write does it).
FileStat FileStat::from_json(const json::Ordered& v) { return json::read_record<FileStat>(v); }
json::Ordered FileStat::to_json() const { return json::write_record(*this); }
DiffStats DiffStats::from_json(const json::Ordered& v) { return json::read_record<DiffStats>(v); }
json::Ordered DiffStats::to_json() const { return json::write_record(*this); }
Verify Verify::from_json(const json::Ordered& v) { return json::read_record<Verify>(v); }
json::Ordered Verify::to_json() const { return json::write_record(*this); }
Contender Contender::from_json(const json::Ordered& v) { return json::read_record<Contender>(v); }
json::Ordered Contender::to_json() const { return json::write_record(*this); }
Arena Arena::from_json(const json::Ordered& v) { return json::read_record<Arena>(v); }
json::Ordered Arena::to_json() const { return json::write_record(*this); }

std::optional<Arena> read_arena(std::string_view text) {
  auto v = json::parse(text, json::ParseOptions{.refuse_duplicates = true});
  if (!v) return std::nullopt;
  // Text that does not parse and JSON that does not fit the record end alike in nothing, so a
  // caller cannot tell them apart. Other exceptions pass through.
  try {
    return Arena::from_json(*v);
  } catch (const json::DecodeError&) { return std::nullopt; }
}

std::string write_arena(const Arena& arena) { return json::write(arena.to_json()); }

}  // namespace mv::arena_agents
