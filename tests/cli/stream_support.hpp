#pragma once
// Feeding lines to the output reader in tests: the events as JSON text, one array per call.

#include <string>
#include <vector>

#include "cli/stream.hpp"

namespace mv::cli::testing {

inline std::string events_json(const Events& events) {
  std::string out = "[";
  for (const auto& e : events) {
    if (out.size() > 1) out += ",";
    out += e.serialize();
  }
  return out + "]";
}

// Every line in turn, then the end of the output.
inline std::string feed(CliStreamState& state, const std::vector<std::string>& lines, bool finish = true) {
  Events all;
  for (const auto& l : lines) {
    auto got = parse_stream(state, l);
    all.insert(all.end(), got.begin(), got.end());
  }
  if (finish) {
    auto got = finish_stream(state);
    all.insert(all.end(), got.begin(), got.end());
  }
  return events_json(all);
}

inline std::string feed(Harness h, const std::vector<std::string>& lines, const std::string& root = "/work/proj") {
  CliStreamState state;
  state.harness = h;
  state.project_root = root;
  return feed(state, lines);
}

}  // namespace mv::cli::testing
