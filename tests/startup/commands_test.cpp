#include <gtest/gtest.h>

#include "app/command_catalogue.hpp"
#include "startup/commands.hpp"

namespace {

// Every command the program registers matches its catalogue entry: name, mode and keys.
TEST(AllCommands, RegisteredTableMatchesTheCatalogue) {
  mv::app::CommandTable table;
  mv::startup::register_all_commands(table);
  const auto mismatches = mv::app::catalogue_mismatches(table);
  for (const auto& m : mismatches) ADD_FAILURE() << m;
  EXPECT_TRUE(table.find("chat_send").has_value());
  EXPECT_TRUE(table.find("list_all_models").has_value());
  EXPECT_TRUE(table.find("usage_summary").has_value());
}

}  // namespace
