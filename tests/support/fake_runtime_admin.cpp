/*
 * Builds route scripts for management and probe endpoints by nesting plain JSON values. A body
 * goes into a reply through json_reply or text_reply, the reply into a route that names method and
 * path, and script gathers the routes into text. The endpoint helpers do the first two steps with
 * a fixed path, so their results can be passed straight to script. closed_address stands apart: it
 * asks the system for a loopback port and gives it back.
 */
#include "support/fake_runtime_admin.hpp"

#include <stdexcept>
#include <utility>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace mv::testing {

// The zeroed address leaves the port at 0, which lets the system choose a free one. The socket is
// bound but never listens, so the address suits tests of a refused connection.
std::string closed_address() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("no socket for a free port");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The bind must come first: it assigns the port, and getsockname then overwrites the address
  // with the real one. The descriptor is closed on failure here and on success below.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("no free port");
  }
  // The port is stored in network byte order and has to be converted before it is printed.
  const int port = ntohs(a.sin_port);
  ::close(fd);
  return "http://127.0.0.1:" + std::to_string(port);
}

std::string script(const std::vector<json::Ordered>& routes) {
  json::Ordered s = json::Ordered::object();
  s["routes"] = json::Ordered::array();
  for (const auto& r : routes) s["routes"].push_back(r);
  return json::write(s);
}

// The explicit vector selects the other overload; passing the list on unchanged would call this
// function again without end.
std::string script(std::initializer_list<json::Ordered> routes) { return script(std::vector<json::Ordered>(routes)); }

// A single answer goes under "reply" with a "repeat" flag, whereas route_seq writes a "replies"
// array and no flag.
json::Ordered route(const std::string& method, const std::string& path, json::Ordered reply, bool repeat) {
  json::Ordered r = json::Ordered::object();
  r["method"] = method;
  r["path"] = path;
  r["repeat"] = repeat;
  r["reply"] = std::move(reply);
  return r;
}

json::Ordered route_seq(const std::string& method, const std::string& path, std::vector<json::Ordered> replies) {
  json::Ordered r = json::Ordered::object();
  r["method"] = method;
  r["path"] = path;
  r["replies"] = json::Ordered::array();
  for (auto& rep : replies) r["replies"].push_back(std::move(rep));
  return r;
}

json::Ordered json_reply(json::Ordered body, int status) {
  json::Ordered r = json::Ordered::object();
  r["status"] = status;
  r["headers"] = json::Ordered::array({json::Ordered::array({"Content-Type", "application/json"})});
  r["body_json"] = std::move(body);
  return r;
}

// No headers are written, so the reply states no content type.
json::Ordered text_reply(std::string body, int status) {
  json::Ordered r = json::Ordered::object();
  r["status"] = status;
  r["body"] = std::move(body);
  return r;
}

// Works on its own copy, so the caller's reply can be reused without the delay. A head_delay
// already present is replaced.
json::Ordered delayed(json::Ordered reply, double seconds) {
  reply["head_delay"] = seconds;
  return reply;
}

// The name also fills "model", and the date, digest and format are fixed, so two tags differ only
// in the arguments. Tests should not rely on the digest to tell models apart.
json::Ordered tag(const std::string& name, std::uint64_t size, const std::string& family,
                  const std::string& parameter_size, const std::string& quantization) {
  json::Ordered t = json::Ordered::object();
  t["name"] = name;
  t["model"] = name;
  t["modified_at"] = "2024-05-01T10:00:00.000000+02:00";
  t["size"] = size;
  t["digest"] = "sha256:0123";
  json::Ordered d = json::Ordered::object();
  d["format"] = "gguf";
  d["family"] = family;
  d["parameter_size"] = parameter_size;
  d["quantization_level"] = quantization;
  t["details"] = std::move(d);
  return t;
}

