#include "app/chats.hpp"

#include <cmath>

#include <SQLiteCpp/Statement.h>

#include "app/app_state.hpp"

namespace mv::app {

namespace {

// A float as written in a record: null when it is not a finite number.
json::Ordered finite_or_null(const std::optional<double>& d) {
  if (!d || !std::isfinite(*d)) return nullptr;
  return json::Ordered(*d);
}

// Counts the top-level elements of a JSON array text without building it. Any other text
// (another kind of value, invalid JSON, anything after the array) counts 0.
class TopLevelCounter : public nlohmann::json_sax<json::Value> {
 public:
  std::uint64_t count = 0;

  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t) override { return value(); }
  bool number_unsigned(number_unsigned_t) override { return value(); }
  bool number_float(number_float_t, const string_t&) override { return value(); }
  bool string(string_t&) override { return value(); }
  bool binary(binary_t&) override { return value(); }
  bool start_object(std::size_t) override { return open(false); }
  bool key(string_t&) override { return true; }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(true); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  int depth_ = 0;
  bool value() {
    if (depth_ == 0) return false;  // a bare scalar is not an array
    if (depth_ == 1) ++count;
    return true;
  }
  bool open(bool array) {
    if (depth_ == 0 && !array) return false;
    if (depth_ == 1) ++count;
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }
};

std::uint64_t count_top_level(const std::string& text) {
  TopLevelCounter counter;
  const bool ok = json::Value::sax_parse(text, &counter, json::Value::input_format_t::json, true);
  return ok ? counter.count : 0;
}

ChatSummary summary_from_row(SQLite::Statement& q) {
  ChatSummary s;
  s.message_count = count_top_level(column_text(q, 3));
  s.id = column_text(q, 0);
  s.title = column_text(q, 1);
  s.model = column_text(q, 2);
  s.updated_at = column_text(q, 4);
  return s;
}

}  // namespace

// ---- records ---------------------------------------------------------------------------------------

ChatMetrics ChatMetrics::from_json(const json::Ordered& v) {
  json::Fields f(v, "struct ChatMetrics");
  ChatMetrics m;
  m.eval_count = f.opt<std::uint64_t>("eval_count");
  m.tokens_per_second = f.opt<double>("tokens_per_second");
  m.time_to_first_token_ms = f.opt<std::uint64_t>("time_to_first_token_ms");
  m.total_ms = f.opt<std::uint64_t>("total_ms");
  m.prompt_tokens = f.opt<std::uint64_t>("prompt_tokens");
  m.cost = f.opt<double>("cost");
  m.cached_tokens = f.opt<std::uint64_t>("cached_tokens");
  return m;
}

json::Ordered ChatMetrics::to_json() const {
  json::Ordered o = json::Ordered::object();
  o["eval_count"] = json::or_null(eval_count);
  o["tokens_per_second"] = finite_or_null(tokens_per_second);
  o["time_to_first_token_ms"] = json::or_null(time_to_first_token_ms);
  o["total_ms"] = json::or_null(total_ms);
  if (prompt_tokens) o["prompt_tokens"] = *prompt_tokens;
  if (cost) o["cost"] = finite_or_null(cost);
  if (cached_tokens) o["cached_tokens"] = *cached_tokens;
  return o;
}

ChatMessage ChatMessage::from_json(const json::Ordered& v) {
  json::Fields f(v, "struct ChatMessage");
  ChatMessage m;
  m.role = f.req<std::string>("role");
  m.content = f.req<std::string>("content");
  m.metrics = f.opt<ChatMetrics>("metrics");
  m.images = f.opt<std::vector<std::string>>("images");
  return m;
}

json::Ordered ChatMessage::to_json() const {
  json::Ordered o = json::Ordered::object();
  o["role"] = role;
  o["content"] = content;
  if (metrics) o["metrics"] = metrics->to_json();
  if (images) o["images"] = *images;
  return o;
}

Chat Chat::from_json(const json::Ordered& v) {
  json::Fields f(v, "struct Chat");
  Chat c;
  c.id = f.req<std::string>("id");
  c.title = f.req<std::string>("title");
  c.model = f.req<std::string>("model");
  c.messages = f.req<std::vector<ChatMessage>>("messages");
  c.created_at = f.req<std::string>("created_at");
  c.updated_at = f.req<std::string>("updated_at");
  return c;
}

