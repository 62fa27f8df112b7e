// The collection, source, document and status commands over a real library.sqlite.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <thread>
#include <sys/wait.h>
#include <unistd.h>

#include "library/embed.hpp"
#include "library_fixture.hpp"

namespace mv::library::testing {
namespace {

using ::testing::ElementsAre;

class CommandsTest : public LibraryTest {
 protected:
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& c : driver().ok("library_list_collections")) out.push_back(c["name"]);
    return out;
  }
};

TEST_F(CommandsTest, CreateNamesOrderAndRefusals) {
  EXPECT_EQ(driver().ok("library_list_collections"), json::Ordered::array());
  put("Docs/Papers/a.md", "a");
  put("x.md", "x");
  put("y.md", "y");
  auto one = driver().ok("library_create_collection",
                         json::write(json::Ordered{{"name", " "}, {"paths", {(scratch() / "Docs/Papers/").string()}}}));
  EXPECT_EQ(one["name"], "Papers");
  EXPECT_EQ(one["roots"][0]["is_dir"], true);
  auto three = driver().ok("library_create_collection",
                           json::write(json::Ordered{{"name", ""},
                                                     {"paths", {(scratch() / "Docs/Papers").string(),
                                                                (scratch() / "x.md").string(),
                                                                (scratch() / "y.md").string()}}}));
  EXPECT_EQ(three["name"], "Papers + 2");
  EXPECT_EQ(three["id"].get<std::string>().size(), 8u);
  driver().ok("library_create_collection", R"({"name":"beta"})");
  driver().ok("library_create_collection", R"({"name":"Alpha"})");
  driver().ok("library_create_collection", R"({"name":"alpha2","paths":null})");
  EXPECT_THAT(names(), ElementsAre("Alpha", "alpha2", "beta", "Papers", "Papers + 2"));

  EXPECT_EQ(driver().err("library_create_collection", R"({"name":"  "})"), "Give the collection a name.");
  const std::string missing = (scratch() / "gone").string();
  EXPECT_EQ(driver().err("library_create_collection",
                         json::write(json::Ordered{{"name", "Half"}, {"paths", {(scratch() / "x.md").string(), missing}}})),
            "Cannot find " + missing);
  EXPECT_EQ(names().size(), 5u);  // the half-made collection went again
}

TEST_F(CommandsTest, SourcesRenameDeleteAndDocuments) {
  const std::string id = create("Mine", {});
  const std::string a = put("a.md", "a").string(), b = put("b.md", "b").string();
  const std::string m = (scratch() / "m.md").string();
  EXPECT_EQ(driver().err("library_add_paths", json::write(json::Ordered{{"id", id}, {"paths", {a, m, b}}})),
            "Cannot find " + m);
  auto col = driver().ok("library_add_paths", json::write(json::Ordered{{"id", id}, {"paths", {a, b}}}));
  ASSERT_EQ(col["roots"].size(), 2u);  // a once, b added now
  EXPECT_EQ(col["roots"][0]["path"], a);
  const std::string other = create("Other", {put("o.md", "o")});
  const auto other_source = collection(other)["roots"][0]["id"];
  col = driver().ok("library_remove_source", json::write(json::Ordered{{"id", id}, {"sourceId", other_source}}));
  EXPECT_EQ(col["roots"].size(), 2u);
  col = driver().ok("library_remove_source", json::write(json::Ordered{{"id", id}, {"sourceId", col["roots"][0]["id"]}}));
  EXPECT_EQ(col["roots"].size(), 1u);

  EXPECT_EQ(driver().err("library_rename_collection", json::write(json::Ordered{{"id", id}, {"name", " \t"}})),
            "Give the collection a name.");
  driver().ok("library_rename_collection", json::write(json::Ordered{{"id", id}, {"name", "  Renamed "}}));
  EXPECT_EQ(collection(id)["name"], "Renamed");
  driver().ok("library_delete_collection", json::write(json::Ordered{{"id", id}}));
  driver().ok("library_delete_collection", R"({"id":"nothere"})");
  EXPECT_EQ(driver().err("library_rename_collection", json::write(json::Ordered{{"id", id}, {"name", "x"}})),
            "That collection no longer exists.");
  EXPECT_EQ(driver().err("library_add_paths", json::write(json::Ordered{{"id", id}, {"paths", {a}}})),
            "That collection no longer exists.");
  EXPECT_EQ(documents("nothere"), json::Ordered::array());
  int deleted = 0;
  for (const auto& e : activity_entries()) deleted += e.text == "Deleted a collection";
  EXPECT_EQ(deleted, 2);
}

