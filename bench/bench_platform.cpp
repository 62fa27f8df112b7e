// Platform services: checking an update's minisign signature over 100 MB against `minisign -V`
// on the same file, and the cut-off list over 200 interrupted runs of 10 000 events each
// against `sqlite3` running the list's statement on the same file, and against that statement
// alone inside this process.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <benchmark/benchmark.h>

#include "app/app_state.hpp"
#include "base/files.hpp"
#include "base/process.hpp"
#include "base/time.hpp"
#include "cut_off_fixture.hpp"
#include "platform/cut_off.hpp"
#include "platform/updates.hpp"
#include "runs/interrupted.hpp"
#include "runs/records.hpp"

namespace {

using namespace mv;

// ---- the signature ------------------------------------------------------------------------------

struct Signed {
  files::TempDir dir;
  std::string file, pub, sig;
};

// Made once per run and removed at its end (the folders are large).
const Signed& signed_100mb() {
  static std::unique_ptr<Signed> s = [] {
    auto d = files::TempDir::create("mv-bench-update-");
    if (!d) std::abort();
    auto out = std::make_unique<Signed>(Signed{std::move(*d), {}, {}, {}});
    const std::string base = out->dir.path().string();
    out->file = base + "/package.tar";
    out->pub = base + "/k.pub";
    out->sig = base + "/package.tar.minisig";
    {
      std::ofstream f(out->file, std::ios::binary);
      std::string block(1 << 20, '\0');
      for (int i = 0; i < 100; ++i) {
        for (std::size_t j = 0; j < block.size(); ++j)
          block[j] = static_cast<char>((j * 31 + static_cast<std::size_t>(i)) & 0xff);
        f.write(block.data(), static_cast<std::streamsize>(block.size()));
      }
    }
    const std::string cmd = "minisign -G -W -p '" + out->pub + "' -s '" + base +
                            "/k.sec' >/dev/null 2>&1 && minisign -S -s '" + base + "/k.sec' -m '" + out->file +
                            "' -t 'morrowvane linux-x86_64 0.3.0' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) std::abort();
    return out;
  }();
  return *s;
}

std::string slurp(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

void BM_VerifyUpdate100MB(benchmark::State& st) {
  const auto& s = signed_100mb();
  auto key = platform::updates::minisign::parse_public_key(slurp(s.pub));
  auto sig = platform::updates::minisign::parse_signature(slurp(s.sig));
  if (!key || !sig) std::abort();
  for (auto _ : st)
    if (!platform::updates::minisign::verify_file(s.file, *key, *sig)) std::abort();
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations()) * (100 << 20));
}
BENCHMARK(BM_VerifyUpdate100MB)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_MinisignVerify100MB(benchmark::State& st) {
  const auto& s = signed_100mb();
  process::Command c;
  c.argv = {"minisign", "-V", "-q", "-p", s.pub, "-m", s.file, "-x", s.sig};
  for (auto _ : st) {
    auto r = process::run(c);
    if (!r || !r->status.success()) std::abort();
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations()) * (100 << 20));
}
BENCHMARK(BM_MinisignVerify100MB)->UseRealTime()->Unit(benchmark::kMillisecond);

// ---- the cut-off list ---------------------------------------------------------------------------

struct CutOffFixture {
  files::TempDir dir;
  std::shared_ptr<app::AppState> state;
};

// The runs of cut_off_fixture.hpp, in a database of their own.
CutOffFixture& cut_off_200x10k() {
  static std::unique_ptr<CutOffFixture> f = [] {
    auto d = files::TempDir::create("mv-bench-cutoff-");
    if (!d) std::abort();
    auto s = app::AppState::open(d->path());
    if (!s) std::abort();
    auto out = std::make_unique<CutOffFixture>(CutOffFixture{std::move(*d), *s});
    bench::fill_cut_off_200x10k(*out->state);
    return out;
  }();
  return *f;
}

void BM_BackgroundCutOff200x10k(benchmark::State& st) {
  auto& f = cut_off_200x10k();
  for (auto _ : st) {
    auto list = platform::cut_off::background_cut_off(*f.state);
    if (list["runs"].size() != 200) std::abort();
    benchmark::DoNotOptimize(list);
  }
}
BENCHMARK(BM_BackgroundCutOff200x10k)->Unit(benchmark::kMillisecond);

// The list alone, without its JSON answer.
void BM_CutOffRuns200x10k(benchmark::State& st) {
  auto& f = cut_off_200x10k();
  for (auto _ : st) {
    auto list = platform::cut_off::cut_off_runs(*f.state);
    if (list.size() != 200) std::abort();
    benchmark::DoNotOptimize(list);
  }
}
BENCHMARK(BM_CutOffRuns200x10k)->Unit(benchmark::kMillisecond);

// The same answer from SQLite alone: each interrupted run's newest event that is not a mark.
void BM_CutOffBareQuery200x10k(benchmark::State& st) {
  auto& f = cut_off_200x10k();
  const std::string note = runs::AgentEvent(runs::event::Note{runs::kInterruptedNote}).serialize();
  const std::string status = runs::AgentEvent(runs::event::Status{runs::kInterrupted}).serialize();
  for (auto _ : st) {
    std::size_t n = 0;
    f.state->db.with([&](app::Connection& db) {
      SQLite::Statement q(
          db,
          "SELECT r.id, r.summary, r.config, (SELECT e.at FROM agent_events e WHERE e.run_id = r.id AND e.event <> ?1 "
          "AND e.event <> ?2 ORDER BY e.seq DESC LIMIT 1) FROM agent_runs r WHERE r.state = 'interrupted'");
      q.bind(1, note);
      q.bind(2, status);
      // Every column read, as sqlite3 reads each to print it (a column never asked for is
      // never decoded, and its overflow pages never read).
      std::size_t bytes = 0;
      while (q.executeStep()) {
        for (int i = 0; i < 4; ++i) bytes += static_cast<std::size_t>(q.getColumn(i).getBytes());
        ++n;
      }
      benchmark::DoNotOptimize(bytes);
    });
    if (n != 200) std::abort();
  }
}
BENCHMARK(BM_CutOffBareQuery200x10k)->Unit(benchmark::kMillisecond);

// sqlite3 itself: the program `sqlite3` running the list's statement on the same database file
// (read-only, its marks written in as SQL literals) and printing every row, timed like
// `minisign -V` above: from its start to its exit.
void BM_CutOffSqlite3200x10k(benchmark::State& st) {
  auto& f = cut_off_200x10k();
  process::Command c;
  c.argv = {"sqlite3", "-readonly", (f.dir.path() / "morrowvane.sqlite").string(), bench::cut_off_sqlite3_statement()};
  for (auto _ : st) {
    auto r = process::run(c);
    if (!r || !r->status.success()) std::abort();
    std::size_t rows = 0;
    for (char ch : r->out) rows += ch == '\n';
    if (rows != 200) std::abort();
  }
}
BENCHMARK(BM_CutOffSqlite3200x10k)->UseRealTime()->Unit(benchmark::kMillisecond);

// What of that is sqlite3's own start: the same program opening the same file for `SELECT 1`.
void BM_Sqlite3Start(benchmark::State& st) {
  auto& f = cut_off_200x10k();
  process::Command c;
  c.argv = {"sqlite3", "-readonly", (f.dir.path() / "morrowvane.sqlite").string(), "SELECT 1"};
  for (auto _ : st) {
    auto r = process::run(c);
    if (!r || !r->status.success()) std::abort();
  }
}
BENCHMARK(BM_Sqlite3Start)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
