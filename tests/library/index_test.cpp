// Index runs through library_index, against the stand-in's embeddings over loopback HTTP.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <thread>

#include "base/files.hpp"
#include "library/embed.hpp"
#include "library/index.hpp"
#include "library/walk.hpp"
#include "library_fixture.hpp"

namespace mv::library::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

class IndexTest : public LibraryTest {
 protected:
  // Every passage of the collection holds the vector its own text gets when asked alone.
  void expect_own_vectors(const std::string& id, std::size_t passages) {
    const LibraryContext c = ctx();
    auto rows = db::with_connection<std::vector<std::pair<std::string, std::vector<float>>>>(
        c, [&](app::Connection& conn) -> Result<std::vector<std::pair<std::string, std::vector<float>>>> {
          std::vector<std::pair<std::string, std::vector<float>>> out;
          auto q = conn.statement("SELECT text, vec FROM chunks WHERE collection_id = ?1");
          q->bind(1, id);
          while (q->executeStep()) {
            auto blob = q->getColumn(1);
            out.emplace_back(app::column_text(*q, 0),
                             db::blob_to_vector(blob.getBlob(), static_cast<std::size_t>(blob.getBytes())));
          }
          return out;
        });
    ASSERT_TRUE(rows) << rows.error();
    ASSERT_EQ(rows->size(), passages);
    for (const auto& [text, vec] : *rows) {
      auto alone = embed::embed(*c.client, runtime_.base_url(), "nomic-embed-text:latest", {text}, false);
      ASSERT_TRUE(alone) << alone.error();
      EXPECT_EQ(vec, alone->front()) << text.substr(0, 20);
    }
  }
};

TEST_F(IndexTest, FirstRunThenNothingChangedThenOnePassageEdited) {
  // notes.md: hard cuts give passages [0,900), [750,1650), [1500,2000); byte 300 is in the first only.
  const fs::path notes = put("docs/notes.md", words(2000));
  put("docs/code.py", "def main():\n    print('hello from the library tests')\n");
  put("docs/empty.txt", "");
  put("docs/node_modules/x.md", words(100));
  const std::string id = create("Docs", {scratch() / "docs"});

  auto first = index(id);
  ASSERT_TRUE(first.answer.ok) << first.answer;
  const auto& s1 = first.answer.value;
  EXPECT_EQ(s1["files"], 2);
  EXPECT_EQ(s1["indexed"], 2);
  EXPECT_EQ(s1["chunks_total"], 4);
  EXPECT_EQ(s1["chunks_embedded"], 4);
  EXPECT_EQ(first.events.front()["type"], "scanning");
  EXPECT_EQ(first.events[1], json::parse(R"({"type":"found","total":2,"removed":0})").value());
  EXPECT_THAT(first.states("notes.md"), ElementsAre("extracting", "embedding", "indexed"));
  EXPECT_EQ(first.events.back()["type"], "done");
  auto col = collection(id);
  EXPECT_EQ(col["embed_model"], "nomic-embed-text:latest");
  EXPECT_EQ(col["dim"], 16);
  EXPECT_EQ(col["files"], 2);
  EXPECT_EQ(col["chunks"], 4);

  runtime_.clear_requests();
  auto second = index(id);
  ASSERT_TRUE(second.answer.ok) << second.answer;
  EXPECT_EQ(second.answer.value["unchanged"], 2);
  EXPECT_EQ(second.answer.value["chunks_embedded"], 0);
  EXPECT_EQ(second.answer.value["chunks_total"], 4);
  EXPECT_TRUE(embed_requests().empty());

  // Same content, new time: read again, nothing embedded.
  touch_later(notes);
  auto touched = index(id);
  EXPECT_THAT(touched.states("notes.md"), ElementsAre("extracting", "unchanged"));
  EXPECT_EQ(touched.answer.value["chunks_embedded"], 0);

  std::string edited = words(2000);
  edited[300] = edited[300] == 'q' ? 'z' : 'q';
  mv::testing::write_file(notes, edited);
  touch_later(notes, 10);
  auto third = index(id);
  ASSERT_TRUE(third.answer.ok) << third.answer;
  EXPECT_EQ(third.answer.value["indexed"], 1);
  EXPECT_EQ(third.answer.value["chunks_embedded"], 1);
  EXPECT_THAT(third.states("notes.md"), ElementsAre("extracting", "embedding", "indexed"));
}

