/*
 * Numbers the messages sent to a browser page, keeps them within limits and writes them as
 * server-sent events. The send methods all end in push_frame, which under the page's lock gives
 * the id, stores the frame and hands it to the connected stream. When a stream attaches, the kept
 * frames it lacks are replayed before new ones. Pages maps ids to these peers and takes its own
 * lock before a peer's, so a peer must not call back into Pages.
 */
#include "shell/page_events.hpp"

#include <charconv>
#include <iostream>

#include "base/unicode.hpp"
#include "shell/text.hpp"

namespace mv::shell {

using Clock = std::chrono::steady_clock;

namespace {

// 24 characters suffice: the largest 64-bit number has 20 digits.
void append_number(std::string& out, std::uint64_t n) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
  out.append(digits, end);
}

// A channel message's frame up to its last member: what push() writes before that member's value
// for {"channel", "seq", <key>}.
void append_channel_head(std::string& f, std::uint64_t id, std::uint64_t channel, std::uint64_t seq,
                         std::string_view key) {
  f += "id: ";
  append_number(f, id);
  f += R"(
data: {"channel":)";
  append_number(f, channel);
  f += R"(,"seq":)";
  append_number(f, seq);
  f += ",\"";
  f += key;
  f += "\":";
}

}  // namespace

void PagePeer::send_channel(std::uint64_t channel, std::uint64_t seq, const json::Ordered& message) {
  json::Ordered m = json::Ordered::object();
  m["channel"] = channel;
  m["seq"] = seq;
  m["message"] = message;
  push(m);
}

// Written in place, byte for byte what push() writes for {"channel", "seq", "bytes"}: a frame of
// the spectrum is 12 KB, and its Base64 built, copied into a tree, written out character by
// character and copied again was a quarter of the capture's time.
void PagePeer::send_binary(std::uint64_t channel, std::uint64_t seq, std::vector<std::uint8_t> bytes) {
  if (closed()) return;
  push_frame([&](std::string& f, std::uint64_t id) {
    // Base64 takes 4 characters for every 3 bytes begun: 5 bytes give (5 + 2) / 3 * 4 = 8. The 80
    // is for the text around them; a longer head only costs a reallocation.
    f.reserve((bytes.size() + 2) / 3 * 4 + 80);
    append_channel_head(f, id, channel, seq, "bytes");
    f += '"';
    text::base64_append(f, bytes.data(), bytes.size());
    f += "\"}\n\n";
  });
}

void PagePeer::send_event(const std::string& event, const json::Ordered& payload) {
  json::Ordered m = json::Ordered::object();
  m["event"] = event;
  m["payload"] = payload;
  push(m);
}

std::string PagePeer::frame_text(std::uint64_t id, const std::string& data) {
  return "id: " + std::to_string(id) + "\ndata: " + data + "\n\n";
}

// The message is inserted as it stands, so it must be one JSON value without raw line breaks,
// which would end the data line.
void PagePeer::send_channel_written(std::uint64_t channel, std::uint64_t seq, std::string_view message) {
  if (closed()) return;
  std::string repaired;
  // message then views repaired, which is declared outside the branch to outlive the write.
  if (!unicode::is_valid(message)) message = repaired = unicode::lossy(message);
  // Written in place, byte for byte what send_channel writes for the parsed message.
  push_frame([&](std::string& f, std::uint64_t id) {
    f.reserve(message.size() + 64);
    append_channel_head(f, id, channel, seq, "message");
    f += message;
    f += "}\n\n";
  });
}

void PagePeer::push(const json::Ordered& m) {
  if (closed()) return;
  // Serialized before the lock is taken, so a large message does not hold up other senders.
  const std::string data = unicode::lossy(json::write(m));
  push_frame([&](std::string& f, std::uint64_t id) { f = frame_text(id, data); });
}

template <class Write>
void PagePeer::push_frame(Write&& write) {
  // Held until the stream has the frame, so ids reach it in order. The sink is called under m_ and
  // must not call back into the page.
  std::lock_guard lk(m_);
  const std::uint64_t id = next_id_++;
  auto text = std::make_shared<std::string>();
  write(*text, id);
  Frame frame = std::move(text);
  // Stores a second reference, as the loop below can drop even this entry when it alone exceeds
  // kKeptBytes; the stream still gets it.
  kept_.emplace_back(id, frame);
  kept_bytes_ += frame->size();
  // What the stream has not yet written counts in full; what it has written, up to its own cap.
  const std::size_t unwritten = stream_ && !stream_->ended() ? std::min(stream_->waiting(), kKeptBytes) : kKeptBytes;
  // With 10 MiB waiting in a live stream, up to 14 MiB stay; with nothing waiting, 4 MiB. The last
  // condition spares the newest frame.
  while (kept_.size() > kKeptEvents || kept_bytes_ > kKeptBytes ||
         (kept_.size() > 1 && kept_bytes_ > unwritten + kKeptWrittenBytes)) {
    if (kept_.front().first > written_ && !overflow_said_) {
      overflow_said_ = true;
      std::cerr << "[morrowvane] browser page: dropped bridge messages that no event stream took" << std::endl;
    }
    kept_bytes_ -= kept_.front().second->size();
    kept_.pop_front();
  }
  if (stream_) {
    stream_->push(std::move(frame));
    // Written means handed to a stream, not received by the page.
    written_ = id;
  } else {
    unstreamed_bytes_ = std::min(unstreamed_bytes_ + frame->size(), kKeptBytes);
  }
}

