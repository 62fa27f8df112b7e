#pragma once
// Reading streamed chat replies line by line: the line buffer that turns received byte pieces
// into text lines, the two dialects' line parsers (the local runtime's newline-delimited JSON
// and the OpenAI-style server-sent events of cloud providers), and the reply's figures.
//
// The parsers and figure builders take the current monotonic instant as an argument (defaulting
// to now, read only when a line needs it), so that the figures of a reply can be computed for
// any moment.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ollama/stream_events.hpp"

namespace mv::ollama {

// The clock the per-reply timings use.
using Clock = std::chrono::steady_clock;

// The longest line a streamed body may send (bytes, before decoding). A longer line is dropped
// whole: holding it would let one peer grow the buffer without bound.
inline constexpr std::size_t kMaxLineBytes = std::size_t{4} << 20;

// The bytes of one streamed body received after its last line break. One per body.
class LineBuffer {
 public:
  explicit LineBuffer(std::size_t max_line = kMaxLineBytes) : max_line_(max_line) {}

  // Hands every line that chunk completes to `line`, in order: decoded as UTF-8 with each
  // invalid sequence replaced by U+FFFD, White_Space trimmed at both ends, empty lines left
  // out. The view is valid until `line` returns; valid UTF-8 is not copied to make it. When
  // `line` answers false the rest of the chunk is dropped and false is returned. The unfinished
  // rest stays in the buffer.
  bool each_line(std::string_view chunk, const std::function<bool(std::string_view)>& line);

  // each_line, collecting the lines.
  std::vector<std::string> split_lines(std::string_view chunk);

  // At the end of the body: the rest of the buffer as one last line (decoded and trimmed the
  // same way), or nothing when it is blank. Empties the buffer.
  std::optional<std::string> take_rest_line();

  // The number of lines longer than the limit that were dropped.
  std::size_t dropped_lines() const { return dropped_; }
  std::size_t buffered_bytes() const { return buf_.size(); }

 private:
  // Hands one finished line (its bytes, line break included) to `line`; false when it says so.
  bool emit(std::string_view bytes, const std::function<bool(std::string_view)>& line) const;

  std::string buf_;        // the unfinished line: holds no line break
  bool skipping_ = false;  // inside an over-long line: bytes are dropped up to its end
  std::size_t dropped_ = 0;
  std::size_t max_line_;
};

// The whole lines of chunk appended to what the buffer held (a line past its limit dropped), and
// at the stream's end the last line without a line feed.
std::vector<std::string> split_lines(LineBuffer& buffer, std::string_view chunk);
std::optional<std::string> take_rest_line(LineBuffer& buffer);

// ---- per-reply counters ----------------------------------------------------------------------

// One cloud reply (kept across its one possible retry).
struct CloudStreamState {
  std::optional<std::uint64_t> time_to_first_token_ms;  // to the first non-empty content piece
  std::optional<std::uint64_t> completion_tokens;       // last "/usage/completion_tokens"
  std::optional<std::uint64_t> prompt_tokens;           // last "/usage/prompt_tokens"
  std::optional<std::uint64_t> cached_tokens;           // last cached-token count
  std::optional<double> cost;                           // last "/usage/cost"
  std::string provider_name;                            // for error sentences
  Clock::time_point started = Clock::now();             // before the first request
  std::optional<Clock::time_point> first_piece;         // first reasoning or content piece
  std::uint64_t pieces = 0;                             // non-empty content pieces
  bool finish_seen = false;                             // a non-null "finish_reason" arrived
  bool done = false;                                    // "[DONE]", or completed at the end
  bool failed = false;                                  // the provider sent an error object

  // A reply's counters start with the reply; the clock is for tests.
  CloudStreamState() = default;
  explicit CloudStreamState(std::string provider, Clock::time_point start = Clock::now())
      : provider_name(std::move(provider)), started(start) {}
};

// One local reply.
struct LocalStreamState {
  std::optional<std::uint64_t> time_to_first_token_ms;
  Clock::time_point started = Clock::now();
  std::optional<Clock::time_point> first_piece;  // first non-empty content piece
  std::uint64_t pieces = 0;
  bool done = false;    // a line with "done": true arrived
  bool failed = false;  // the runtime sent an error line

  // A reply's counters start with the reply; the clock is for tests.
  LocalStreamState() = default;
  explicit LocalStreamState(Clock::time_point start) : started(start) {}
};

// ---- line parsers ------------------------------------------------------------------------------

// The payload of one server-sent-event line: the text after "data:" (one leading space
// removed), or nothing for a blank line, a comment, or any other field. Trailing carriage
// returns are ignored. Each data line stands alone.
std::optional<std::string_view> sse_data_payload(std::string_view line);

// Reads one cloud payload: "[DONE]" gives Done; an "error" object gives one Error
// ("{provider}: {message}") and sets failed; otherwise usage figures are kept and the first
// choice's reasoning and content give Thinking and Token, in that order. Invalid JSON gives
// nothing.
std::vector<StreamEvent> parse_sse_event(CloudStreamState& state, std::string_view payload,
                                         std::optional<Clock::time_point> now = std::nullopt);

// Reads one local-runtime line: a string "error" gives one Error ("Ollama: {error}") and sets
// failed; otherwise Thinking, Token and (on "done": true) Done, in that order. Invalid JSON
// gives nothing.
std::vector<StreamEvent> parse_chat_line(LocalStreamState& state, std::string_view line,
                                         std::optional<Clock::time_point> now = std::nullopt);
// The same, each event handed to `emit` as it is read, without a list (one line a token).
void read_chat_line(LocalStreamState& state, std::string_view line, const std::function<void(StreamEvent&&)>& emit,
                    std::optional<Clock::time_point> now = std::nullopt);

// ---- figures -----------------------------------------------------------------------------------

// The figures of a cloud reply whose body ended without "[DONE]": nothing when the reply is
// already done or failed, or when no "finish_reason" arrived; otherwise marks it done.
std::optional<ChatMetrics> cloud_metrics_at_end(CloudStreamState& state, Clock::time_point now = Clock::now());

// The figures of a cloud reply so far (a cancelled one), leaving its flags alone.
ChatMetrics cloud_metrics_now(const CloudStreamState& state, Clock::time_point now = Clock::now());

// The figures of a local reply so far (a cancelled one).
ChatMetrics local_metrics_now(const LocalStreamState& state, Clock::time_point now = Clock::now());

}  // namespace mv::ollama
