#include "ollama/stream_parsers.hpp"

#include <initializer_list>

#include "base/json.hpp"
#include "base/unicode.hpp"

namespace mv::ollama {

namespace {

// ---- JSON look-ups ---------------------------------------------------------------------------

using json::at_path;

using json::count_of;

// A non-empty string.
const std::string* piece_of(const json::Ordered* v) {
  if (!v || !v->is_string()) return nullptr;
  const auto& s = v->get_ref<const std::string&>();
  return s.empty() ? nullptr : &s;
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

std::string decoded_line(std::string_view bytes) {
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
  std::vector<StreamEvent> events;
  if (payload == "[DONE]") {
    state.done = true;
    events.push_back(StreamEvent::done(cloud_metrics(state, now)));
    return events;
  }
  auto parsed = json::parse(payload);
  if (!parsed) return events;
  const json::Ordered& root = *parsed;

  if (root.is_object()) {
    if (auto it = root.find("error"); it != root.end() && !it->is_null()) {
      state.failed = true;
      std::string message = "unknown error";
      if (it->is_string()) message = it->get<std::string>();
      else if (const auto* m = at_path(*it, {"message"}); m && it->is_object() && m->is_string())
        message = m->get<std::string>();
      events.push_back(StreamEvent::error(state.provider_name + ": " + message));
      return events;
    }
  }

  if (auto n = count_of(at_path(root, {"usage", "completion_tokens"}))) state.completion_tokens = n;
  if (auto n = count_of(at_path(root, {"usage", "prompt_tokens"}))) state.prompt_tokens = n;
  if (const json::Ordered* usage = at_path(root, {"usage"})) {
    if (auto n = count_of(at_path(*usage, {"prompt_tokens_details", "cached_tokens"}))) state.cached_tokens = n;
    else if (auto hit = count_of(at_path(*usage, {"prompt_cache_hit_tokens"}))) state.cached_tokens = hit;
  }
  if (const json::Ordered* cost = at_path(root, {"usage", "cost"}); cost && cost->is_number())
    state.cost = cost->get<double>();

  const json::Ordered* choice = at_path(root, {"choices", "0"});
  if (choice && choice->is_object()) {
    const std::string* thinking = piece_of(at_path(*choice, {"delta", "reasoning_content"}));
    if (!thinking) thinking = piece_of(at_path(*choice, {"delta", "reasoning"}));
    if (thinking) {
      if (!state.first_piece) state.first_piece = now;
      events.push_back(StreamEvent::thinking(*thinking));
    }
    if (const std::string* content = piece_of(at_path(*choice, {"delta", "content"}))) {
      if (!state.first_piece) state.first_piece = now;
      if (!state.time_to_first_token_ms) state.time_to_first_token_ms = whole_ms(state.started, now);
      ++state.pieces;
      events.push_back(StreamEvent::token(*content));
    }
    if (auto it = choice->find("finish_reason"); it != choice->end() && !it->is_null()) state.finish_seen = true;
  }
  return events;
}

// ---- the local runtime's lines -----------------------------------------------------------------

std::vector<StreamEvent> parse_chat_line(LocalStreamState& state, std::string_view line, Clock::time_point now) {
  std::vector<StreamEvent> events;
  auto parsed = json::parse(line);
  if (!parsed) return events;
  const json::Ordered& root = *parsed;

  if (const json::Ordered* err = at_path(root, {"error"}); root.is_object() && err && err->is_string()) {
    state.failed = true;
    events.push_back(StreamEvent::error("Ollama: " + err->get<std::string>()));
    return events;
  }
  if (const std::string* thinking = piece_of(at_path(root, {"message", "thinking"})))
    events.push_back(StreamEvent::thinking(*thinking));
  if (const std::string* content = piece_of(at_path(root, {"message", "content"}))) {
    if (!state.time_to_first_token_ms) {
      state.time_to_first_token_ms = whole_ms(state.started, now);
      state.first_piece = now;
    }
    ++state.pieces;
    events.push_back(StreamEvent::token(*content));
  }
  if (const json::Ordered* done = at_path(root, {"done"}); done && done->is_boolean() && done->get<bool>()) {
    state.done = true;
    ChatMetrics m;
    m.eval_count = count_of(at_path(root, {"eval_count"}));
    const auto eval_ns = count_of(at_path(root, {"eval_duration"}));
    if (m.eval_count && eval_ns && *eval_ns > 0)
      m.tokens_per_second = static_cast<double>(*m.eval_count) / (static_cast<double>(*eval_ns) / 1e9);
    m.time_to_first_token_ms = state.time_to_first_token_ms;
    m.total_ms = whole_ms(state.started, now);
    m.prompt_tokens = count_of(at_path(root, {"prompt_eval_count"})).value_or(0);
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
