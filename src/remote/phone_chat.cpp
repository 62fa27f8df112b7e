// The phone's chat: POST /api/chat answers with a stream of the model's answer, POST
// /api/chat/cancel stops it. The model call is the shared streaming chat, run on the blocking
// pool; each call is registered for cancelling under a key of its own ("<phone key>#<n>"), so two
// chats of one phone that share a chat id never take each other's registration: a cancel of the
// phone key reaches every chat under it.
#include <atomic>
#include <deque>
#include <map>

#include "app/app_state.hpp"
#include "app/runtime.hpp"
#include "base/unicode.hpp"
#include "ollama/streaming.hpp"
#include "remote/internal/phone_api.hpp"
#include "remote/internal/phone_common.hpp"
#include "remote/internal/sse.hpp"

namespace mv::remote {

// Register of the chats whose model call has not finished. A chat is added before its call is
// queued and removed when the call returns, and the mutex is needed because handlers and calls run
// on different pool threads. Two chats under "remote:d1:chat" get, for example, "remote:d1:chat#1"
// and "remote:d1:chat#2".
class PhoneChats {
 public:
  std::string add(const std::string& phone_key) {
    std::lock_guard lk(m_);
    // One counter serves all phones and never goes down, so a key is not given out again after its
    // chat is removed.
    std::string key = phone_key + "#" + std::to_string(++next_);
    keys_.emplace(key, phone_key);
    return key;
  }
  void remove(const std::string& key) {
    std::lock_guard lk(m_);
    keys_.erase(key);
  }
  // Returns copies, so the caller cancels without holding the lock and a chat that ends meanwhile
  // can still call remove().
  std::vector<std::string> under(const std::string& phone_key) {
    std::lock_guard lk(m_);
    std::vector<std::string> out;
    for (const auto& [key, phone] : keys_)
      if (phone == phone_key) out.push_back(key);
    return out;
  }
  std::vector<std::string> all() {
    std::lock_guard lk(m_);
    std::vector<std::string> out;
    for (const auto& [key, phone] : keys_) out.push_back(key);
    return out;
  }
  // A chat whose phone has gone still counts until its model call returns.
  std::size_t running() {
    std::lock_guard lk(m_);
    return keys_.size();
  }

 private:
  std::mutex m_;
  std::uint64_t next_ = 0;
  std::map<std::string, std::string> keys_;  // own key -> phone key
};

// The class is defined in this source file, so code elsewhere gets one through this function. The
// shared_ptr carries its own deleter and can be held without the full type.
std::shared_ptr<PhoneChats> make_phone_chats() { return std::make_shared<PhoneChats>(); }
std::size_t running_phone_chats(const ServerState& s) { return s.chats->running(); }

// Works on the keys present at this moment and does not wait for the calls to end.
void cancel_phone_chats(const ServerState& s) {
  for (const auto& key : s.chats->all()) s.host->app_state().cancel_by_key(key);
}

// chat and chat_cancel both build their key here, so the same id always leads to the same key. "
// a1 " becomes "a1", while "a/b" and an absent id both become "chat", so chats with unusable ids
// of one phone are cancelled together.
std::string phone_chat_key(std::string_view device_id, std::string_view chat_id) {
  auto id = valid_run_id(chat_id);
  return ollama::remote_cancel_key(device_id, id ? std::string_view(*id) : std::string_view("chat"));
}

namespace {

Response refuse(std::string_view message) { return api_error_response(api_error(400, message)); }

// Between the model call and the phone's stream: the answer's pieces wait here until the stream
// has started (never holding up the model), then go straight out.
class ChatPipe {
 public:
  // The lock is held through the whole replay, so a piece sent by the model meanwhile waits and
  // cannot overtake the older ones.
  void attach(std::shared_ptr<SseWriter> out) {
    std::lock_guard lk(m_);
    out_ = std::move(out);
    for (const auto& e : pending_) out_->send(e);
    pending_.clear();
    // The model may finish before the stream starts. end() could then only set the flag, so the
    // end is passed on here, after the waiting pieces.
    if (ended_) out_->end();
  }
  // False once the phone's stream is gone.
  bool send(json::Ordered e) {
    std::lock_guard lk(m_);
    if (!out_) {
      pending_.push_back(std::move(e));
      return true;
    }
    // The false result is what makes the model call's forwarder cancel it when the phone has left.
    if (out_->closed()) return false;
    out_->send(e);
    return true;
  }
  // Both the finished model call and watch_device call this, so it can run twice for one chat.
  void end() {
    std::lock_guard lk(m_);
    ended_ = true;
    if (out_) out_->end();
  }
  bool ended() {
    std::lock_guard lk(m_);
    return ended_ || (out_ && out_->closed());
  }

