#pragma once
// A test's own application state (real database file) with a model stand-in: the local runtime's
// endpoint or one cloud provider "acme" (display name "Acme") pointed at it, the provider's key
// in the in-memory credential store, and helpers to run one streamed chat and read what it did.

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/activity.hpp"
#include "app/app_state.hpp"
#include "ollama/streaming.hpp"
#include "providers/secret_backend_fake.hpp"
#include "providers/secrets.hpp"
#include "support/fake_model_servers.hpp"
#include "support/standin.hpp"
#include "support/app_test.hpp"
#include "support/temp_home.hpp"

namespace mv::ollama::testing {

inline constexpr const char* kKey = "sk-test-0123456789";

class StreamTest : public mv::testing::AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    state().parts.manage(std::make_shared<providers::secrets::SecretStore>(keys_));
  }
  void TearDown() override {
    AppTest::TearDown();
  }


  void use_local(const std::string& endpoint) { put_setting_text("endpoint", json::write(json::Ordered(endpoint))); }

  // Provider "acme" at base_url (the stand-in's "/v1"), with the test key.
  void use_cloud(const std::string& base_url, bool with_key = true, const std::string& preset = "openai") {
    json::Ordered p = {{"id", "acme"}, {"name", "Acme"}, {"preset", preset}, {"base_url", base_url}, {"enabled", true}};
    put_setting_text("providers", json::write(json::Ordered::array({p})));
    if (with_key) keys_->put("secrets-v1", json::write(json::Ordered{{"provider:acme", kKey}}));
  }

  static std::vector<app::ChatMessage> hello() {
    app::ChatMessage m;
    m.role = "user";
    m.content = "Hello";
    m.images = std::vector<std::string>{"aW1n"};
    return {m};
  }

  std::vector<StreamEvent> run(const std::string& model, const ChatOptions& options = {},
                               const StreamLimits& limits = {}, const std::string& key = "chat-1") {
    std::vector<StreamEvent> events;
    chat_stream(state(), streaming_.get(), "chat", key, model, hello(), options,
                [&](const StreamEvent& e) { events.push_back(e); }, limits);
    return events;
  }

  // Activity entries, oldest first.
  std::vector<app::ActivityEntry> activity() {
    auto rows = state().db.with([](app::Connection& c) { return app::activity_select(c, 100); });
    EXPECT_TRUE(rows.ok());
    if (!rows.ok()) return {};
    std::vector<app::ActivityEntry> out = *rows;
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
    return out;
  }
  std::vector<std::string> activity_texts(const std::string& level = "error") {
    std::vector<std::string> out;
    for (const auto& e : activity())
      if (e.level == level) out.push_back(e.source + ": " + e.text);
    return out;
  }

  // The streaming module's state, as start-up registers it.
  void set_usage_recorder(UsageRecorder recorder) { streaming_->set_usage_recorder(std::move(recorder)); }

  std::shared_ptr<providers::secrets::FakeBackend> keys_ = std::make_shared<providers::secrets::FakeBackend>();
  std::shared_ptr<StreamingState> streaming_ = std::make_shared<StreamingState>();

 private:
};

// The events without their figures, as the page would see them ("done" stands alone).
inline std::vector<std::string> kinds_and_texts(const std::vector<StreamEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    switch (e.kind) {
      case StreamEvent::Kind::token: out.push_back("token:" + e.text); break;
      case StreamEvent::Kind::thinking: out.push_back("thinking:" + e.text); break;
      case StreamEvent::Kind::done: out.push_back("done"); break;
      case StreamEvent::Kind::error: out.push_back("error:" + e.text); break;
    }
  }
  return out;
}

// The JSON bodies of the stand-in's recorded requests.
inline std::vector<json::Ordered> request_bodies(const mv::testing::Standin& server) {
  std::vector<json::Ordered> out;
  for (const auto& r : server.requests()) {
    auto parsed = json::parse(r["body"].get<std::string>());
    out.push_back(parsed.ok() ? *parsed : json::Ordered(nullptr));
  }
  return out;
}

}  // namespace mv::ollama::testing
