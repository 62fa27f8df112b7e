/*
 * Writes server-sent events to body writers and keeps idle streams open with one timer that serves
 * all the writers added to a KeepAlives. SseWriter::start registers the new writer; from then on
 * put stamps the time of the last message, and the timer asks each writer through tick when it is
 * next due. A message does not touch the timer: it goes off at the old time, finds nothing to send
 * yet and is set again for the later one. Locks are taken in the order mu_, then a writer's m_.
 */
#include "remote/internal/sse.hpp"

#include <algorithm>

#include "remote/router.hpp"

namespace mv::remote {

using SteadyClock = std::chrono::steady_clock;

// ---- the keep-alives --------------------------------------------------------------------------

std::shared_ptr<KeepAlives> make_keepalives() { return std::make_shared<KeepAlives>(); }

KeepAlives::~KeepAlives() { timer_.cancel(); }

void KeepAlives::add(app::Runtime& rt, const std::shared_ptr<SseWriter>& writer) {
  SteadyClock::time_point due;
  {
    std::lock_guard w(writer->m_);
    due = writer->last_ + writer->period_;
  }
  // The writer's lock is released before this one is taken, because fire holds mu_ while tick
  // takes m_; nesting them the other way round could deadlock.
  std::lock_guard lk(mu_);
  rt_ = &rt;
  writers_.push_back(writer);
  // The timer is only ever moved earlier here; a writer due later is picked up when fire goes
  // through the list.
  if (!armed_for_ || due < *armed_for_) arm(due);
}

void KeepAlives::arm(SteadyClock::time_point due) {
  timer_.cancel();
  armed_for_ = due;
  // Rounded up, so the timer does not go off before the due time: 2.3 ms left waits 3 ms. An
  // overdue time waits 0.
  const auto wait =
      std::chrono::ceil<std::chrono::milliseconds>(std::max(due - SteadyClock::now(), SteadyClock::duration{}));
  std::weak_ptr<KeepAlives> weak = weak_from_this();
  timer_ = rt_->after(wait, [weak] {
    if (auto self = weak.lock()) self->fire();
  });
}

void KeepAlives::fire() {
  std::lock_guard lk(mu_);
  armed_for_.reset();
  const auto now = SteadyClock::now();
  std::optional<SteadyClock::time_point> next;
  std::erase_if(writers_, [&](const std::weak_ptr<SseWriter>& weak) {
    auto writer = weak.lock();
    const auto due = writer ? writer->tick(now) : std::nullopt;
    // No due time means the writer is gone, ended or closed, so it leaves the list.
    if (!due) return true;
    if (!next || *due < *next) next = due;
    return false;
  });
  if (next) arm(*next);
}

// ---- one stream -------------------------------------------------------------------------------

std::shared_ptr<SseWriter> SseWriter::start(KeepAlives& keepalives, app::Runtime& rt, std::shared_ptr<BodyWriter> body,
                                            std::chrono::milliseconds period) {
  auto w = std::make_shared<SseWriter>(std::move(body), period);
  keepalives.add(rt, w);
  return w;
}

SseWriter::SseWriter(std::shared_ptr<BodyWriter> body, std::chrono::milliseconds period)
    : body_(std::move(body)), period_(period) {}

std::optional<SteadyClock::time_point> SseWriter::tick(SteadyClock::time_point now) {
  std::lock_guard lk(m_);
  if (ended_ || body_->closed()) return std::nullopt;
  if (now >= last_ + period_) {
    body_->push(":\n\n");
    last_ = now;
  }
  return last_ + period_;
}

void SseWriter::put(std::string piece) {
  std::lock_guard lk(m_);
  if (ended_) return;
  body_->push(std::move(piece));
  last_ = SteadyClock::now();
}

namespace {
template <class J>
std::string frame(const J& v) {
  std::string text;
  try {
    text = json::write(v);
  } catch (...) { text = "{}"; }
  return "data: " + text + "\n\n";
}
}  // namespace

void SseWriter::send(const json::Ordered& v) { put(frame(v)); }
void SseWriter::send(const json::Value& v) { put(frame(v)); }

void SseWriter::send_written(const std::vector<std::string>& texts) {
  if (texts.empty()) return;
  std::size_t size = 0;
  // 8 is the six bytes of "data: " plus the two line ends.
  for (const auto& t : texts) size += t.size() + 8;
  std::string piece;
  piece.reserve(size);
  for (const auto& t : texts) {
    piece += "data: ";
    piece += t;
    piece += "\n\n";
  }
  put(std::move(piece));
}

void SseWriter::end() {
  std::lock_guard lk(m_);
  if (ended_) return;
  ended_ = true;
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
