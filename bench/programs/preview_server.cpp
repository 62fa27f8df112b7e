// The preview's pieces alone, for bench/preview_vs_nginx.sh.
//
//   mv_preview_bench serve FOLDER        serves FOLDER; prints "ready <address>", ends on SIGTERM
//   mv_preview_bench shot FOLDER PNG     opens FOLDER's preview and captures its page (cold),
//                                        prints the milliseconds
//   mv_preview_bench signature FOLDER N  the folder's signature N times, prints the mean ms
#include <csignal>
#include <chrono>
#include <iostream>
#include <string>

#include "base/ids.hpp"
#include "preview/pages.hpp"
#include "preview/registry.hpp"
#include "preview/serve.hpp"
#include "preview/shot.hpp"

// Chooses one of three modes by the first argument and an exact argument count; anything else
// falls through to the usage text and exit code 2. Each mode returns on its own, and its output
// lines end in std::endl, so a script reading a pipe gets them at once.
int main(int argc, char** argv) {
  using namespace mv;
  using Clock = std::chrono::steady_clock;
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "serve" && argc == 3) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    // Blocked before the pool and server exist, because new threads inherit the mask; a thread
    // with SIGTERM unblocked could let it end the process before sigwait takes it.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    preview::ServePool pool;
    auto state = std::make_shared<preview::StaticServerState>();
    state->root = std::filesystem::canonical(argv[2]);
    state->token = random_hex(16);
    auto server = preview::StaticServer::start(pool, state, std::nullopt);
    if (!server) {
      std::cerr << server.error() << "\n";
      return 1;
    }
    std::cout << "ready " << (*server)->address() << " " << pool.threads() << std::endl;
    int sig = 0;
    sigwait(&set, &sig);
    (*server)->stop();
    return 0;
  }
  if (mode == "shot" && argc == 4) {
    // Started before the registry is made, so the time covers starting the server as well as the
    // capture.
    const auto began = Clock::now();
    preview::PreviewRegistry reg;
    auto info = preview::start_static_server(reg, argv[2], std::nullopt, std::nullopt, true);
    // A successful result can still lack a url, so error() is read only when info itself failed.
    if (!info || !info->url) {
      std::cerr << (info ? "no page" : info.error()) << "\n";
      return 1;
    }
    auto r = preview::chrome_capture(*info->url, argv[3]);
    if (!r) {
      std::cerr << r.error() << "\n";
      return 1;
    }
    std::cout << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count() << std::endl;
    return 0;
  }
  if (mode == "signature" && argc == 4) {
    const int n = std::stoi(argv[3]);
    const auto began = Clock::now();
    // Summed and printed after the mean, so the signatures' results are used and the loop cannot
    // be optimised away.
    std::size_t sink = 0;
    for (int i = 0; i < n; ++i) sink += preview::folder_signature(argv[2]).size();
    // Fractional milliseconds: 250 ms over N = 100 gives 2.5.
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - began).count() / n;
    std::cout << ms << " " << sink << std::endl;
    return 0;
  }
  std::cerr << "usage: mv_preview_bench serve FOLDER | shot FOLDER PNG | signature FOLDER N\n";
  return 2;
}
