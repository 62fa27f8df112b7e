/*
 * Cuts received bytes into text lines and turns the lines into stream events, for the local
 * runtime's JSON lines and for cloud server-sent events. LineBuffer keeps an unfinished line
 * between chunks and drops lines over its limit. Each parser scans a line for a fixed table of
 * members, updates the reply's state object and gives out the events found. That state carries
 * timings, counts and the done and failed flags from line to line, so one object must serve the
 * whole reply. The figure builders read the same state to describe a finished or interrupted
 * reply.
 */
#include "ollama/stream_parsers.hpp"

#include <initializer_list>

#include "base/json.hpp"
#include "base/json_scan.hpp"
#include "base/unicode.hpp"

namespace mv::ollama {

namespace {

// ---- the members a line is read for -----------------------------------------------------------
// Each line is read in one pass for these members only (json::scan), with parse()'s verdicts.

using json::Scanned;
using json::ScanPath;
using Kind = json::Scanned::Kind;

namespace local {
// Each enumerator is both the row of its path in kPaths and the index of its result in the scanned
// array, so the two lists must change together and in the same order. The closing size enumerator
// gives the number of rows.
enum : int { root, error, message, thinking, content, done, eval_count, eval_duration, prompt_eval_count, size };
constexpr ScanPath kPaths[size] = {
    {-1, ""},       {root, "error"},      {root, "message"},       {message, "thinking"},       {message, "content"},
    {root, "done"}, {root, "eval_count"}, {root, "eval_duration"}, {root, "prompt_eval_count"},
};
}  // namespace local

namespace cloud {
enum : int {
  root,
  error,
  error_message,
  usage,
  completion_tokens,
  prompt_tokens,
  prompt_tokens_details,
  cached_tokens,
  prompt_cache_hit_tokens,
  cost,
  choices,
  choice,
  delta,
  reasoning_content,
  reasoning,
  content,
  finish_reason,
  size
};
// A row names its parent's row and its own key, so {error, "message"} is /error/message. The key
// "0" under choices picks the first element of that array; further choices are not read.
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

std::optional<std::uint64_t> count_of(const Scanned& v) { return v.as_count(); }

// ---- time --------------------------------------------------------------------------------------

std::uint64_t whole_ms(Clock::time_point from, Clock::time_point to) {
  // A reversed pair gives 0, because casting a negative count to unsigned would give an enormous
  // duration.
  if (to <= from) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

double seconds_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

ChatMetrics cloud_metrics(const CloudStreamState& s, Clock::time_point now) {
  ChatMetrics m;
  // The provider's own count wins. Without one, the number of content pieces stands in for it,
  // which is an estimate since a piece need not be one token.
  if (s.completion_tokens) m.eval_count = s.completion_tokens;
  else if (s.pieces > 0) m.eval_count = s.pieces;
  // The clock starts when the first piece arrives, so that piece is left out of the count: 101
  // tokens with 2 seconds since the first piece give 100 / 2 = 50 per second. One token spans no
  // interval, and under half a second the rate is left absent because so short a span would give a
  // wild figure.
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

// The range from tab to carriage return also covers line feed, vertical tab and form feed.
bool ascii_blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string decoded_line(std::string_view bytes) {
  const std::string text = unicode::lossy(bytes);
  return std::string(unicode::trim(text));
}

}  // namespace

// ---- lines -------------------------------------------------------------------------------------

bool LineBuffer::emit(std::string_view bytes, const std::function<bool(std::string_view)>& line) const {
  // Valid UTF-8, the usual case, is trimmed in place as a view; anything else takes the copying
  // path below.
  if (unicode::is_valid(bytes)) {
    // Past ASCII blanks, a line whose ends are ASCII has no other White_Space to lose there.
    while (!bytes.empty() && ascii_blank(bytes.front())) bytes.remove_prefix(1);
    while (!bytes.empty() && ascii_blank(bytes.back())) bytes.remove_suffix(1);
    // White space outside ASCII, such as U+00A0, is encoded with bytes of 0x80 and up, so the full
    // Unicode trim is needed just when one end has such a byte.
    if (!bytes.empty() &&
        (static_cast<unsigned char>(bytes.front()) >= 0x80 || static_cast<unsigned char>(bytes.back()) >= 0x80))
      bytes = unicode::trim(bytes);
    return bytes.empty() || line(bytes);
  }
  // The callback gets a view into this local string, which is why it must not keep the view after
  // returning.
  const std::string text = decoded_line(bytes);
  return text.empty() || line(text);
}

bool LineBuffer::each_line(std::string_view chunk, const std::function<bool(std::string_view)>& line) {
  // The over-long line was counted when skipping began, so its remaining bytes are discarded here
  // without counting it again.
  if (skipping_) {
    const auto nl = chunk.find('\n');
    if (nl == std::string_view::npos) return true;
    skipping_ = false;
    chunk.remove_prefix(nl + 1);
  }
  // The buffered start of a line, finished by this chunk's first line break. Only the new bytes
  // are searched: a long line arriving in many pieces is scanned once, not once per piece.
  if (!buf_.empty()) {
    const auto nl = chunk.find('\n');
    if (nl == std::string_view::npos) {
      buf_.append(chunk);
    } else {
      bool go_on = true;
      // The position of the line break equals the number of new bytes before it, so the sum is the
      // full line length without the break. With a limit of 10, 8 buffered bytes and a break at 3
      // make 11, and the line is dropped.
      if (buf_.size() + nl > max_line_) {
        ++dropped_;
      } else {
        buf_.append(chunk.substr(0, nl + 1));
        go_on = emit(buf_, line);
      }
      // Cleared before the early return too, so a line already handed over cannot come back from
      // take_rest_line.
      buf_.clear();
      if (!go_on) return false;
      chunk.remove_prefix(nl + 1);
    }
  }
  // A buffer that is still filled here means the chunk had no line break and was appended above;
  // going on would overwrite it.
  if (buf_.empty()) {
    // Whole lines straight from the chunk.
    for (;;) {
      const auto nl = chunk.find('\n');
      if (nl == std::string_view::npos) break;
      if (nl > max_line_) ++dropped_;
      else if (!emit(chunk.substr(0, nl + 1), line)) return false;
      chunk.remove_prefix(nl + 1);
    }
    // What is left has no line break, which keeps the buffer's rule that it holds at most one
    // unfinished line.
    buf_.assign(chunk);
  }
  // The limit applies before the line has ended, otherwise a peer that never sends a line break
  // could grow the buffer endlessly. The line is counted once, and its later bytes are skipped up
  // to the next break.
  if (buf_.size() > max_line_) {
    ++dropped_;
    buf_.clear();
    skipping_ = true;
  }
  return true;
}

std::vector<std::string> LineBuffer::split_lines(std::string_view chunk) {
  std::vector<std::string> lines;
  each_line(chunk, [&lines](std::string_view l) {
    lines.emplace_back(l);
    return true;
  });
  return lines;
}

std::optional<std::string> LineBuffer::take_rest_line() {
  std::string rest;
  rest.swap(buf_);
  // The body ended inside a dropped line, whose tail must not pass for a line of its own.
  // Resetting the flag leaves the buffer ready for use.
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
  // One space belongs to the field syntax; further spaces are part of the payload and stay.
  if (!line.empty() && line.front() == ' ') line.remove_prefix(1);
  return line;
}

std::vector<StreamEvent> parse_sse_event(CloudStreamState& state, std::string_view payload,
                                         std::optional<Clock::time_point> at) {
  using namespace cloud;
  // The first call stores the instant in at, so all figures taken from one line share one moment,
  // and a line that needs no time does not read the clock.
  const auto now = [&at] { return at ? *at : (at = Clock::now(), *at); };
  std::vector<StreamEvent> events;
  if (payload == "[DONE]") {
    state.done = true;
    events.push_back(StreamEvent::done(cloud_metrics(state, now())));
    return events;
  }
  Scanned f[size];
  // A count out of a double's range is valid JSON: it reads as unknown, the rest as sent.
  if (!json::scan(payload, kPaths, f, true)) return events;

  // Any value other than null counts as a failure, even a number or false. The sentence comes from
  // a string error or else from its message member, with "unknown error" for the rest, so
  // {"error":{"message":"busy"}} from provider P gives "P: busy".
  if (f[error].kind != Kind::absent && !f[error].is(Kind::null)) {
    state.failed = true;
    std::string message = "unknown error";
    if (f[error].is(Kind::string)) message = std::move(f[error].text);
    else if (f[error_message].is(Kind::string)) message = std::move(f[error_message].text);
    events.push_back(StreamEvent::error(state.provider_name + ": " + message));
    return events;
  }

  // Usage may arrive more than once. A later count replaces the earlier one, while a payload
  // without it leaves the known value alone.
  if (auto n = count_of(f[completion_tokens])) state.completion_tokens = n;
  if (auto n = count_of(f[prompt_tokens])) state.prompt_tokens = n;
  if (f[usage].kind != Kind::absent) {
    // Two places can hold the cached count; the nested one is preferred and the flat one is read
    // when the nested one gives no count.
    if (auto n = count_of(f[cached_tokens])) state.cached_tokens = n;
    else if (auto hit = count_of(f[prompt_cache_hit_tokens])) state.cached_tokens = hit;
  }
  if (f[cost].is(Kind::number)) state.cost = f[cost].number;

  if (f[choice].is(Kind::object)) {
    // At most one of the two reasoning members is used, so a piece sent under both names appears
    // once.
    Scanned* thinking = f[reasoning_content].piece() ? &f[reasoning_content]
                        : f[reasoning].piece()       ? &f[reasoning]
                                                     : nullptr;
    if (thinking) {
      // Reasoning starts the clock for the token rate, but time to first token below waits for
      // content.
      if (!state.first_piece) state.first_piece = now();
      events.push_back(StreamEvent::thinking(std::move(thinking->text)));
    }
    if (f[content].piece()) {
      if (!state.first_piece) state.first_piece = now();
      if (!state.time_to_first_token_ms) state.time_to_first_token_ms = whole_ms(state.started, now());
      ++state.pieces;
      events.push_back(StreamEvent::token(std::move(f[content].text)));
    }
    // This does not end the stream, since usage figures or "[DONE]" may still follow. It is
    // remembered so that cloud_metrics_at_end can tell a complete reply from one that was cut off.
    if (f[finish_reason].kind != Kind::absent && !f[finish_reason].is(Kind::null)) state.finish_seen = true;
  }
  return events;
}

// ---- the local runtime's lines -----------------------------------------------------------------

void read_chat_line(LocalStreamState& state, std::string_view line, const std::function<void(StreamEvent&&)>& emit,
                    std::optional<Clock::time_point> at) {
  using namespace local;
  const auto now = [&at] { return at ? *at : (at = Clock::now(), *at); };
  Scanned f[size];
  if (!json::scan(line, kPaths, f, true)) return;

  // Only a string counts as an error here, unlike the cloud parser, which accepts any non-null
  // value.
  if (f[error].is(Kind::string)) {
    state.failed = true;
    emit(StreamEvent::error("Ollama: " + f[error].text));
    return;
  }
  if (f[thinking].piece()) emit(StreamEvent::thinking(std::move(f[thinking].text)));
  if (f[content].piece()) {
    // The first content piece sets both marks from the same instant. Thinking sets neither, so
    // local figures measure the visible answer.
    if (!state.time_to_first_token_ms) {
      state.time_to_first_token_ms = whole_ms(state.started, now());
      state.first_piece = now();
    }
    ++state.pieces;
    emit(StreamEvent::token(std::move(f[content].text)));
  }
  // The final line may also carry text, so the pieces are emitted above before done.
  if (f[done].is(Kind::boolean) && f[done].boolean) {
    state.done = true;
    ChatMetrics m;
    m.eval_count = count_of(f[eval_count]);
    const auto eval_ns = count_of(f[eval_duration]);
    // The duration is in nanoseconds: 100 tokens in 2000000000 give 100 / 2 = 50 per second. A
    // zero duration leaves the rate absent rather than dividing by zero.
    if (m.eval_count && eval_ns && *eval_ns > 0)
      m.tokens_per_second = static_cast<double>(*m.eval_count) / (static_cast<double>(*eval_ns) / 1e9);
    m.time_to_first_token_ms = state.time_to_first_token_ms;
    m.total_ms = whole_ms(state.started, now());
    // A missing prompt count becomes 0 instead of absent, because RecordUsage reports a finished
    // call just when this figure is present.
    m.prompt_tokens = count_of(f[prompt_eval_count]).value_or(0);
    emit(StreamEvent::done(m));
  }
}

std::vector<StreamEvent> parse_chat_line(LocalStreamState& state, std::string_view line,
                                         std::optional<Clock::time_point> at) {
  std::vector<StreamEvent> events;
  read_chat_line(
      state, line, [&events](StreamEvent&& e) { events.push_back(std::move(e)); }, at);
  return events;
}

// ---- figures -----------------------------------------------------------------------------------

std::optional<ChatMetrics> cloud_metrics_at_end(CloudStreamState& state, Clock::time_point now) {
  // Without a finish reason the reply was cut off, and the caller has to report that. Marking it
  // done makes a second call return nothing.
  if (state.done || state.failed || !state.finish_seen) return std::nullopt;
  state.done = true;
  return cloud_metrics(state, now);
}

ChatMetrics cloud_metrics_now(const CloudStreamState& state, Clock::time_point now) {
  return cloud_metrics(state, now);
}

// The runtime sends its own counts with the final line, so an interrupted reply is estimated from
// the pieces received. The prompt count is not filled in, as it is unknown at this point.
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
