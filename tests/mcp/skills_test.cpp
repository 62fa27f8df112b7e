// Skills: the scan (front matter, nesting, hidden folders, depth, duplicates, files that are no
// regular files), reading a skill's files for an agent, and the skills commands.

#include <sys/stat.h>

#include <future>
#include <set>

#include <gtest/gtest.h>

#include "mcp/commands.hpp"
#include "mcp/registry.hpp"
#include "mcp/skills.hpp"
#include "support/app_test.hpp"

namespace mv::mcp {
namespace {

using namespace mv::testing;

// Checks how skills are found, parsed, read and created, in a temporary home with two roots: the
// program's own folder and the one under .claude. The helpers write a SKILL.md and reduce a scan
// to name@source strings, so expected lists show both the choice and the order. Some tests call
// the functions directly, others go through the commands. The Opener's callbacks only record the
// paths they are given, so a test can see what would have been shown without opening anything.
class SkillsTest : public AppTest {
 protected:
  void register_commands(app::CommandTable& t) override { register_mcp_commands(t); }
  void SetUp() override {
    AppTest::SetUp();
    driver().manage(std::make_shared<McpRegistry>());
    auto opener = std::make_shared<Opener>();
    opener->reveal = [this](const fs::path& p) {
      revealed.push_back(p);
      return Status{};
    };
    opener->open_folder = [this](const fs::path& p) {
      opened.push_back(p);
      return Status{};
    };
    opener_ = opener;
    driver().manage(opener);
  }
  fs::path own() { return home() / ".morrowvane" / "skills"; }
  fs::path claude() { return home() / ".claude" / "skills"; }
  void skill(const fs::path& dir, const std::string& text) {
    fs::create_directories(dir);
    write_file(dir / "SKILL.md", text);
  }
  std::vector<std::string> listed(bool include_claude = true) {
    std::vector<std::string> out;
    for (const auto& s : list_skills(include_claude)) out.push_back(s.name + "@" + s.source);
    return out;
  }