 private:
  std::mutex m_;
  std::shared_ptr<SseWriter> out_;
  std::deque<json::Ordered> pending_;
  bool ended_ = false;
};

// Every check period: a revoked device's chat is cancelled and its stream ended.
void watch_device(std::shared_ptr<const ServerState> s, std::shared_ptr<ChatPipe> pipe, std::string key,
                  std::string device_id) {
  // Also true once the phone has closed its stream, which stops the checks for that chat.
  if (pipe->ended()) return;
  if (!device_still_paired(*s->auth, device_id)) {
    // Cancelling asks the model call to stop; the pipe is ended at once as well, so the stream
    // does not wait for the call to return.
    s->host->app_state().cancel_by_key(key);
    pipe->end();
    return;
  }
  // Each pass plans at most one next pass. The captured pointers keep the state and the pipe alive
  // until then, so they can outlast the chat by one period.
  s->host->app().runtime().after(s->keepalive, [s, pipe, key, device_id] { watch_device(s, pipe, key, device_id); });
}

// Checks the shape of the whole body, then its values, registers the chat, starts the model call
// as a task of its own and returns a streaming response without waiting for the answer.
Response chat(const ServerState& s, const Request& req, const Device& device) {
  auto body = read_object(req, "struct ChatReq");
  if (auto* r = std::get_if<Response>(&body)) return std::move(*r);
  const json::Value& v = std::get<json::Value>(body);
  std::string chat_id;
  if (auto c = v.find("chat_id"); c != v.end()) {
    if (!c->is_string()) return json_shape_error("invalid type: `chat_id` must be a string");
    chat_id = c->get<std::string>();
  }
  auto m = v.find("model");
  if (m == v.end()) return json_shape_error("missing field `model`");
  if (!m->is_string()) return json_shape_error("invalid type: `model` must be a string");
  auto list = v.find("messages");
  if (list == v.end()) return json_shape_error("missing field `messages`");
  if (!list->is_array()) return json_shape_error("invalid type: `messages` must be a sequence");
  // All messages are checked for shape before any value is judged. The second loop reads `role`
  // and `content` without looking again, so it depends on this one.
  for (const auto& w : *list) {
    if (!w.is_object()) return json_shape_error("invalid type: expected struct WireMessage");
    for (const char* key : {"role", "content"}) {
      auto it = w.find(key);
      if (it == w.end()) return json_shape_error(std::string("missing field `") + key + "`");
      if (!it->is_string()) return json_shape_error(std::string("invalid type: `") + key + "` must be a string");
    }
  }
  const std::string model(unicode::trim(m->get<std::string>()));
  // The size is in bytes, after trimming: a name of 200 bytes passes and a blank one is refused.
  if (model.empty() || model.size() > 200) return refuse("Choose a model first.");
  if (list->empty() || list->size() > 200) return refuse("Send between 1 and 200 messages.");
  app::AppState& st = s.host->app_state();
  std::vector<app::ChatMessage> messages;
  // The computer's system prompt goes first, as it was saved; one of only spaces is skipped. It
  // comes on top of the phone's limit, so 200 messages can become 201.
  if (auto sp = st.settings_get("system_prompt");
      sp && sp->is_string() && !unicode::trim(sp->get<std::string>()).empty())
    messages.push_back(app::ChatMessage{"system", sp->get<std::string>(), std::nullopt, std::nullopt});
  for (const auto& w : *list) {
    const std::string role = w["role"].get<std::string>();
    // This also refuses "system", so only the setting on the computer can supply that role.
    if (role != "user" && role != "assistant") return refuse("Messages must be from the user or the assistant.");
    messages.push_back(app::ChatMessage{role, w["content"].get<std::string>(), std::nullopt, std::nullopt});
  }
  // back() needs an element, which the refusal of an empty list above guarantees.
  if (messages.back().role != "user") return refuse("The last message must be yours.");
  ollama::ChatOptions options;
  if (auto t = st.settings_get("temperature"); t && t->is_number()) options.temperature = t->get<double>();
  // A fractional or negative value leaves the option unset. The two reads are separate because a
  // JSON integer may be stored as signed or unsigned: 4096 is taken either way, -1 is not.
  if (auto n = st.settings_get("num_ctx"); n && n->is_number_integer() && !(n->is_number_float())) {
    if (n->is_number_unsigned()) options.num_ctx = n->get<std::uint64_t>();
    else if (n->get<std::int64_t>() >= 0) options.num_ctx = static_cast<std::uint64_t>(n->get<std::int64_t>());
  }
  st.activity_log("info", "remote",
                  "[" + device.name + "] chat with " + cut_chars(model, 120) +
                      (ollama::is_cloud_model_id(model) ? " (sent to a cloud provider)" : ""));

  // `s` is a reference from the caller, while the model call and the stream go on after this
  // function returns, so they share a copy.
  auto state = std::make_shared<const ServerState>(s);
  // Registered before the task is queued, so a cancel can find the chat even if the call has not
  // begun.
  const std::string key = s.chats->add(phone_chat_key(device.id, chat_id));
  auto pipe = std::make_shared<ChatPipe>();
  app::AppHandle& app = s.host->app();
  auto streaming = app.state<ollama::StreamingState>();
  app.runtime().blocking([state, key, pipe, streaming, model, messages = std::move(messages), options] {
    app::AppState& st = state->host->app_state();
    // Borrows the task's own captures and is meant for use during chat_stream only. Once the phone
    // has gone, each further event asks for the cancel again.
    const ollama::EmitFn forward = [&st, &key, &pipe](const ollama::StreamEvent& e) {
      if (!pipe->send(e.to_json())) st.cancel_by_key(key);
    };
    // Nothing thrown may leave the task before the two steps below: without them the chat would
    // count as running and the phone's stream would stay open.
    try {
      ollama::chat_stream(st, streaming.get(), "chat", key, model, messages, options, forward);
    } catch (...) {}
    state->chats->remove(key);
    pipe->end();
  });
  // Runs when the response's body is ready, possibly after the first pieces were made; the pipe
  // has kept those. The first check of the device comes one keepalive period later.
  return sse_response([state, pipe, key, device_id = device.id](std::shared_ptr<BodyWriter> body) {
    pipe->attach(SseWriter::start(*state->keepalives, state->host->app().runtime(), std::move(body), state->keepalive));
    state->host->app().runtime().after(state->keepalive,
                                       [state, pipe, key, device_id] { watch_device(state, pipe, key, device_id); });
  });
}

Response chat_cancel(const ServerState& s, const Request& req, const Device& device) {
  auto body = read_object(req, "struct CancelReq");
  if (auto* r = std::get_if<Response>(&body)) return std::move(*r);
  const json::Value& v = std::get<json::Value>(body);
  auto c = v.find("chat_id");
  if (c == v.end()) return json_shape_error("missing field `chat_id`");
  if (!c->is_string()) return json_shape_error("invalid type: `chat_id` must be a string");
  // The key holds the caller's device id, so a phone reaches its own chats. Finding none is no
  // error: the answer is still `ok`.
  for (const auto& key : s.chats->under(phone_chat_key(device.id, c->get<std::string>())))
    s.host->app_state().cancel_by_key(key);
  json::Value out = json::Value::object();
  out["ok"] = true;
  return json_reply(out);
}

}  // namespace

const DeviceHandler api_chat = on_pool(chat);
const DeviceHandler api_chat_cancel = on_pool(chat_cancel);

}  // namespace mv::remote
