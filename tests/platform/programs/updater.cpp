// Stands in for the program during an update: installs the update the feed offers into its own
// folder and, with "restart", runs what is then its own path the way the program restarts.
//   updater <data folder> <server> <public key> <CA file> install|restart
// Prints "old", each event's type, then "installed" (or "failed: <text>").
#include <fcntl.h>

#include <cstdio>
#include <string>

#include "app/app_state.hpp"
#include "base/paths.hpp"
#include "platform/updates.hpp"

namespace {

class Printer : public mv::app::Channel {
 public:
  void send(const mv::json::Ordered& m) override {
    std::printf("%s\n", m["type"].get<std::string>().c_str());
    std::fflush(stdout);
  }
  void send_bytes(std::vector<std::uint8_t>) override {}
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) return 2;
  using namespace mv::platform::updates;
  std::printf("old\n");
  std::fflush(stdout);
  auto state = mv::app::AppState::open(argv[1]);
  if (!state) return 3;
  Config c;
  c.server = argv[2];
  c.public_key = argv[3];
  c.program = mv::paths::own_program();
  mv::http::ClientOptions opts;
  opts.ca_file = argv[4];
  c.client = *mv::http::Client::create(opts);
  configure(**state, c);
  auto s = update_install(**state, std::make_shared<Printer>());
  if (!s) {
    std::printf("failed: %s\n", s.error().c_str());
    return 1;
  }
  std::printf("installed\n");
  std::fflush(stdout);
  if (std::string(argv[5]) != "restart") return 0;
  // A descriptor left inheritable (as a library might leave one) and the open database: the
  // new program must get neither.
  const int held = ::open((std::string(argv[1]) + "/held.txt").c_str(), O_RDWR | O_CREAT, 0600);
  if (held < 0) return 5;
  std::fprintf(stderr, "%s\n", exec_restart(c.program, {c.program.string(), "--restarted"}).c_str());
  return 4;
}
