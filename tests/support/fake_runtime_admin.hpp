#pragma once
// Script builders for the HTTP stand-in (tests/fakes/http_standin.py) speaking the local model
// runtime's model-management API (/api/tags, /api/version, /api/show, /api/delete, streamed
// /api/pull), an OpenAI-style provider's GET /models, and a local image server's /sdapi/v1
// probe endpoints.
//
//   Standin s(script({version("0.5.1"), tags({tag("llama3:8b", 4700000000)})}));
//   s.set_script(script({pull({R"({"status":"pulling manifest"})", R"({"status":"success"})"})}));

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "base/json.hpp"

namespace mv::testing {

// "http://127.0.0.1:PORT" of a port on which nothing listens (bound once, then closed).
std::string closed_address();

// A whole script of routes, as JSON text.
std::string script(std::initializer_list<json::Ordered> routes);
std::string script(const std::vector<json::Ordered>& routes);

// One route answering every request with `reply` (repeat) or with `replies` in order.
json::Ordered route(const std::string& method, const std::string& path, json::Ordered reply, bool repeat = true);
json::Ordered route_seq(const std::string& method, const std::string& path, std::vector<json::Ordered> replies);

// Replies.
json::Ordered json_reply(json::Ordered body, int status = 200);
json::Ordered text_reply(std::string body, int status);
// The same reply, held back for `seconds` before its head is sent.
json::Ordered delayed(json::Ordered reply, double seconds);

// ---- the local runtime -------------------------------------------------------------------

// One element of /api/tags with a details object.
json::Ordered tag(const std::string& name, std::uint64_t size, const std::string& family = "llama",
                  const std::string& parameter_size = "8B", const std::string& quantization = "Q4_K_M");
// GET /api/tags answering {"models": [...]}.
json::Ordered tags(std::vector<json::Ordered> models);
// GET /api/version answering {"version": v}.
json::Ordered version(const std::string& v);
// POST /api/show answering body.
json::Ordered show(json::Ordered body, int status = 200);
// DELETE /api/delete answering status (a JSON {"error": ..} body when error is not empty).
json::Ordered delete_model(int status, const std::string& error = "");
// POST /api/pull streaming the lines (each followed by a line feed unless last_newline is false
// for the final one), one chunk per line, `delay` seconds apart.
json::Ordered pull(const std::vector<std::string>& lines, bool last_newline = true, double delay = 0);
// POST /api/pull that never answers.
json::Ordered pull_hang();

// ---- cloud providers -----------------------------------------------------------------------

// GET <prefix>/models answering body (any of the accepted shapes: {"data": [...]},
// {"models": [...]}, or a bare array).
json::Ordered provider_models(const std::string& prefix, json::Ordered body, int status = 200);
// The same reply, delayed.
json::Ordered provider_models_delayed(const std::string& prefix, json::Ordered body, double seconds);
// {"data": [{"id": ..}, ...]}
json::Ordered model_ids(const std::vector<std::string>& ids);

// ---- local image servers -----------------------------------------------------------------

// GET <prefix>/sdapi/v1/sd-models answering an array of {"title", "model_name"}.
json::Ordered sd_models(const std::string& prefix, const std::vector<std::pair<std::string, std::string>>& models);
// GET <prefix>/sdapi/v1/sd-models or options answering a status with a text body.
json::Ordered sd_status(const std::string& prefix, const std::string& endpoint, int status);
// GET <prefix>/sdapi/v1/options answering body.
json::Ordered sd_options(const std::string& prefix, json::Ordered body);

}  // namespace mv::testing
