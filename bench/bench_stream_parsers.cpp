// Streamed reply reading: one long line arriving in pieces of many sizes (the cost must grow
// with the bytes, not with bytes times pieces), the parsers over that line, and how long a
// streamed chat takes to end once it is cancelled through its key.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "base/process.hpp"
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


// ---- realistic streams against python3's json.loads ------------------------------------------
// A whole streamed answer as a runtime or a provider sends it: many short lines, one token each
// (words, punctuation, accented letters, emoji, escaped line breaks and quotes), then the end.
// Ours: the body handed over in 16 KiB pieces, cut into lines and read for its events. The peer:
// python3 reading the same lines of the same file with json.loads (the data: prefix stripped),
// timed inside python, in the same run.

constexpr std::size_t kStreamTokens = 100'000;

std::string token_text(std::size_t i) {
  static const char* const words[] = {"The",   " quick", " brown", " fox",   ",",     " jumps", " over",
                                      " the",  " lazy",  " dog",   ".\n",    " Café", " naïve", " 😀",
                                      " \"quoted\"", " x = y + 1;", "\n\n", " résumé", " 東京", " end"};
  return words[i % (sizeof words / sizeof *words)];
}

std::string realistic_ndjson() {
  std::string body;
  for (std::size_t i = 0; i < kStreamTokens; ++i) {
    json::Ordered o = {{"model", "llama3.2:3b"},
                       {"created_at", "2025-01-01T12:00:00.123456789Z"},
                       {"message", {{"role", "assistant"}, {"content", token_text(i)}}},
                       {"done", false}};
    body += json::write(o);
    body += '\n';
  }
  body += R"({"model":"llama3.2:3b","created_at":"2025-01-01T12:00:09Z","message":{"role":"assistant","content":""},)"
          R"("done":true,"total_duration":9000000000,"eval_count":100000,"eval_duration":8000000000,"prompt_eval_count":12})"
          "\n";
  return body;
}

std::string realistic_sse() {
  std::string body;
  for (std::size_t i = 0; i < kStreamTokens; ++i) {
    json::Ordered o = {{"id", "chatcmpl-8abcdefghijklmnop"},
                       {"object", "chat.completion.chunk"},
                       {"created", 1735732800},
                       {"model", "gpt-4o-mini-2024-07-18"},
                       {"system_fingerprint", "fp_0123456789"},
                       {"choices", json::Ordered::array({{{"index", 0},
                                                          {"delta", {{"content", token_text(i)}}},
                                                          {"logprobs", nullptr},
                                                          {"finish_reason", nullptr}}})}};
    body += "data: " + json::write(o) + "\n\n";
  }
  body += R"(data: {"id":"chatcmpl-8abcdefghijklmnop","choices":[],"usage":{"prompt_tokens":12,"completion_tokens":100000}})"
          "\n\ndata: [DONE]\n\n";
  return body;
}

template <class Read>
void read_stream(benchmark::State& st, const std::string& body, Read read) {
  constexpr std::size_t kPiece = 16 << 10;
  std::size_t tokens = 0;
  for (auto _ : st) {
    LineBuffer buf;
    for (std::size_t at = 0; at < body.size(); at += kPiece)
      buf.each_line(std::string_view(body).substr(at, kPiece), [&](std::string_view l) {
        tokens += read(l);
        return true;
      });
  }
  if (tokens < kStreamTokens * static_cast<std::size_t>(st.iterations())) st.SkipWithError("tokens went missing");
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * body.size()));
}

void BM_StreamLocal(benchmark::State& st) {
  static const std::string body = realistic_ndjson();
  LocalStreamState s;
  read_stream(st, body, [&s](std::string_view line) { return parse_chat_line(s, line).size(); });
}
BENCHMARK(BM_StreamLocal)->Unit(benchmark::kMillisecond);

void BM_StreamCloud(benchmark::State& st) {
  static const std::string body = realistic_sse();
  CloudStreamState s("Acme");
  read_stream(st, body, [&s](std::string_view line) -> std::size_t {
    auto payload = sse_data_payload(line);
    return payload ? parse_sse_event(s, *payload).size() : 0;
  });
}
BENCHMARK(BM_StreamCloud)->Unit(benchmark::kMillisecond);

// python3 over the same lines: each iteration is one timed pass inside python.
void python_peer(benchmark::State& st, const std::string& body) {
  char tmpl[] = "/tmp/mv-bench-lines-XXXXXX";
  const int fd = mkstemp(tmpl);
  if (fd < 0) {
    st.SkipWithError("no temporary file");
    return;
  }
  {
    std::FILE* f = fdopen(fd, "wb");
    std::fwrite(body.data(), 1, body.size(), f);
    std::fclose(f);
  }
  static const char* const kScript =
      "import json, sys, time\n"
      "data = open(sys.argv[1], 'rb').read()\n"
      "t = time.perf_counter()\n"
      "n = 0\n"
      "for line in data.split(b'\\n'):\n"
      "    line = line.strip()\n"
      "    if not line: continue\n"
      "    if line.startswith(b'data:'):\n"
      "        line = line[5:].lstrip()\n"
      "        if line == b'[DONE]': continue\n"
      "    json.loads(line)\n"
      "    n += 1\n"
      "print(time.perf_counter() - t)\n";
  for (auto _ : st) {
    mv::process::Command cmd;
    cmd.argv = {"python3", "-c", kScript, tmpl};
    auto out = mv::process::run(cmd);
    if (!out.ok() || !out->status.success()) {
      st.SkipWithError("python3 did not run");
      break;
    }
    st.SetIterationTime(std::strtod(out->out.c_str(), nullptr));
  }
  std::filesystem::remove(tmpl);
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * body.size()));
}

void BM_StreamLocalPython(benchmark::State& st) { python_peer(st, realistic_ndjson()); }
BENCHMARK(BM_StreamLocalPython)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_StreamCloudPython(benchmark::State& st) { python_peer(st, realistic_sse()); }
BENCHMARK(BM_StreamCloudPython)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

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
        chat_stream(*state, nullptr, "chat", "bench-chat", "llama3", messages, ChatOptions{}, [](const StreamEvent&) {});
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
