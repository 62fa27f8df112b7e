#pragma once
// The library's benchmark fixtures, shared by bench_library.cpp (in process) and
// bench/programs/library_fixture.cpp (for the scripts that measure the program from outside), so
// both measure the same collection and the same documents.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include "library/db.hpp"

namespace mv::bench {

inline std::vector<float> unit_vectors(std::size_t n, std::size_t dim, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> d;
  std::vector<float> v(n * dim);
  for (std::size_t i = 0; i < n; ++i) {
    float s = 0;
    for (std::size_t j = 0; j < dim; ++j) s += (v[i * dim + j] = d(rng)) * v[i * dim + j];
    s = std::sqrt(s);
    for (std::size_t j = 0; j < dim; ++j) v[i * dim + j] /= s;
  }
  return v;
}

// The size a user's library has: 5 000 passages of 384 components in 1 000 documents.
inline constexpr std::size_t kSmallPassages = 5'000;
inline constexpr std::size_t kSmallDim = 384;
inline constexpr std::size_t kSmallDocs = 1'000;
inline constexpr const char* kSmallCollection = "s";

inline const std::vector<float>& small_vectors() {
  static const std::vector<float> v = unit_vectors(kSmallPassages, kSmallDim, 5);
  return v;
}

// Collection "s" of those passages, indexed with model "m", written into CTX's library.sqlite.
// Passages of about 700 characters from a vocabulary of 3 000 words, so the question's terms have
// postings of the lengths real text gives (a common word in most passages, a rare one in few).
inline Result<bool> fill_small_library(const library::LibraryContext& ctx) {
  const auto& vecs = small_vectors();
  std::mt19937 rng(7);
  std::geometric_distribution<int> word(0.004);
  return library::db::with_connection<bool>(ctx, [&](app::Connection& c) -> Result<bool> {
    c.exec("INSERT INTO collections(id, name, created_at, embed_model, dim) VALUES ('s', 'Small', 'now', 'm', 384)");
    SQLite::Transaction tx(c);
    SQLite::Statement doc(c,
                          "INSERT INTO docs(id, collection_id, path, name, status, chunks) VALUES (?1, 's', ?2, ?3, "
                          "'indexed', ?4)");
    SQLite::Statement ins(
        c, "INSERT INTO chunks(doc_id, collection_id, ord, line, text, vec) VALUES (?1, 's', ?2, ?3, ?4, ?5)");
    const std::size_t per_doc = kSmallPassages / kSmallDocs;
    for (std::size_t d = 0; d < kSmallDocs; ++d) {
      doc.reset();
      doc.bind(1, static_cast<std::int64_t>(d + 1));
      doc.bind(2, "/notes/doc" + std::to_string(d) + ".md");
      doc.bind(3, "doc" + std::to_string(d) + ".md");
      doc.bind(4, static_cast<std::int64_t>(per_doc));
      doc.exec();
      for (std::size_t o = 0; o < per_doc; ++o) {
        const std::size_t i = d * per_doc + o;
        std::string text;
        while (text.size() < 700) {
          const int w = std::min(word(rng), 2999);
          text += w == 0 ? "harbour " : w == 1 ? "tides " : "w" + std::to_string(w) + " ";
        }
        ins.reset();
        ins.bind(1, static_cast<std::int64_t>(d + 1));
        ins.bind(2, static_cast<std::int64_t>(o));
        ins.bind(3, static_cast<std::int64_t>(o * 12 + 1));
        ins.bind(4, text);
        ins.bind(5, vecs.data() + i * kSmallDim, static_cast<int>(kSmallDim * 4));
        ins.exec();
      }
    }
    tx.commit();
    return true;
  });
}

// 200 documents of about 2,000 characters each (three passages) in UNDER/docs200.
inline constexpr int kIndexDocs = 200;

inline std::filesystem::path write_index_docs(const std::filesystem::path& under) {
  const std::filesystem::path docs = under / "docs200";
  std::filesystem::create_directories(docs);
  for (int i = 0; i < kIndexDocs; ++i) {
    std::ofstream f(docs / ("doc" + std::to_string(1000 + i) + ".md"));
    for (int l = 0; l < 40; ++l) f << "line " << l << " of document " << i << ": harbour tides\n";
  }
  return docs;
}

}  // namespace mv::bench