std::size_t PagePeer::waiting() const {
  std::lock_guard lk(m_);
  return stream_ ? stream_->waiting() : unstreamed_bytes_;
}

void PagePeer::attach(const std::shared_ptr<EventSink>& stream, std::optional<std::uint64_t> last_seen) {
  std::shared_ptr<EventSink> old;
  {
    std::lock_guard lk(m_);
    old = std::move(stream_);
    stream_ = stream;
    unstreamed_bytes_ = 0;
    last_use_ = Clock::now();
    // With 5 to 9 kept and written_ at 7, a stream without last_seen gets 8 and 9; one that saw 5
    // gets 6 to 9.
    const std::uint64_t after = last_seen.value_or(written_);
    for (const auto& [id, frame] : kept_)
      if (id > after) stream->push(frame);
    if (!kept_.empty()) written_ = std::max(written_, kept_.back().first);
  }
  // Closed after m_ is released; a later gone() from it is ignored, since stream_ is already the
  // new one.
  if (old) old->close();
}

void PagePeer::gone(const EventSink* stream) {
  std::lock_guard lk(m_);
  if (stream_.get() != stream) return;
  stream_.reset();
  last_use_ = Clock::now();
}

void PagePeer::forget_written() {
  std::lock_guard lk(m_);
  if (stream_) return;
  // Ids rise along kept_, so the loop can stop at the first unwritten one. With 3, 4, 5 kept and 4
  // written, 5 stays and forgotten_ becomes 4: forgot_after(3) is true, forgot_after(4) false.
  while (!kept_.empty() && kept_.front().first <= written_) {
    forgotten_ = kept_.front().first;
    kept_bytes_ -= kept_.front().second->size();
    kept_.pop_front();
  }
}

bool PagePeer::forgot_after(std::uint64_t last_seen) const {
  std::lock_guard lk(m_);
  return last_seen < forgotten_;
}

bool PagePeer::streaming() const {
  std::lock_guard lk(m_);
  return stream_ != nullptr;
}

Clock::time_point PagePeer::last_use() const {
  std::lock_guard lk(m_);
  return last_use_;
}

void PagePeer::touch() {
  std::lock_guard lk(m_);
  last_use_ = Clock::now();
}

Pages::Pages(std::shared_ptr<Bridge> bridge, std::chrono::milliseconds grace)
    : bridge_(std::move(bridge)), grace_(grace) {}

Pages::Found Pages::page(const std::string& id) {
  std::shared_ptr<PagePeer> evicted;
  Found out;
  {
    std::lock_guard lk(m_);
    // Inserts an empty slot for a new id, hence the null check below. The reference survives
    // erasing other entries of the map.
    auto& slot = pages_[id];
    if (!slot) {
      for (auto& [other, p] : pages_)
        if (p) p->forget_written();
      slot = std::make_shared<PagePeer>();
      out.made = true;
      bridge_->attach(slot);
      if (pages_.size() > kMaxPages) {
        // The page unused for longest, among those without a stream, makes room.
        auto victim = pages_.end();
        for (auto it = pages_.begin(); it != pages_.end(); ++it) {
          if (it->second == slot || it->second->streaming()) continue;
          if (victim == pages_.end() || it->second->last_use() < victim->second->last_use()) victim = it;
        }
        // When all other pages are streaming there is no victim, and the map grows past kMaxPages.
        if (victim != pages_.end()) {
          evicted = victim->second;
          pages_.erase(victim);
        }
      }
    }
    slot->touch();
    out.page = slot;
  }
  // Detached once m_ is released, as in sweep and drop_all.
  if (evicted) bridge_->detach(evicted);
  return out;
}

void Pages::sweep() {
  std::vector<std::shared_ptr<PagePeer>> gone;
  {
    // A page touched after this moment gives a negative age and is kept.
    const auto now = Clock::now();
    std::lock_guard lk(m_);
    for (auto it = pages_.begin(); it != pages_.end();) {
      if (!it->second->streaming() && now - it->second->last_use() > grace_) {
        gone.push_back(std::move(it->second));
        it = pages_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& p : gone) bridge_->detach(p);
}

void Pages::drop_all() {
  std::map<std::string, std::shared_ptr<PagePeer>> all;
  {
    std::lock_guard lk(m_);
    all.swap(pages_);
  }
  for (auto& [id, p] : all) bridge_->detach(p);
}

std::size_t Pages::size() const {
  std::lock_guard lk(m_);
  return pages_.size();
}

}  // namespace mv::shell