TEST_F(IndexTest, AModelChangeReindexesEverythingAndANewSizeWithoutOneFails) {
  const fs::path f = put("a/one.txt", words(1200));
  const std::string id = create("", {scratch() / "a"});
  ASSERT_TRUE(index(id).answer.ok);

  // Another vector size from the same model: refused until a full run.
  serve({"nomic-embed-text:latest", "mxbai-embed-large"}, 24);
  mv::testing::write_file(f, words(1200, "v"));
  touch_later(f);
  auto resized = index(id);
  ASSERT_FALSE(resized.answer.ok);
  EXPECT_EQ(resized.answer.error(), "The embedding model changed size (16 -> 24); run a full re-index.");
  EXPECT_EQ(resized.events.back()["type"], "error");
  EXPECT_EQ(documents(id)[0]["status"], "pending");
  EXPECT_EQ(collection(id)["dim"], 16);

  auto forced = index(id, true);
  ASSERT_TRUE(forced.answer.ok) << forced.answer;
  EXPECT_EQ(collection(id)["dim"], 24);

  // A new model: the stored one differs, so every passage is embedded again.
  put_setting_text("library_embed_model", R"("mxbai-embed-large")");
  runtime_.clear_requests();
  auto moved = index(id);
  ASSERT_TRUE(moved.answer.ok) << moved.answer;
  EXPECT_EQ(moved.answer.value["chunks_embedded"], 2);
  EXPECT_EQ(collection(id)["embed_model"], "mxbai-embed-large");
  auto body = json::parse(body_of(runtime_.requests().back()));
  EXPECT_EQ((*body)["model"], "mxbai-embed-large");
}

TEST_F(IndexTest, AHundredPassagesGoOutInSevenRequests) {
  put("big/long.txt", words(75000));  // 100 passages
  const std::string id = create("Big", {scratch() / "big"});
  auto run = index(id);
  ASSERT_TRUE(run.answer.ok) << run.answer;
  EXPECT_EQ(run.answer.value["chunks_embedded"], 100);
  std::vector<std::size_t> sizes;
  for (const auto& r : embed_requests()) sizes.push_back(r.size());
  EXPECT_THAT(sizes, ElementsAre(16, 16, 16, 16, 16, 16, 4));
}

// Small documents share requests; each still has its own events, in order, and its own rows,
// each passage with the vector of its own text.
TEST_F(IndexTest, PassagesOfManyDocumentsShareRequestsAndEachDocumentKeepsItsOwn) {
  std::vector<std::string> names;
  for (int i = 0; i < 20; ++i) {
    names.push_back("d" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ".md");
    put("many/" + names.back(), words(i == 7 ? 2000 : 300, "s" + std::to_string(i) + "w"));  // d07: 3 passages
  }
  put("many/d10a.md", "too short");
  const std::string id = create("Many", {scratch() / "many"});
  auto run = index(id);
  ASSERT_TRUE(run.answer.ok) << run.answer;
  EXPECT_EQ(run.answer.value["indexed"], 20);
  EXPECT_EQ(run.answer.value["failed"], 1);
  EXPECT_EQ(run.answer.value["chunks_embedded"], 22);
  std::vector<std::size_t> sizes;
  for (const auto& r : embed_requests()) sizes.push_back(r.size());
  EXPECT_THAT(sizes, ElementsAre(16, 6));

  // The file events: one document at a time, in the walk's order.
  std::vector<std::string> seen;
  std::uint64_t last = 0;
  for (const auto& e : run.events) {
    if (e["type"] != "file") continue;
    EXPECT_GE(e["index"].get<std::uint64_t>(), last) << e;
    last = e["index"].get<std::uint64_t>();
    seen.push_back(e["name"].get<std::string>() + " " + e["state"].get<std::string>());
  }
  std::vector<std::string> want;
  for (const auto& n : names) {
    for (const char* state : {"extracting", "embedding", "indexed"}) want.push_back(n + " " + state);
    if (n == "d10.md") want.insert(want.end(), {"d10a.md extracting", "d10a.md failed"});
  }
  EXPECT_EQ(seen, want);

  // Every passage's stored vector is the one its own text gets asked alone.
  expect_own_vectors(id, 22);
}

