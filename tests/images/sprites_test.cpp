// Sprite files and the studio commands, on real files in a per-test home folder.

#include "images/sprites.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/command_table.hpp"
#include "images/commands.hpp"
#include "support/command_driver.hpp"
#include "support/temp_home.hpp"

namespace mv::images::sprites {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using mv::testing::CommandDriver;

class SpritesTest : public mv::testing::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    register_images_commands(table);
    dir = home() / ".morrowvane" / "sprites";
  }
  void put(const std::string& name, const std::string& text) {
    fs::create_directories(dir);
    mv::testing::write_file(dir / name, text);
  }
  static std::string sprite_json(const std::string& id, const std::string& name) {
    return R"({"id":")" + id + R"(","name":")" + name + R"(","anims":{"move":[["o"]]}})";
  }
  std::vector<std::string> listed_ids(CommandDriver& d) {
    std::vector<std::string> ids;
    for (const auto& s : d.ok("studio_sprites_list")) ids.push_back(s["id"].get<std::string>());
    return ids;
  }
  app::CommandTable table;
  fs::path dir;
};

TEST_F(SpritesTest, SavedFileIsPrettyWithMoveFirstFpsAsFloatAndOnlyTheSixKeys) {
  CommandDriver d(table);
  d.ok("studio_sprite_save", R"({"sprite":{"extra":1,"name":"Cat","id":"cat","fps":6,"motion":"hopper",
      "facesRight":false,"anims":{"walk":[["a","b"],[]],"move":[["/\\_/\\"," o.o "]]}}})");
  EXPECT_EQ(mv::testing::read_file(dir / "cat.json"),
            "{\n"
            "  \"id\": \"cat\",\n"
            "  \"name\": \"Cat\",\n"
            "  \"facesRight\": false,\n"
            "  \"fps\": 6.0,\n"
            "  \"motion\": \"hopper\",\n"
            "  \"anims\": {\n"
            "    \"move\": [\n"
            "      [\n"
            "        \"/\\\\_/\\\\\",\n"
            "        \" o.o \"\n"
            "      ]\n"
            "    ],\n"
            "    \"walk\": [\n"
            "      [\n"
            "        \"a\",\n"
            "        \"b\"\n"
            "      ],\n"
            "      []\n"
            "    ]\n"
            "  }\n"
            "}");
  // And it reads back as it was saved, with a fractional speed kept exactly.
  d.ok("studio_sprite_save", R"({"sprite":{"id":"cat","name":"Cat","fps":7.25,"anims":{"move":[]}}})");
  const auto list = d.ok("studio_sprites_list");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(json::write(list[0]), R"({"id":"cat","name":"Cat","facesRight":true,"fps":7.25,"motion":"walker","anims":{"move":[]}})");
}

TEST_F(SpritesTest, ListingSkipsWhatIsNotASpriteAndFillsDefaults) {
  CommandDriver d(table);
  EXPECT_EQ(json::write(d.ok("studio_sprites_list")), "[]");  // no folder yet, and none is made
  EXPECT_FALSE(fs::exists(dir));

  put("ok.json", sprite_json("ok", "ok"));
  put("cat.json", sprite_json("dog", "dog"));  // the id counts, not the file name
  const struct {
    const char* file;
    std::string text;
  } skipped[] = {
      {"x.JSON", sprite_json("upper", "x")},
      {"x.json.bak", sprite_json("bak", "x")},
      {".json", sprite_json("dot", "x")},
      {"syntax.json", R"({"id":"syntax","name":"x","anims":{"move":[]})"},
      {"after.json", sprite_json("after", "x") + " {}"},
      {"noname.json", R"({"id":"noname","anims":{"move":[]}})"},
      {"nomove.json", R"({"id":"nomove","name":"x","anims":{"idle":[]}})"},
      {"twice.json", R"({"id":"twice","name":"x","name":"y","anims":{"move":[]}})"},
      {"long.json", sprite_json(std::string(65, 'a'), "x")},
      {"space.json", sprite_json("a b", "x")},
      {"type.json", R"({"id":"type","name":"x","fps":"fast","anims":{"move":[]}})"},
  };
  for (const auto& s : skipped) put(s.file, s.text);
  // A repeated animation name is no fault: the later one wins.
  put("anim.json", R"({"id":"anim","name":"anim","anims":{"move":[["1"]],"move":[["2"]]}})");

  const auto list = d.ok("studio_sprites_list");
  ASSERT_EQ(list.size(), 3u) << json::write(list);
  EXPECT_EQ(json::write(list[0]), R"({"id":"anim","name":"anim","facesRight":true,"fps":6.0,"motion":"walker","anims":{"move":[["2"]]}})");
  EXPECT_EQ(list[1]["id"], "dog");
  EXPECT_EQ(list[2]["id"], "ok");

  d.ok("studio_sprite_save", R"({"sprite":{"id":"dog","name":"dog","anims":{"move":[]}}})");
  EXPECT_TRUE(fs::exists(dir / "cat.json"));
  EXPECT_EQ(listed_ids(d), (std::vector<std::string>{"anim", "dog", "dog", "ok"}));
}

TEST_F(SpritesTest, ListIsSortedByNameBytewise) {
  CommandDriver d(table);
  int i = 0;
  for (const char* n : {"b", "B", "a", "ab"}) {
    const std::string id = "s" + std::to_string(++i);
    put(id + ".json", sprite_json(id, n));
  }
  std::vector<std::string> names;
  for (const auto& s : d.ok("studio_sprites_list")) names.push_back(s["name"].get<std::string>());
  EXPECT_EQ(names, (std::vector<std::string>{"B", "a", "ab", "b"}));
}

