#include <gtest/gtest.h>

#include "lab/results.hpp"

namespace mv::lab {
namespace {

TEST(LabResults, ReadFromTheSettingLeniently) {
  auto v = json::parse_sorted(R"({"m1":{"grade":"A","tokens_per_second":41.5,"context":8192,"extra":1},)"
                              R"("m2":{"grade":7,"context":-1},"m3":"x"})");
  ASSERT_TRUE(v.ok());
  const auto r = results_from_setting(*v);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r.at("m1").grade, "A");
  EXPECT_EQ(r.at("m1").tokens_per_second, 41.5);
  EXPECT_EQ(r.at("m1").context, 8192u);
  EXPECT_EQ(r.at("m2").grade, "");
  EXPECT_EQ(r.at("m2").context, 0u);
  EXPECT_TRUE(results_from_setting(json::Value::array()).empty());
  EXPECT_TRUE(results_from_setting(json::Value("x")).empty());
}

}  // namespace
}  // namespace mv::lab
