// Browser mode's bridge as a page on the same machine uses it: calls over loopback HTTP
// (POST /bridge/invoke, one kept-alive connection) and channel messages over the page's event
// stream.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "app/invoke.hpp"
#include "base/http_client.hpp"
#include "shell/browser_server.hpp"

namespace {

using namespace mv;

// echo {value}: answers value. stream {n, onEvent}: n messages {"i": k}, then answers n.
bool bench_table(app::Invocation& inv) {
  const json::Ordered& args = *inv.args;
  if (inv.command == "echo") {
    // A call without a value is answered with JSON null.
    inv.reply->ok(args.value("value", json::Ordered()));
    return true;
  }
  if (inv.command == "stream") {
    // The page passes a channel as an object holding its number, such as {"__channel":1}. The
    // arguments are const, so a missing onEvent is not created here: the request must carry it.
    auto ch = inv.open_channel(args["onEvent"][app::kChannelRefKey].get<std::uint64_t>());
    const int n = args.value("n", 0);
    for (int i = 0; i < n; ++i) ch->send(json::Ordered{{"i", i}});
    // The answer follows the last send, but messages travel on the event stream and not in this
    // reply. A caller must therefore count them there to know that they arrived.
    inv.reply->ok(n);
    return true;
  }
  // False means that the command is not in this table.
  return false;
}

// The server is declared after the bridge and so is destroyed before it. One client serves both
// the calls and the event stream.
struct Served {
  std::shared_ptr<shell::Bridge> bridge;
  std::unique_ptr<shell::BrowserServer> server;
  http::Client client = http::Client::create().value();
  std::string base;
  http::Headers auth;

  Served() {
    shell::BridgeOptions o;
    o.commands = bench_table;
    bridge = std::make_shared<shell::Bridge>(std::move(o));
    server = std::move(shell::BrowserServer::start(bridge, {}).value());
    // The port and the token are read from the running server, so the address and the headers can
    // be built only after the start.
    base = "http://127.0.0.1:" + std::to_string(server->port());
    auth = {{"Authorization", "Bearer " + server->token()}, {"Content-Type", "application/json"}};
  }
  // A transport failure and any status other than 200 both count as failed; the body is not looked
  // at.
  bool invoke(const std::string& body) const {
    http::Request req;
    req.method = "POST";
    req.url = base + "/bridge/invoke";
    req.headers = auth;
    req.body = body;
    auto r = client.send(req);
    return r.ok() && r->status == 200;
  }
};

void BM_BrowserBridgeCall(benchmark::State& state) {
  Served s;
  const std::string body = R"({"cmd":"echo","args":{"value":{"key":"sidebar","open":true}},"page":"bench"})";
  for (auto _ : state) {
    if (!s.invoke(body)) state.SkipWithError("the call failed");
  }
  state.SetItemsProcessed(state.iterations());
}
// The calling thread mostly waits for the server's threads, so its own CPU time would understate a
// call. Wall time is used instead.
BENCHMARK(BM_BrowserBridgeCall)->UseRealTime();

// Counts the events of one page's stream as they arrive.
class StreamCounter {
 public:
  // The thread keeps a reference to the Served object, which must outlive the counter; the
  // benchmark declares it first for that reason.
  explicit StreamCounter(const Served& s) {
    thread_ = std::thread([this, &s] {
      http::Request req;
      req.url = s.base + "/bridge/events?page=bench";
      req.headers = s.auth;
      req.cancel = cancel_;
      req.on_body = [this](std::string_view chunk) {
        std::size_t n = 0;
        for (char c : chunk) {
          // prev_ is a member so that a blank line split between two chunks still counts: a chunk
          // ending in "\n" followed by one starting with "\n" gives one event. Only the stream's
          // thread touches it, so it needs no lock.
          if (c == '\n' && prev_ == '\n') ++n;  // an event ends at a blank line
          prev_ = c;
        }
        std::lock_guard lk(m_);
        seen_ += n;
        cv_.notify_all();
        return http::Flow::proceed;
      };
      (void)s.client.send(req);
    });
  }
  ~StreamCounter() {
    // The request lasts as long as the stream stays open, so it must be cancelled before the join,
    // which could otherwise wait forever.
    cancel_.cancel();
    thread_.join();
  }
  bool wait_for(std::size_t n) {
    // Compares the total since the start, so events that came before the call count too and it can
    // return at once. After 60 seconds it gives up and returns false.
    std::unique_lock lk(m_);
    return cv_.wait_for(lk, std::chrono::seconds(60), [&] { return seen_ >= n; });
  }

 private:
  CancelToken cancel_;
  std::mutex m_;
  std::condition_variable cv_;
  std::size_t seen_ = 0;
  char prev_ = 0;
  std::thread thread_;
};

void BM_BrowserChannelMessages(benchmark::State& state) {
  Served s;
  StreamCounter counter(s);
  const int n = static_cast<int>(state.range(0));
  // The page name must equal the one in the counter's stream address, or the messages would belong
  // to another page.
  const std::string body = R"({"cmd":"stream","args":{"n":)" + std::to_string(n) +
                           R"(,"onEvent":{"__channel":1}},"page":"bench"})";
  // The counter is never reset, so the target grows with it: 1,000 after the first pass, 2,000
  // after the second.
  std::size_t expected = 0;
  for (auto _ : state) {
    if (!s.invoke(body)) state.SkipWithError("the call failed");
    expected += static_cast<std::size_t>(n);
    if (!counter.wait_for(expected)) state.SkipWithError("messages missing");
  }
  // An item is one message and not one call, so the rate reads as messages per second.
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_BrowserChannelMessages)->Arg(1000)->UseRealTime();

}  // namespace
