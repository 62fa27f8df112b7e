// Lab results against texts written by an earlier build: each reads and writes back byte for
// byte, and an unreadable one is refused as before.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lab/results.hpp"
#include "support/golden.hpp"

namespace mv::lab {
namespace {

// Writes two results and a history entry, compares the texts with the stored ones, then decodes
// the stored lines and writes them again, so both directions must agree to the byte. A change in
// key order or number format fails here.
TEST(RecordFixtures, ResultsWriteTheStoredTextsAndReadThemBack) {
  LabResult a{"native", 42.5, 0.25, 8192, "2026-01-02T03:04:05+01:00", "A"};
  LabResult b{"none", 0, 1e-7, 0, "t", "F"};
  std::vector<std::string> now = {json::write(a.to_json()), json::write(b.to_json()),
                                  json::write(HistoryEntry{"m:1b", a}.to_json())};
  testing::expect_golden("lab_results.jsonl", now);
  const auto lines = testing::golden_lines("lab_results.jsonl");
  ASSERT_EQ(lines.size(), 3u);
  for (std::size_t i = 0; i < 2; ++i)
    EXPECT_EQ(json::write(LabResult::from_json(*json::parse(lines[i])).to_json()), lines[i]);
  EXPECT_EQ(json::write(HistoryEntry::from_json(*json::parse(lines[2])).to_json()), lines[2]);

  std::vector<std::string> errors;
  for (const char* t : {"[]", "{}", R"({"tool_call":"x","tokens_per_second":"1"})",
                        R"({"tool_call":"x","tokens_per_second":1,"first_token":2,"context":-1,"tested":"","grade":""})",
                        R"({"model":"m"})", R"({"model":"m","result":[]})"}) {
    auto v = json::parse(t);
    // Both readers get every text, so each stored line pairs two outcomes, "read" or the error,
    // split by a bar. The wording of the errors is therefore fixed too.
    auto r = json::try_decode<LabResult>(*v);
    auto h = json::try_decode<HistoryEntry>(*v);
    errors.push_back((r ? std::string("read") : r.error()) + " | " + (h ? std::string("read") : h.error()));
  }
  testing::expect_golden("lab_errors.txt", errors);
}

}  // namespace
}  // namespace mv::lab
