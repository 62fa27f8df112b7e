// What a browser page keeps of its messages for a stream that reconnects.
#include <gtest/gtest.h>

#include <mutex>

#include "shell/page_events.hpp"

namespace mv::shell {
namespace {

// A stream that writes everything at once (nothing waits), or one that has ended.
class SinkStandIn final : public EventSink {
 public:
  explicit SinkStandIn(bool ended = false) : ended_(ended) {}
  void push(Frame frame) override {
    std::lock_guard lk(m_);
    bytes_ += frame->size();
    ++frames_;
  }
  void close() override {}
  bool ended() const override { return ended_; }
  std::size_t bytes() const {
    std::lock_guard lk(m_);
    return bytes_;
  }
  std::size_t frames() const {
    std::lock_guard lk(m_);
    return frames_;
  }

 private:
  const bool ended_;
  mutable std::mutex m_;
  std::size_t bytes_ = 0;
  std::size_t frames_ = 0;
};

// 24 MiB of channel messages of 64 KiB each.
void send_long_output(PagePeer& page) {
  const json::Ordered chunk = std::string(64 * 1024, 'x');
  for (std::uint64_t i = 0; i < 384; ++i) page.send_channel(1, i, chunk);
}

TEST(BrowserPageMessages, OfWhatAStreamWroteOnlyATailIsKept) {
  PagePeer page;
  auto reading = std::make_shared<SinkStandIn>();
  page.attach(reading, std::nullopt);
  send_long_output(page);
  EXPECT_EQ(reading->frames(), 384u);
  // A reconnect from the first message gets the kept tail: the last messages, within the bound.
  auto again = std::make_shared<SinkStandIn>();
  page.attach(again, std::uint64_t{0});
  EXPECT_GT(again->frames(), 0u);
  EXPECT_LT(again->frames(), 384u);
  EXPECT_LE(again->bytes(), kKeptWrittenBytes + 128 * 1024);
  EXPECT_GE(again->bytes(), kKeptWrittenBytes - 128 * 1024);
}

TEST(BrowserPageMessages, WhatNoStreamWroteIsKeptUpToTheWholeBound) {
  struct Case {
    const char* name;
    std::shared_ptr<EventSink> stream;  // attached while the messages are sent; none: no stream
  } cases[] = {
      {"no stream", nullptr},
      {"an ended stream", std::make_shared<SinkStandIn>(true)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PagePeer page;
    if (c.stream) page.attach(c.stream, std::nullopt);
    send_long_output(page);
    auto again = std::make_shared<SinkStandIn>();
    page.attach(again, std::uint64_t{0});
    EXPECT_EQ(again->frames(), 384u);
  }
}

TEST(BrowserPageMessages, ForgettingWhatStreamsWroteKeepsWhatNoneWrote) {
  PagePeer page;
  auto reading = std::make_shared<SinkStandIn>();
  page.attach(reading, std::nullopt);
  const json::Ordered line = std::string(100, 'x');
  for (std::uint64_t i = 0; i < 3; ++i) page.send_channel(1, i, line);  // ids 1 to 3, written
  page.forget_written();                                                // a stream is connected: nothing goes
  EXPECT_FALSE(page.forgot_after(0));
  page.gone(reading.get());
  for (std::uint64_t i = 3; i < 5; ++i) page.send_channel(1, i, line);  // ids 4 and 5, not written
  page.forget_written();
  EXPECT_TRUE(page.forgot_after(0));
  EXPECT_TRUE(page.forgot_after(2));
  EXPECT_FALSE(page.forgot_after(3));
  auto again = std::make_shared<SinkStandIn>();
  page.attach(again, std::uint64_t{0});
  EXPECT_EQ(again->frames(), 2u);
}

}  // namespace
}  // namespace mv::shell
