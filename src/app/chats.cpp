#include "app/chats.hpp"

#include <cstring>
#include <string_view>

#include <SQLiteCpp/Statement.h>

#include "app/app_state.hpp"
#include "app/rows.hpp"
#include "base/unicode.hpp"

namespace mv::app {

namespace {

// Counts the top-level elements of a JSON array text without building it, checking the whole
// text as strictly as the JSON reader does (RFC 8259 grammar, JSON white space only, valid
// UTF-8 and paired surrogate escapes in strings, nothing after the value). Any other text (another
// kind of value, invalid JSON, anything after the array) counts 0. Every list of chats runs this
// over every stored message list, so it is a single pass with no allocation per value.
class ArrayCounter {
 public:
  explicit ArrayCounter(std::string_view t) : t_(t) {}

  std::optional<std::uint64_t> run() {
    ws();
    if (!eat('[')) return std::nullopt;
    std::vector<char> open{'['};  // containers still open, innermost last
    std::uint64_t count = 0;
    bool first = true;  // no element yet in the innermost container
    while (!open.empty()) {
      ws();
      const char close = open.back() == '[' ? ']' : '}';
      if (first && eat(close)) {
        open.pop_back();
        first = false;
        if (!after_value(open, first)) return std::nullopt;
        continue;
      }
      if (open.back() == '{') {
        if (!string()) return std::nullopt;
        ws();
        if (!eat(':')) return std::nullopt;
        ws();
      }
      if (open.size() == 1) ++count;
      if (p_ >= t_.size()) return std::nullopt;
      const char c = t_[p_];
      if (c == '[' || c == '{') {
        if (open.size() >= json::kMaxDepth) return std::nullopt;  // deeper than any reader takes
        ++p_;
        open.push_back(c);
        first = true;
        continue;
      }
      if (!scalar()) return std::nullopt;
      if (!after_value(open, first)) return std::nullopt;
    }
    ws();
    if (p_ != t_.size()) return std::nullopt;
    return count;
  }

 private:
  std::string_view t_;
  std::size_t p_ = 0;

