// The built-in agent's search_docs over collections indexed by the library: a run whose scripted
// model calls the tool gets numbered passages back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "agent/dispatch.hpp"
#include "agent/library_tool.hpp"
#include "agent/runner.hpp"
#include "agent/runner_fixture.hpp"
#include "agent/start.hpp"
#include "library_fixture.hpp"

namespace mv::library::testing {
namespace {

using ::testing::HasSubstr;
namespace at = mv::agent::testing;
namespace models = mv::testing::models;

class SearchDocsTest : public LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    notes_ = create("Notes", {put("notes/tides.md", "High tides reach the harbour wall twice a day.\n\n" + words(1200))});
    ASSERT_TRUE(index(notes_).answer.ok);
    create("Empty", {});
  }
  std::string notes_;
};

TEST_F(SearchDocsTest, ARunGetsNumberedPassagesFromItsCollections) {
  auto lib = agent::library_for_run(state(), {});
  ASSERT_TRUE(lib.ok()) << lib.error();
  ASSERT_EQ((*lib)->collections.size(), 1u);  // only collections with passages are offered
  EXPECT_EQ((*lib)->collections[0].name, "Notes");

  at::RunHarness h;
  // The script has three turns: a call whose collection name differs from "Notes" only in case, a
  // call naming a collection that does not exist, and a closing text that ends the run. The second
  // call gets an error as its tool result, and the run still finishes as done.
  mv::testing::Standin model(models::script({models::ollama_route(
      {at::calls("search_docs", {{"query", "harbour tides"}, {"collection", "NOTES"}}),
       at::calls("search_docs", {{"query", "tides"}, {"collection", "Diary"}}), at::said("DONE: found it")})}));
  auto run = h.make(h.config(runs::AccessMode::read_only));
  run->library.set(*lib);
  agent::run(run, h.options(providers::LocalTarget{model.base_url()}));
  EXPECT_EQ(h.final_state(), "done");
  auto results = h.of<runs::event::ToolResult>();
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].output.rfind("[1] tides.md (Notes)\nHigh tides reach the harbour wall", 0), 0u)
      << results[0].output;
  EXPECT_THAT(results[0].output, HasSubstr("\n\n[2] tides.md \u00B7 line 3 (Notes)\n"));
  EXPECT_THAT(results[0].output, HasSubstr("\n\nCite passages by number and file name."));
  EXPECT_EQ(results[1].output, "Error: No collection named \"Diary\". Available: Notes.");
  // The model was offered the tool with the run's collection names.
  auto first = json::parse(body_of(model.requests()[0])).value();
  bool offered = false;
  for (const auto& t : first["tools"])
    if (t["function"]["name"] == "search_docs")
      offered = t["function"]["description"].get<std::string>().find("Collections: Notes.") != std::string::npos;
  EXPECT_TRUE(offered);
}

TEST_F(SearchDocsTest, Refusals) {
  EXPECT_EQ(agent::search_docs_tool(nullptr, {{"query", "x"}}).text, "Error: the Library is not enabled for this session.");
  auto lib = agent::library_for_run(state(), {"Notes"});
  ASSERT_TRUE(lib.ok());
  EXPECT_EQ(agent::search_docs_tool(lib->get(), {{"query", "  "}}).text, "Error: search_docs needs a non-empty query.");
  auto none = agent::library_for_run(state(), {"Empty"});
  EXPECT_EQ(none.error(), "The Library has no indexed collection to give the agent. Index one on the Library page first.");
}

}  // namespace
}  // namespace mv::library::testing