  std::vector<fs::path> revealed, opened;
  std::shared_ptr<Opener> opener_;
};

// A skill another user can change tells no agent anything: not listed, its files not read,
// whether another uid owns it (chown, as the tests run as root) or others can write it.
TEST_F(SkillsTest, ASkillAnotherUserCanChangeIsNeitherListedNorRead) {
  ASSERT_EQ(::geteuid(), 0u) << "giving a file to another user needs root";
  skill(own() / "mine", "---\nname: mine\n---\nbody");
  skill(own() / "theirs", "---\nname: theirs\n---\nbody");
  skill(own() / "open", "---\nname: open\n---\nbody");
  // Here the SKILL.md itself changes owner, while for open the folder is made writable. Both must
  // count, since whoever can write to a folder can replace a file in it whatever the file's own
  // mode says.
  ASSERT_EQ(::chown((own() / "theirs" / "SKILL.md").c_str(), 54321, 54321), 0);
  ::chmod((own() / "open").c_str(), 0777);
  EXPECT_EQ(listed(false), std::vector<std::string>{"mine@Morrowvane"});
  for (const char* name : {"theirs", "open"}) {
    auto read = read_skill_file(own() / name, std::nullopt);
    ASSERT_FALSE(read.ok()) << name;
    // Asking for the folder directly must be refused too, because leaving a skill out of the list
    // does not stop a caller who has its path.
    EXPECT_EQ(read.code(), ErrorCode::refused);
    EXPECT_NE(read.error().find(" is not used: "), std::string::npos) << read.error();
  }
  EXPECT_TRUE(read_skill_file(own() / "mine", std::nullopt).ok());
}

// Leading byte order marks and CRLF line ends are accepted, and a block that is never closed is
// read to the end of the text. After > the lines are joined with spaces, after | they keep their
// breaks without the trailing blank line. Matching quotes are removed but a lone quote stays.
// Lines without a key or colon do not stop the parsing, and of repeated names the last one counts.
TEST(SkillFrontMatter, Values) {
  struct Case {
    std::string text;
    // Absent and empty differ: "name:" gives an empty string, while text without front matter
    // gives no value.
    std::optional<std::string> name, description;
  };
  const Case cases[] = {
      {"---\nname: pdf\ndescription: Reads PDFs\n---\nbody", "pdf", "Reads PDFs"},
      {"\xEF\xBB\xBF\xEF\xBB\xBF---\r\nname: bom\r\n---\r\n", "bom", {}},
      {"---\nname: open\ndescription: never closed\nbody: text", "open", "never closed"},
      {"---\ndescription: >\n  first line\n  second line\nname: folded\n---", "folded", "first line second line"},
      {"---\ndescription: |\n  one\n  two\n\n---", {}, "one\ntwo"},
      {"---\nname: \"quoted\"\n---", "quoted", {}},
      {"---\nname: 'single'\n---", "single", {}},
      {"---\nname: \"\n---", "\"", {}},
      {"---\nname:\n---", "", {}},
      {"---\n  name: indented\n: empty key\nno colon\nname: later\nname: last\n---", "last", {}},
      {"# no front matter\nname: x", {}, {}},
  };
  for (const auto& c : cases) {
    auto fm = parse_front_matter(c.text);
    EXPECT_EQ(fm.name, c.name) << c.text;
    EXPECT_EQ(fm.description, c.description) << c.text;
  }
}

TEST_F(SkillsTest, ScanRules) {
  skill(own() / "pdf", "---\nname: pdf\ndescription: own\n---\n");
  // The same name exists in both roots, and the own one is kept: pdf appears once, with Morrowvane
  // as its source.
  skill(claude() / "pdf", "---\nname: pdf\ndescription: theirs\n---\n");
  skill(own() / "b", "---\nname: beta\n---\n");
  skill(own() / "a", "---\nname: Alpha\n---\n");
  skill(own() / "a" / "inner", "---\nname: nested\n---\n");     // inside another skill
  skill(own() / ".hidden" / "h", "---\nname: hidden\n---\n");   // hidden folder
  // The SKILL.md itself counts as a level: 1/2/3/4/SKILL.md is five below the root and is still
  // found, one folder more is not.
  skill(own() / "1" / "2" / "3" / "4", "---\nname: deep-ok\n---\n");       // depth 5
  skill(own() / "1" / "2" / "3" / "4" / "5", "---\nname: too-deep\n---\n");  // depth 6
  skill(own() / "dupe1", "---\nname: same\n---\n");
  // Only one of the two may appear, as names are unique in the result. The test does not fix which
  // folder it is.
  skill(own() / "dupe2", "---\nname: same\n---\n");
  // Without a name in the front matter the folder's name is used.
  skill(own() / "unnamed", "no front matter");
  fs::create_directories(own() / "bin");
  write_file(own() / "bin" / "SKILL.md", std::string("\xFF\xFE", 2));  // not UTF-8
  fs::create_directories(own() / "fifo");
  // Opening a FIFO for reading blocks until a writer comes, so a scan that tried it would hang
  // here.
  ASSERT_EQ(::mkfifo((own() / "fifo" / "SKILL.md").c_str(), 0644), 0);  // never opened for reading
  fs::create_directories(own() / "dir-named");
  // A folder of that name is no skill, so the scan has to check the file type as well as the name.
  fs::create_directories(own() / "dir-named" / "SKILL.md");

  EXPECT_EQ(listed(), (std::vector<std::string>{"Alpha@Morrowvane", "beta@Morrowvane", "deep-ok@Morrowvane",
                                                "pdf@Morrowvane", "same@Morrowvane", "unnamed@Morrowvane"}));
  // Still six without the second root, because its only skill was already hidden by the own pdf.
  EXPECT_EQ(listed(false).size(), 6u);
  auto skills = list_skills(false);
  EXPECT_EQ(skills[0].id, (own() / "a").string());
  // The id is the folder's path. The skills commands take it back to find the skill again.
  EXPECT_EQ(skills[0].dir, skills[0].id);
  EXPECT_EQ(json::write(skills[0].to_json()).substr(0, 7), "{\"id\":\"");

  // A SKILL.md right in the root makes the root one skill and everything below nested.
  write_file(own() / "SKILL.md", "plain");
  EXPECT_EQ(listed(false), std::vector<std::string>{"skills@Morrowvane"});
  // The root has no front matter, so it is named after its folder, skills. The own pdf is now
  // nested and dropped, which lets the one from Claude Code appear. It comes after skills, so own
  // skills are listed first and names are ordered only within a source.
  EXPECT_EQ(listed(), (std::vector<std::string>{"skills@Morrowvane", "pdf@Claude Code"}));
}

TEST_F(SkillsTest, ReadingFilesForAnAgent) {
  const fs::path dir = own() / "tool";
  skill(dir, "---\nname: tool\n---\nSteps.");
  write_file(dir / "ref.md", "reference");
  // Hidden names and SKILL.md are left out of the list of other files that follows the main text.
  write_file(dir / ".secret", "hidden");
  fs::create_directories(dir / "sub");
  write_file(dir / "sub" / "deep.md", "deep");
  std::string early(100, 'x');
  early[50] = '\0';
  write_file(dir / "early.bin", early);
  std::string late(9000, 'y');
  // The two NUL bytes bracket the binary check: one at offset 50 makes the file binary, one at
  // 8500 goes unnoticed, so only the beginning of a file is examined.
  late[8500] = '\0';
  write_file(dir / "late.bin", late);
  write_file(dir / "big.md", std::string(50000, 'z'));
  skill(own() / "other", "other skill");
  // The pipe is listed by name like the rest, but reading it must fail at once and not wait for a
  // writer.
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0644), 0);