json::Ordered tags(std::vector<json::Ordered> models) {
  json::Ordered body = json::Ordered::object();
  body["models"] = json::Ordered::array();
  for (auto& m : models) body["models"].push_back(std::move(m));
  return route("GET", "/api/tags", json_reply(std::move(body)));
}

json::Ordered version(const std::string& v) {
  json::Ordered body = json::Ordered::object();
  body["version"] = v;
  return route("GET", "/api/version", json_reply(std::move(body)));
}

json::Ordered show(json::Ordered body, int status) { return route("POST", "/api/show", json_reply(std::move(body), status)); }

// Without an error text the body is empty and has no content type. delete_model(404, "gone")
// instead answers 404 with {"error":"gone"}.
json::Ordered delete_model(int status, const std::string& error) {
  if (error.empty()) return route("DELETE", "/api/delete", text_reply("", status));
  json::Ordered body = json::Ordered::object();
  body["error"] = error;
  return route("DELETE", "/api/delete", json_reply(std::move(body), status));
}

// Chunks are plain strings here, and one chunk_delay covers the whole reply. No status is written.
json::Ordered pull(const std::vector<std::string>& lines, bool last_newline, double delay) {
  json::Ordered reply = json::Ordered::object();
  reply["headers"] = json::Ordered::array({json::Ordered::array({"Content-Type", "application/x-ndjson"})});
  reply["chunks"] = json::Ordered::array();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // Only the last line can lose its line feed. With two lines and last_newline false, i = 0
    // gives 1 < 2 and keeps it, i = 1 gives 2 < 2 and drops it, which leaves the reader an
    // unterminated final line.
    const bool newline = last_newline || i + 1 < lines.size();
    reply["chunks"].push_back(lines[i] + (newline ? "\n" : ""));
  }
  reply["chunk_delay"] = delay;
  return route("POST", "/api/pull", std::move(reply));
}

json::Ordered pull_hang() {
  json::Ordered reply = json::Ordered::object();
  reply["hang"] = true;
  return route("POST", "/api/pull", std::move(reply));
}

// The prefix is joined as it stands: "/v1" gives "/v1/models" and an empty one "/models". It
// should therefore not end in a slash.
json::Ordered provider_models(const std::string& prefix, json::Ordered body, int status) {
  return route("GET", prefix + "/models", json_reply(std::move(body), status));
}

json::Ordered provider_models_delayed(const std::string& prefix, json::Ordered body, double seconds) {
  return route("GET", prefix + "/models", delayed(json_reply(std::move(body)), seconds));
}

// Returns only a body, not a route; pass it to provider_models or provider_models_delayed.
json::Ordered model_ids(const std::vector<std::string>& ids) {
  json::Ordered body = json::Ordered::object();
  body["object"] = "list";
  body["data"] = json::Ordered::array();
  for (const auto& id : ids) {
    json::Ordered m = json::Ordered::object();
    m["id"] = id;
    m["object"] = "model";
    body["data"].push_back(std::move(m));
  }
  return body;
}

// The body is a bare array at the top level, with no object around it. An empty list of models
// answers [].
json::Ordered sd_models(const std::string& prefix, const std::vector<std::pair<std::string, std::string>>& models) {
  json::Ordered body = json::Ordered::array();
  for (const auto& [title, name] : models) {
    json::Ordered m = json::Ordered::object();
    m["title"] = title;
    m["model_name"] = name;
    body.push_back(std::move(m));
  }
  return route("GET", prefix + "/sdapi/v1/sd-models", json_reply(std::move(body)));
}

// The text is "Not Found" for every status, so a test should judge by the status alone.
json::Ordered sd_status(const std::string& prefix, const std::string& endpoint, int status) {
  return route("GET", prefix + "/sdapi/v1/" + endpoint, text_reply("Not Found", status));
}

json::Ordered sd_options(const std::string& prefix, json::Ordered body) {
  return route("GET", prefix + "/sdapi/v1/options", json_reply(std::move(body)));
}

}  // namespace mv::testing
