/*
 * An Invocation given only a command must hold no args.
 */
#include <gtest/gtest.h>

#include "app/invoke.hpp"

TEST(AppModule, CallInterfaceCompiles) {
  mv::app::Invocation call;
  call.command = "get_setting";
  EXPECT_FALSE(call.args.has_value());
}
