// The schema's image that a first start writes against a file made by running the steps now: a
// stale or hand-edited image, or one made with other settings, would give new data folders a
// schema that no step made.
#include <sys/stat.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include "app/database.hpp"
#include "app/internal/schema.hpp"
#include "support/temp_home.hpp"

namespace mv::app {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> rows(SQLite::Database& db, const std::string& sql) {
  SQLite::Statement q(db, sql);
  std::vector<std::string> out;
  while (q.executeStep()) {
    std::string row;
    for (int i = 0; i < q.getColumnCount(); ++i) {
      const SQLite::Column c = q.getColumn(i);
      row += (i ? "|" : "") + (c.isNull() ? std::string("NULL") : c.getString());
    }
    out.push_back(row);
  }
  return out;
}

std::string one(SQLite::Database& db, const std::string& sql) {
  const auto r = rows(db, sql);
  return r.empty() ? std::string() : r.front();
}

std::string image_bytes() {
  const auto image = schema::image();
  return {reinterpret_cast<const char*>(image.data()), image.size()};
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

class SchemaImageTest : public mv::testing::TempHomeTest {
 protected:
  // A file made through the steps, as an upgrade makes one: a plain connection switched to WAL,
  // then migrate.
  fs::path through_steps() {
    fs::create_directories(scratch());
    const fs::path p = scratch() / "steps.sqlite";
    SQLite::Database db(p.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db.exec("PRAGMA journal_mode=WAL");
    db.exec("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL);");
    schema::migrate(db);
    return p;
  }

  fs::path image_file() {
    fs::create_directories(scratch());
    const fs::path p = scratch() / "image.sqlite";
    mv::testing::write_file(p, image_bytes());
    return p;
  }
};

TEST_F(SchemaImageTest, TheImageIsWhatTheStepsMake) {
  const fs::path steps = through_steps();
  const fs::path image = image_file();
  const std::string bytes = image_bytes();
  ASSERT_GE(bytes.size(), 100u);
  // The header: "SQLite format 3", and read and write versions 2, so every open finds it in WAL mode.
  EXPECT_EQ(bytes.substr(0, 16), std::string("SQLite format 3\0", 16));
  EXPECT_EQ(bytes[18], 2);
  EXPECT_EQ(bytes[19], 2);

  SQLite::Database a(steps.string(), SQLite::OPEN_READONLY);
  SQLite::Database b(image.string(), SQLite::OPEN_READONLY);
  const char* const whole_file[] = {
      "SELECT type, name, tbl_name, rootpage, sql FROM sqlite_master ORDER BY name",
      "SELECT version FROM schema_version ORDER BY version",
      "PRAGMA user_version",
      "PRAGMA application_id",
      "PRAGMA journal_mode",
      "PRAGMA page_size",
      "PRAGMA page_count",
      "PRAGMA freelist_count",
      "PRAGMA encoding",
      "PRAGMA auto_vacuum",
  };
  for (const char* sql : whole_file) EXPECT_EQ(rows(a, sql), rows(b, sql)) << sql;
  EXPECT_EQ(one(b, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(rows(b, "SELECT version FROM schema_version").size(), static_cast<std::size_t>(schema::step_count()));
  EXPECT_EQ(one(b, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(std::stoll(one(b, "PRAGMA page_size")) * std::stoll(one(b, "PRAGMA page_count")),
            static_cast<long long>(bytes.size()));

  // Any row a step inserts, in every table (sqlite_sequence included).
  for (const std::string& table : rows(a, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"))
    EXPECT_EQ(rows(a, "SELECT * FROM \"" + table + "\" ORDER BY rowid"),
              rows(b, "SELECT * FROM \"" + table + "\" ORDER BY rowid"))
        << table;
}

// A first open writes the image and changes nothing after it (its migrate finds the file
// current); the file and its log are the user's alone.
TEST_F(SchemaImageTest, AFirstOpenPutsTheImageInPlacePrivateAndCurrent) {
  const fs::path file = data_dir() / schema::kFileName;
  {
    auto db = db_open(data_dir());
    ASSERT_TRUE(db.ok()) << db.error();
    EXPECT_EQ(mode_of(file), 0600u);
    for (const char* suffix : {"-wal", "-shm"}) EXPECT_EQ(mode_of(file.string() + suffix), 0600u) << suffix;
  }
  EXPECT_TRUE(mv::testing::read_file(file) == image_bytes());
  EXPECT_FALSE(fs::exists(file.string() + ".new"));
}

// The file made ahead on another thread: an open begun meanwhile waits for it and opens what it
// made; a task dropped unrun ends the wait, and the open makes the file itself.
TEST_F(SchemaImageTest, AnOpenWaitsForTheFileMadeAheadOrMakesItWhenTheTaskIsDropped) {
  const fs::path file = data_dir() / schema::kFileName;
  for (const bool run_it : {true, false}) {
    SCOPED_TRACE(run_it ? "run" : "dropped");
    fs::remove_all(data_dir());
    fs::create_directories(data_dir());
    auto ahead = make_file_ahead(data_dir());
    ASSERT_TRUE(ahead);
    EXPECT_FALSE(make_file_ahead(data_dir())) << "one maker at a time";
    auto opened = std::async(std::launch::async, [&] { return db_open(data_dir()); });
    EXPECT_EQ(opened.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    EXPECT_FALSE(fs::exists(file));
    if (run_it) ahead();
    ahead = nullptr;
    auto db = opened.get();
    ASSERT_TRUE(db.ok()) << db.error();
    EXPECT_EQ(rows(**db, "SELECT version FROM schema_version").size(), static_cast<std::size_t>(schema::step_count()));
    EXPECT_EQ(mode_of(file), 0600u);
  }
  EXPECT_FALSE(make_file_ahead(data_dir())) << "the file is there";
}

}  // namespace
}  // namespace mv::app
