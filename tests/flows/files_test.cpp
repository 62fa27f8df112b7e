// Flow files and templates through their commands, on a real data folder.

#include <fstream>

#include "flows/fixture.hpp"

namespace mv::flows::testing {
namespace {

// Drives the flow file and template commands through the test driver, then checks both the replies
// and the files left under flows_dir(). Helpers write a file by hand, read one back raw, build a
// flow and send flow_save. Within a test the steps share one data folder, so later expectations
// rest on files that earlier steps wrote or removed. Comparing raw text with a reply shows what is
// cleaned up on reading only.
class FlowFiles : public FlowsTest {
 protected:
  // An ofstream does not create folders, so the parents come first. The temporary stream closes at
  // the end of its statement, so the text is on disk before the next command runs.
  void put(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  // Bypasses the commands to see what pruning hides. A file that cannot be opened gives an empty
  // string, so a search for expected text fails.
  std::string text_of(const fs::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Only the first node is a START: nodes = 2 gives n0 as start and n1 as output, with no wires.
  // The node count lets a test tell two flows of the same name apart.
  json::Ordered named(const std::string& name, int nodes = 1) {
    std::vector<json::Ordered> ns;
    for (int i = 0; i < nodes; ++i) ns.push_back(node("n" + std::to_string(i), i ? "output" : "start"));
    return flow_of(ns, {}, name);
  }
  // Does not check for success: a refused save comes back as its message string, which the clash
  // test compares directly.
  json::Ordered save(const json::Ordered& flow, json::Ordered opened, bool overwrite) {
    return driver().call_json("flow_save", {{"flow", flow}, {"openedFrom", opened}, {"overwrite", overwrite}}).value;
  }
};

TEST_F(FlowFiles, AutosaveKeepsTheFlowAsSentAndReadsItBackPruned) {
  EXPECT_TRUE(driver().ok("flow_autosave_get").is_null());
  // An empty or cut-off autosave reads as no autosave, not as an error.
  for (const char* bad : {"", "{"}) {
    put(flows_dir() / "current.json", bad);
    EXPECT_TRUE(driver().ok("flow_autosave_get").is_null()) << bad;
  }
  // No node is called "gone", so the wire dangles and its target's name serves as a marker in the
  // file text.
  auto f = flow_of({node("s", "start")}, {wire("s", "gone")});
  driver().ok("flow_autosave_set", json::write(json::Ordered{{"flow", f}}));
  EXPECT_NE(text_of(flows_dir() / "current.json").find("gone"), std::string::npos);
  auto back = driver().ok("flow_autosave_get");
  EXPECT_TRUE(back["edges"].empty());
  // The builder sent the integer 0. The comparison is on text because 0 and 0.0 are equal as
  // numbers.
  EXPECT_EQ(back["nodes"][0]["x"].dump(), "0.0");
  // No temporary file is left beside it.
  std::size_t entries = 0;
  // Each regular file adds one, and subfolders are not entered, so the total of 1 is current.json
  // alone.
  for (auto& e : fs::directory_iterator(flows_dir())) entries += e.is_regular_file();
  EXPECT_EQ(entries, 1u);
  auto bad = driver().call_json("flow_autosave_set", {{"flow", {{"nodes", 5}}}});
  EXPECT_EQ(bad.error(), "invalid args `flow` for command `flow_autosave_set`: invalid type: integer `5`, expected a sequence");
}

// A saved flow another user can change runs nothing: it is not loaded, and the sentence says why.
TEST_F(FlowFiles, AFlowOthersCanChangeIsNotLoaded) {
  EXPECT_EQ(save(named("Nightly"), nullptr, false)["file"], "Nightly");
  const fs::path file = flows_dir() / "saved" / "Nightly.json";
  fs::permissions(file, fs::perms(0666));
  EXPECT_EQ(driver().call("flow_load", R"({"file":"Nightly"})").error(),
            "The flow " + file.string() + " is not used: it can be changed by other users (mode 0666); make it "
            "writable by you alone (chmod go-w " + file.string() + ").");
  // Only the mode changes between the two loads, so the refusal came from the write bits and not
  // from the content.
  fs::permissions(file, fs::perms(0600));
  EXPECT_EQ(driver().call("flow_load", R"({"file":"Nightly"})").value["name"], "Nightly");
}

TEST_F(FlowFiles, SaveClashesLoadListAndDelete) {
  auto w = named("Weekly report");
  EXPECT_EQ(save(w, nullptr, false)["file"], "Weekly report");
  EXPECT_EQ(save(w, "Weekly report", false)["file"], "Weekly report");  // saved over where it came from
  // The content is identical, yet it clashes: without openedFrom naming the file, an existing file
  // is enough to refuse.
  EXPECT_EQ(save(w, nullptr, false),
            "A different saved flow is already named \"Weekly report\". Choose another name, or confirm the overwrite.");
  auto check = driver().call_json("flow_save_check", {{"flow", w}, {"openedFrom", nullptr}}).value;
  EXPECT_EQ(check["file"], "Weekly report");
  EXPECT_EQ(check["nodes"], 1);
  // Replaces the one-node file with a two-node one, which the load further down relies on.
  EXPECT_EQ(save(named("Weekly report", 2), nullptr, true)["nodes"], 2);
  // Plan! and Plan? share a file.
  save(named("Plan!"), nullptr, false);
  // The file name loses its punctuation, but the name inside the flow keeps it. Overwrite must be
  // true because Plan.json already exists.
  EXPECT_EQ(save(named("Plan?"), nullptr, true)["name"], "Plan?");
  // A renamed flow saves under its new name; the old file stays.
  save(named("B"), "A", false);
  EXPECT_TRUE(fs::exists(flows_dir() / "saved" / "B.json"));
  // A file that is not a flow is left out of the list and still clashes.
  put(flows_dir() / "saved" / "junk.json", "not json");
  put(flows_dir() / "saved" / "notes.txt", "{}");
  auto clash = driver().call_json("flow_save_check", {{"flow", named("junk")}}).value;
  EXPECT_EQ(clash["name"], "junk");
  // The flow sent has one node, so 0 describes the file in the way, which has no readable nodes.
  EXPECT_EQ(clash["nodes"], 0);
  std::vector<std::string> listed;
  for (const auto& e : driver().ok("flow_saved_list")) listed.push_back(e["file"]);
  EXPECT_EQ(listed, (std::vector<std::string>{"B", "Plan", "Weekly report"}));
  auto info = driver().ok("flow_saved_list")[0];
  EXPECT_NE(info["updated_at"].get<std::string>().find("+00:00"), std::string::npos);

  EXPECT_EQ(driver().call("flow_load", R"({"file":"Weekly report"})").value["nodes"].size(), 2u);
  // Both commands refuse the name itself, before any file is looked up; otherwise "../x" would
  // give a "Could not read" message.
  for (const char* bad : {"../x", "x.json", " x", ""}) {
    EXPECT_EQ(driver().call_json("flow_load", {{"file", bad}}).error(), "That is not a valid flow file name.") << bad;
    EXPECT_EQ(driver().call_json("flow_delete_saved", {{"file", bad}}).error(), "That is not a valid flow file name.");
  }
  auto missing = driver().err("flow_load", R"({"file":"nope"})");
  // rfind with position 0 tests for a prefix, leaving the system's own reason after the colon
  // open.
  EXPECT_EQ(missing.rfind("Could not read " + (flows_dir() / "saved" / "nope.json").string() + ": ", 0), 0u) << missing;
  auto junk = driver().err("flow_load", R"({"file":"junk"})");
  EXPECT_NE(junk.find("junk.json is not a valid flow: "), std::string::npos) << junk;
  driver().ok("flow_delete_saved", R"({"file":"B"})");
  EXPECT_FALSE(fs::exists(flows_dir() / "saved" / "B.json"));
  EXPECT_EQ(driver().err("flow_delete_saved", R"({"file":"B"})"), "Could not delete the flow: No such file or directory (os error 2)");
}

TEST_F(FlowFiles, TemplatesBuiltInThenMineInByteOrder) {
  auto list = driver().ok("flow_templates");
  ASSERT_EQ(list.size(), 11u);
  EXPECT_TRUE(list[0]["file"].is_null());

  // The flow is empty here too, so this also shows that the name is checked before the flow.
  EXPECT_EQ(driver().call_json("flow_template_save", {{"name", "   "}, {"blurb", ""}, {"flow", flow_of({}, {})}}).error(),
            "Give the template a name.");
  EXPECT_EQ(driver().call_json("flow_template_save", {{"name", "x"}, {"blurb", ""}, {"flow", flow_of({}, {})}}).error(),
            "The flow is empty.");
  auto saved = driver().call_json("flow_template_save",
                                  {{"name", "  Weekly  review "}, {"blurb", " b "}, {"flow", named("other")}}).value;
  // The id comes from the sanitised name, where the double blank collapses to one. The displayed
  // name is only trimmed at its ends, and it replaces the flow's own name "other".
  EXPECT_EQ(saved["id"], "user.Weekly review");
  EXPECT_EQ(saved["name"], "Weekly  review");
  EXPECT_EQ(saved["flow"]["name"], "Weekly  review");
  EXPECT_EQ(saved["category"], "MINE");
  driver().call_json("flow_template_save", {{"name", "???"}, {"blurb", ""}, {"flow", named("q")}});
  EXPECT_TRUE(fs::exists(flows_dir() / "templates" / "template.json"));

  // Hand-written files: another category is ignored, a missing blurb drops the file, a dangling
  // wire is dropped from the listing but kept in the file.
  auto f = flow_of({node("s", "start")}, {wire("s", "gone")});
  put(flows_dir() / "templates" / "Zeta.json",
      json::write(json::Ordered{{"name", "Z"}, {"blurb", ""}, {"category", "X"}, {"flow", f}}));
  put(flows_dir() / "templates" / "alpha.json", json::write(json::Ordered{{"name", "A"}, {"flow", f}}));
  list = driver().ok("flow_templates");
  std::vector<std::string> mine;
  for (const auto& t : list)
    if (t["category"] == "MINE") mine.push_back(t["id"]);
  // Byte order puts capitals before small letters: W, Z, then t.
  EXPECT_EQ(mine, (std::vector<std::string>{"user.Weekly review", "user.Zeta", "user.template"}));
  for (const auto& t : list) {
    if (t["id"] == "user.Zeta") {
      EXPECT_TRUE(t["flow"]["edges"].empty());
    }
  }
  EXPECT_NE(text_of(flows_dir() / "templates" / "Zeta.json").find("gone"), std::string::npos);

  // Built-in templates have no file in the templates folder, so deleting one by name finds
  // nothing.
  EXPECT_EQ(driver().err("flow_template_delete", R"({"file":"idea-build"})"),
            "Could not delete the template: No such file or directory (os error 2)");
  driver().ok("flow_template_delete", R"({"file":"Zeta"})");
  // Eleven built-in ones plus "Weekly review" and "template"; alpha.json is still on disk but not
  // listed.
  EXPECT_EQ(driver().ok("flow_templates").size(), 13u);
}

}  // namespace
}  // namespace mv::flows::testing
