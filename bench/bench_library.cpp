// The document library: scoring a question over 100 000 passages of 768 components against
// faiss's IndexFlatIP on one thread (and numpy's V @ q), the whole search over 5 000 passages of
// 384 against the same, the cache fill of those passages, PDF
// pages per second against pdftotext, and the quick re-check of unchanged files.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#include <SQLiteCpp/Transaction.h>
#include <faiss/IndexFlat.h>
#include <omp.h>

#include "app/database.hpp"
#include "app/runtime.hpp"
#include "base/process.hpp"
#include "library/chunk.hpp"
#include "library/db.hpp"
#include "library/extract.hpp"
#include "library/index.hpp"
#include "library/search.hpp"
#include "library/walk.hpp"
#include "library_fixtures.hpp"
#include "self_status.hpp"
#ifdef MV_BENCH_STANDIN
#include "support/standin.hpp"
#endif

namespace {

namespace fs = std::filesystem;
using namespace mv::library;

// Builds passage stores of fixed sizes and times scoring, whole searches, the cache fill, text
// extraction and index runs, with faiss, numpy, pdftotext or a Python script doing comparable work
// beside some of them. Large shared inputs sit in function-local statics, so they are made on
// first use and reused by later benchmarks. The small-library benchmarks run one search before
// timing so that the cache is warm. Index runs are compiled only with MV_BENCH_STANDIN, and their
// fixtures own temporary folders that they delete when destroyed.
constexpr std::size_t kPassages = 100'000;
constexpr std::size_t kDim = 768;

using mv::bench::unit_vectors;

// A warm cache entry as a fill builds it: passages with texts and postings, vectors in one array.
const PassageIndex& warm_index() {
  // Built on the first call and kept until the process ends, so the reference stays valid for
  // every caller. The vectors alone take 100,000 × 768 × 4 = 307,200,000 bytes, which is why the
  // benchmarks share one copy.
  static const PassageIndex idx = [] {
    PassageIndex p;
    p.collection_id = "bench";
    p.dim = kDim;
    p.vectors = unit_vectors(kPassages, kDim, 1);
    p.passages.resize(kPassages);
    for (std::size_t i = 0; i < kPassages; ++i) {
      p.passages[i].text = "passage " + std::to_string(i) + " about harbour tides";
      p.passages[i].tokens = 5;
      // Only every 50th passage gets a posting (0, 50, up to 99,950), which makes 2,000 entries
      // although every text holds the word. Since i rises, the list is in passage order.
      if (i % 50 == 0) p.postings["harbour"].push_back({static_cast<std::uint32_t>(i), 1});
    }
    p.mean_length = 5;
    return p;
  }();
  return idx;
}

const std::vector<float>& query() {
  static const std::vector<float> q = unit_vectors(1, kDim, 2);
  return q;
}

void BM_LibraryScore(benchmark::State& st) {
  const auto& idx = warm_index();
  // The question is the one word that warm_index put in the postings; with another word there
  // would be no posting list to find.
  for (auto _ : st) benchmark::DoNotOptimize(search::score(idx, query(), "harbour", 6));
  // Each pass counts as 100,000 items, so the reported rate is passages per second and can be set
  // directly beside the faiss one.
  st.SetItemsProcessed(static_cast<std::int64_t>(st.iterations() * kPassages));
}
BENCHMARK(BM_LibraryScore)->Unit(benchmark::kMillisecond);

void BM_FaissFlatIP(benchmark::State& st) {
  // faiss spreads its work with OpenMP; without this limit it would use several cores and the
  // comparison would no longer be one thread against one.
  omp_set_num_threads(1);
  const auto& idx = warm_index();
  faiss::IndexFlatIP index(kDim);
  // The flat index copies the vectors in, so a second 307 MB is held during this benchmark. It
  // happens before the loop and is not timed.
  index.add(kPassages, idx.vectors.data());
  std::vector<float> d(6);
  std::vector<faiss::Index::idx_t> labels(6);
  for (auto _ : st) {
    index.search(1, query().data(), 6, d.data(), labels.data());
    benchmark::DoNotOptimize(labels.data());
  }
  st.SetItemsProcessed(static_cast<std::int64_t>(st.iterations() * kPassages));
}
BENCHMARK(BM_FaissFlatIP)->Unit(benchmark::kMillisecond);

// numpy's V @ q over the same sizes, one thread, timed inside python (the median of 50).
void BM_NumpyMatVec(benchmark::State& st) {
  static const char* const kScript =
      "import os\n"
      "os.environ['OPENBLAS_NUM_THREADS'] = '1'\n"
      "import time, numpy as np\n"
      "V = np.random.default_rng(1).standard_normal((100000, 768), dtype=np.float32)\n"
      "q = np.random.default_rng(2).standard_normal(768, dtype=np.float32)\n"
      "ts = []\n"
      "for _ in range(50):\n"
      "    t = time.perf_counter(); s = V @ q; np.argpartition(-s, 6)[:6]; ts.append(time.perf_counter() - t)\n"
      "ts.sort(); print(ts[25])\n";
  for (auto _ : st) {
    mv::process::Command cmd;
    cmd.argv = {"/usr/bin/python3", "-c", kScript};
    cmd.env["OPENBLAS_NUM_THREADS"] = "1";
    auto out = mv::process::run(cmd);
    if (!out.ok() || !out->status.success()) {
      st.SkipWithError("python3 with numpy did not run");
      break;
    }
    // The script prints seconds, the unit SetIterationTime takes, so starting python and importing
    // numpy do not count. strtod stops at the trailing newline.
    st.SetIterationTime(std::strtod(out->out.c_str(), nullptr));
  }
}
BENCHMARK(BM_NumpyMatVec)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// The whole search at the size a user's library has: 5 000 passages of 384 components in 1 000
// documents of library.sqlite on a disk folder, the cache warm, the question's vector fixed (the
// embedding call is the runtime's time, not ours), the hits written as the command's JSON
// answer; against faiss's IndexFlatIP over the same vectors, k = 6, one thread.
using mv::bench::kSmallDim;
using mv::bench::kSmallPassages;
using mv::bench::small_vectors;

const std::vector<float>& small_query() {
  static const std::vector<float> q = unit_vectors(1, kSmallDim, 6);
  return q;
}

struct SmallLibrary {
  fs::path dir;
  LibraryContext ctx;
  SmallLibrary() {
    // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/var/tmp/mv-bench-search-XXXXXX";
    dir = ::mkdtemp(tmpl);
    ctx.state = std::make_shared<LibraryState>();
    ctx.folder = dir / "library";
    (void)mv::bench::fill_small_library(ctx);
  }
  ~SmallLibrary() {
    // Members are destroyed only after this body has run, so the fixture's hold on the state is
    // released by hand before the folder under it is deleted.
    ctx.state.reset();
    fs::remove_all(dir);
  }
  // The callback takes the place of the embedding call and returns the fixed vector whatever text
  // it is given, so no model is needed and the question's wording cannot change the vector.
  mv::Result<std::vector<LibraryHit>> search() const {
    return search::search(ctx, {"s"}, "When do the harbour tides turn?", 6,
                          [](const std::string&) -> mv::Result<std::vector<float>> { return small_query(); });
  }
};

void BM_LibrarySearch5000x384(benchmark::State& st) {
  SmallLibrary lib;
  // This untimed search fills the cache and checks the fixture at once: fewer than six hits would
  // mean the loop measured something else. The error text is read only when the search failed.
  if (auto first = lib.search(); !first || first->size() != 6) {
    st.SkipWithError(first ? "not six hits" : first.error().c_str());
    return;
  }
  for (auto _ : st) {
    auto hits = lib.search();
    mv::json::Ordered answer = mv::json::Ordered::array();
    for (const auto& h : *hits) answer.push_back(h.to_json());
    benchmark::DoNotOptimize(mv::json::write(answer));
  }
}
BENCHMARK(BM_LibrarySearch5000x384)->Unit(benchmark::kMicrosecond);

// The scoring alone over the same warm entry: what the whole search adds around it.
void BM_LibraryScore5000x384(benchmark::State& st) {
  SmallLibrary lib;
  (void)lib.search();
  // The entry exists because the search above put it there under the collection's id, so that call
  // has to come first. Holding the entry here keeps the lookup out of the timed loop.
  const auto entry = lib.ctx.state->cache->find("s");
  for (auto _ : st)
    benchmark::DoNotOptimize(search::score(*entry, small_query(), "When do the harbour tides turn?", 6));
}
BENCHMARK(BM_LibraryScore5000x384)->Unit(benchmark::kMicrosecond);

void BM_FaissFlatIP5000x384(benchmark::State& st) {
  omp_set_num_threads(1);
  faiss::IndexFlatIP index(kSmallDim);
  index.add(kSmallPassages, small_vectors().data());
  std::vector<float> d(6);
  std::vector<faiss::Index::idx_t> labels(6);
  for (auto _ : st) {
    index.search(1, small_query().data(), 6, d.data(), labels.data());
    benchmark::DoNotOptimize(labels.data());
  }
}
BENCHMARK(BM_FaissFlatIP5000x384)->Unit(benchmark::kMicrosecond);

// The cache fill: 100 000 passages of 768 components read from library.sqlite into an entry.
void BM_LibraryCacheFill(benchmark::State& st) {
  char tmpl[] = "/tmp/mv-bench-lib-XXXXXX";
  if (!mkdtemp(tmpl)) {
    st.SkipWithError("no temporary folder");
    return;
  }
  LibraryContext ctx;
  ctx.state = std::make_shared<LibraryState>();
  ctx.folder = fs::path(tmpl) / "library";
  const auto vecs = unit_vectors(kPassages, kDim, 3);
  std::size_t text_bytes = 0;
  // The rows go in from parent to child: the collection, then its one document, then the passages
  // that name both by id. The 768 written in the collection row has to agree with kDim, which sets
  // the length of each stored vector.
  auto made = db::with_connection<bool>(ctx, [&](mv::app::Connection& c) -> mv::Result<bool> {
    c.exec("INSERT INTO collections(id, name, created_at, embed_model, dim) VALUES ('b', 'Bench', 'now', 'm', 768)");
    c.exec("INSERT INTO docs(id, collection_id, path, name, status) VALUES (1, 'b', '/x/doc.md', 'doc.md', 'indexed')");
    // One transaction covers all 100,000 inserts; otherwise SQLite would commit each row by
    // itself, and the set-up would take far longer. Leaving the scope without commit() would roll
    // the rows back.
    SQLite::Transaction tx(c);
    SQLite::Statement ins(
        c, "INSERT INTO chunks(doc_id, collection_id, ord, line, text, vec) VALUES (1, 'b', ?1, 1, ?2, ?3)");
    for (std::size_t i = 0; i < kPassages; ++i) {
      std::string text = "passage " + std::to_string(i) + " ";
      while (text.size() < 800) text += "harbour tides turn twice a day at the sea wall ";
      // Every text ends up 809 to 813 bytes long: a prefix of 10 to 14 bytes plus 17 repeats of a
      // 47-byte phrase, since 16 repeats still fall short of 800. The running sum feeds the
      // payload figure below.
      text_bytes += text.size();
      // SQLite refuses new bindings on a statement that has been stepped and not reset, so this
      // comes before the binds on every round.
      ins.reset();
      ins.bind(1, static_cast<std::int64_t>(i));
      ins.bind(2, text);
      // The vector is stored as its raw float bytes, 768 × 4 = 3,072 per passage, taken from row i
      // of the flat array.
      ins.bind(3, vecs.data() + i * kDim, static_cast<int>(kDim * 4));
      ins.exec();
    }
    tx.commit();
    return true;
  });
  if (!made) {
    st.SkipWithError(made.error().c_str());
    return;
  }
  auto col =
      db::with_connection<LibraryCollection>(ctx, [](mv::app::Connection& c) { return db::get_collection(c, "b"); });
  double resident = 0;
  for (auto _ : st) {
    const double before = status_mib("VmRSS:");
    auto idx = db::with_connection<std::shared_ptr<PassageIndex>>(
        ctx, [&](mv::app::Connection& c) { return search::build_index(c, *col); });
    // The second reading is taken while idx is still alive, so the difference is what the entry
    // added to the process. More than one pass would blur it, as memory freed by an earlier pass
    // can be reused without the resident size growing; hence the single iteration.
    resident = (status_mib("VmRSS:") - before) * 1048576.0;
    benchmark::DoNotOptimize(idx);
  }
  // The least an entry could hold: 307,200,000 bytes of vectors and about 81 million of text,
  // together some 370 MiB. A resident_ratio of 1.0 would mean no overhead on top of that, and 1.5
  // half as much again.
  const double payload = static_cast<double>(kPassages * kDim * 4 + text_bytes);
  st.counters["resident_MiB"] = resident / (1 << 20);
  st.counters["vectors_plus_texts_MiB"] = payload / (1 << 20);
  st.counters["resident_ratio"] = resident / payload;
  ctx.state.reset();
  fs::remove_all(tmpl);
}
BENCHMARK(BM_LibraryCacheFill)->Iterations(1)->Unit(benchmark::kMillisecond);

// A 200-page PDF drawn with cairo, once.
const fs::path& bench_pdf() {
  static const fs::path p = [] {
    // The process id in the name keeps two runs at the same time from writing to one file.
    fs::path out = fs::temp_directory_path() / ("mv-bench-" + std::to_string(::getpid()) + ".pdf");
    // The baselines run from 40 to 40 + 59 × 12 = 748 points, inside the page height of 842, so no
    // line falls off the page. The file holds 200 × 60 = 12,000 lines.
    const std::string script =
        "import cairo, sys\n"
        "s = cairo.PDFSurface(sys.argv[1], 595, 842); c = cairo.Context(s); c.set_font_size(10)\n"
        "for p in range(200):\n"
        "    for l in range(60):\n"
        "        c.move_to(40, 40 + l * 12); c.show_text('Page %d line %d: the harbour tides turn twice a day at the "
        "sea wall, keeper.' % (p, l))\n"
        "    c.show_page()\n"
        "s.finish()\n";
    mv::process::Command cmd;
    cmd.argv = {"/usr/bin/python3", "-c", script, out.string()};
    (void)mv::process::run(cmd);
    return out;
  }();
  return p;
}

void BM_PdfExtract(benchmark::State& st) {
  for (auto _ : st) benchmark::DoNotOptimize(extract::extract_text(bench_pdf()));
  st.SetItemsProcessed(static_cast<std::int64_t>(st.iterations() * 200));
  // kIsRate divides the total page count by the elapsed time, which is wall time here because of
  // UseRealTime: 10 passes in 4 seconds would show as 500 pages per second.
  st.counters["pages_per_s"] =
      benchmark::Counter(static_cast<double>(st.iterations() * 200), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PdfExtract)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Pdftotext(benchmark::State& st) {
  for (auto _ : st) {
    mv::process::Command cmd;
    // The dash sends the text to standard output, so passing it back through the pipe is part of
    // the measured time.
    cmd.argv = {"pdftotext", bench_pdf().string(), "-"};
    auto out = mv::process::run(cmd);
    if (!out.ok() || !out->status.success()) {
      st.SkipWithError("pdftotext did not run");
      break;
    }
    benchmark::DoNotOptimize(out->out.size());
  }
  st.counters["pages_per_s"] =
      benchmark::Counter(static_cast<double>(st.iterations() * 200), benchmark::Counter::kIsRate);
}
// The work is done in a child process, whose CPU time is not counted in this one's, so wall time
// is the only useful measure.
BENCHMARK(BM_Pdftotext)->UseRealTime()->Unit(benchmark::kMillisecond);

// Text of Markdown and code: extraction and chunking, MB/s.
void BM_PlainTextToPassages(benchmark::State& st) {
  const fs::path p = fs::temp_directory_path() / ("mv-bench-" + std::to_string(::getpid()) + ".md");
  {
    // The stream lives in a block of its own so that it is closed, and its buffer written out,
    // before file_size and the extraction look at the file.
    std::ofstream f(p);
    for (int i = 0; i < 20000; ++i)
      f << "## Section " << i << "\nThe harbour tides turn twice a day. `code " << i << "`\n\n";
  }
  const auto bytes = fs::file_size(p);
  for (auto _ : st) {
    auto pages = extract::extract_text(p);
    // Chunking takes the pages by move and leaves nothing to reuse, so each pass extracts the file
    // afresh and both steps are timed together.
    benchmark::DoNotOptimize(mv::library::chunk::chunk_pages(std::move(*pages)));
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * bytes));
  fs::remove(p);
}
BENCHMARK(BM_PlainTextToPassages)->Unit(benchmark::kMillisecond);

#ifdef MV_BENCH_STANDIN

// Index runs against the stand-in runtime (an instant embedding reply), on a memory file system.
struct IndexBench {
  fs::path dir;
  LibraryContext ctx;
  // The route repeats, so any number of embedding requests get a reply with 64-component vectors.
  // It is declared before the thread pools and therefore destroyed after them, which keeps it up
  // while they wind down.
  mv::testing::Standin runtime{
      R"({"routes":[{"method":"POST","path":"/api/embed","repeat":true,"reply":{"embed":{"dim":64}}}]})"};
  // The program's own pools: the command sends each next request from its blocking pool.
  mv::app::Runtime threads;
  IndexBench() {
    char tmpl[] = "/dev/shm/mv-bench-index-XXXXXX";
    dir = ::mkdtemp(tmpl);
    ctx.state = std::make_shared<LibraryState>();
    ctx.folder = dir / "library";
    fs::create_directories(dir / "docs");
    ctx.client = *mv::http::Client::create();
    (void)db::with_connection<bool>(ctx, [](mv::app::Connection& c) -> mv::Result<bool> {
      // The row has to exist before add_sources refers to collection 'b'. Unlike the cache-fill
      // row it names no model or dimension; the model comes with each run.
      c.exec("INSERT INTO collections(id, name, created_at) VALUES ('b', 'Bench', 'now')");
      return true;
    });
    (void)db::add_sources(ctx, "b", {(dir / "docs").string()});
  }
  ~IndexBench() {
    ctx.state.reset();
    fs::remove_all(dir);
  }
  // Every run gets the same job apart from force. The re-check leaves it false and expects
  // unchanged files to be passed over; the indexing benchmarks set it, because after their first
  // pass the files no longer differ from what is stored.
  mv::Result<index::LibraryIndexSummary> run(bool force = false) {
    index::JobInput in;
    in.ctx = ctx;
    in.collection_id = "b";
    in.model = "m";
    in.base = runtime.base_url();
    in.force = force;
    in.cancelled = [] { return false; };
    in.emit = [](const mv::json::Ordered&) {};
    // The lambda holds a bare pointer to this fixture, so a task must not be handed over after the
    // fixture is gone.
    in.beside = [this](std::function<void()> task) { threads.blocking(std::move(task)); };
    return index::index_collection(in);
  }
};

// Markdown and code indexed end to end (walk, hash, extract, chunk, embed, store): MB/s.
void BM_LibraryIndexText(benchmark::State& st) {
  IndexBench b;
  fs::create_directories(b.dir / "docs");
  std::uint64_t bytes = 0;
  for (int i = 0; i < 40; ++i) {
    // Odd numbers become Markdown and even ones Python, 20 files of each kind with 600 lines
    // apiece.
    std::ofstream f(b.dir / "docs" / (std::to_string(i) + (i % 2 ? ".md" : ".py")));
    for (int l = 0; l < 600; ++l) f << "line " << l << " of file " << i << ": the harbour tides turn twice a day\n";
  }
  for (const auto& e : fs::directory_iterator(b.dir / "docs")) bytes += fs::file_size(e.path());
  for (auto _ : st) {
    auto r = b.run(true);
    if (!r) st.SkipWithError(r.error().c_str());
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * bytes));
}
BENCHMARK(BM_LibraryIndexText)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// 200 documents of about 2,000 characters each (three passages), indexed from scratch on a real
// disk folder (a memory file system would hide the cost of syncing), against the bare loop of
// bench/library_index_peer.py over the same files and the same stand-in. Both report ms per
// document; the target is the program at 0.5x the peer's rate or better.
using mv::bench::kIndexDocs;

