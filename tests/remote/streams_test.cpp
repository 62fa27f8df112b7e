// Answers sent as they are made, over both protocols: the pieces arrive in order, a client that
// goes away closes its writer, and so does the server's shutdown.
#include <gtest/gtest.h>

#include <thread>

#include "remote/https_server.hpp"
#include "remote/remote.hpp"
#include "remote/remote_fixture.hpp"

namespace mv::testing {
namespace {

// Runs a real HTTPS server on a tailnet address inside a test network and reads its streamed
// answers with curl from the phone side. The handler gives each answer a writer, records it in the
// fixture under a mutex, and lets a detached thread push numbered pieces into it. The tests
// compare what curl printed, or watch the recorded writers until they report closed. Writers are
// never removed from the list, so a later check also covers those of earlier requests.
class StreamedAnswers : public TempHomeTest {
 protected:
  void SetUp() override {
    lab_ = std::make_unique<NetLab>();
    // Skipping here leaves the base fixture not set up and the server null; TearDown tests for
    // both.
    if (!lab_->ok()) GTEST_SKIP() << "needs CAP_NET_ADMIN for network namespaces";
    TempHomeTest::SetUp();
    ca_ = std::make_unique<TestCa>(scratch() / "ca");
    auto tls = remote::TlsConfig::from_files(ca_->cert, ca_->key);
    ASSERT_TRUE(tls.ok()) << tls.error();
    auto fd = remote::listen_tailnet(boost::asio::ip::make_address("100.64.0.1"), 47900);
    ASSERT_TRUE(fd.ok()) << fd.error();
    remote::Handler h;
    h.check_head = [](const remote::Request&) { return std::optional<remote::Response>(); };
    h.handle = [this](remote::Request req, remote::Respond respond) {
      remote::Response r;
      r.set("content-type", "text/event-stream");
      const bool endless = req.path == "/endless";
      r.stream = [this, endless](std::shared_ptr<remote::BodyWriter> w) {
        {
          // Handlers run outside the test's own thread, so the list is touched only under the
          // mutex.
          std::lock_guard lk(m_);
          writers_.push_back(w);
        }
        // The thread holds the writer by shared pointer and nothing of the fixture, so it can go
        // on after this callback has returned.
        std::thread([w, endless] {
          // An ordinary path gets pieces 0, 1 and 2 and then the end; "/endless" goes on until the
          // writer is closed from the other side.
          for (int i = 0; endless ? !w->closed() : i < 3; ++i) {
            w->push("data: " + std::to_string(i) + "\n\n");
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
          }
          w->end();
        }).detach();
      };
      respond(std::move(r));
    };
    auto server = remote::HttpsServer::start(*fd, std::make_shared<remote::TlsSlot>(*tls), h, remote::ServerLimits{},
                                             [](std::string) {});
    ASSERT_TRUE(server.ok()) << server.error();
    server_ = *server;
  }
  void TearDown() override {
    if (server_) server_->shutdown();
    // The writers' threads end once their writers are closed.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    if (lab_ && lab_->ok()) TempHomeTest::TearDown();
    lab_.reset();
  }
  Ran curl(const std::string& protocol, const std::string& path, const std::string& max_time = "20") {
    // -N stops curl from buffering its output, and --resolve ties the certificate's name to the
    // address without DNS.
    return run_argv(lab_->in_phone({"curl", "-sS", "-N", protocol, "--max-time", max_time, "--cacert", ca_->ca_cert.string(),
                                    "--resolve", std::string(kTailnetName) + ":47900:100.64.0.1",
                                    "https://" + std::string(kTailnetName) + ":47900" + path}));
  }
  // Polls every 20 ms. An empty list counts as all closed, so a caller must know that a writer was
  // recorded.
  bool all_closed_within(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      bool all = true;
      {
        std::lock_guard lk(m_);
        for (const auto& w : writers_) all = all && w->closed();
      }
      if (all) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  std::unique_ptr<NetLab> lab_;
  std::unique_ptr<TestCa> ca_;
  std::shared_ptr<remote::HttpsServer> server_;
  std::mutex m_;
  std::vector<std::shared_ptr<remote::BodyWriter>> writers_;
};

TEST_F(StreamedAnswers, PiecesArriveInOrderOverBothProtocols) {
  for (const std::string protocol : {"--http2", "--http1.1"}) {
    auto r = curl(protocol, "/three");
    EXPECT_EQ(r.code, 0) << protocol << r.err;
    EXPECT_EQ(r.out, "data: 0\n\ndata: 1\n\ndata: 2\n\n") << protocol;
  }
  // Several streams on one HTTP/2 connection.
  auto twice = run_argv(lab_->in_phone({"curl", "-sS", "--http2", "--cacert", ca_->ca_cert.string(), "--resolve",
                                        std::string(kTailnetName) + ":47900:100.64.0.1",
                                        "https://" + std::string(kTailnetName) + ":47900/a",
                                        "https://" + std::string(kTailnetName) + ":47900/b"}));
  EXPECT_EQ(twice.out, "data: 0\n\ndata: 1\n\ndata: 2\n\ndata: 0\n\ndata: 1\n\ndata: 2\n\n") << twice.err;
}

TEST_F(StreamedAnswers, AClientThatLeavesClosesItsWriter) {
  for (const std::string protocol : {"--http2", "--http1.1"}) {
    (void)curl(protocol, "/endless", "1");
    EXPECT_TRUE(all_closed_within(std::chrono::seconds(5))) << protocol;
  }
}

TEST_F(StreamedAnswers, TheShutdownClosesEveryWriter) {
  std::thread client([&] { (void)curl("--http2", "/endless"); });
  // Waits up to 100 × 20 ms, two seconds, for the request to reach the handler, so that the
  // shutdown meets an open stream.
  for (int i = 0; i < 100; ++i) {
    {
      std::lock_guard lk(m_);
      if (!writers_.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const auto t0 = std::chrono::steady_clock::now();
  server_->shutdown();
  EXPECT_TRUE(all_closed_within(std::chrono::seconds(1)));
  client.join();  // its connection was dropped at once
  // curl's own limit is 20 seconds, so ending within three means the server's shutdown ended it.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
}

}  // namespace
}  // namespace mv::testing