  void ws() {
    while (p_ < t_.size() && (t_[p_] == ' ' || t_[p_] == '\t' || t_[p_] == '\n' || t_[p_] == '\r')) ++p_;
  }
  bool eat(char c) {
    if (p_ < t_.size() && t_[p_] == c) {
      ++p_;
      return true;
    }
    return false;
  }
  // After a value inside the innermost container: a comma (another element follows) or the
  // container's end, which may in turn end its parent.
  bool after_value(std::vector<char>& open, bool& first) {
    while (!open.empty()) {
      ws();
      const char close = open.back() == '[' ? ']' : '}';
      if (eat(',')) {
        first = false;
        return true;
      }
      if (!eat(close)) return false;
      open.pop_back();
    }
    return true;
  }
  bool literal(std::string_view word) {
    if (t_.substr(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
  }
  bool digits() {
    const std::size_t from = p_;
    while (p_ < t_.size() && t_[p_] >= '0' && t_[p_] <= '9') ++p_;
    return p_ > from;
  }
  bool number() {
    eat('-');
    if (eat('0')) {
      // a leading zero stands alone
    } else if (p_ < t_.size() && t_[p_] >= '1' && t_[p_] <= '9') {
      digits();
    } else {
      return false;
    }
    if (eat('.') && !digits()) return false;
    if (p_ < t_.size() && (t_[p_] == 'e' || t_[p_] == 'E')) {
      ++p_;
      if (!eat('+')) eat('-');
      if (!digits()) return false;
    }
    return true;
  }
  bool hex4(unsigned& out) {
    if (p_ + 4 > t_.size()) return false;
    out = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = t_[p_++];
      out <<= 4;
      if (c >= '0' && c <= '9') out |= static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f') out |= static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') out |= static_cast<unsigned>(c - 'A' + 10);
      else return false;
    }
    return true;
  }
  // True when none of the 8 bytes is a quote, a backslash, a control character or above 0x7F:
  // then all eight are plain string content.
  static bool plain8(const char* s) {
    std::uint64_t w;
    std::memcpy(&w, s, 8);
    constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
    const auto has_zero = [&](std::uint64_t x) { return (x - ones) & ~x & highs; };
    const std::uint64_t below_space = (w - ones * 0x20) & ~w & highs;
    return ((below_space | has_zero(w ^ (ones * '"')) | has_zero(w ^ (ones * '\\')) | (w & highs)) == 0);
  }
  bool string() {
    if (!eat('"')) return false;
    while (p_ < t_.size()) {
      while (p_ + 8 <= t_.size() && plain8(t_.data() + p_)) p_ += 8;
      if (p_ >= t_.size()) break;
      const auto b = static_cast<unsigned char>(t_[p_]);
      if (b == '"') {
        ++p_;
        return true;
      }
      if (b < 0x20) return false;
      if (b == '\\') {
        ++p_;
        if (p_ >= t_.size()) return false;
        const char e = t_[p_++];
        if (e == 'u') {
          unsigned u = 0;
          if (!hex4(u)) return false;
          if (u >= 0xDC00 && u <= 0xDFFF) return false;  // a low surrogate alone
          if (u >= 0xD800 && u <= 0xDBFF) {
            unsigned low = 0;
            if (!literal("\\u") || !hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
          }
        } else if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' && e != 'r' && e != 't') {
          return false;
        }
        continue;
      }
      if (b < 0x80) {
        ++p_;
        continue;
      }
      const std::size_t from = p_;
      if (unicode::next(t_, p_) == unicode::kReplacement && t_.substr(from, p_ - from) != "\xEF\xBF\xBD")
        return false;  // ill-formed UTF-8
    }
    return false;
  }
  bool scalar() {
    switch (t_[p_]) {
      case '"': return string();
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      default: return number();
    }
  }
};

std::uint64_t count_top_level(std::string_view text) { return ArrayCounter(text).run().value_or(0); }

// Read by hand, not by read_row: message_count is counted from the messages text, which no
// member holds.
ChatSummary summary_from_row(SQLite::Statement& q) {
  ChatSummary s;
  // The list's largest column: read in place. The counter checks the UTF-8 of every string;
  // only a text it refuses is checked whole, since text that is not UTF-8 fails the list.
  const SQLite::Column messages = q.getColumn(3);
  if (!messages.isText()) (void)column_text(q, 3);  // throws the column's failure
  const std::string_view text(static_cast<const char*>(messages.getBlob()),
                              static_cast<std::size_t>(messages.getBytes()));
  s.message_count = count_top_level(text);
  if (s.message_count == 0 && !unicode::is_valid(text)) (void)column_text(q, 3);
  s.id = column_text(q, 0);
  s.title = column_text(q, 1);
  s.model = column_text(q, 2);
  s.updated_at = column_text(q, 4);
  return s;
}

}  // namespace

// ---- records ---------------------------------------------------------------------------------------

ChatMetrics ChatMetrics::from_json(const json::Ordered& v) { return json::read_record<ChatMetrics>(v); }
json::Ordered ChatMetrics::to_json() const { return json::write_record(*this); }
ChatMessage ChatMessage::from_json(const json::Ordered& v) { return json::read_record<ChatMessage>(v); }
json::Ordered ChatMessage::to_json() const { return json::write_record(*this); }
Chat Chat::from_json(const json::Ordered& v) { return json::read_record<Chat>(v); }
json::Ordered Chat::to_json() const { return json::write_record(*this); }
json::Ordered ChatSummary::to_json() const { return json::write_record(*this); }

std::string messages_to_json(const std::vector<ChatMessage>& messages) { return json::write(json::to_value(messages)); }

// ---- commands --------------------------------------------------------------------------------------

Result<std::vector<ChatSummary>> list_chats(AppState& state) {
  return state.db.read([&](Connection& db) -> Result<std::vector<ChatSummary>> {
    std::vector<ChatSummary> out;
    try {
      auto q = db.statement("SELECT id, title, model, messages, updated_at FROM chats ORDER BY updated_at DESC");
      while (q->executeStep()) out.push_back(summary_from_row(*q));
    } catch (const std::exception& e) { return db_failure(e.what()); }
    return out;
  });
}

Result<std::optional<Chat>> get_chat(AppState& state, const std::string& id) {
  return state.db.read([&](Connection& db) -> Result<std::optional<Chat>> {
    Chat c;
    std::string messages;
    try {
      auto q = db.statement("SELECT id, title, model, created_at, updated_at, messages FROM chats WHERE id = ?1");
      q->bind(1, id);
      if (!q->executeStep()) return std::optional<Chat>();
      c = read_row<Chat>(*q);
      messages = column_text(*q, 5);
    } catch (const std::exception& e) { return db_failure(e.what()); }
    auto parsed = json::parse(messages);
    if (!parsed) return fail(ErrorCode::io, "Chat " + c.id + " is corrupted: " + parsed.error());
    auto decoded = json::try_decode<std::vector<ChatMessage>>(*parsed);
    if (!decoded) return fail(ErrorCode::io, "Chat " + c.id + " is corrupted: " + decoded.error());
    c.messages = std::move(*decoded);
    return std::optional<Chat>(std::move(c));
  });
}

Status save_chat(AppState& state, const Chat& chat) {
  const std::string messages = messages_to_json(chat.messages);
  return state.db.with([&](Connection& db) -> Status {
    try {
      SQLite::Statement up(
          db,
          "INSERT INTO chats(id, title, model, created_at, updated_at, messages) VALUES (?1,?2,?3,?4,?5,?6)\n"
          "ON CONFLICT(id) DO UPDATE SET title=excluded.title, model=excluded.model, messages=excluded.messages,\n"
          "updated_at=excluded.updated_at");
      bind_row(up, chat);
      up.bind(6, messages);
      up.exec();
    } catch (const std::exception& e) { return db_failure(e.what()); }
    return {};
  });
}

Status delete_chat(AppState& state, const std::string& id) {
  return state.db.with([&](Connection& db) { return db_run(db, "DELETE FROM chats WHERE id = ?1", id); });
}

}  // namespace mv::app
