#pragma once
// A test's application state with the library commands and a stand-in local runtime: /api/tags
// lists the models the test installs, /api/embed answers with the stand-in's word vectors.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/unicode.hpp"
#include "library/commands.hpp"
#include "library/db.hpp"
#include "ollama/chat_commands.hpp"
#include "ollama/streaming.hpp"
#include "support/app_test.hpp"
#include "support/standin.hpp"

namespace mv::library::testing {

namespace fs = std::filesystem;

class LibraryTest : public mv::testing::AppTest {
 protected:
  void register_commands(app::CommandTable& table) override {
    register_library_commands(table);
    ollama::register_chat_commands(table);
  }
  void SetUp() override {
    AppTest::SetUp();
    driver().manage(streaming_);
    put_setting_text("endpoint", json::write(json::Ordered(runtime_.base_url())));
    serve({"nomic-embed-text:latest", "llama3.2:3b"}, 16);
  }

  // Replaces the stand-in's script: these installed models, embeddings of `dim`, plus `extra`
  // routes (JSON array text of routes, "" for none), which come first.
  void serve(const std::vector<std::string>& models, int dim, const std::string& extra_routes = "") {
    json::Ordered tags = json::Ordered::array();
    for (const auto& m : models) tags.push_back({{"name", m}});
    json::Ordered routes = extra_routes.empty() ? json::Ordered::array() : json::parse(extra_routes).value();
    routes.push_back({{"method", "GET"}, {"path", "/api/tags"}, {"repeat", true},
                      {"replies", json::Ordered::array({{{"body_json", {{"models", tags}}}}})}});
    routes.push_back({{"method", "POST"}, {"path", "/api/embed"}, {"repeat", true},
                      {"replies", json::Ordered::array({{{"embed", {{"dim", dim}}}}})}});
    runtime_.set_script(json::write(json::Ordered{{"routes", routes}}));
  }

  // A recorded request's body as the bytes that were sent (the record keeps them as Latin-1).
  static std::string body_of(const json::Ordered& request) {
    const std::string latin1 = request["body"].get<std::string>();
    std::string bytes;
    for (char32_t c : unicode::decode(latin1)) bytes += static_cast<char>(c);
    return bytes;
  }

  // The input arrays of the embedding requests received so far.
  std::vector<std::vector<std::string>> embed_requests() const {
    std::vector<std::vector<std::string>> out;
    for (const auto& r : runtime_.requests()) {
      if (r["path"] != "/api/embed") continue;
      auto body = json::parse(body_of(r));
      std::vector<std::string> inputs;
      if (body.ok())
        for (const auto& t : (*body)["input"]) inputs.push_back(t.get<std::string>());
      out.push_back(std::move(inputs));
    }
    return out;
  }

  std::string create(const std::string& name, const std::vector<fs::path>& paths) {
    json::Ordered p = json::Ordered::array();
    for (const auto& x : paths) p.push_back(x.string());
    auto v = driver().ok("library_create_collection", json::write(json::Ordered{{"name", name}, {"paths", p}}));
    return v["id"].get<std::string>();
  }

  struct IndexRun {
    mv::testing::Answer answer;
    std::vector<json::Ordered> events;
    std::vector<std::string> states(const std::string& name = "") const {
      std::vector<std::string> out;
      for (const auto& e : events)
        if (e["type"] == "file" && (name.empty() || e["name"] == name)) out.push_back(e["state"].get<std::string>());
      return out;
    }
  };

  IndexRun index(const std::string& id, bool force = false) {
    const int ch = ++channels_;
    auto call = driver().start("library_index", json::write(json::Ordered{
                                                    {"id", id}, {"force", force}, {"onEvent", {{"__channel", ch}}}}));
    IndexRun run;
    run.answer = call.wait(std::chrono::seconds(120));
    run.events = driver().channel(ch).data();
    return run;
  }

  json::Ordered collection(const std::string& id) {
    for (const auto& c : driver().ok("library_list_collections", "{}"))
      if (c["id"] == id) return c;
    return nullptr;
  }

  json::Ordered documents(const std::string& id) {
    return driver().ok("library_list_documents", json::write(json::Ordered{{"id", id}}));
  }

  fs::path put(const std::string& rel, const std::string& text) {
    fs::path p = scratch() / rel;
    fs::create_directories(p.parent_path());
    mv::testing::write_file(p, text);
    return p;
  }

  // Moves the file's modification time forward, so the quick skip sees a change.
  static void touch_later(const fs::path& p, int seconds = 5) {
    fs::last_write_time(p, fs::last_write_time(p) + std::chrono::seconds(seconds));
  }

  LibraryContext ctx() { return library_context(state()); }

  mv::testing::Standin runtime_;
  std::shared_ptr<ollama::StreamingState> streaming_ = std::make_shared<ollama::StreamingState>();
  int channels_ = 0;
};

// Words without sentence marks or newlines, so the chunker cuts hard at 900 characters.
inline std::string words(std::size_t chars, const std::string& seed = "w") {
  std::string s;
  std::size_t i = 0;
  while (s.size() < chars) s += seed + std::to_string(i++) + " ";
  s.resize(chars);
  if (s.back() == ' ') s.back() = 'x';
  return s;
}

}  // namespace mv::library::testing
