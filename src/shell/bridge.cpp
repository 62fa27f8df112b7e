/*
 * Turns the text a page sends into calls, and sends answers, channel messages and events back as
 * JSON messages. receive parses a message and makes its reply, dispatch parts shell operations
 * from the program's own commands, and run_command hands the latter to the command table. Replies,
 * channels and the bridge's list of pages hold a page by weak pointer, so none of them keeps it
 * alive. A message without a usable id is only logged, since no reply could be matched to it;
 * later failures go through the reply.
 */
#include "shell/bridge.hpp"

#include <cstdio>
#include <iostream>

#include "base/unicode.hpp"
#include "platform/opener.hpp"
#include "shell/acl.hpp"
#include "shell/operations.hpp"
#include "shell/text.hpp"

namespace mv::shell {

namespace {

constexpr const char* kUnanswered = "The command ended without an answer.";

void log_line(const std::string& text) { std::cerr << "[morrowvane] " << text << std::endl; }

class BridgeReply final : public app::Reply {
 public:
  BridgeReply(const PeerPtr& peer, std::uint64_t id) : peer_(peer), id_(id) {}
  ~BridgeReply() override {
    if (!done_.load()) answer(false, json::Ordered(kUnanswered));
  }
  void ok(const json::Ordered& value) override { answer(true, value); }
  void err(const json::Ordered& value) override { answer(false, value); }

 private:
  void answer(bool ok, const json::Ordered& value) {
    // The exchange lets one caller through even when ok and err race on two threads; later answers
    // are dropped. The flag is set before the page is looked up, so an answer to a vanished page
    // counts as given too.
    if (done_.exchange(true)) return;
    auto peer = peer_.lock();
    if (!peer) return;
    json::Ordered m = json::Ordered::object();
    m["kind"] = "reply";
    m["id"] = id_;
    m["ok"] = ok;
    m[ok ? "value" : "error"] = value;
    send_message(*peer, m);
  }
  std::weak_ptr<Peer> peer_;
  const std::uint64_t id_;
  std::atomic<bool> done_{false};
};

// One number sequence runs across send, send_written and send_bytes, so a binary frame sent
// between two JSON messages gets the number between theirs: 0, 1, 2.
class BridgeChannel final : public app::Channel {
 public:
  BridgeChannel(const PeerPtr& peer, std::uint64_t id) : peer_(peer), id_(id) {}
  void send(const json::Ordered& message) override {
    // The lock is held until the send returns. Otherwise a second thread could take number 1 and
    // send it before the first had sent number 0.
    std::lock_guard lk(m_);
    const std::uint64_t seq = seq_++;
    auto peer = peer_.lock();
    if (!peer || peer->closed()) return;
    peer->send_channel(id_, seq, message);
  }
  void send_written(std::string_view text) override {
    std::lock_guard lk(m_);
    const std::uint64_t seq = seq_++;
    auto peer = peer_.lock();
    if (!peer || peer->closed()) return;
    peer->send_channel_written(id_, seq, text);
  }
  void send_bytes(std::vector<std::uint8_t> frame) override {
    std::lock_guard lk(m_);
    const std::uint64_t seq = seq_++;
    if (auto peer = peer_.lock(); peer && !peer->closed()) peer->send_binary(id_, seq, std::move(frame));
  }
  // A vanished page reports 0, just like one that has taken everything; alive() tells the two
  // apart.
  std::size_t waiting() const override {
    auto peer = peer_.lock();
    return peer ? peer->waiting() : 0;
  }
  bool alive() const override {
    auto peer = peer_.lock();
    return peer && !peer->closed();
  }

