#pragma once
// Browser mode's pages: each page load has an id of its own, and the messages the bridge sends
// it (channel messages, application events) are numbered, kept for a while and written to the
// page's event stream when one is connected, so that those sent before the stream opened or
// while it reconnects are not lost.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shell/bridge.hpp"

namespace mv::shell {

// Messages kept per page for a stream that is not connected yet or reconnects; a stream whose
// page does not take what is written to it is dropped once this much waits for it.
inline constexpr std::size_t kKeptEvents = 8192;
inline constexpr std::size_t kKeptBytes = std::size_t{32} << 20;
// Of the messages a connected stream has already written, only this much is kept: enough for
// what a dropped connection may not have delivered, without holding a long output's tail (a
// terminal's 100 MB) for the page's life.
inline constexpr std::size_t kKeptWrittenBytes = std::size_t{4} << 20;
// Pages kept at most; beyond this the page unused for longest (and without a stream) goes.
inline constexpr std::size_t kMaxPages = 64;

// One server-sent event as written ("id: N\ndata: ...\n\n"), shared by the page's kept
// messages and the queue of the stream that writes it.
using Frame = std::shared_ptr<const std::string>;

// The writing end of one event stream. Both calls are thread-safe and return at once.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void push(Frame frame) = 0;
  virtual void close() = 0;
  // Bytes pushed and not yet written to the connection.
  virtual std::size_t waiting() const { return 0; }
  // The stream has ended (what was pushed and not written will never be).
  virtual bool ended() const { return false; }
};

// A browser-mode page: its messages go to its event stream, numbered, and are kept (within the
// limits above) for a stream that reconnects. Thread-safe: m_ guards every field.
class PagePeer final : public Peer {
 public:
  PagePeer() : Peer("main") {}

  void send_text(std::string) override {}  // replies travel in their own HTTP answers
  void send_channel(std::uint64_t channel, std::uint64_t seq, const json::Ordered& message) override;
  void send_channel_written(std::uint64_t channel, std::uint64_t seq, std::string_view message) override;
  void send_binary(std::uint64_t channel, std::uint64_t seq, std::vector<std::uint8_t> bytes) override;
  void send_event(const std::string& event, const json::Ordered& payload) override;

  // A stream connected: it replaces the page's earlier one (which is closed) and gets every
  // kept message after `last_seen` (default: after the last one written to an earlier stream).
  void attach(const std::shared_ptr<EventSink>& stream, std::optional<std::uint64_t> last_seen);
  // The stream ended (only counts when it is still the page's stream).
  void gone(const EventSink* stream);
  // Without a stream connected, forgets what earlier streams wrote (kept for this page's own
  // reconnect); what no stream wrote stays. Returns at once; a no-op while a stream is connected.
  void forget_written();
  // Whether messages after `last_seen` were forgotten by forget_written: a stream reconnecting
  // from there cannot be given all it missed.
  bool forgot_after(std::uint64_t last_seen) const;
  bool streaming() const;
  // When the page was last used, or its stream last ended.
  std::chrono::steady_clock::time_point last_use() const;
  void touch();

  // The event as written: "id: {id}\ndata: {data}\n\n".
  static std::string frame_text(std::uint64_t id, const std::string& data);
  // What the page has not taken: what waits in its stream, or, with none connected, what was
  // sent since the last stream went.
  std::size_t waiting() const override;

 private:
  // Keeps and streams one message; called with m_ not held.
  void push(const json::Ordered& m);
  // Numbers, keeps and streams one frame; `write` appends the frame for its id. Called with m_
  // not held.
  template <class Write>
  void push_frame(Write&& write);

  // Guards every field below.
  mutable std::mutex m_;
  std::deque<std::pair<std::uint64_t, Frame>> kept_;
  std::size_t kept_bytes_ = 0;
  std::uint64_t next_id_ = 1;
  std::uint64_t written_ = 0;
  std::size_t unstreamed_bytes_ = 0;  // sent while no stream was connected
  std::uint64_t forgotten_ = 0;       // the last message forget_written dropped
  bool overflow_said_ = false;
  std::shared_ptr<EventSink> stream_;
  std::chrono::steady_clock::time_point last_use_ = std::chrono::steady_clock::now();
};

// The pages of one server, attached to its bridge while they are kept.
class Pages {
 public:
  // `grace`: how long a page without a stream is kept (a reload makes a new page; a page shown
  // again from the browser's cache reconnects within it).
  Pages(std::shared_ptr<Bridge> bridge, std::chrono::milliseconds grace);

  // A page found by id: shared with the server's handlers, which may outlive its removal.
  struct Found {
    std::shared_ptr<PagePeer> page;
    bool made = false;  // not known before (new, or forgotten after the grace)
  };
  // The page of `id`, made (and attached to the bridge) on first use. A page made anew has the
  // other pages without a stream forget what their streams wrote: of the written tails only a
  // connected page's is kept, not one per page loaded since (a reload is a new page).
  Found page(const std::string& id);
  // Forgets pages whose stream has been gone longer than the grace.
  void sweep();
  void drop_all();
  std::size_t size() const;

 private:
  // m_ guards pages_; bridge_ and grace_ are set by the constructor.
  std::shared_ptr<Bridge> bridge_;
  const std::chrono::milliseconds grace_;
  mutable std::mutex m_;
  std::map<std::string, std::shared_ptr<PagePeer>> pages_;
};

}  // namespace mv::shell