  struct Case {
    // No value and a blank one both stand for SKILL.md, and the list of other files is added to
    // that answer only.
    std::optional<std::string> file;
    std::string want;  // the text, or its start when it ends in "*"
    bool ok;
  };
  // ../other/SKILL.md names an existing skill, so its refusal is about the place and not about a
  // missing file. The dot, the skill folder itself, gets the same text, while sub lies inside and
  // fails only because it is a folder.
  const Case cases[] = {
      {{}, "---\nname: tool\n---\nSteps.\n\n[Other files in this skill folder, readable with use_skill(name, file): "
           "big.md, early.bin, late.bin, pipe, ref.md, sub]",
       true},
      {"  ", "---\nname: tool\n---\nSteps.*", true},
      {"ref.md", "reference", true},
      {"sub/deep.md", "deep", true},
      {"../other/SKILL.md", "That file is outside the skill folder.", false},
      {"/etc/passwd", "That file is outside the skill folder.", false},
      {".", "That file is outside the skill folder.", false},
      {"missing.md", "Cannot read missing.md: *", false},
      {"early.bin", "early.bin is a binary file.", false},
      {"late.bin", "yyyy*", true},
      {"pipe", "Cannot read *", false},
      {"sub", "Cannot read *", false},
  };
  for (const auto& c : cases) {
    auto r = read_skill_file(dir, c.file);
    ASSERT_EQ(bool(r), c.ok) << c.file.value_or("(none)") << ": " << (r ? *r : r.error());
    const std::string got = r ? *r : r.error();
    // Looks at the last character, so want must not be empty in any row.
    if (c.want.back() == '*') {
      EXPECT_EQ(got.rfind(c.want.substr(0, c.want.size() - 1), 0), 0u) << got;
    } else {
      EXPECT_EQ(got, c.want);
    }
  }
  // The file has 50000 characters and is cut to exactly 40000, with no note added to the text.
  EXPECT_EQ(read_skill_file(dir, "big.md")->size(), 40000u);
  EXPECT_EQ(read_skill_file(own() / "gone", {}).error().rfind("Cannot open the skill folder: ", 0), 0u);
}

TEST_F(SkillsTest, Commands) {
  // The body alone exceeds the 200000 characters that skills_read returns, so the read below has
  // to be cut and say so.
  skill(own() / "mine", "---\nname: mine\n---\n" + std::string(250000, 'a'));
  skill(claude() / "theirs", "---\nname: theirs\n---\n");
  write_file(own() / "mine" / "extra.txt", "x");

  auto all = driver().ok("skills_list");
  EXPECT_EQ(all["skills"].size(), 2u);
  EXPECT_TRUE(all["include_claude"].get<bool>());
  EXPECT_EQ(all["wren_dir"], own().string());
  EXPECT_EQ(all["claude_dir"], claude().string());
  auto own_only = driver().ok("skills_list", R"({"includeClaudeSkills":false})");
  EXPECT_EQ(own_only["skills"].size(), 1u);
  EXPECT_EQ(driver().ok("skills_list")["skills"].size(), 1u);  // the choice was stored

  const std::string id = (own() / "mine").string();
  auto read = driver().ok("skills_read", json::write(json::Value{{"id", id}}));
  EXPECT_EQ(read["text"].get<std::string>().size(), 200000u);
  EXPECT_TRUE(read["truncated"].get<bool>());
  EXPECT_EQ(json::write(read["files"]), R"(["extra.txt"])");
  // The file is there, but the choice stored above leaves Claude's skills out. An id is accepted
  // only if the current scan lists it, whatever exists on disk.
  EXPECT_EQ(driver().err("skills_read", json::write(json::Value{{"id", (claude() / "theirs").string()}})),
            "That skill is no longer in the library. Rescan.");

  driver().ok("skills_reveal", json::write(json::Value{{"id", id}}));
  ASSERT_EQ(revealed.size(), 1u);
  // The SKILL.md is revealed and not its folder, although the id names the folder.
  EXPECT_EQ(revealed[0], own() / "mine" / "SKILL.md");
  driver().ok("skills_open_folder");
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0], own());
}

