#pragma once
// Runs the scripted HTTP stand-in (tests/fakes/http_standin.py) as a child process for one
// test: starts it with a script, waits for its port, changes its script and reads its record
// of requests through its control endpoints, and ends it when the object goes away.
// The script format is described in tests/fakes/README.md.
//
// Failures to start or to talk to it throw std::runtime_error (the test then fails with it).

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "base/json.hpp"

namespace mv::testing {

class Standin {
 public:
  struct Options {
    std::string script = R"({"routes":[]})";  // the script to start with (JSON text)
    // Serve HTTPS with this certificate chain and key (PEM files); the control endpoints then
    // stay on a plain HTTP port of their own (plain_url()).
    std::filesystem::path cert;
    std::filesystem::path key;
  };

  explicit Standin(std::string script = R"({"routes":[]})");
  explicit Standin(Options options);
  ~Standin();
  Standin(const Standin&) = delete;
  Standin& operator=(const Standin&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:PORT" (https when serving TLS), no trailing slash.
  std::string base_url() const;
  // base_url() followed by `path` ("/api/chat?x=1").
  std::string url(std::string_view path) const;
  // The plain HTTP address of the same script and record (the same as base_url() without TLS).
  std::string plain_url(std::string_view path = "") const;

  // Replaces the whole script (the counters of served replies start again).
  void set_script(std::string_view json);
  // Adds routes; a route for a method and path already scripted gets the new replies appended.
  void extend_script(std::string_view json);
  // Every request received so far, oldest first (see the README for the record's members).
  json::Ordered requests() const;
  void clear_requests();

  pid_t pid() const { return pid_; }

 private:
  std::string control(std::string_view method, std::string_view path, std::string_view body) const;
  void stop();

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int port_ = 0;
  int control_port_ = 0;
  bool tls_ = false;
};

// ---- scripts for the model services agent command-line tools talk to ------------------------------
// The stand-in writes each turn in the service's own wire format (its "anthropic" and "responses"
// replies, see the README), streamed when the request asks for it.

// One turn of a model: its blocks in order, each {"text": ...}, {"thinking": ...} or
// {"tool_use": {"name": ..., "input": {...}}}.
struct ModelTurn {
  std::vector<json::Ordered> blocks;
  int input_tokens = 10;
  int output_tokens = 5;
};
json::Ordered text_block(std::string_view text);
json::Ordered thinking_block(std::string_view text);
json::Ordered tool_use_block(std::string_view name, json::Ordered input);

// POST /v1/messages (Anthropic's Messages API, as claude calls it) answering the turns in order,
// the last one again once they are used up.
std::string messages_script(const std::vector<ModelTurn>& turns);
// The local runtime as codex's local provider asks it: GET /api/version (0.13.4), /api/tags and
// /v1/models listing `model`, and POST /v1/responses (the Responses API) answering the turns.
std::string codex_runtime_script(std::string_view model, const std::vector<ModelTurn>& turns);

}  // namespace mv::testing