namespace {
json::Ordered messages_array(const std::vector<ChatMessage>& messages) {
  json::Ordered a = json::Ordered::array();
  for (const auto& m : messages) a.push_back(m.to_json());
  return a;
}
}  // namespace

json::Ordered Chat::to_json() const {
  json::Ordered o = json::Ordered::object();
  o["id"] = id;
  o["title"] = title;
  o["model"] = model;
  o["messages"] = messages_array(messages);
  o["created_at"] = created_at;
  o["updated_at"] = updated_at;
  return o;
}

json::Ordered ChatSummary::to_json() const {
  json::Ordered o = json::Ordered::object();
  o["id"] = id;
  o["title"] = title;
  o["model"] = model;
  o["message_count"] = message_count;
  o["updated_at"] = updated_at;
  return o;
}

std::string messages_to_json(const std::vector<ChatMessage>& messages) {
  return json::write(messages_array(messages));
}

// ---- commands --------------------------------------------------------------------------------------

Result<std::vector<ChatSummary>> list_chats(AppState& state) {
  return state.db.with([&](Connection& db) -> Result<std::vector<ChatSummary>> {
    std::vector<ChatSummary> out;
    try {
      SQLite::Statement q(db, "SELECT id, title, model, messages, updated_at FROM chats ORDER BY updated_at DESC");
      while (q.executeStep()) out.push_back(summary_from_row(q));
    } catch (const std::exception& e) {
      return fail(db_error_text(e.what()));
    }
    return out;
  });
}

Result<std::optional<Chat>> get_chat(AppState& state, const std::string& id) {
  return state.db.with([&](Connection& db) -> Result<std::optional<Chat>> {
    Chat c;
    std::string messages;
    try {
      SQLite::Statement q(db,
                          "SELECT id, title, model, messages, created_at, updated_at FROM chats WHERE id = ?1");
      q.bind(1, id);
      if (!q.executeStep()) return std::optional<Chat>();
      c.id = column_text(q, 0);
      c.title = column_text(q, 1);
      c.model = column_text(q, 2);
      messages = column_text(q, 3);
      c.created_at = column_text(q, 4);
      c.updated_at = column_text(q, 5);
    } catch (const std::exception& e) {
      return fail(db_error_text(e.what()));
    }
    auto parsed = json::parse(messages);
    if (!parsed) return fail("Chat " + c.id + " is corrupted: " + parsed.error());
    auto decoded = json::try_decode<std::vector<ChatMessage>>(*parsed);
    if (!decoded) return fail("Chat " + c.id + " is corrupted: " + decoded.error());
    c.messages = std::move(*decoded);
    return std::optional<Chat>(std::move(c));
  });
}

Status save_chat(AppState& state, const Chat& chat) {
  const std::string messages = messages_to_json(chat.messages);
  return state.db.with([&](Connection& db) -> Status {
    try {
      SQLite::Statement up(db,
                           "INSERT INTO chats(id, title, model, messages, created_at, updated_at) VALUES (?1,?2,?3,?4,?5,?6)\n"
                           "ON CONFLICT(id) DO UPDATE SET title=excluded.title, model=excluded.model, messages=excluded.messages,\n"
                           "updated_at=excluded.updated_at");
      up.bind(1, chat.id);
      up.bind(2, chat.title);
      up.bind(3, chat.model);
      up.bind(4, messages);
      up.bind(5, chat.created_at);
      up.bind(6, chat.updated_at);
      up.exec();
    } catch (const std::exception& e) {
      return fail(db_error_text(e.what()));
    }
    return {};
  });
}

Status delete_chat(AppState& state, const std::string& id) {
  return state.db.with([&](Connection& db) -> Status {
    try {
      SQLite::Statement del(db, "DELETE FROM chats WHERE id = ?1");
      del.bind(1, id);
      del.exec();
    } catch (const std::exception& e) {
      return fail(db_error_text(e.what()));
    }
    return {};
  });
}

}  // namespace mv::app
