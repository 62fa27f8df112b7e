/*
 * Finds out which models a local /sdapi/v1 server offers and shapes the answer as model entries or
 * as a health line. The checkpoint list is asked for first; if it yields nothing usable, the
 * options endpoint decides, and a success status there gives one entry for the model now loaded.
 * The probe goes through the same steps as the model list, so both agree on when a server counts
 * as running. Credentials in the base URL stay in the requests but are stripped from messages and
 * from the status.
 */
#include "images/sdwebui_probe.hpp"

#include <utility>

#include "base/text.hpp"
#include "base/unicode.hpp"
#include "llm/errors.hpp"

namespace mv::images {

namespace {

// The limit holds for one request; sdwebui_models may send two, so its wait can reach twice that.
http::Request short_request(std::string url) {
  http::Request r;
  r.method = "GET";
  r.url = std::move(url);
  r.total_timeout = std::chrono::duration_cast<http::Duration>(kModelRequestLimit);
  return r;
}

// A member of another type is treated like an absent one.
std::optional<std::string> string_member(const json::Ordered& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The checkpoints of an sd-models answer; empty when it holds nothing usable.
std::vector<ImageModel> checkpoints(const providers::ProviderConfig& provider, const http::Response& r) {
  // A bad status, a body that is not JSON and one that is not an array all give this empty list,
  // which sends sdwebui_models on to the options endpoint.
  std::vector<ImageModel> out;
  if (r.status < 200 || r.status > 299) return out;
  auto parsed = json::parse(r.body);
  if (!parsed || !parsed->is_array()) return out;
  for (const auto& e : *parsed) {
    if (!e.is_object()) continue;
    auto title = string_member(e, "title");
    auto name = string_member(e, "model_name");
    // Either name can stand in for the other, and an entry with neither is skipped. The title
    // becomes the model and the name its label: title "a.safetensors [1f]" with model_name "a"
    // shows as "a", while an entry with only model_name "a" uses "a" for both.
    if (!title && !name) continue;
    if (!title) title = name;
    if (!name) name = title;
    out.push_back(local_image_model(provider, std::move(*title), std::move(*name)));
  }
  return out;
}

// The loaded model's name from an options answer: "model" when present (a text, else none),
// otherwise "sd_model_checkpoint"; trimmed.
std::optional<std::string> loaded_model(const std::string& body) {
  auto parsed = json::parse(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  std::optional<std::string> name;
  if (parsed->contains("model")) name = string_member(*parsed, "model");
  else name = string_member(*parsed, "sd_model_checkpoint");
  if (!name) return std::nullopt;
  return std::string(unicode::trim(*name));
}

}  // namespace

json::Ordered ImageModel::to_json() const {
  json::Ordered o = json::Ordered::object();
  o["id"] = id;
  o["model"] = model;
  o["label"] = label;
  o["provider_id"] = provider_id;
  o["provider_name"] = provider_name;
  o["supports_edit"] = supports_edit;
  o["aspect_ratios"] = aspect_ratios;
  o["local"] = local;
  return o;
}

ImageModel local_image_model(const providers::ProviderConfig& provider, std::string model, std::string label) {
  ImageModel m;
  // Built first, because the next line moves the model away.
  m.id = provider.id + "::" + model;
  m.model = std::move(model);
  m.label = std::move(label);
  m.provider_id = provider.id;
  m.provider_name = provider.name;
  m.supports_edit = true;
  m.aspect_ratios = all_aspect_ratios();
  m.local = true;
  return m;
}

json::Ordered LocalImageStatus::to_json() const {
  json::Ordered o = json::Ordered::object();
  o["provider_id"] = provider_id;
  o["provider_name"] = provider_name;
  o["base_url"] = base_url;
  o["ok"] = ok;
  o["model_count"] = model_count;
  o["error"] = json::or_null(error);
  return o;
}

std::string server_base(std::string_view base_url) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  return std::string(base_url);
}

std::string local_server_error(std::string_view name, std::string_view base, const Error& failure) {
  // A user name and password written into the base URL never appear in a message.
  const std::string shown = text::strip_url_credentials(base);
  // A refused connection and a time-out get advice of their own, as the remedy differs: start the
  // app with its API on, or wait for it to finish.
  if (failure.detail().fault == Fault::connect) {
    return std::string(name) + " isn't running at " + shown +
           ". Draw Things: open Settings, turn on API Server and set its protocol to HTTP (port 7860). Stable "
           "Diffusion WebUI, Forge or SD.Next: start it with the --api option. Then try again.";
  }
  if (failure.code == ErrorCode::timed_out) {
    return std::string(name) + " at " + shown +
           " did not answer in time. It may be busy with another job; check the app and try again.";
  }
  // The whole sentence is stripped here, as the general error text may quote the URL.
  return text::strip_url_credentials(llm::http_error_text(name, failure));
}

// A success holds at least one model: either the checkpoints, or the single fallback entry at the
// end.
Result<std::vector<ImageModel>> sdwebui_models(const http::Client& client, const providers::ProviderConfig& provider) {
  const std::string base = server_base(provider.base_url);

  auto models = client.send(short_request(base + "/sdapi/v1/sd-models"));
  // A request that gets no reply ends the attempt, without a second wait on the same server. A
  // reply with an error status does not: it leads to the fallback below.
  if (!models) return fail(ErrorCode::unavailable, local_server_error(provider.name, base, models.failure()));
  if (auto list = checkpoints(provider, *models); !list.empty()) return list;

  auto options = client.send(short_request(base + "/sdapi/v1/options"));
  if (!options) return fail(ErrorCode::unavailable, local_server_error(provider.name, base, options.failure()));
  if (options->status < 200 || options->status > 299) {
    return fail(ErrorCode::unavailable,
                "Something answered at " + text::strip_url_credentials(base) + " (HTTP " +
                    std::to_string(options->status) +
                    ") but it doesn't look like an image server. Draw Things: turn on API Server with protocol HTTP. "
                    "Stable Diffusion WebUI: start it with --api.");
  }
  // The status alone has settled that the server is usable. A body without a readable model name
  // only costs the label its detail, giving "Current model" and not an error.
  const auto name = loaded_model(options->body);
  const std::string label = name && !name->empty() ? "Current model (" + *name + ")" : "Current model";
  return std::vector<ImageModel>{local_image_model(provider, "default", label)};
}

LocalImageStatus sdwebui_probe(const http::Client& client, const providers::ProviderConfig& provider) {
  LocalImageStatus s;
  s.provider_id = provider.id;
  s.provider_name = provider.name;
  s.base_url = text::strip_url_credentials(provider.base_url);
  auto models = sdwebui_models(client, provider);
  if (models) {
    s.ok = true;
    // Counts 1 when only the fallback entry was available, so this is the number of choices
    // offered and not of checkpoints installed.
    s.model_count = static_cast<std::uint32_t>(models->size());
  } else {
    s.error = models.error();
  }
  return s;
}

}  // namespace mv::images