struct DiskIndexBench : IndexBench {
  fs::path disk;
  DiskIndexBench() {
    char tmpl[] = "/var/tmp/mv-bench-index-disk-XXXXXX";
    disk = ::mkdtemp(tmpl);
    // A new state goes with the new folder, so nothing kept for the memory library is carried
    // over; the collection and its source are then added again.
    ctx.state = std::make_shared<LibraryState>();
    ctx.folder = disk / "library";
    (void)db::with_connection<bool>(ctx, [](mv::app::Connection& c) -> mv::Result<bool> {
      c.exec("INSERT INTO collections(id, name, created_at) VALUES ('b', 'Bench', 'now')");
      return true;
    });
    (void)db::add_sources(ctx, "b", {mv::bench::write_index_docs(disk).string()});
  }
  ~DiskIndexBench() {
    ctx.state.reset();
    fs::remove_all(disk);
  }
};

void BM_LibraryIndex200Docs(benchmark::State& st) {
  DiskIndexBench b;
  for (auto _ : st) {
    auto r = b.run(true);
    // A run that skipped documents would finish sooner and inflate docs_per_s, so anything but the
    // full count marks the benchmark as failed.
    if (!r || r->indexed != kIndexDocs) st.SkipWithError(r ? "not every document was indexed" : r.error().c_str());
  }
  st.counters["docs_per_s"] =
      benchmark::Counter(static_cast<double>(st.iterations()) * kIndexDocs, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LibraryIndex200Docs)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_PythonIndexPeer200Docs(benchmark::State& st) {
  DiskIndexBench b;
  const fs::path script = fs::path(MV_BENCH_SOURCE_DIR) / "bench" / "library_index_peer.py";
  for (auto _ : st) {
    mv::process::Command cmd;
    cmd.argv = {"/usr/bin/python3",
                script.string(),
                (b.disk / "docs200").string(),
                (b.disk / "peer.sqlite").string(),
                b.runtime.url("/api/embed"),
                "m"};
    auto out = mv::process::run(cmd);
    if (!out.ok() || !out->status.success()) {
      st.SkipWithError("the python peer did not run");
      break;
    }
    st.SetIterationTime(std::strtod(out->out.c_str(), nullptr));
  }
  st.counters["docs_per_s"] =
      benchmark::Counter(static_cast<double>(st.iterations()) * kIndexDocs, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PythonIndexPeer200Docs)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

// 5000 files that did not change: the re-check of a second run.
void BM_LibraryRecheck5000(benchmark::State& st) {
  IndexBench b;
  fs::create_directories(b.dir / "docs");
  for (int i = 0; i < 5000; ++i)
    std::ofstream(b.dir / "docs" / ("f" + std::to_string(i) + ".txt")) << "file " << i << " with a few words in it";
  // This first, untimed run indexes all the files. The timed runs then have only comparison left
  // to do, and the count of 5,000 confirms it.
  if (auto r = b.run(); !r) {
    st.SkipWithError(r.error().c_str());
    return;
  }
  for (auto _ : st) {
    auto r = b.run();
    if (!r || r->unchanged != 5000) st.SkipWithError("not all unchanged");
  }
}
BENCHMARK(BM_LibraryRecheck5000)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

#endif

}  // namespace