TEST_F(SpritesTest, AFifoALinkToAnEndlessDeviceAndAHugeFileDoNotStallTheList) {
  CommandDriver d(table);
  put("ok.json", sprite_json("ok", "ok"));
  ASSERT_EQ(::mkfifo((dir / "fifo.json").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", dir / "zero.json");
  put("huge.json", std::string(kMaxSpriteFile + 1, ' ') + sprite_json("huge", "huge"));
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(listed_ids(d), (std::vector<std::string>{"ok"}));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
}

TEST_F(SpritesTest, SaveAndDeleteCheckTheirArguments) {
  CommandDriver d(table);
  const std::string id_rule = "Sprite id may only contain letters, digits, '-' and '_'";
  const struct {
    std::string sprite;
    std::string error;
  } refused[] = {
      {R"({"id":"","name":"x","anims":{"move":[]}})", id_rule},
      {R"({"id":")" + std::string(65, 'a') + R"(","name":"x","anims":{"move":[]}})", id_rule},
      {R"({"id":"caf\u00e9","name":"x","anims":{"move":[]}})", id_rule},
      {R"({"id":"../x","name":"x","anims":{"move":[]}})", id_rule},
      {R"({"id":"idle","name":"x","anims":{"idle":[["o"]]}})", "A sprite needs a \"move\" animation"},
  };
  for (const auto& r : refused) EXPECT_EQ(d.err("studio_sprite_save", "{\"sprite\":" + r.sprite + "}"), r.error) << r.sprite;
  EXPECT_FALSE(fs::exists(dir));  // nothing written, not even the folder

  EXPECT_THAT(d.err("studio_sprite_save", R"({"sprite":{"id":"x","name":"x"}})"), HasSubstr("anims"));
  EXPECT_THAT(d.err("studio_sprite_save", R"({"sprite":{"id":"x","name":"x","anims":{"move":[[1]]}}})"), HasSubstr("sprite"));

  const std::string id64(64, 'z');
  d.ok("studio_sprite_save", R"({"sprite":{"id":")" + id64 + R"(","name":"x","anims":{"move":[]}}})");
  EXPECT_TRUE(fs::exists(dir / (id64 + ".json")));

  d.ok("studio_sprite_delete", R"({"id":"nothing-here"})");
  EXPECT_EQ(d.err("studio_sprite_delete", R"({"id":"../x"})"), "Invalid sprite id");
  d.ok("studio_sprite_delete", "{\"id\":\"" + id64 + "\"}");
  EXPECT_FALSE(fs::exists(dir / (id64 + ".json")));
}

TEST_F(SpritesTest, AFolderThatCannotBeMadeIsReported) {
  CommandDriver d(table);
  fs::create_directories(dir.parent_path());
  mv::testing::write_file(dir, "a file where the folder should be");
  EXPECT_THAT(d.err("studio_sprite_save", R"({"sprite":{"id":"x","name":"x","anims":{"move":[]}}})"),
              HasSubstr("Could not create the sprites folder: "));
}

class ExportTest : public SpritesTest {
 protected:
  std::string save(const std::string& path, const std::string& content = "frames") {
    CommandDriver d(table);
    auto a = d.call_json("studio_save_text", json::Ordered{{"path", path}, {"content", content}});
    return a.ok ? "" : a.error();
  }
};

TEST_F(ExportTest, OnlyTxtAndHtmlOfAnyCaseAreWritten) {
  const struct {
    const char* name;
    bool written;
  } cases[] = {{"notes.TXT", true}, {"page.Html", true}, {"page.htm", false}, {"readme", false},
               {"trailing.", false}, {".txt", false}, {"..", false}};
  for (const auto& c : cases) {
    const fs::path p = home() / c.name;
    const std::string e = save(p.string());
    if (c.written) {
      EXPECT_EQ(e, "") << c.name;
      EXPECT_EQ(mv::testing::read_file(p), "frames");
    } else {
      EXPECT_EQ(e, "Exports are saved as .txt or .html") << c.name;
    }
  }
  EXPECT_EQ(save((home() / "notes.TXT").string(), "again"), "");
  EXPECT_EQ(mv::testing::read_file(home() / "notes.TXT"), "again");
}

TEST_F(ExportTest, LinksFifosAndPlacesOutsideHomeAreRefusedAndNothingIsTouched) {
  fs::create_directories(scratch());
  const fs::path victim = scratch() / "victim.txt";
  mv::testing::write_file(victim, "keep");
  fs::create_symlink(victim, home() / "link.txt");
  ASSERT_EQ(::mkfifo((home() / "fifo.txt").c_str(), 0600), 0);

  EXPECT_THAT(save((home() / "link.txt").string()), HasSubstr("Could not write " + (home() / "link.txt").string() + ": "));
  EXPECT_EQ(mv::testing::read_file(victim), "keep");
  EXPECT_TRUE(fs::is_symlink(home() / "link.txt"));

  EXPECT_THAT(save((home() / "fifo.txt").string()), HasSubstr("not a regular file"));
  EXPECT_THAT(save((scratch() / "out.txt").string()), HasSubstr("inside your home folder"));
  EXPECT_FALSE(fs::exists(scratch() / "out.txt"));
  EXPECT_THAT(save("relative.txt"), HasSubstr("not absolute"));
  EXPECT_THAT(save((home() / "no-such-folder" / "x.txt").string()), HasSubstr("Could not write "));
  // No temporary file is left beside anything.
  for (const auto& e : fs::directory_iterator(home())) EXPECT_THAT(e.path().filename().string(), ::testing::Not(HasSubstr("tmp")));
}

}  // namespace
}  // namespace mv::images::sprites
