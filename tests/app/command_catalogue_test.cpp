// The catalogue of front-end commands, and the check of the command table against it.

#include <algorithm>
#include <map>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "app/app_state.hpp"
#include "app/command_catalogue.hpp"
#include "app/command_table.hpp"

namespace mv::app {
namespace {

// The check compares states by type name, so an empty type of this name is enough to satisfy the
// entry of terminal_close.
struct TerminalState {};

TEST(CommandCatalogue, HasEveryCommandOnceWithItsMode) {
  std::set<std::string_view> names;
  int sync = 0, async = 0;
  for (const auto& e : command_catalogue()) {
    // The set refuses a name it already holds, which exposes a duplicate by name; the size check
    // below would only show that the total is off.
    EXPECT_TRUE(names.insert(e.name).second) << e.name << " is catalogued twice";
    (e.mode == Mode::sync ? sync : async)++;
  }
  // The two modes add up to the whole: 126 + 67 = 193. Adding, removing or switching the mode of a
  // command means changing these numbers too.
  EXPECT_EQ(names.size(), 193u);
  EXPECT_EQ(sync, 126);
  EXPECT_EQ(async, 67);
}

// A stated limit names one of its command's keys, is a whole number of bytes, KiB or MiB, and is
// above the limit that key would have had anyway.
TEST(CommandCatalogue, StatedLimitsNameTheirCommandsKeys) {
  int stated = 0;
  for (const auto& e : command_catalogue()) {
    // Splits the keys at spaces and drops the marks "?" for optional and "@" for a channel, so
    // "config apiKey?" gives config and apiKey. The space added at the end flushes the last word.
    std::set<std::string> keys;
    std::string k;
    for (char c : std::string(e.keys) + " ") {
      if (c == ' ') {
        if (!k.empty()) keys.insert(k);
        k.clear();
      } else if (c != '?' && c != '@') {
        k += c;
      }
    }
    // The limits are split in the same way into words such as "messages=64M". An entry without
    // limits yields only an empty word, which is skipped.
    std::string word;
    for (char c : std::string(e.limits) + " ") {
      if (c != ' ') {
        word += c;
        continue;
      }
      if (word.empty()) continue;
      ++stated;
      const auto eq = word.find('=');
      // Has to stop the test: without a "=", eq + 1 would wrap round to 0 and the whole word would
      // be taken for the size.
      ASSERT_NE(eq, std::string::npos) << e.name << ": " << word;
      const std::string key = word.substr(0, eq);
      EXPECT_TRUE(keys.count(key)) << e.name << " states a limit for " << key << ", which is not its key";
      const std::string size = word.substr(eq + 1);
      EXPECT_TRUE(std::all_of(size.begin(), size.end() - 1, [](char d) { return d >= '0' && d <= '9'; })) << word;
      EXPECT_TRUE(size.back() == 'K' || size.back() == 'M') << word;
      const auto limit = stated_limit(e.name, key);
      ASSERT_TRUE(limit.has_value()) << word;
      // A limit no higher than kNameLimit would have no purpose, as the key has that much without
      // stating anything.
      EXPECT_GT(*limit, kNameLimit) << word;
      word.clear();
    }
  }
  // Keeps the loop from passing merely because no entry states a limit.
  EXPECT_GT(stated, 0);
  // 64u << 20 is 64 MiB. A key without a stated limit and an unknown command both give no value,
  // as the next two checks show.
  EXPECT_EQ(stated_limit("chat_send", "messages"), std::optional<std::size_t>(64u << 20));
  EXPECT_EQ(stated_limit("chat_send", "chatId"), std::nullopt);
  EXPECT_EQ(stated_limit("no_such_command", "text"), std::nullopt);
}

// Counts names by length, and the counts add up to 193. A name changed to another length shifts
// two of them even when the total stays the same.
TEST(CommandCatalogue, NameLengthsAreTheKnownCounts) {
  const std::map<std::size_t, int> expected = {
      {7, 1},   {8, 4},   {9, 16},  {10, 9}, {11, 18}, {12, 24}, {13, 25}, {14, 20}, {15, 12}, {16, 9},
      {17, 12}, {18, 17}, {19, 4},  {20, 9}, {21, 4},  {22, 1},  {23, 2},  {24, 1},  {25, 4},  {26, 1}};
  std::map<std::size_t, int> counts;
  for (const auto& e : command_catalogue()) counts[e.name.size()]++;
  EXPECT_EQ(counts, expected);
}

TEST(CommandCatalogue, TheCoreCommandsMatchTheirEntries) {
  CommandTable table;
  register_app_commands(table);
  EXPECT_EQ(catalogue_mismatches(table), std::vector<std::string>{});
  // An empty mismatch list is not enough, because a catalogued command that was never registered
  // is not reported. These names must therefore be looked up one by one.
  for (const char* name : {"get_setting", "set_setting", "list_chats", "get_chat", "save_chat", "delete_chat",
                           "list_projects", "add_project", "remove_project", "list_activity", "log_activity",
                           "hardware_snapshot", "saving_status"}) {
    EXPECT_TRUE(table.has(name)) << name;
  }
}

// Each case registers one command that differs from its entry.
struct MismatchCase {
  const char* what;
  // A plain function pointer, which the lambdas in the table convert to because they capture
  // nothing.
  void (*declare)(CommandTable&);
  const char* report;
};

// Each report quotes the registered side first and then the catalogued one. Only names, order and
// marks of the keys are compared: the int used for some arguments does not show up in any report.
const MismatchCase kMismatches[] = {
    {"wrong mode",
     [](CommandTable& t) { t.async("get_setting", [](const std::string&) { return 1; }, arg<std::string>("key")); },
     "get_setting: registered as async, catalogued as sync"},
    {"a key left out",
     [](CommandTable& t) { t.sync("set_setting", [](const std::string&) {}, arg<std::string>("key")); },
     "set_setting: registered keys \"key\", catalogued \"key value\""},
    {"a key misspelt",
     [](CommandTable& t) { t.sync("get_chat", [](const std::string&) {}, arg<std::string>("chat_id")); },
     "get_chat: registered keys \"chat_id\", catalogued \"id\""},
    {"keys in another order",
     [](CommandTable& t) {
       // All three parameters are strings, so the compiler accepts any order of the keys; only the
       // catalogue check notices the swap.
       t.sync("log_activity", [](const std::string&, const std::string&, const std::string&) {},
              arg<std::string>("source"), arg<std::string>("level"), arg<std::string>("text"));
     },
     "log_activity: registered keys \"source level text\", catalogued \"level source text\""},
    {"an optional argument declared required",
     [](CommandTable& t) {
       t.sync("save_provider", [](int, const std::string&) {}, arg<int>("config"), arg<std::string>("apiKey"));
     },
     "save_provider: registered keys \"config apiKey\", catalogued \"config apiKey?\""},
    {"a channel declared as a plain argument",
     [](CommandTable& t) {
       t.async("pull_model", [](const std::string&, int) {}, arg<std::string>("name"), arg<int>("onProgress"));
     },
     "pull_model: registered keys \"name onProgress\", catalogued \"name onProgress@\""},
    {"a managed state missing",
     [](CommandTable& t) { t.async("terminal_close", [](const std::string&) {}, arg<std::string>("id")); },
     "terminal_close: registered states \"\", catalogued \"TerminalState\""},
    {"a name that is not catalogued",
     [](CommandTable& t) { t.sync("get_settings", [] {}); },
     "get_settings: registered but not in the catalogue"},
};

TEST(CommandCatalogue, ReportsARegistrationThatDiffers) {
  for (const auto& c : kMismatches) {
    SCOPED_TRACE(c.what);
    CommandTable t;
    c.declare(t);
    // A fresh table per case, and exactly one report expected: the difference is reported once,
    // and the commands left unregistered add nothing.
    EXPECT_EQ(catalogue_mismatches(t), std::vector<std::string>{c.report});
  }
}

TEST(CommandCatalogue, AcceptsStatesAndContextsThatAreNotArguments) {
  // AppState may be taken by any command; context objects are not keys.
  CommandTable t;
  // Only TerminalState is catalogued for this command, yet the extra AppState and the window cause
  // no report. The label "terms" is not compared either.
  t.async("terminal_close", [](TerminalState&, AppState&, const CallingWindow&, const std::string&) {},
          state<TerminalState>("terms"), state<AppState>(), window(), arg<std::string>("id"));
  EXPECT_EQ(catalogue_mismatches(t), std::vector<std::string>{});
}

}  // namespace
}  // namespace mv::app
