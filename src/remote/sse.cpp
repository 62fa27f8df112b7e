#include "remote/sse.hpp"

namespace mv::remote {

std::shared_ptr<SseWriter> SseWriter::start(app::Runtime& rt, std::shared_ptr<BodyWriter> body,
                                            std::chrono::milliseconds keepalive) {
  auto w = std::make_shared<SseWriter>(rt, std::move(body), keepalive);
  std::lock_guard lk(w->m_);
  w->arm();
  return w;
}

SseWriter::SseWriter(app::Runtime& rt, std::shared_ptr<BodyWriter> body, std::chrono::milliseconds keepalive)
    : rt_(rt), body_(std::move(body)), keepalive_(keepalive) {}

void SseWriter::arm() {
  timer_.cancel();
  const std::uint64_t gen = ++generation_;
  std::weak_ptr<SseWriter> weak = weak_from_this();
  timer_ = rt_.after(keepalive_, [weak, gen] {
    auto self = weak.lock();
    if (!self) return;
    std::lock_guard lk(self->m_);
    if (self->ended_ || gen != self->generation_) return;
    if (self->body_->closed()) return;
    self->body_->push(":\n\n");
    self->arm();
  });
}

void SseWriter::put(std::string piece) {
  std::lock_guard lk(m_);
  if (ended_) return;
  body_->push(std::move(piece));
  arm();
}

namespace {
template <class J>
std::string frame(const J& v) {
  std::string text;
  try {
    text = json::write(v);
  } catch (...) {
    text = "{}";
  }
  return "data: " + text + "\n\n";
}
}  // namespace

void SseWriter::send(const json::Ordered& v) { put(frame(v)); }
void SseWriter::send(const json::Value& v) { put(frame(v)); }

void SseWriter::end() {
  std::lock_guard lk(m_);
  if (ended_) return;
  ended_ = true;
  ++generation_;
  timer_.cancel();
  body_->end();
}

bool SseWriter::closed() const {
  std::lock_guard lk(m_);
  return ended_ || body_->closed();
}

Response sse_response(BodyStream stream) {
  Response r;
  r.set("content-type", "text/event-stream");
  r.set("cache-control", "no-cache");
  r.stream = std::move(stream);
  return r;
}

}  // namespace mv::remote