TEST_F(CommandsTest, ChunkContextGivesTheNeighbours) {
  const std::string id = create("Ctx", {put("c.txt", words(2000))});
  ASSERT_TRUE(index(id).answer.ok);
  std::vector<std::int64_t> ids;
  auto r = db::with_connection<bool>(ctx(), [&](app::Connection& c) -> Result<bool> {
    SQLite::Statement q(c, "SELECT id FROM chunks ORDER BY ord");
    while (q.executeStep()) ids.push_back(q.getColumn(0).getInt64());
    return true;
  });
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(ids.size(), 3u);
  auto first = driver().ok("library_chunk_context", json::write(json::Ordered{{"chunkId", ids[0]}}));
  EXPECT_EQ(first["before"], nullptr);
  EXPECT_EQ(first["file"], "c.txt");
  EXPECT_EQ(first["page"], nullptr);
  auto mid = driver().ok("library_chunk_context", json::write(json::Ordered{{"chunkId", ids[1]}}));
  EXPECT_EQ(mid["before"], first["text"]);
  EXPECT_FALSE(mid["after"].is_null());
  ASSERT_TRUE(index(id, true).answer.ok);  // a re-index gives the passages new ids
  EXPECT_EQ(driver().err("library_chunk_context", json::write(json::Ordered{{"chunkId", ids[0]}})),
            "That passage is no longer in the index (the collection was re-indexed).");
}

TEST_F(CommandsTest, StatusAndTheEmbeddingModel) {
  auto s = driver().ok("library_status");
  EXPECT_EQ(s, json::parse(R"({"ollama_connected":true,"error":null,"embed_model":"nomic-embed-text:latest",
      "embed_installed":true,"embedders":["nomic-embed-text:latest"],"other_models":["llama3.2:3b"],
      "default_model":"embeddinggemma:300m"})").value());
  EXPECT_EQ(driver().err("library_set_embed_model", R"({"model":"  "})"), "Choose an embedding model.");
  driver().ok("library_set_embed_model", R"({"model":"  bge-m3  "})");
  EXPECT_EQ(state().settings_get("library_embed_model"), json::Value("bge-m3"));
  s = driver().ok("library_status");
  EXPECT_EQ(s["embed_model"], "bge-m3");
  EXPECT_EQ(s["embed_installed"], false);
  put_setting_text("endpoint", R"("http://127.0.0.1:1")");
  s = driver().ok("library_status");
  EXPECT_EQ(s["ollama_connected"], false);
  EXPECT_EQ(s["error"], "Could not connect to Ollama at http://127.0.0.1:1. Is it running?");
}

TEST_F(CommandsTest, RevealAndCancelOfNothing) {
  const std::string e =
      driver().err("library_reveal", json::write(json::Ordered{{"path", (scratch() / "absent.pdf").string()}}));
  EXPECT_EQ(e.rfind("Could not reveal the file: ", 0), 0u) << e;
  EXPECT_EQ(driver().ok("library_cancel", R"({"key":"index:nobody"})"), nullptr);
}

TEST(EmbedModelChoiceTest, PreferredThenByNameThenDefault) {
  struct Case {
    std::vector<std::string> installed;
    std::optional<std::string> setting;
    std::string model;
    bool installed_flag;
  };
  const Case cases[] = {
      {{"llama3.2:3b", "nomic-embed-text:latest"}, std::nullopt, "nomic-embed-text:latest", true},
      {{"my-e5-small"}, std::nullopt, "my-e5-small", true},
      {{}, std::nullopt, "embeddinggemma:300m", false},
      {{"all-minilm", "embeddinggemma:latest"}, std::nullopt, "embeddinggemma:latest", true},
      {{"nomic-embed-text"}, "nomic-embed-text:latest", "nomic-embed-text:latest", true},
  };
  for (const auto& c : cases) {
    auto s = choose_embed_model(c.setting, c.installed);
    EXPECT_EQ(s.embed_model, c.model);
    EXPECT_EQ(s.embed_installed, c.installed_flag) << c.model;
  }
  EXPECT_FALSE(is_embedding_model("llama3.2"));
  EXPECT_TRUE(is_embedding_model("Granite-Embedding:30m"));
}

TEST_F(CommandsTest, EmbeddingRequestsAndTheirReplies) {
  auto client = http::Client::create();
  ASSERT_TRUE(client.ok());
  std::vector<std::string> seventeen(17, "text");
  auto r = embed::embed(*client, runtime_.base_url(), "embeddinggemma:300m", seventeen, false);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->size(), 17u);
  auto sizes = embed_requests();
  ASSERT_EQ(sizes.size(), 2u);
  EXPECT_EQ(sizes[0].size(), 16u);
  EXPECT_EQ(sizes[0][0], "title: none | text: text");
  ASSERT_TRUE(embed::embed(*client, runtime_.base_url(), "EmbeddingGemma", {"q"}, true).ok());
  EXPECT_EQ(embed_requests().back()[0], "q");
  ASSERT_TRUE(embed::embed(*client, runtime_.base_url(), "embeddinggemma", {"q"}, true).ok());
  EXPECT_EQ(embed_requests().back()[0], "task: search result | query: q");
  EXPECT_TRUE(embed::embed(*client, runtime_.base_url(), "m", {}, false)->empty());

  auto down = embed::embed(*client, "http://user:s3cret@127.0.0.1:1", "m", {"a"}, false);
  EXPECT_EQ(down.error(), "Could not connect to Ollama at http://127.0.0.1:1. Is it running?");

  std::vector<float> v{3, 4};
  embed::normalise(v);
  EXPECT_FLOAT_EQ(v[0], 0.6f);
  EXPECT_FLOAT_EQ(v[1], 0.8f);

  struct Case {
    std::string reply;
    std::string error;
  };
  const Case cases[] = {
      {R"({"status":404,"body":"gone"})",
       "The embedding model \"m\" is not installed. Download it from the Library page (or run: ollama pull m)."},
      {R"({"status":400,"body_json":{"error":"model \"m\" not found, try pulling it first"}})",
       "The embedding model \"m\" is not installed. Download it from the Library page (or run: ollama pull m)."},
      {R"({"status":500,"body_json":{"error":"boom"}})", "Ollama could not embed with \"m\": boom (HTTP 500)"},
      {R"({"embed":{"dim":4,"cue":"wrong_count"}})", "\"m\" returned 1 vectors for 2 passages."},
      {R"({"body_json":{"vectors":[]}})", "\"m\" returned no vectors. Is it an embedding model?"},
  };
  for (const auto& c : cases) {
    runtime_.set_script(R"({"routes":[{"method":"POST","path":"/api/embed","reply":)" + c.reply + "}]}");
    auto e = embed::embed(*client, runtime_.base_url(), "m", {"a", "b"}, false);
    ASSERT_FALSE(e.ok()) << c.reply;
    EXPECT_EQ(e.error(), c.error);
  }
}