TEST_F(SkillsTest, CreatingTakesTheNextFreeNumberOnceEach) {
  skill(own() / "my-skill-1", "x");
  skill(own() / "my-skill-2", "x");
  auto made = driver().ok("skills_create");
  // Numbers 1 and 2 are taken, so the new folder gets 3, and the command answers with its path.
  EXPECT_EQ(made, (own() / "my-skill-3").string());
  EXPECT_EQ(read_file(own() / "my-skill-3" / "SKILL.md"),
            "---\nname: my-skill-3\ndescription: One sentence on what this skill does and when the agent should use "
            "it.\n---\n\n# my-skill-3\n\nStep-by-step instructions the agent follows when this skill applies.\nPut "
            "extra reference files next to this one; the agent can open them with use_skill.\n");
  ASSERT_EQ(revealed.size(), 1u);
  EXPECT_EQ(revealed[0], own() / "my-skill-3" / "SKILL.md");

  // Creations at once never share a folder.
  std::vector<std::future<Result<fs::path>>> runs;
  // The fixture's opener is not used here: its callbacks append to plain vectors, which eight
  // threads must not do at once.
  Opener quiet;
  for (int i = 0; i < 8; ++i) runs.push_back(std::async(std::launch::async, [&] { return create_skill(quiet); }));
  // A set drops repeats: if two runs had been given the same folder, seven paths or fewer would
  // remain.
  std::set<fs::path> paths;
  for (auto& r : runs) {
    auto made = r.get();
    ASSERT_TRUE(made) << made.error();
    paths.insert(*made);
  }
  EXPECT_EQ(paths.size(), 8u);
}

TEST_F(SkillsTest, OpenFolderRefusesAnythingButAFolder) {
  write_file(scratch() / "run-me.sh", "#!/bin/sh\n");
  // The script exists, so it is turned down for its type. The missing path in the next line covers
  // the other reason.
  EXPECT_FALSE(open_folder(*opener_, scratch() / "run-me.sh"));
  EXPECT_FALSE(open_folder(*opener_, scratch() / "missing"));
  // Both refusals come before the callback is reached, so nothing was recorded.
  EXPECT_TRUE(opened.empty());
  // Revealing a path that does not exist yet opens its parent, made when missing.
  ASSERT_TRUE(reveal_path(*opener_, scratch() / "new" / "file.json"));
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0], scratch() / "new");
}

TEST_F(SkillsTest, TheConfigFileIsShownOrItsFolderOpened) {
  driver().ok("mcp_reveal_config");
  // There is no mcp.json yet, so the command falls back to opening the folder that would hold it.
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0], home() / ".morrowvane");
  write_file(home() / ".morrowvane" / "mcp.json", "{}");
  // Now that the file exists, the same command shows the file itself, and the path arrives in the
  // other list.
  driver().ok("mcp_reveal_config");
  ASSERT_EQ(revealed.size(), 1u);
  EXPECT_EQ(revealed[0], home() / ".morrowvane" / "mcp.json");
}

TEST_F(SkillsTest, WithoutAHomeFolder) {
  ::unsetenv("HOME");
  // HOME is removed after the set-up has finished, so these errors show that the home folder is
  // looked up when a command runs and not remembered from the start.
  EXPECT_EQ(driver().err("skills_list"), "Could not find your home folder.");
  EXPECT_EQ(driver().err("mcp_paths"), "Could not find your home folder.");
}

}  // namespace
}  // namespace mv::mcp
