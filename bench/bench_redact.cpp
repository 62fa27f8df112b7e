// The one redaction over command output: 1, 2 and 4 MiB of mixed output (shell listings, JSON
// logs, code, prose, digests, base64 and a few secrets), the same 4 MiB made of nothing but the
// starts of secrets (the scanner's worst case), 4 MiB of config lines and code beside names of
// secrets, the mixed output line by line, and the peer: RE2 replacing one alternation of the
// same shapes over the same text.
#include <random>
#include <string>

#include <benchmark/benchmark.h>
#include <re2/re2.h>

#include "base/redact.hpp"

namespace {

std::string mixed(std::size_t bytes) {
  std::mt19937 rng(7);
  const std::string alnum = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  const auto pick = [&](std::size_t n, std::string_view from) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s.push_back(from[rng() % from.size()]);
    return s;
  };
  const std::string lines[] = {
      "-rw-r--r-- 1 me me  4096 Dec 27 08:00 build/src/base/CMakeFiles/mv_base.dir/redact.cpp.o\n",
      R"({"level":"info","ts":"2026-12-27T08:00:01Z","msg":"request done","status":200,"path":"/api/v1/items?page=2"})" "\n",
      "  for (std::size_t i = 0; i < tokens.size(); ++i) out.push_back(bearer_of(tokens[i]) + \"-\" + key);\n",
      "The bearer of this letter has the basic right to ask for a token of our thanks; see https://example.com/a.\n",
      "Cloning into 'app'...\nremote: Enumerating objects: 1042, done.\nReceiving objects: 100% (1042/1042), 2.10 MiB\n",
  };
  std::string out;
  out.reserve(bytes + 512);
  std::size_t n = 0;
  while (out.size() < bytes) {
    switch (n++ % 8) {
      case 5: out += pick(64, "0123456789abcdef") + "  dist/app-" + std::to_string(n) + ".tar.gz\n"; break;
      case 6: out += pick(76, alnum + "+/") + "\n"; break;
      case 7:
        if (n % 200 == 7) out += "export OPENAI_API_KEY=sk-" + pick(48, alnum) + "\nAuthorization: Bearer " + pick(40, alnum) + "\n";
        else out += lines[n % 5];
        break;
      default: out += lines[n % 5];
    }
  }
  return out;
}

std::string worst(std::size_t bytes) {
  const std::string piece = "sk-x ghp_ AKIA eyJ. Bearer x -----BEGIN x https://a@ Authorization: basic ";
  std::string out;
  while (out.size() < bytes) out += piece;
  return out;
}

// Lines of config files, environment dumps and code where names of secrets stand beside values
// (most of them code or placeholders), with a vendor's token now and then: the generic rule's and
// the vendor table's work.
std::string config(std::size_t bytes) {
  std::mt19937 rng(11);
  const std::string alnum = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  const auto pick = [&](std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s.push_back(alnum[rng() % alnum.size()]);
    return s;
  };
  const std::string lines[] = {
      "DB_HOST=db.internal\nDB_PASSWORD=${DB_PASSWORD}\nexport PATH=/usr/local/bin:/usr/bin\n",
      "database:\n  host: db\n  password: <set me>\n  pool: 5\n",
      R"({"user":"app","token_type":"bearer","expires_in":3599,"scope":"repo read:org"})" "\n",
      "    token = self._tokens[index]  # the next one\n    secret = os.urandom(16)\n",
      "[auth]\nmethod = oauth\nclient_id = morrowvane-desktop\n",
      "2026-12-27T08:00:01Z INFO auth ok for user=me host=api.example.com status=200\n",
  };
  std::string out;
  std::size_t n = 0;
  while (out.size() < bytes) {
    if (++n % 50 == 0) out += "GITLAB=glpat-" + pick(20) + "\nmachine api.example.com login me password " + pick(16) + "\n";
    out += lines[n % 6];
  }
  return out;
}

void run(benchmark::State& st, const std::string& text) {
  for (auto _ : st) benchmark::DoNotOptimize(mv::redact::secrets(text));
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations()) * static_cast<std::int64_t>(text.size()));
}

void BM_RedactMixed(benchmark::State& st) { run(st, mixed(static_cast<std::size_t>(st.range(0)) << 20)); }
BENCHMARK(BM_RedactMixed)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond);

void BM_RedactWorstCase(benchmark::State& st) { run(st, worst(4u << 20)); }
BENCHMARK(BM_RedactWorstCase)->Unit(benchmark::kMillisecond);

// The same for the vendors' table, the names of secrets and the literal-anchored shapes.
void BM_RedactWorstCaseRules(benchmark::State& st) {
  const std::string piece =
      "sk_live_x glpat- hf_x npm_ SG.x xapp- shpat_ dop_v1_ password: x\nTOKEN=ab\n \"secret\": \"x\" "
      "AccountKey= hooks.slack.com/services/ -----END x 123456789:AA 8Q~ab -us1 .atlasv1. login me password x ";
  std::string text;
  while (text.size() < (4u << 20)) text += piece;
  run(st, text);
}
BENCHMARK(BM_RedactWorstCaseRules)->Unit(benchmark::kMillisecond);

void BM_RedactConfig(benchmark::State& st) { run(st, config(4u << 20)); }
BENCHMARK(BM_RedactConfig)->Unit(benchmark::kMillisecond);

// The line-by-line form over the mixed output, as a tool server's log reader feeds it.
void BM_RedactLines(benchmark::State& st) {
  const std::string text = mixed(4u << 20);
  for (auto _ : st) {
    mv::redact::Lines lines;
    std::size_t kept = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
      std::size_t end = text.find('\n', pos);
      if (end == std::string::npos) end = text.size();
      if (auto l = lines.line(std::string_view(text).substr(pos, end - pos))) kept += l->size();
      pos = end + 1;
    }
    benchmark::DoNotOptimize(kept);
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations()) * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_RedactLines)->Unit(benchmark::kMillisecond);

// The peer: the shapes written as one RE2 alternation, replaced in one pass.
void BM_RedactMixedRe2Peer(benchmark::State& st) {
  static const re2::RE2 pattern(
      "(?:^|[^A-Za-z0-9_-])(?:(?i:sk-)[A-Za-z0-9_-]{16,}|gh[pousr]_[A-Za-z0-9]{36,}|github_pat_[A-Za-z0-9_]{60,}"
      "|A(?:KI|SI)A[A-Z0-9]{16}|AIza[A-Za-z0-9_-]{35}|xox[abprs]-[A-Za-z0-9-]{10,}"
      "|eyJ[A-Za-z0-9_-]{7,}\\.eyJ[A-Za-z0-9_-]{7,}\\.[A-Za-z0-9_-]*"
      "|(?i:authorization)[\"':= \\t]*(?i:bearer|basic|token)[ \\t]+[A-Za-z0-9._~+/=-]+"
      "|-----BEGIN [A-Z ]*PRIVATE KEY-----[^-]*-----END [A-Z ]*PRIVATE KEY-----)"
      "|://[^/?#\\\\\"'<> \\t\\r\\n@]*@");
  const std::string text = mixed(4u << 20);
  for (auto _ : st) {
    std::string copy = text;
    RE2::GlobalReplace(&copy, pattern, "[REDACTED]");
    benchmark::DoNotOptimize(copy);
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations()) * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_RedactMixedRe2Peer)->Unit(benchmark::kMillisecond);

}  // namespace
