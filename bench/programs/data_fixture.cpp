// The data the program must find in its data folder for the benchmarks that measure it from
// outside, made by the same code as the in-process benchmarks' fixtures (bench/*_fixture*.hpp):
//
//   mv_data_fixture library-docs DIR            the 200 documents to index, in DIR/docs200
//   mv_data_fixture library-search DATA_DIR     collection "s": 5,000 passages of 384 components
//   mv_data_fixture usage DATA_DIR ARGS_FILE    100,000 usage rows of the last 30 days
//   mv_data_fixture cut-off DATA_DIR ARGS_FILE  200 interrupted runs of 10,000 events
//
// DATA_DIR is the program's data folder; its update check on launch is turned off there. ARGS_FILE
// gets the `sqlite3` program's arguments after the database file, one a line: the peer's statement.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>

#include "app/app_state.hpp"
#include "base/json.hpp"
#include "cut_off_fixture.hpp"
#include "library_fixtures.hpp"
#include "usage/local_time.hpp"
#include "usage/summary.hpp"
#include "usage_fixture.hpp"

namespace {

namespace fs = std::filesystem;

std::shared_ptr<mv::app::AppState> open_data(const fs::path& data) {
  fs::create_directories(data);
  auto st = mv::app::AppState::open(data);
  if (!st.ok()) {
    std::cerr << st.error() << "\n";
    return nullptr;
  }
  if (auto s = (*st)->settings_set("check_updates_on_launch", mv::json::Value(false)); !s) {
    std::cerr << s.error() << "\n";
    return nullptr;
  }
  return *st;
}

bool write_args(const fs::path& file, std::initializer_list<std::string> args) {
  std::ofstream f(file);
  for (const auto& a : args) f << a << "\n";
  f.close();
  return f.good();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 2 ? argv[1] : "";
  const fs::path dir = argc > 2 ? argv[2] : "";
  const bool with_args = argc == 4 && (mode == "usage" || mode == "cut-off");
  if (!(argc == 3 && (mode == "library-docs" || mode == "library-search")) && !with_args) {
    std::cerr << "usage: mv_data_fixture library-docs DIR | library-search DATA_DIR | usage DATA_DIR ARGS_FILE | "
                 "cut-off DATA_DIR ARGS_FILE\n";
    return 2;
  }
  if (mode == "library-docs") {
    mv::bench::write_index_docs(dir);
    return 0;
  }
  auto st = open_data(dir);
  if (!st) return 1;
  if (mode == "library-search") {
    auto made = mv::bench::fill_small_library(mv::library::library_context(*st));
    if (!made) std::cerr << made.error() << "\n";
    return made ? 0 : 1;
  }
  if (mode == "usage") {
    const mv::usage::LocalNow now = mv::usage::local_now();
    mv::bench::fill_usage_100k(*st, now);
    const mv::bench::SummaryBounds b = mv::bench::summary_bounds(now);
    return write_args(argv[3], {".parameter set ?1 \"" + mv::bench::sql_literal(b.read_from) + "\"",
                                ".parameter set ?2 " + std::to_string(b.model_from), mv::usage::kSummaryQuery})
               ? 0
               : 1;
  }
  mv::bench::fill_cut_off_200x10k(*st);
  return write_args(argv[3], {mv::bench::cut_off_sqlite3_statement()}) ? 0 : 1;
}
