#pragma once
// The phone's streams of server-sent events (a run's events, a chat's answer): each message is
// "data: " and one compact JSON object on one line, then an empty line; a comment ":" and an
// empty line goes out whenever the keep-alive period passes without a message. The keep-alive
// runs as a timer of the run time, never on the server's own threads.

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "app/runtime.hpp"
#include "base/json.hpp"
#include "remote/http.hpp"

namespace mv::remote {

class SseWriter : public std::enable_shared_from_this<SseWriter> {
 public:
  static std::shared_ptr<SseWriter> start(app::Runtime& rt, std::shared_ptr<BodyWriter> body,
                                          std::chrono::milliseconds keepalive);
  SseWriter(app::Runtime& rt, std::shared_ptr<BodyWriter> body, std::chrono::milliseconds keepalive);
  // One message; a value that cannot be written as JSON goes out as "{}".
  void send(const json::Ordered& v);
  void send(const json::Value& v);
  // Ends the body and the keep-alive; later messages are dropped.
  void end();
  // The client has gone, the server stopped, or end() was called.
  bool closed() const;

 private:
  void put(std::string piece);
  void arm();  // m_ held

  app::Runtime& rt_;
  std::shared_ptr<BodyWriter> body_;
  std::chrono::milliseconds keepalive_;
  mutable std::mutex m_;
  bool ended_ = false;
  std::uint64_t generation_ = 0;  // which armed keep-alive is current
  app::Timer timer_;
};

// The head of a stream reply: 200, text/event-stream, no-cache (the API layer makes it no-store).
Response sse_response(BodyStream stream);

}  // namespace mv::remote