// Sixty one-passage documents: the first request carries 48 of them, the next goes out beside
// the run while it writes those. When that one fails it is asked again the usual way, with the
// documents' passages together and then the front document's alone, so a refusal still fails
// only the document whose request it answered; every stored vector is its own text's.
TEST_F(IndexTest, ARequestSentBesideTheRunThatFailsIsAskedAgainTheUsualWay) {
  struct Case {
    int refused;  // requests after the first three that get a 500
    std::vector<std::size_t> sizes;
    int failed;
  };
  const std::vector<Case> cases = {
      {1, {16, 16, 16, 12, 12}, 0},
      {2, {16, 16, 16, 12, 12, 1, 11}, 0},
      {3, {16, 16, 16, 12, 12, 1, 11}, 1},
  };
  for (std::size_t c = 0; c < cases.size(); ++c) {
    SCOPED_TRACE("case " + std::to_string(c));
    const std::string dir = "beside" + std::to_string(c);
    std::vector<std::string> names;
    for (int i = 0; i < 60; ++i) {
      names.push_back("d" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ".md");
      put(dir + "/" + names.back(), words(300, "c" + std::to_string(c) + "s" + std::to_string(i) + "w"));
    }
    const std::string id = create(dir, {scratch() / dir});
    json::Ordered replies = json::Ordered::array();
    for (int i = 0; i < 3; ++i) replies.push_back({{"embed", {{"dim", 16}}}});
    for (int i = 0; i < cases[c].refused; ++i) replies.push_back({{"status", 500}, {"body_json", {{"error", "boom"}}}});
    serve({"nomic-embed-text:latest"}, 16,
          json::write(json::Ordered::array({{{"method", "POST"}, {"path", "/api/embed"}, {"replies", replies}}})));
    runtime_.clear_requests();
    auto run = index(id);
    ASSERT_TRUE(run.answer.ok) << run.answer;
    EXPECT_EQ(run.answer.value["indexed"], 60 - cases[c].failed);
    EXPECT_EQ(run.answer.value["failed"], cases[c].failed);
    std::vector<std::size_t> sizes;
    for (const auto& r : embed_requests()) sizes.push_back(r.size());
    EXPECT_EQ(sizes, cases[c].sizes);

    std::vector<std::string> seen, want;
    for (const auto& e : run.events)
      if (e["type"] == "file") seen.push_back(e["name"].get<std::string>() + " " + e["state"].get<std::string>());
    for (std::size_t i = 0; i < names.size(); ++i)
      for (const char* state : {"extracting", "embedding", cases[c].failed && i == 48 ? "failed" : "indexed"})
        want.push_back(names[i] + " " + state);
    EXPECT_EQ(seen, want);

    expect_own_vectors(id, static_cast<std::size_t>(60 - cases[c].failed));
  }
}

TEST_F(IndexTest, ACancelDuringTheSecondBatchLetsItFinish) {
  put("big/long.txt", words(75000));
  const std::string id = create("Big", {scratch() / "big"});
  // The fourth request (the first of the second 48) is slow.
  serve({"nomic-embed-text:latest"}, 16, R"([{"method":"POST","path":"/api/embed","replies":[
      {"embed":{"dim":16}},{"embed":{"dim":16}},{"embed":{"dim":16}},{"embed":{"dim":16},"head_delay":1.0}]}])");
  const int ch = ++channels_;
  auto call = driver().start("library_index",
                             json::write(json::Ordered{{"id", id}, {"force", false}, {"onEvent", {{"__channel", ch}}}}));
  for (int i = 0; i < 400 && embed_requests().size() < 4; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(embed_requests().size(), 4u);
  driver().ok("library_cancel", json::write(json::Ordered{{"key", "index:" + id}}));
  auto answer = call.wait();
  ASSERT_TRUE(answer.ok) << answer;
  EXPECT_EQ(answer.value["cancelled"], true);
  EXPECT_EQ(answer.value["chunks_embedded"], 96);
  EXPECT_EQ(embed_requests().size(), 6u);
  EXPECT_EQ(driver().channel(ch).data().back()["type"], "cancelled");
  EXPECT_EQ(documents(id)[0]["status"], "pending");
  EXPECT_FALSE(collection(id)["indexed_at"].is_null());
}

