#pragma once
// The phone's streams of server-sent events (a run's events, a chat's answer): each message is
// "data: " and one compact JSON object on one line, then an empty line; a comment ":" and an
// empty line goes out whenever the keep-alive period passes without a message. The keep-alives
// of all of a server's streams come from one timer of the run time (KeepAlives), never from the
// server's own threads, and a message only notes its time: no timer is armed per message.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/runtime.hpp"
#include "base/json.hpp"
#include "remote/http.hpp"

namespace mv::remote {

class SseWriter;

// The keep-alives of one server's streams: one timer, armed for the stream that is due first.
// Safe from any thread; it holds its streams weakly (an ended or closed one is dropped at the
// next firing) and its timer only weakly holds it.
class KeepAlives : public std::enable_shared_from_this<KeepAlives> {
 public:
  KeepAlives() = default;
  KeepAlives(const KeepAlives&) = delete;
  KeepAlives& operator=(const KeepAlives&) = delete;
  ~KeepAlives();

  // Watches the writer from now on; its timer runs on `rt` (every stream of one server has the
  // same run time).
  void add(app::Runtime& rt, const std::shared_ptr<SseWriter>& writer);

 private:
  void arm(std::chrono::steady_clock::time_point due);  // mu_ held
  void fire();

  // Guards every field below; taken before a writer's own lock, never after it.
  std::mutex mu_;
  app::Runtime* rt_ = nullptr;
  std::vector<std::weak_ptr<SseWriter>> writers_;
  std::optional<std::chrono::steady_clock::time_point> armed_for_;
  app::Timer timer_;
};

// One stream's writer. Every call is safe from any thread; pushes never wait for the client.
class SseWriter : public std::enable_shared_from_this<SseWriter> {
 public:
  // The writer of `body`, given a keep-alive by `keepalives` after each `period` without a message.
  static std::shared_ptr<SseWriter> start(KeepAlives& keepalives, app::Runtime& rt, std::shared_ptr<BodyWriter> body,
                                          std::chrono::milliseconds period);
  SseWriter(std::shared_ptr<BodyWriter> body, std::chrono::milliseconds period);
  // One message; a value that cannot be written as JSON goes out as "{}".
  void send(const json::Ordered& v);
  void send(const json::Value& v);
  // Several messages at once, each a compact JSON object already written, pushed as one piece.
  void send_written(const std::vector<std::string>& texts);
  // Ends the body and the keep-alive; later messages are dropped.
  void end();
  // The client has gone, the server stopped, or end() was called.
  bool closed() const;

 private:
  friend class KeepAlives;
  void put(std::string piece);
  // The keep-alive when one is due at `now`; when the next is due, or nothing once the stream is over.
  std::optional<std::chrono::steady_clock::time_point> tick(std::chrono::steady_clock::time_point now);

  const std::shared_ptr<BodyWriter> body_;
  const std::chrono::milliseconds period_;
  // Guards the two fields below.
  mutable std::mutex m_;
  bool ended_ = false;
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();  // the latest piece
};

// The head of a stream reply: 200, text/event-stream, no-cache (the API layer makes it no-store).
Response sse_response(BodyStream stream);

}  // namespace mv::remote