 private:
  std::weak_ptr<Peer> peer_;
  const std::uint64_t id_;
  std::mutex m_;  // keeps numbering and sending in one order
  std::uint64_t seq_ = 0;
};

}  // namespace

// ---- Peer ------------------------------------------------------------------------------------

void Peer::send_binary(std::uint64_t channel, std::uint64_t seq, std::vector<std::uint8_t> bytes) {
  json::Ordered m = json::Ordered::object();
  m["kind"] = "channel";
  m["channel"] = channel;
  m["seq"] = seq;
  m["bytes"] = base64_encode(bytes.data(), bytes.size());
  send_message(*this, m);
}

void Peer::send_channel(std::uint64_t channel, std::uint64_t seq, const json::Ordered& message) {
  json::Ordered m = json::Ordered::object();
  m["kind"] = "channel";
  m["channel"] = channel;
  m["seq"] = seq;
  m["data"] = message;
  send_message(*this, m);
}

// The message is spliced in unparsed, so it must already be one complete JSON value. Channel 7,
// number 0 and the text [1] give {"kind":"channel","channel":7,"seq":0,"data":[1]}. The keys stand
// in the order send_channel sets them.
void Peer::send_channel_written(std::uint64_t channel, std::uint64_t seq, std::string_view message) {
  if (closed()) return;
  std::string m;
  // The fixed pieces take 44 bytes, which leaves 20 for the digits of both numbers; longer numbers
  // only make the string grow.
  m.reserve(message.size() + 64);
  m += R"({"kind":"channel","channel":)";
  m += std::to_string(channel);
  m += R"(,"seq":)";
  m += std::to_string(seq);
  m += R"(,"data":)";
  m += message;
  m += '}';
  // Valid text (a terminal's base64, most tokens) goes as it is, without a repaired copy.
  send_text(unicode::is_valid(m) ? std::move(m) : unicode::lossy(m));
}

void Peer::send_event(const std::string& event, const json::Ordered& payload) {
  json::Ordered m = json::Ordered::object();
  m["kind"] = "event";
  m["event"] = event;
  m["payload"] = payload;
  send_message(*this, m);
}

// Ids start at 1 and are not reused after unlisten, so a late unlisten cannot remove a newer
// listener. One event may be registered several times, each under its own id.
std::uint64_t Peer::listen(const std::string& event) {
  std::lock_guard lk(m_);
  const std::uint64_t id = next_listener_++;
  listeners_.emplace(id, event);
  return id;
}

void Peer::unlisten(std::uint64_t id) {
  std::lock_guard lk(m_);
  listeners_.erase(id);
}

// Answers yes or no, so a page with two listeners for an event is sent it once, and still gets it
// after one of them is removed.
bool Peer::listens(const std::string& event) const {
  std::lock_guard lk(m_);
  for (const auto& [id, name] : listeners_)
    if (name == event) return true;
  return false;
}

// ---- helpers ---------------------------------------------------------------------------------

void send_message(Peer& peer, const json::Ordered& message) {
  // Checked first to spare a closed page's message the work of being written out.
  if (peer.closed()) return;
  peer.send_text(unicode::lossy(json::write(message)));
}

app::ReplyPtr make_reply(const PeerPtr& peer, std::uint64_t id) { return std::make_shared<BridgeReply>(peer, id); }

app::ChannelPtr make_channel(const PeerPtr& peer, std::uint64_t id) {
  return std::make_shared<BridgeChannel>(peer, id);
}

// A reference is an object with that single member; one with further members is ordinary data. A
// number held as a signed integer counts when it is not negative: 3 is taken, while -1 and 3.0 are
// passed over. Repeated ids collapse into one.
std::set<std::uint64_t> channel_refs(const json::Ordered& args) {
  std::set<std::uint64_t> out;
  if (!args.is_object()) return out;
  for (const auto& [key, value] : args.items()) {
    if (!value.is_object() || value.size() != 1) continue;
    auto it = value.find(app::kChannelRefKey);
    if (it == value.end() || !it->is_number_unsigned()) {
      if (it != value.end() && it->is_number_integer() && it->get<std::int64_t>() >= 0)
        out.insert(static_cast<std::uint64_t>(it->get<std::int64_t>()));
      continue;
    }
    out.insert(it->get<std::uint64_t>());
  }
  return out;
}

// ---- Bridge ----------------------------------------------------------------------------------

Bridge::Bridge(BridgeOptions options) : options_(std::move(options)) {
  // Filled in once here, so that operations find a callable in both places.
  if (!options_.open_url) options_.open_url = platform::open_url_default;
  if (!options_.reveal) options_.reveal = platform::reveal_default;
}

Bridge::~Bridge() = default;

void Bridge::attach(const PeerPtr& peer) {
  std::lock_guard lk(peers_m_);
  std::erase_if(peers_, [](const std::weak_ptr<Peer>& w) { return w.expired(); });
  peers_.push_back(peer);
}

void Bridge::detach(const PeerPtr& peer) {
  // Closing comes first: an emit that has already copied this page into its targets then drops its
  // event instead of sending it.
  peer->close();
  std::lock_guard lk(peers_m_);
  std::erase_if(peers_, [&](const std::weak_ptr<Peer>& w) {
    auto p = w.lock();
    return !p || p == peer;
  });
}

void Bridge::emit(const std::string& event, const json::Ordered& payload, const std::optional<std::string>& window) {
  // The pages are copied under the lock and sent to after it is released, so a slow send does not
  // hold up attach or detach, and a send that leads back into them cannot deadlock.
  std::vector<PeerPtr> targets;
  {
    std::lock_guard lk(peers_m_);
    for (const auto& w : peers_)
      if (auto p = w.lock()) targets.push_back(std::move(p));
  }
  for (const auto& p : targets) {
    if (window && p->window() != *window) continue;
    if (p->listens(event) && !p->closed()) p->send_event(event, payload);
  }
}

void Bridge::receive(const PeerPtr& peer, std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_object()) {
    log_line("bridge: dropped a message that is not a JSON object");
    return;
  }
  json::Ordered& msg = *parsed;
  auto kind = msg.find("kind");
  auto id_it = msg.find("id");
  // The id must be a whole number from 0 up. Both integer forms the parser may give are accepted,
  // and the conversion below relies on negative ones having been turned away here.
  if (kind == msg.end() || *kind != "call" || id_it == msg.end() || !id_it->is_number_integer() ||
      (id_it->is_number_integer() && !id_it->is_number_unsigned() && id_it->get<std::int64_t>() < 0)) {
    log_line("bridge: dropped a message that is not a call");
    return;
  }
  const std::uint64_t id = id_it->is_number_unsigned() ? id_it->get<std::uint64_t>()
                                                       : static_cast<std::uint64_t>(id_it->get<std::int64_t>());
  app::ReplyPtr reply = make_reply(peer, id);
  auto cmd_it = msg.find("cmd");
  if (cmd_it == msg.end() || !cmd_it->is_string()) {
    reply->err("The call names no command.");
    return;
  }
  const std::string cmd = cmd_it->get<std::string>();
  json::Ordered args = json::Ordered::object();
  if (auto a = msg.find("args"); a != msg.end() && !a->is_null()) {
    if (!a->is_object()) {
      reply->err("The arguments of " + cmd + " must be a JSON object.");
      return;
    }
    // Moved, never copied: copying a value walks it recursively, and a page may send one nested
    // deep enough for that to overflow the stack.
    args = std::move(*a);
  }
  dispatch(peer, cmd, std::move(args), reply);
}

