// Runs one index job of a collection in its own process, so a test can kill it mid-run.
// Arguments: the data folder, the collection id, the local runtime's address.
#include <cstdio>

#include "base/http_client.hpp"
#include "library/index.hpp"

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  using namespace mv::library;
  LibraryContext ctx;
  ctx.state = std::make_shared<LibraryState>();
  ctx.folder = std::filesystem::path(argv[1]) / "library";
  auto client = mv::http::Client::create();
  if (!client) return 3;
  ctx.client = *client;
  index::JobInput in;
  in.ctx = ctx;
  in.collection_id = argv[2];
  in.model = "nomic-embed-text";
  in.base = argv[3];
  in.cancelled = [] { return false; };
  in.emit = [](const mv::json::Ordered&) {};
  auto r = index::index_collection(in);
  if (!r) std::fprintf(stderr, "%s\n", r.error().c_str());
  return r ? 0 : 1;
}
