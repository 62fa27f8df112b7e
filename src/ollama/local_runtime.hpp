#pragma once
// The client of the local model runtime (Ollama) and its HTTP API: the installed models
// (/api/tags), one model's details (/api/show), the version probe (/api/version), the sentences
// every local-runtime call uses when a request fails or a reply carries an error status, and the
// host helpers that tell whether an address points at this machine.
//
// Every operation is stateless: the base address is resolved afresh from the "endpoint" setting
// on each call. The requests go through the shared HTTP client of AppState and block: call them
// from the blocking pool.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/http_client.hpp"
#include "base/json.hpp"
#include "base/result.hpp"

namespace mv::app {
class AppState;
}

namespace mv::ollama {

// The limit on each whole exchange of list_tags, status and show.
inline constexpr std::chrono::seconds kRuntimeRequestLimit{5};

// One installed model, as /api/tags lists it.
struct OllamaModel {
  std::string name;
  std::uint64_t size = 0;   // bytes, as reported; 0 when absent or not a non-negative integer
  std::string modified_at;  // passed on unchanged
  std::optional<std::string> family;
  std::optional<std::string> parameter_size;
  std::optional<std::string> quantization;

  // One element of the "models" array; nullopt when it has no string "name".
  static std::optional<OllamaModel> from_tag(const json::Ordered& element);
  json::Ordered to_json() const;  // name, size, modified_at, family, parameter_size, quantization
};

// The result of the version probe. connected is true exactly when version is present.
struct OllamaStatus {
  bool connected = false;
  std::optional<std::string> version;
  std::string endpoint;  // the base address that was probed
  std::optional<std::string> error;

  json::Ordered to_json() const;  // connected, version, endpoint, error
};

// What /api/show tells of one model.
struct OllamaModelDetails {
  std::string name;  // the name asked for
  std::vector<std::string> capabilities;
  std::optional<std::uint64_t> context_length;
  std::optional<std::string> license;  // the licence's first non-blank line, trimmed

  json::Ordered to_json() const;  // name, capabilities, context_length, license
};

// ---- requests (blocking) -------------------------------------------------------------------

// The installed models in the runtime's order. A reply of another shape gives an empty list.
Result<std::vector<OllamaModel>> list_tags(app::AppState& state);
// Never fails: every problem is reported in `error`.
OllamaStatus status(app::AppState& state);
// One model's details.
Result<OllamaModelDetails> show(app::AppState& state, std::string_view name);

// ---- reading replies -------------------------------------------------------------------------

// The readers of /api/tags and /api/show replies; members that do not read are left out, never
// thrown.
std::vector<OllamaModel> parse_tags(const json::Ordered& reply);
OllamaModelDetails parse_show(std::string name, const json::Ordered& reply);

// ---- failure sentences ------------------------------------------------------------------------

// "404 Not Found": the code, one space and its standard reason phrase ("<unknown status code>"
// for a code without one).
std::string status_text(int status);

// A reply whose status is outside 200-299: "Ollama: {detail} (HTTP {status})", the detail being
// the body's string "error" or else its trimmed text cut to 300 characters; "Ollama returned
// HTTP {status}" when there is no detail.
std::string error_text(int status, std::string_view body);

// A request that got no reply, naming the base address (never the full request address).
std::string request_error_text(const Error& failure, std::string_view base);

// The shared HTTP client of the state, or the sentence that it is missing.
Result<http::Client> shared_client(app::AppState& state);

// ---- hosts -----------------------------------------------------------------------------------

// The lower-cased host of a URL or a bare host ("HTTP://u:p@LocalHost:1/x" gives "localhost",
// "[::1]:11434" gives "::1").
std::string endpoint_host(std::string_view url);

// True for localhost, *.localhost, ::1 and dotted-decimal 127.x.y.z addresses.
bool is_loopback_host(std::string_view url_or_host);

// The runtime's host when the endpoint setting points at another machine; nullopt when it is
// this machine or the setting is unusable.
std::optional<std::string> remote_ollama_host(app::AppState& state);

}  // namespace mv::ollama
