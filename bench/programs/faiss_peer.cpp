// The library search's peer from outside: faiss's IndexFlatIP (one thread) over a collection's
// vectors read from library.sqlite, answering questions on its standard input.
//
//   mv_faiss_peer LIBRARY_SQLITE COLLECTION
//
// Reads the vectors (and the passages' texts, as the search answers them) once, prints "ready",
// then for each question vector read from standard input (the dimension's float32 values, little
// endian) writes its 6 best passages as one line of JSON: [{"id", "score", "text"}, ...].
#include <cstdint>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <faiss/IndexFlat.h>
#include <omp.h>

#include "base/json.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: mv_faiss_peer LIBRARY_SQLITE COLLECTION\n";
    return 2;
  }
  omp_set_num_threads(1);
  std::vector<std::int64_t> ids;
  std::vector<std::string> texts;
  std::vector<float> vecs;
  int dim = 0;
  try {
    SQLite::Database db(argv[1], SQLite::OPEN_READONLY);
    SQLite::Statement q(db, "SELECT id, text, vec FROM chunks WHERE collection_id = ?1 ORDER BY id");
    q.bind(1, argv[2]);
    while (q.executeStep()) {
      const SQLite::Column vec = q.getColumn(2);
      const int n = vec.getBytes() / 4;
      if (dim == 0) dim = n;
      if (n != dim || n == 0) {
        std::cerr << "the passages' vectors differ in size\n";
        return 1;
      }
      ids.push_back(q.getColumn(0).getInt64());
      texts.push_back(q.getColumn(1).getString());
      const std::size_t at = vecs.size();
      vecs.resize(at + static_cast<std::size_t>(n));
      std::memcpy(vecs.data() + at, vec.getBlob(), static_cast<std::size_t>(n) * 4);
    }
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  if (ids.empty()) {
    std::cerr << "no passages in that collection\n";
    return 1;
  }
  faiss::IndexFlatIP index(dim);
  index.add(static_cast<faiss::Index::idx_t>(ids.size()), vecs.data());
  constexpr int kHits = 6;
  std::vector<float> question(static_cast<std::size_t>(dim)), scores(kHits);
  std::vector<faiss::Index::idx_t> rows(kHits);
  std::cout << "ready" << std::endl;
  while (std::cin.read(reinterpret_cast<char*>(question.data()), static_cast<std::streamsize>(question.size() * 4))) {
    index.search(1, question.data(), kHits, scores.data(), rows.data());
    mv::json::Ordered hits = mv::json::Ordered::array();
    for (int i = 0; i < kHits && rows[i] >= 0; ++i) {
      mv::json::Ordered h = mv::json::Ordered::object();
      h["id"] = ids[static_cast<std::size_t>(rows[i])];
      h["score"] = scores[i];
      h["text"] = texts[static_cast<std::size_t>(rows[i])];
      hits.push_back(std::move(h));
    }
    std::cout << mv::json::write(hits) << std::endl;
  }
  return 0;
}
