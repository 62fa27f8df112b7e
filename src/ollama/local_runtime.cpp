#include "ollama/local_runtime.hpp"

#include <algorithm>
#include <utility>

#include "app/app_state.hpp"
#include "base/text.hpp"
#include "base/unicode.hpp"
#include "llm/errors.hpp"
#include "providers/config.hpp"

namespace mv::ollama {

namespace {

std::optional<std::string> string_at(const json::Ordered& v, const json::Ordered::json_pointer& p) {
  if (!v.contains(p)) return std::nullopt;
  const json::Ordered& m = v.at(p);
  if (!m.is_string()) return std::nullopt;
  return m.get<std::string>();
}

// A JSON number written as a whole non-negative integer.
std::optional<std::uint64_t> non_negative_integer(const json::Ordered& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

std::string request_body(const json::Value& body) { return json::write(body); }

// A request to the runtime with the 5-second limit on the whole exchange.
http::Request runtime_request(std::string method, std::string url) {
  http::Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.total_timeout = std::chrono::duration_cast<http::Duration>(kRuntimeRequestLimit);
  return r;
}

// Sends the request; the reply when its status is 2xx, else the sentence of the failure.
Result<http::Response> exchange(app::AppState& state, const http::Request& req, std::string_view base) {
  auto client = shared_client(state);
  if (!client) return std::move(client).take_error();
  auto out = client->send(req);
  if (!out) return fail(request_error_text(out.failure(), base));
  if (out->status < 200 || out->status > 299) return fail(error_text(out->status, out->body));
  return std::move(out).value();
}

}  // namespace

// ---- records ---------------------------------------------------------------------------------

std::optional<OllamaModel> OllamaModel::from_tag(const json::Ordered& e) {
  if (!e.is_object()) return std::nullopt;
  auto name = string_at(e, json::Ordered::json_pointer("/name"));
  if (!name) return std::nullopt;
  OllamaModel m;
  m.name = std::move(*name);
  if (auto it = e.find("size"); it != e.end()) m.size = non_negative_integer(*it).value_or(0);
  m.modified_at = string_at(e, json::Ordered::json_pointer("/modified_at")).value_or("");
  m.family = string_at(e, json::Ordered::json_pointer("/details/family"));
  m.parameter_size = string_at(e, json::Ordered::json_pointer("/details/parameter_size"));
  m.quantization = string_at(e, json::Ordered::json_pointer("/details/quantization_level"));
  return m;
}

json::Ordered OllamaModel::to_json() const {
  json::Ordered o = json::Ordered::object();
  o["name"] = name;
  o["size"] = size;
  o["modified_at"] = modified_at;
  o["family"] = json::or_null(family);
  o["parameter_size"] = json::or_null(parameter_size);
  o["quantization"] = json::or_null(quantization);
  return o;
}

json::Ordered OllamaStatus::to_json() const {
  json::Ordered o = json::Ordered::object();
  o["connected"] = connected;
  o["version"] = json::or_null(version);
  o["endpoint"] = endpoint;
  o["error"] = json::or_null(error);
  return o;
}

json::Ordered OllamaModelDetails::to_json() const {
  json::Ordered o = json::Ordered::object();
  o["name"] = name;
  o["capabilities"] = capabilities;
  o["context_length"] = json::or_null(context_length);
  o["license"] = json::or_null(license);
  return o;
}

// ---- reading replies -------------------------------------------------------------------------

std::vector<OllamaModel> parse_tags(const json::Ordered& reply) {
  std::vector<OllamaModel> out;
  if (!reply.is_object()) return out;
  auto it = reply.find("models");
  if (it == reply.end() || !it->is_array()) return out;
  for (const auto& e : *it) {
    if (auto m = OllamaModel::from_tag(e)) out.push_back(std::move(*m));
  }
  return out;
}

OllamaModelDetails parse_show(std::string name, const json::Ordered& reply) {
  OllamaModelDetails d;
  d.name = std::move(name);
  if (!reply.is_object()) return d;

  if (auto it = reply.find("capabilities"); it != reply.end() && it->is_array()) {
    for (const auto& c : *it) {
      if (c.is_string()) d.capabilities.push_back(c.get<std::string>());
    }
  }

  if (auto it = reply.find("model_info"); it != reply.end() && it->is_object() && !it->empty()) {
    // Ascending byte order of the keys; the first key that ends with ".context_length" decides.
    std::vector<std::pair<std::string, const json::Ordered*>> members;
    for (auto m = it->begin(); m != it->end(); ++m) members.emplace_back(m.key(), &m.value());
    std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [key, value] : members) {
      if (std::string_view(key).ends_with(".context_length")) {
        d.context_length = non_negative_integer(*value);
        break;
      }
    }
  }

