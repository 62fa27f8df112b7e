// Streamed reply reading: one long line arriving in pieces of many sizes (the cost must grow
// with the bytes, not with bytes times pieces), the parsers over that line, and how long a
// streamed chat takes to end once it is cancelled through its key.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "ollama/stream_parsers.hpp"

#ifdef MV_BENCH_STANDIN
#include "app/app_state.hpp"
#include "app/chats.hpp"
#include "ollama/streaming.hpp"
#include "support/standin.hpp"
#endif

namespace {

using namespace mv::ollama;
namespace json = mv::json;

constexpr std::size_t kLine = std::size_t{1} << 20;

// One local-runtime line of about 1 MiB: a content piece of plain text.
std::string long_ndjson_line() {
  std::string text(kLine - 80, 'a');
  for (std::size_t i = 63; i < text.size(); i += 64) text[i] = ' ';
  json::Ordered o = {{"model", "m"}, {"message", {{"role", "assistant"}, {"content", text}}}, {"done", false}};
  return json::write(o) + "\n";
}

// One server-sent-event data line of about 1 MiB.
std::string long_sse_line() {
  std::string text(kLine - 120, 'b');
  json::Ordered o = {{"choices", json::Ordered::array({{{"index", 0}, {"delta", {{"content", text}}}}})}};
  return "data: " + json::write(o) + "\n";
}

// The line handed to the buffer in pieces of range(0) bytes.
void BM_SplitLongLine(benchmark::State& st) {
  const std::string line = long_ndjson_line();
  const auto piece = static_cast<std::size_t>(st.range(0));
  std::size_t lines = 0;
  for (auto _ : st) {
    LineBuffer buf;
    for (std::size_t at = 0; at < line.size(); at += piece) {
      auto got = buf.split_lines(std::string_view(line).substr(at, piece));
      lines += got.size();
      benchmark::DoNotOptimize(got);
    }
  }
  if (lines != static_cast<std::size_t>(st.iterations())) st.SkipWithError("the line did not come out whole");
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * line.size()));
}
BENCHMARK(BM_SplitLongLine)->Arg(1)->Arg(16)->Arg(256)->Arg(4096)->Unit(benchmark::kMillisecond);

// One line of range(0) bytes handed over one byte at a time, the worst case: the time per byte
// stays the same whatever the length of the line.
void BM_SplitLineByteByByte(benchmark::State& st) {
  const auto size = static_cast<std::size_t>(st.range(0));
  std::string line(size - 1, 'c');
  line.push_back('\n');
  std::size_t lines = 0;
  for (auto _ : st) {
    LineBuffer buf;
    for (std::size_t at = 0; at < line.size(); ++at) lines += buf.split_lines(std::string_view(line).substr(at, 1)).size();
  }
  if (lines != static_cast<std::size_t>(st.iterations())) st.SkipWithError("the line did not come out whole");
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * line.size()));
}
BENCHMARK(BM_SplitLineByteByByte)->Arg(256 << 10)->Arg(1 << 20)->Arg(2 << 20)->Unit(benchmark::kMillisecond);

// The same, then the finished line read as one local-runtime chat line.
void BM_LocalLongLine(benchmark::State& st) {
  const std::string line = long_ndjson_line();
  const auto piece = static_cast<std::size_t>(st.range(0));
  std::size_t tokens = 0;
  for (auto _ : st) {
    LineBuffer buf;
    LocalStreamState s;
    for (std::size_t at = 0; at < line.size(); at += piece) {
      for (const auto& l : buf.split_lines(std::string_view(line).substr(at, piece)))
        tokens += parse_chat_line(s, l).size();
    }
  }
  if (tokens != static_cast<std::size_t>(st.iterations())) st.SkipWithError("no token came out of the line");
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * line.size()));
}
BENCHMARK(BM_LocalLongLine)->Arg(1)->Arg(16)->Arg(256)->Arg(4096)->Unit(benchmark::kMillisecond);

// The same for a cloud provider's server-sent event.
void BM_CloudLongLine(benchmark::State& st) {
  const std::string line = long_sse_line();
  const auto piece = static_cast<std::size_t>(st.range(0));
  std::size_t tokens = 0;
  for (auto _ : st) {
    LineBuffer buf;
    CloudStreamState s("Acme");
    for (std::size_t at = 0; at < line.size(); at += piece) {
      for (const auto& l : buf.split_lines(std::string_view(line).substr(at, piece)))
        if (auto payload = sse_data_payload(l)) tokens += parse_sse_event(s, *payload).size();
    }
  }
  if (tokens != static_cast<std::size_t>(st.iterations())) st.SkipWithError("no token came out of the line");
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * line.size()));
}
BENCHMARK(BM_CloudLongLine)->Arg(1)->Arg(16)->Arg(256)->Arg(4096)->Unit(benchmark::kMillisecond);

#ifdef MV_BENCH_STANDIN

// A chat against a runtime that took the request and never answers, cancelled through its key:
// the time from the cancel to the end of the call.
void BM_CancelStalledChat(benchmark::State& st) {
  char tmpl[] = "/tmp/mv-bench-XXXXXX";
  if (!mkdtemp(tmpl)) {
    st.SkipWithError("no temporary folder");
    return;
  }
  const std::filesystem::path dir = tmpl;
  {
    mv::testing::Standin server(
        R"({"routes":[{"method":"POST","path":"/api/chat","repeat":true,"reply":{"hang":true}}]})");
    auto opened = mv::app::AppState::open(dir / "data");
    if (!opened.ok()) {
      st.SkipWithError(opened.error().c_str());
      return;
    }
    std::shared_ptr<mv::app::AppState> state = *opened;
    auto endpoint = json::parse_sorted(json::write(json::Ordered(server.base_url())));
    if (!endpoint.ok() || !state->settings_set("endpoint", *endpoint).ok()) {
      st.SkipWithError("could not set the endpoint");
      return;
    }
    mv::app::ChatMessage hello;
    hello.role = "user";
    hello.content = "Hello";
    const std::vector<mv::app::ChatMessage> messages{hello};

    for (auto _ : st) {
      server.clear_requests();
      std::chrono::steady_clock::time_point end_at;
      std::thread chat([&] {
        chat_stream(*state, "chat", "bench-chat", "llama3", messages, ChatOptions{}, [](const StreamEvent&) {});
        end_at = std::chrono::steady_clock::now();
      });
      // Cancel once the request has reached the stand-in: the key is registered by then.
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (server.requests().empty() && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      const auto cancel_at = std::chrono::steady_clock::now();
      state->cancel_by_key("bench-chat");
      chat.join();
      st.SetIterationTime(std::chrono::duration<double>(end_at - cancel_at).count());
    }
    state.reset();
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_CancelStalledChat)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

#endif

}  // namespace