TEST_F(IndexTest, OnlyOneRunPerCollection) {
  put("big/long.txt", words(75000));
  const std::string id = create("Big", {scratch() / "big"});
  const std::string other = create("Other", {put("solo.md", words(100))});
  serve({"nomic-embed-text:latest"}, 16,
        R"([{"method":"POST","path":"/api/embed","replies":[{"embed":{"dim":16},"head_delay":1.0}]}])");
  const int ch = ++channels_;
  auto call = driver().start("library_index",
                             json::write(json::Ordered{{"id", id}, {"force", false}, {"onEvent", {{"__channel", ch}}}}));
  for (int i = 0; i < 400 && embed_requests().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto again = index(id);
  EXPECT_EQ(again.answer.error(), "This collection is already being indexed.");
  EXPECT_EQ(again.events, std::vector<json::Ordered>{index::error_event("This collection is already being indexed.")});
  EXPECT_TRUE(index(other).answer.ok);
  EXPECT_TRUE(call.wait().ok);
  EXPECT_TRUE(index(id).answer.ok);  // the registration went with the first run
}

// Sources that are no folder and no file are named in the summary and the activity entry with
// why, and read from never (a FIFO would hold the run, a device would feed it forever); a text
// head before megabytes of zeros is no text.
TEST_F(IndexTest, NamedSourcesThatAreNotFilesAreLeftOutWithTheirReasonAndZerosAreNoText) {
  const fs::path good = put("odd/good.md", words(300));
  const fs::path fifo = scratch() / "odd" / "pipe.md";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path socket_path = scratch() / "odd" / "sock.md";
  const int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(socket_path.string().size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.string().size() + 1);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // 64 MiB on paper, a heading and then a hole: zeros to whoever reads it.
  const fs::path sparse = put("odd/sparse.txt", "# A heading\n" + words(800));
  ASSERT_EQ(::truncate(sparse.c_str(), std::int64_t{64} << 20), 0);
  const fs::path missing = put("odd/gone.md", words(300));
  const std::string id = create("Odd", {good, fifo, socket_path, fs::path("/dev/zero"), sparse, missing});
  fs::remove(missing);
  auto run = index(id);
  ::close(sock);
  ASSERT_TRUE(run.answer.ok) << run.answer;
  EXPECT_EQ(run.answer.value["indexed"], 1);
  EXPECT_EQ(run.answer.value["failed"], 1);
  EXPECT_EQ(run.answer.value["left_out_sources"], json::parse(json::write(json::Ordered::array({
      json::Ordered{{"path", fifo.string()}, {"reason", "it is a FIFO (named pipe), not a regular file"}},
      json::Ordered{{"path", socket_path.string()}, {"reason", "it is a socket, not a regular file"}},
      json::Ordered{{"path", "/dev/zero"}, {"reason", "it is a device, not a regular file"}},
      json::Ordered{{"path", missing.string()}, {"reason", "No such file or directory (os error 2)"}},
  }))).value());
  std::map<std::string, std::string> errors;
  for (const auto& d : documents(id)) errors[d["name"]] = d["error"].is_null() ? "" : d["error"].get<std::string>();
  EXPECT_EQ(errors, (std::map<std::string, std::string>{{"good.md", ""}, {"sparse.txt", "Looks like a binary file"}}));
  bool said = false;
  for (const auto& e : activity_entries())
    said = said || e.text.find("; " + fifo.string() + " was left out: it is a FIFO (named pipe), not a regular file") !=
                       std::string::npos;
  EXPECT_TRUE(said);
}

TEST_F(IndexTest, FailuresOfFilesAndOfTheRuntime) {
  put("mixed/good.md", words(300));
  put("mixed/tiny.md", "too short");
  put("mixed/bin.txt", std::string("ab\0cd", 5));
  const std::string id = create("Mixed", {scratch() / "mixed"});
  auto run = index(id);
  ASSERT_TRUE(run.answer.ok) << run.answer;
  EXPECT_EQ(run.answer.value["indexed"], 1);
  EXPECT_EQ(run.answer.value["failed"], 2);
  std::map<std::string, std::string> errors;
  for (const auto& d : documents(id)) errors[d["name"]] = d["error"].is_null() ? "" : d["error"].get<std::string>();
  EXPECT_EQ(errors["tiny.md"], "Too little text to index");
  EXPECT_EQ(errors["bin.txt"], "Looks like a binary file");

  // A 500 with a JSON error fails the file; the run goes on.
  put("mixed/new.md", words(400, "n"));
  serve({"nomic-embed-text:latest"}, 16,
        R"([{"method":"POST","path":"/api/embed","replies":[{"status":500,"body_json":{"error":"boom"}}]}])");
  auto failed = index(id);
  ASSERT_TRUE(failed.answer.ok) << failed.answer;
  EXPECT_THAT(failed.states("new.md"), ElementsAre("extracting", "embedding", "failed"));
  for (const auto& e : failed.events)
    if (e["type"] == "file" && e["name"] == "new.md" && e["state"] == "failed") {
      EXPECT_EQ(e["error"], "Ollama could not embed with \"nomic-embed-text:latest\": boom (HTTP 500)");
    }

  // A model the runtime no longer has stops the job and leaves the document pending.
  serve({"nomic-embed-text:latest"}, 16, R"([{"method":"POST","path":"/api/embed","replies":[{"status":404}]}])");
  auto missing = index(id);
  ASSERT_FALSE(missing.answer.ok);
  EXPECT_THAT(missing.answer.error(), HasSubstr("is not installed. Download it from the Library page"));
  for (const auto& d : documents(id))
    if (d["name"] == "new.md") {
      EXPECT_EQ(d["status"], "pending");
    }
  bool logged = false;
  for (const auto& e : activity_entries())
    if (e.level == "error" && e.text.rfind("Indexing Mixed failed: The embedding model", 0) == 0) logged = true;
  EXPECT_TRUE(logged);
}

TEST_F(IndexTest, TheCommandsChecksComeFirst) {
  const std::string id = create("Docs", {put("x.md", words(100))});
  serve({"llama3.2:3b"}, 16);
  auto no_model = index(id);
  EXPECT_EQ(no_model.answer.error(),
            "The embedding model \"embeddinggemma:300m\" is not installed. Download it first.");
  EXPECT_EQ(no_model.events.size(), 1u);
  put_setting_text("endpoint", R"("http://user:secret@127.0.0.1:1")");
  auto down = index(id);
  EXPECT_EQ(down.answer.error(), "Could not connect to Ollama at http://127.0.0.1:1. Is it running?");
  EXPECT_EQ(down.events.back()["message"], down.answer.error());
}

TEST_F(IndexTest, RemovedFilesAndFoldersLoseTheirDocuments) {
  const fs::path gone = put("d/sub/gone.md", words(200));
  put("d/stays.md", words(200));
  const std::string id = create("D", {scratch() / "d"});
  ASSERT_TRUE(index(id).answer.ok);
  fs::remove(gone);
  auto run = index(id);
  EXPECT_EQ(run.events[1], json::parse(R"({"type":"found","total":1,"removed":1})").value());
  fs::remove_all(scratch() / "d");
  auto empty = index(id);
  ASSERT_TRUE(empty.answer.ok);
  EXPECT_EQ(empty.answer.value["files"], 0);
  EXPECT_EQ(empty.answer.value["removed"], 1);
  EXPECT_TRUE(documents(id).empty());
}

// Five thousand files make ten thousand commits: this fixture's folders are on a memory file
// system, so the test waits for the job rather than for the disk's flushes.
class ManyFilesTest : public LibraryTest {
 protected:
  void SetUp() override {
    if (const char* t = std::getenv("TMPDIR")) saved_ = t;
    ::setenv("TMPDIR", "/dev/shm", 1);
    LibraryTest::SetUp();
  }
  void TearDown() override {
    LibraryTest::TearDown();
    if (saved_) ::setenv("TMPDIR", saved_->c_str(), 1);
    else ::unsetenv("TMPDIR");
  }
  std::optional<std::string> saved_;
};

// At exactly the limit nothing is left out; one file more is counted, its path not kept.
TEST_F(ManyFilesTest, TheWalkCountsWhatItsLimitLeavesOut) {
  const fs::path dir = scratch() / "limit";
  fs::create_directories(dir);
  for (std::size_t i = 0; i < walk::kWalkFileLimit; ++i)
    mv::testing::write_file(dir / ("f" + std::to_string(i) + ".txt"), "x");
  auto at = walk::walk_sources({dir.string(), dir.string()});
  EXPECT_EQ(at.files.size(), walk::kWalkFileLimit);
  EXPECT_FALSE(at.cut);
  EXPECT_EQ(at.left_out, 0u);
  mv::testing::write_file(dir / "z1.txt", "x");
  mv::testing::write_file(dir / "z2.txt", "x");
  auto over = walk::walk_sources({dir.string(), (dir / "z1.txt").string()});  // z1 named twice: counted once
  EXPECT_EQ(over.files.size(), walk::kWalkFileLimit);
  EXPECT_TRUE(over.cut);
  EXPECT_EQ(over.left_out, 2u);
  EXPECT_FALSE(over.left_out_more);
}

TEST_F(ManyFilesTest, AboveTheFileLimitTheSameFilesStayIndexed) {
  const fs::path dir = scratch() / "many";
  fs::create_directories(dir);
  for (int i = 0; i < 6000; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "f%05d.txt", i);
    mv::testing::write_file(dir / name, "file number " + std::to_string(i) + " with a few words");
  }
  const std::string id = create("Many", {dir});
  auto first = index(id);
  ASSERT_TRUE(first.answer.ok) << first.answer;
  EXPECT_EQ(first.answer.value["files"], 5000);
  EXPECT_EQ(first.answer.value["left_out"], 1000);
  EXPECT_EQ(first.answer.value["left_out_more"], false);
  auto docs = documents(id);
  ASSERT_EQ(docs.size(), 5000u);
  EXPECT_EQ(docs[4999]["name"], "f04999.txt");
  bool said = false;
  for (const auto& e : activity_entries()) said = said || e.text.find("; 1000 more files were left out (only the first 5000 files") != std::string::npos;
  EXPECT_TRUE(said);

  // A new file that sorts first pushes f04999 out of the walk, but its document stays.
  mv::testing::write_file(dir / "a-new.txt", "a new file that sorts before the others");
  auto second = index(id);
  ASSERT_TRUE(second.answer.ok) << second.answer;
  EXPECT_EQ(second.answer.value["removed"], 0);
  EXPECT_EQ(second.answer.value["unchanged"], 4999);
  EXPECT_EQ(second.answer.value["indexed"], 1);
  EXPECT_EQ(second.answer.value["left_out"], 1001);
  EXPECT_EQ(documents(id).size(), 5001u);
}

// The library's database is the user's alone, with umask 022 too: the file and its -wal and
// -shm files 0600; an existing 0644 file becomes 0600 when it is opened.
TEST(LibraryFiles, TheDatabaseIsTheUsersAlone) {
  auto dir = files::TempDir::create("mv-library-modes-");
  ASSERT_TRUE(dir);
  const mode_t old = ::umask(022);
  const fs::path folder = dir->path() / "library";
  auto mode = [](const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 01000u;
  };
  {
    auto c = db::open(folder);
    ASSERT_TRUE(c) << c.error();
    (*c)->exec("INSERT INTO collections(id, name, created_at) VALUES('x', 'x', 't')");
    for (const char* f : {"library.sqlite", "library.sqlite-wal", "library.sqlite-shm"})
      EXPECT_EQ(mode(folder / f), 0600u) << f;
    EXPECT_EQ(mode(folder), 0700u);
  }
  ::chmod((folder / "library.sqlite").c_str(), 0644);
  {
    auto c = db::open(folder);
    ASSERT_TRUE(c) << c.error();
    EXPECT_EQ(mode(folder / "library.sqlite"), 0600u);
  }
  ::umask(old);
}

}  // namespace
}  // namespace mv::library::testing