  if (auto it = reply.find("license"); it != reply.end() && it->is_string()) {
    const std::string text = it->get<std::string>();
    std::string_view rest = text;
    while (true) {
      const auto nl = rest.find('\n');
      const std::string_view piece = unicode::trim(rest.substr(0, nl));
      if (!piece.empty()) {
        d.license = std::string(piece);
        break;
      }
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
  }
  return d;
}

// ---- requests --------------------------------------------------------------------------------

Result<http::Client> shared_client(app::AppState& state) {
  if (!state.web_client) return fail("The program's HTTP client is not available.");
  return *state.web_client;
}

Result<std::vector<OllamaModel>> list_tags(app::AppState& state) {
  auto base = providers::ollama_endpoint(state);
  if (!base) return std::move(base).take_error();
  auto reply = exchange(state, runtime_request("GET", *base + "/api/tags"), *base);
  if (!reply) return std::move(reply).take_error();
  auto parsed = json::parse(reply->body);
  if (!parsed) return fail("Unexpected reply from Ollama: " + parsed.error());
  return parse_tags(*parsed);
}

OllamaStatus status(app::AppState& state) {
  OllamaStatus s;
  auto base = providers::ollama_endpoint(state);
  if (!base) {
    s.endpoint = std::string(providers::kDefaultEndpoint);
    s.error = base.error();
    return s;
  }
  s.endpoint = *base;
  auto reply = exchange(state, runtime_request("GET", *base + "/api/version"), *base);
  if (!reply) {
    s.error = reply.error();
    return s;
  }
  auto parsed = json::parse(reply->body);
  if (!parsed) {
    s.error = "Unexpected reply from " + *base + ": " + parsed.error();
    return s;
  }
  if (parsed->is_object()) {
    if (auto it = parsed->find("version"); it != parsed->end() && it->is_string()) s.version = it->get<std::string>();
  }
  s.connected = s.version.has_value();
  return s;
}

Result<OllamaModelDetails> show(app::AppState& state, std::string_view name) {
  auto base = providers::ollama_endpoint(state);
  if (!base) return std::move(base).take_error();
  http::Request req = runtime_request("POST", *base + "/api/show");
  req.headers = {{"Content-Type", "application/json"}};
  req.body = request_body(json::Value{{"model", std::string(name)}});
  auto reply = exchange(state, req, *base);
  if (!reply) return std::move(reply).take_error();
  auto parsed = json::parse(reply->body);
  if (!parsed) return fail("Unexpected reply from Ollama: " + parsed.error());
  return parse_show(std::string(name), *parsed);
}

// ---- failure sentences ------------------------------------------------------------------------

std::string status_text(int status) {
  struct Phrase {
    int code;
    const char* text;
  };
  static constexpr Phrase kPhrases[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {103, "Early Hints"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  for (const auto& p : kPhrases) {
    if (p.code == status) return std::to_string(status) + " " + p.text;
  }
  return std::to_string(status) + " <unknown status code>";
}

std::string error_text(int status, std::string_view body) {
  std::string detail;
  auto parsed = json::parse(body);
  if (parsed && parsed->is_object() && parsed->contains("error") && (*parsed)["error"].is_string()) {
    detail = (*parsed)["error"].get<std::string>();
  } else {
    detail = unicode::truncate(unicode::trim(unicode::lossy(body)), 300);
  }
  if (detail.empty()) return "Ollama returned HTTP " + status_text(status);
  return "Ollama: " + detail + " (HTTP " + status_text(status) + ")";
}

std::string request_error_text(const Error& failure, std::string_view base) {
  // A user:password in the endpoint never reaches a sentence.
  const std::string b = text::strip_url_credentials(base);
  if (failure.detail().fault == Fault::connect ||
      (failure.code == ErrorCode::timed_out && failure.detail().timeout == http::TimeoutKind::connect))
    return "Could not connect to Ollama at " + b + ". Is it running?";
  if (failure.code == ErrorCode::timed_out) return "Ollama at " + b + " did not respond in time.";
  return text::strip_url_credentials("Ollama request failed: " +
                                     (failure.detail().cause.empty() ? failure.text : failure.detail().cause));
}

// ---- hosts -----------------------------------------------------------------------------------

std::string endpoint_host(std::string_view url) {
  std::string_view rest = url;
  if (auto p = rest.find("://"); p != std::string_view::npos) rest.remove_prefix(p + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  std::string_view host;
  if (rest.starts_with('[')) {
    rest.remove_prefix(1);
    host = rest.substr(0, rest.find(']'));
  } else {
    host = rest.substr(0, rest.find(':'));
  }
  return text::ascii_lower(host);
}

namespace {

// Exactly four decimal parts of 0..255 without leading zeros; the first part, or nullopt.
std::optional<int> ipv4_first_part(std::string_view host) {
  int parts = 0;
  int first = -1;
  std::size_t pos = 0;
  while (true) {
    const std::size_t dot = host.find('.', pos);
    const std::string_view part = host.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos);
    if (part.empty() || part.size() > 3) return std::nullopt;
    if (part.size() > 1 && part[0] == '0') return std::nullopt;
    int value = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + (c - '0');
    }
    if (value > 255) return std::nullopt;
    if (parts == 0) first = value;
    ++parts;
    if (dot == std::string_view::npos) break;
    pos = dot + 1;
  }
  if (parts != 4) return std::nullopt;
  return first;
}

}  // namespace

bool is_loopback_host(std::string_view url_or_host) {
  const std::string host = endpoint_host(url_or_host);
  if (host == "localhost") return true;
  if (host.size() > 9 && std::string_view(host).ends_with(".localhost")) return true;
  if (host.size() > 15) return false;
  if (host == "::1") return true;
  const auto first = ipv4_first_part(host);
  return first && *first == 127;
}

std::optional<std::string> remote_ollama_host(app::AppState& state) {
  auto base = providers::ollama_endpoint(state);
  if (!base) return std::nullopt;
  if (is_loopback_host(*base)) return std::nullopt;
  return endpoint_host(*base);
}

}  // namespace mv::ollama
