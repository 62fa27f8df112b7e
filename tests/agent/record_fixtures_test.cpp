// The flight record's text against one written by an earlier build.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/flight.hpp"
#include "support/golden.hpp"

namespace mv::agent::flight {
namespace {

// The bare record pins what untouched fields write. Step b leaves seq, at, stage, detail and the
// running counts at their defaults, so the stored text covers both filled and unfilled steps.
TEST(RecordFixtures, FlightRecordsWriteTheStoredTexts) {
  FlightRecord bare;
  FlightRecord full;
  full.started_at = "2026-01-02T03:04:05Z";
  full.duration_ms = 1500;
  full.first_failure = 1;
  full.slowest = 0;
  FlightStep a;
  a.index = 0;
  a.seq = 3;
  a.at = "2026-01-02T03:04:05Z";
  a.kind = "tool";
  a.label = "Read a";
  a.ok = true;
  a.duration_ms = 20;
  a.files_so_far = 1;
  a.input_tokens_so_far = 10;
  a.output_tokens_so_far = 2;
  a.cost_so_far = 0.5;
  a.stage = "edit";
  // A non-ASCII character, so the stored text also pins how the writer puts one out.
  a.detail = "d\u00e9";
  FlightStep b;
  b.index = 1;
  b.kind = "error";
  b.label = "boom";
  b.ok = false;
  full.steps = {a, b};
  // The values go in by position, so reordering the members of FlightTotals changes what is
  // written here.
  full.totals = FlightTotals{2, 1, 1, 10, 2, 40.0, true};
  testing::expect_golden("agent_flight.jsonl", {json::write(bare.to_json()), json::write(full.to_json())});
}

}  // namespace
}  // namespace mv::agent::flight