TEST_F(CommandsTest, ABrokenOffRunLeavesItsDocumentPendingForTheNextProcess) {
  const std::string id = create("Crash", {put("k.md", words(400))});
  // The embedding never answers: the child's run stays in "indexing" until it is killed.
  runtime_.set_script(R"({"routes":[{"method":"POST","path":"/api/embed","reply":{"hang":true}},
      {"method":"GET","path":"/api/tags","repeat":true,"replies":[{"body_json":{"models":[{"name":"nomic-embed-text"}]}}]}]})");
  const fs::path program = MV_LIBRARY_INDEX_CHILD;
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::setpgid(0, 0);
    ::execl(program.c_str(), program.c_str(), data_dir().c_str(), id.c_str(), runtime_.base_url().c_str(), nullptr);
    ::_exit(127);
  }
  std::string status;
  for (int i = 0; i < 1000 && status != "indexing"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    auto probe = app::Connection((data_dir() / "library/library.sqlite").string(), SQLite::OPEN_READONLY, 5000);
    SQLite::Statement q(probe, "SELECT status FROM docs");
    status = q.executeStep() ? q.getColumn(0).getString() : "";
  }
  ::kill(-pid, SIGKILL);
  int ws = 0;
  ::waitpid(pid, &ws, 0);
  ASSERT_EQ(status, "indexing");
  // The next process's first open (a fresh library state) repairs it.
  LibraryContext restarted = ctx();
  restarted.state = std::make_shared<LibraryState>();
  auto docs = db::with_connection<std::vector<LibraryDoc>>(restarted,
                                                           [&](app::Connection& c) { return db::list_docs(c, id); });
  ASSERT_TRUE(docs.ok()) << docs.error();
  EXPECT_EQ(docs->at(0).status, "pending");
}

}  // namespace
}  // namespace mv::library::testing
