// Waiting for a reply head and for body pieces under limits and a cancel flag, against the
// stand-in over loopback HTTP.

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/http_client.hpp"
#include "ollama/waits.hpp"
#include "support/fake_model_servers.hpp"
#include "support/standin.hpp"

namespace mv::ollama {
namespace {

using namespace std::chrono_literals;
namespace models = mv::testing::models;
using mv::testing::Standin;
using Kind = ChunkOutcome::Kind;

class WaitsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = http::Client::create();
    ASSERT_TRUE(c.ok()) << c.error();
    client_.emplace(*c);
  }

  http::Request post(const Standin& s) {
    http::Request r;
    r.method = "POST";
    r.url = s.url("/api/chat");
    r.body = "{}";
    return r;
  }

  // Every piece of the body until the stream gives something else; that outcome's kind last.
  std::pair<std::string, Kind> drain(ReplyStream& body, http::Duration idle, const CancelFlag& flag) {
    std::string bytes;
    for (;;) {
      auto c = next_chunk_with_timeout(body, idle, flag);
      if (c.kind != Kind::chunk) return {bytes, c.kind};
      bytes += c.bytes;
    }
  }

  std::optional<http::Client> client_;
  std::atomic<bool> flag_{false};
};

Standin serve(const json::Ordered& reply) { return Standin(models::script({models::ollama_route({reply})})); }

TEST_F(WaitsTest, ReplyHeadThenPiecesThenEnd) {
  auto reply = models::ollama_chat(models::pieces({"ab", "cd", "ef"}));
  reply.status = 201;
  auto server = serve(reply.to_json());
  auto sent = send_with_timeout(*client_, post(server), 10s, flag_);
  ASSERT_EQ(sent.kind, SendOutcome::Kind::reply);
  EXPECT_EQ(sent.reply->status(), 201);
  EXPECT_EQ(*sent.reply->head().header("content-type"), "application/x-ndjson");
  EXPECT_EQ(drain(*sent.reply, 10s, flag_), std::make_pair(std::string("abcdef"), Kind::ended));
}

TEST_F(WaitsTest, AFlagSetBeforehandSendsNothing) {
  auto server = serve(models::ollama_chat({"x"}).to_json());
  flag_ = true;
  auto sent = send_with_timeout(*client_, post(server), 10s, flag_);
  EXPECT_EQ(sent.kind, SendOutcome::Kind::cancelled);
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(WaitsTest, HeadLimit) {
  auto late = models::ollama_chat({"x"});
  late.head_delay = 1.0;
  {
    auto server = serve(late.to_json());
    EXPECT_EQ(send_with_timeout(*client_, post(server), 300ms, flag_).kind, SendOutcome::Kind::timed_out);
  }
  {
    // A head that arrives inside the limit, however late, is taken.
    auto server = serve(late.to_json());
    EXPECT_EQ(send_with_timeout(*client_, post(server), 10s, flag_).kind, SendOutcome::Kind::reply);
  }
}

TEST_F(WaitsTest, TransportFailuresPassThrough) {
  http::Request r;
  r.method = "POST";
  r.url = "http://127.0.0.1:9/api/chat";
  auto sent = send_with_timeout(*client_, r, 10s, flag_);
  ASSERT_EQ(sent.kind, SendOutcome::Kind::failed);
  EXPECT_TRUE(sent.failure.is_connect());
}

TEST_F(WaitsTest, IdleLimitCountsFromEachWait) {
  // Pieces 0.4 s apart never trip a 1 s idle limit, though the whole body takes longer.
  auto steady = models::ollama_chat(models::split_every("abcdefgh", 2, 0.4));
  auto server = serve(steady.to_json());
  auto sent = send_with_timeout(*client_, post(server), 10s, flag_);
  ASSERT_EQ(sent.kind, SendOutcome::Kind::reply);
  EXPECT_EQ(drain(*sent.reply, 1000ms, flag_), std::make_pair(std::string("abcdefgh"), Kind::ended));

  auto stall = models::ollama_chat({"ab"});
  stall.end = "hang";
  server.set_script(models::script({models::ollama_route({stall.to_json()})}));
  sent = send_with_timeout(*client_, post(server), 10s, flag_);
  ASSERT_EQ(sent.kind, SendOutcome::Kind::reply);
  EXPECT_EQ(drain(*sent.reply, 500ms, flag_), std::make_pair(std::string("ab"), Kind::timed_out));
}

TEST_F(WaitsTest, CancelMidBodyAndCutConnections) {
  auto stall = models::ollama_chat({"ab"});
  stall.end = "hang";
  auto server = serve(stall.to_json());
  auto sent = send_with_timeout(*client_, post(server), 10s, flag_);
  ASSERT_EQ(sent.kind, SendOutcome::Kind::reply);
  std::thread raise([&] {
    std::this_thread::sleep_for(300ms);
    flag_ = true;
  });
  // Generous bound: the flag is noticed at the next tick; the idle limit is far away.
  EXPECT_EQ(drain(*sent.reply, 60s, flag_), std::make_pair(std::string("ab"), Kind::cancelled));
  raise.join();
  sent.reply.reset();  // abandoning ends the transfer (the destructor waits for it)

  flag_ = false;
  auto cut = models::ollama_chat({"ab"});
  cut.end = "close";
  server.set_script(models::script({models::ollama_route({cut.to_json()})}));
  sent = send_with_timeout(*client_, post(server), 10s, flag_);
  ASSERT_EQ(sent.kind, SendOutcome::Kind::reply);
  auto c = next_chunk_with_timeout(*sent.reply, 10s, flag_);
  EXPECT_EQ(c.kind, Kind::chunk);
  c = next_chunk_with_timeout(*sent.reply, 10s, flag_);
  ASSERT_EQ(c.kind, Kind::error);
  EXPECT_FALSE(c.failure.cause.empty());
}

TEST_F(WaitsTest, WholeBodyReadIsCapped) {
  const std::string big(3 << 20, 'x');
  auto server = serve(models::ollama_chat(models::split_every(big, 64 << 10)).to_json());
  auto sent = send_with_timeout(*client_, post(server), 10s, flag_);
  ASSERT_EQ(sent.kind, SendOutcome::Kind::reply);
  EXPECT_EQ(read_rest_text(*sent.reply, 10s, flag_, 100'000), std::string(100'000, 'x'));

  // A cut that falls inside a character leaves one replacement character, never broken UTF-8.
  server.set_script(models::script({models::ollama_route({models::ollama_chat({"a\xc3\xa9"}).to_json()})}));
  sent = send_with_timeout(*client_, post(server), 10s, flag_);
  ASSERT_EQ(sent.kind, SendOutcome::Kind::reply);
  EXPECT_EQ(read_rest_text(*sent.reply, 10s, flag_, 2), "a\xef\xbf\xbd");
}

}  // namespace
}  // namespace mv::ollama
