#pragma once
// A small command table standing in for the real one, to test the transports:
//   echo {value}         answers value
//   fail {}              answers the failure "It went wrong."
//   stream {n, onEvent}  sends n channel messages {"i": k}, then answers n
//   fill {n, size, onEvent}  sends n channel messages {"pad": <size characters>}, then answers n
//   bytes {onFrame}      sends two binary messages, then answers null
//   later {ms}           keeps the reply and answers it from another thread (after ms)
//   forget {}            drops the reply without answering
//   window, get_setting  answer the calling window's label (get_setting: a command the quick window may call)

#include <chrono>
#include <thread>

#include "app/invoke.hpp"
#include "base/json.hpp"

namespace mv::shell::testing {

inline bool fake_table(app::Invocation& inv) {
  static const json::Ordered none = json::Ordered::object();
  const json::Ordered& args = inv.args ? *inv.args : none;  // a reference: deep arguments are not copied
  auto channel_of = [&](const char* key) -> app::ChannelPtr {
    auto it = args.find(key);
    if (it == args.end() || !it->is_object() || !it->contains("__channel")) return nullptr;
    return inv.open_channel((*it)["__channel"].get<std::uint64_t>());
  };
  if (inv.command == "echo") {
    inv.reply->ok(args.value("value", json::Ordered()));
  } else if (inv.command == "fail") {
    inv.reply->err("It went wrong.");
  } else if (inv.command == "stream" || inv.command == "fill") {
    auto ch = channel_of("onEvent");
    if (!ch) {
      inv.reply->err("missing channel");
      return true;
    }
    const int n = args.value("n", 0);
    const std::string pad(inv.command == "fill" ? args.value("size", std::size_t{0}) : 0, 'x');
    for (int i = 0; i < n; ++i)
      ch->send(inv.command == "fill" ? json::Ordered{{"pad", pad}} : json::Ordered{{"i", i}});
    inv.reply->ok(n);
  } else if (inv.command == "bytes") {
    auto ch = channel_of("onFrame");
    if (!ch) {
      inv.reply->err("missing channel");
      return true;
    }
    ch->send_bytes({1, 2, 3});
    ch->send_bytes({250, 251});
    inv.reply->ok(nullptr);
  } else if (inv.command == "later") {
    const int ms = args.value("ms", 0);
    std::thread([reply = inv.reply, ms] {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      reply->ok("done later");
    }).detach();
  } else if (inv.command == "forget") {
    // The reply goes out of scope unanswered.
  } else if (inv.command == "window" || inv.command == "get_setting") {
    inv.reply->ok(inv.window);
  } else {
    return false;
  }
  return true;
}

}  // namespace mv::shell::testing
