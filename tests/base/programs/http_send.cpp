// Sends a GET to its argument twice through one client and prints each outcome on a line:
// "status <n>", or "<ErrorCode as a number> <the error's text>".
#include <chrono>
#include <cstdio>

#include "base/http_client.hpp"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  auto client = mv::http::Client::create();
  if (!client) {
    std::printf("not created: %s\n", client.error().c_str());
    return 1;
  }
  for (int i = 0; i < 2; ++i) {
    mv::http::Request r;
    r.url = argv[1];
    r.total_timeout = std::chrono::seconds(10);
    auto got = client->send(r);
    if (got) std::printf("status %d\n", got->status);
    else std::printf("%d %s\n", static_cast<int>(got.code()), got.error().c_str());
  }
  return 0;
}
