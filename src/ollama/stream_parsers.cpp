#include "ollama/stream_parsers.hpp"

#include <initializer_list>

#include "base/json.hpp"
#include "base/json_scan.hpp"
#include "base/unicode.hpp"

namespace mv::ollama {

namespace {

// ---- the members a line is read for -----------------------------------------------------------
// Each line is read in one pass for these members only (json::scan), with parse()'s verdicts.

using json::ScanPath;
using json::Scanned;
using Kind = json::Scanned::Kind;

namespace local {
enum : int { root, error, message, thinking, content, done, eval_count, eval_duration, prompt_eval_count, size };
constexpr ScanPath kPaths[size] = {
    {-1, ""},        {root, "error"},      {root, "message"},       {message, "thinking"},
    {message, "content"}, {root, "done"}, {root, "eval_count"}, {root, "eval_duration"},
    {root, "prompt_eval_count"},
};
}  // namespace local

namespace cloud {
enum : int {
  root, error, error_message, usage, completion_tokens, prompt_tokens, prompt_tokens_details, cached_tokens,
  prompt_cache_hit_tokens, cost, choices, choice, delta, reasoning_content, reasoning, content, finish_reason, size
};
constexpr ScanPath kPaths[size] = {
    {-1, ""},
    {root, "error"},
    {error, "message"},
    {root, "usage"},
    {usage, "completion_tokens"},
    {usage, "prompt_tokens"},
    {usage, "prompt_tokens_details"},
    {prompt_tokens_details, "cached_tokens"},
    {usage, "prompt_cache_hit_tokens"},
    {usage, "cost"},
    {root, "choices"},
    {choices, "0"},
    {choice, "delta"},
    {delta, "reasoning_content"},
    {delta, "reasoning"},
    {delta, "content"},
    {choice, "finish_reason"},
};
}  // namespace cloud

std::optional<std::uint64_t> count_of(const Scanned& v) {
  if (v.is(Kind::number) && v.is_count) return v.count;
  return std::nullopt;
}

// ---- time --------------------------------------------------------------------------------------

std::uint64_t whole_ms(Clock::time_point from, Clock::time_point to) {
  if (to <= from) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

double seconds_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

ChatMetrics cloud_metrics(const CloudStreamState& s, Clock::time_point now) {
  ChatMetrics m;
  if (s.completion_tokens) m.eval_count = s.completion_tokens;
  else if (s.pieces > 0) m.eval_count = s.pieces;
  if (s.first_piece && m.eval_count && *m.eval_count >= 2) {
    const double secs = seconds_between(*s.first_piece, now);
    if (secs >= 0.5) m.tokens_per_second = static_cast<double>(*m.eval_count - 1) / secs;
  }
  m.time_to_first_token_ms = s.time_to_first_token_ms;
  m.total_ms = whole_ms(s.started, now);
  m.prompt_tokens = s.prompt_tokens;
  m.cost = s.cost;
  m.cached_tokens = s.cached_tokens;
  return m;
}

// Valid UTF-8 (the usual case) is trimmed in place and copied once.
std::string decoded_line(std::string_view bytes) {
  if (unicode::is_valid(bytes)) return std::string(unicode::trim(bytes));
  const std::string text = unicode::lossy(bytes);
  return std::string(unicode::trim(text));
}

}  // namespace

// ---- lines -------------------------------------------------------------------------------------

std::vector<std::string> LineBuffer::split_lines(std::string_view chunk) {
  std::vector<std::string> lines;
  if (skipping_) {
    const auto nl = chunk.find('\n');
    if (nl == std::string_view::npos) return lines;
    skipping_ = false;
    chunk.remove_prefix(nl + 1);
  }
  buf_.append(chunk);
  std::size_t line_start = 0;
  // Only bytes not yet looked at are searched: a long line arriving in many pieces is scanned
  // once, not once per piece.
  std::size_t search = scanned_;
  for (;;) {
    const auto nl = buf_.find('\n', search);
    if (nl == std::string::npos) break;
    if (nl - line_start > max_line_) {
      ++dropped_;
    } else if (auto line = decoded_line(std::string_view(buf_).substr(line_start, nl + 1 - line_start));
               !line.empty()) {
      lines.push_back(std::move(line));
    }
    line_start = nl + 1;
    search = line_start;
  }
  buf_.erase(0, line_start);
  scanned_ = buf_.size();
  if (buf_.size() > max_line_) {
    ++dropped_;
    buf_.clear();
    scanned_ = 0;
    skipping_ = true;
  }
  return lines;
}

std::optional<std::string> LineBuffer::take_rest_line() {
  std::string rest;
  rest.swap(buf_);
  scanned_ = 0;
  if (skipping_) {
    skipping_ = false;
    return std::nullopt;
  }
  auto line = decoded_line(rest);
  if (line.empty()) return std::nullopt;
  return line;
}

std::vector<std::string> split_lines(LineBuffer& buffer, std::string_view chunk) { return buffer.split_lines(chunk); }
std::optional<std::string> take_rest_line(LineBuffer& buffer) { return buffer.take_rest_line(); }

// ---- server-sent events ------------------------------------------------------------------------

std::optional<std::string_view> sse_data_payload(std::string_view line) {
  while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.empty() || line.front() == ':' || line.size() < 5) return std::nullopt;
  if (!line.starts_with("data:")) return std::nullopt;
  line.remove_prefix(5);
  if (!line.empty() && line.front() == ' ') line.remove_prefix(1);
  return line;
}

std::vector<StreamEvent> parse_sse_event(CloudStreamState& state, std::string_view payload, Clock::time_point now) {
  using namespace cloud;
  std::vector<StreamEvent> events;
  if (payload == "[DONE]") {
    state.done = true;
    events.push_back(StreamEvent::done(cloud_metrics(state, now)));
    return events;
  }
  Scanned f[size];
  if (!json::scan(payload, kPaths, f)) return events;

  if (f[error].kind != Kind::absent && !f[error].is(Kind::null)) {
    state.failed = true;
    std::string message = "unknown error";
    if (f[error].is(Kind::string)) message = std::move(f[error].text);
    else if (f[error_message].is(Kind::string)) message = std::move(f[error_message].text);
    events.push_back(StreamEvent::error(state.provider_name + ": " + message));
    return events;
  }

  if (auto n = count_of(f[completion_tokens])) state.completion_tokens = n;
  if (auto n = count_of(f[prompt_tokens])) state.prompt_tokens = n;
  if (f[usage].kind != Kind::absent) {
    if (auto n = count_of(f[cached_tokens])) state.cached_tokens = n;
    else if (auto hit = count_of(f[prompt_cache_hit_tokens])) state.cached_tokens = hit;
  }
  if (f[cost].is(Kind::number)) state.cost = f[cost].number;

  if (f[choice].is(Kind::object)) {
    Scanned* thinking = f[reasoning_content].piece() ? &f[reasoning_content]
                        : f[reasoning].piece()       ? &f[reasoning]
                                                     : nullptr;
    if (thinking) {
      if (!state.first_piece) state.first_piece = now;
      events.push_back(StreamEvent::thinking(std::move(thinking->text)));
    }
    if (f[content].piece()) {
      if (!state.first_piece) state.first_piece = now;
      if (!state.time_to_first_token_ms) state.time_to_first_token_ms = whole_ms(state.started, now);
      ++state.pieces;
      events.push_back(StreamEvent::token(std::move(f[content].text)));
    }
    if (f[finish_reason].kind != Kind::absent && !f[finish_reason].is(Kind::null)) state.finish_seen = true;
  }
  return events;
}

// ---- the local runtime's lines -----------------------------------------------------------------

std::vector<StreamEvent> parse_chat_line(LocalStreamState& state, std::string_view line, Clock::time_point now) {
  using namespace local;
  std::vector<StreamEvent> events;
  Scanned f[size];
  if (!json::scan(line, kPaths, f)) return events;

  if (f[error].is(Kind::string)) {
    state.failed = true;
    events.push_back(StreamEvent::error("Ollama: " + f[error].text));
    return events;
  }
  if (f[thinking].piece()) events.push_back(StreamEvent::thinking(std::move(f[thinking].text)));
  if (f[content].piece()) {
    if (!state.time_to_first_token_ms) {
      state.time_to_first_token_ms = whole_ms(state.started, now);
      state.first_piece = now;
    }
    ++state.pieces;
    events.push_back(StreamEvent::token(std::move(f[content].text)));
  }
  if (f[done].is(Kind::boolean) && f[done].boolean) {
    state.done = true;
    ChatMetrics m;
    m.eval_count = count_of(f[eval_count]);
    const auto eval_ns = count_of(f[eval_duration]);
    if (m.eval_count && eval_ns && *eval_ns > 0)
      m.tokens_per_second = static_cast<double>(*m.eval_count) / (static_cast<double>(*eval_ns) / 1e9);
    m.time_to_first_token_ms = state.time_to_first_token_ms;
    m.total_ms = whole_ms(state.started, now);
    m.prompt_tokens = count_of(f[prompt_eval_count]).value_or(0);
    events.push_back(StreamEvent::done(m));
  }
  return events;
}

// ---- figures -----------------------------------------------------------------------------------

std::optional<ChatMetrics> cloud_metrics_at_end(CloudStreamState& state, Clock::time_point now) {
  if (state.done || state.failed || !state.finish_seen) return std::nullopt;
  state.done = true;
  return cloud_metrics(state, now);
}

ChatMetrics cloud_metrics_now(const CloudStreamState& state, Clock::time_point now) {
  return cloud_metrics(state, now);
}

ChatMetrics local_metrics_now(const LocalStreamState& state, Clock::time_point now) {
  ChatMetrics m;
  if (state.pieces > 0) m.eval_count = state.pieces;
  if (state.first_piece && state.pieces >= 2) {
    const double secs = seconds_between(*state.first_piece, now);
    if (secs > 0) m.tokens_per_second = static_cast<double>(state.pieces - 1) / secs;
  }
  m.time_to_first_token_ms = state.time_to_first_token_ms;
  m.total_ms = whole_ms(state.started, now);
  return m;
}

}  // namespace mv::ollama