void Bridge::dispatch(const PeerPtr& peer, const std::string& cmd, json::Ordered args, const app::ReplyPtr& reply) {
  if (cmd.starts_with("plugin:")) {
    const Operation* op = find_operation(cmd);
    // An unknown operation gets the same refusal as one this window is not granted; "not found" is
    // left for a granted operation that has no run function.
    if (!op || !acl::allowed(cmd, peer->window())) {
      reply->err(acl::refusal(cmd));
      return;
    }
    if (!op->run) {
      reply->err("Command " + cmd + " not found");
      return;
    }
    app::Invocation inv;
    inv.command = cmd;
    inv.args = std::move(args);
    inv.window = peer->window();
    inv.reply = reply;
    // args was moved into inv above, so the operation must read it from there.
    op->run(OperationCall{*this, peer, options_, cmd, *inv.args}, inv);
    return;
  }

  run_command(peer, cmd, std::move(args), reply);
}

void Bridge::run_command(const PeerPtr& peer, const std::string& cmd, json::Ordered args, const app::ReplyPtr& reply) {
  // Only table commands are stopped; shell operations branch off in dispatch before this test.
  if (stopped_) {
    reply->err("Morrowvane is closing.");
    return;
  }
  if (!acl::command_allowed(cmd, peer->window())) {
    reply->err(acl::refusal(cmd));
    return;
  }
  // The call may open the channels it references, and no others (a call that references none,
  // most of them, costs no bookkeeping).
  auto refs = channel_refs(args);
  app::Invocation inv;
  inv.command = cmd;
  inv.args = std::move(args);
  inv.window = peer->window();
  inv.reply = reply;
  if (!refs.empty()) {
    // Copies of open_channel share this map, so asking twice for one id gives the same channel.
    // Separate channels would each number from 0 and repeat numbers the page has already seen.
    auto opened = std::make_shared<std::map<std::uint64_t, app::ChannelPtr>>();
    auto opened_m = std::make_shared<std::mutex>();
    std::weak_ptr<Peer> weak = peer;
    inv.open_channel = [refs = std::move(refs), opened, opened_m, weak](std::uint64_t cid) -> app::ChannelPtr {
      // A command gets nullptr for an id its arguments did not name, and also once the page has
      // gone, so it must test the result.
      if (!refs.count(cid)) return nullptr;
      auto p = weak.lock();
      if (!p) return nullptr;
      std::lock_guard lk(*opened_m);
      auto& slot = (*opened)[cid];
      if (!slot) slot = make_channel(p, cid);
      return slot;
    };
  } else {
    inv.open_channel = [](std::uint64_t) -> app::ChannelPtr { return nullptr; };
  }
  bool handled = false;
  try {
    handled = options_.commands && options_.commands(inv);
  } catch (const std::exception& e) {
    log_line("command " + cmd + " failed: " + e.what());
    // Counts as handled so that "not found" is not sent for a command that exists. If the command
    // had not answered, a reply from make_reply does so when its last holder lets go.
    handled = true;
  }
  if (!handled) reply->err("Command " + cmd + " not found");
}

}  // namespace mv::shell
