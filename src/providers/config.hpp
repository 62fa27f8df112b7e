#pragma once
// Cloud provider configurations and model ids.
//
// A model id names either a model of the local runtime (a bare id such as "llama3.1:8b") or a
// model of a configured cloud provider ("<provider id>::<model>"). The id is split at its FIRST
// "::" and counts as a provider id only with at least one character on each side, so "::x" and
// "x::" are bare ids and "prov::org::m" is model "org::m" of provider "prov".
//
// The provider list is the setting "providers" (a JSON array of ProviderConfig); the local
// runtime's base address is the setting "endpoint". A provider's API key never sits in its
// record: it lives in the secret store under "provider:<id>".

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/http_client.hpp"
#include "base/json.hpp"
#include "base/result.hpp"

namespace mv::app {
class AppState;
}

namespace mv::providers {

// The local runtime's address when the "endpoint" setting gives none.
inline constexpr std::string_view kDefaultEndpoint = "http://127.0.0.1:11434";
// The Anthropic API's registrable domain: hosts equal to it or below it get "anthropic-version".
inline constexpr std::string_view kAnthropicDomain = "anthropic.com";
inline constexpr std::string_view kAnthropicVersion = "2023-06-01";
// Sent as "X-Title" to OpenRouter: the product's full name.
inline constexpr std::string_view kProductTitle = "Morrowvane Vesk Edition";

// Preset ids this module tells apart.
inline constexpr std::string_view kPresetOpenRouter = "openrouter";
inline constexpr std::string_view kPresetSdWebUi = "sdwebui";
inline constexpr std::string_view kPresetCustom = "custom";

// One configured cloud provider. JSON keys in this order; the first five are required.
struct ProviderConfig {
  std::string id;
  std::string name;
  std::string preset;
  std::string base_url;
  bool enabled = false;
  // Extra request headers, ordered by name (byte order). Absent and null both mean none.
  std::optional<std::map<std::string, std::string>> extra_headers;
  // Model ids typed in by hand. Absent and null both mean none.
  std::optional<std::vector<std::string>> manual_models;

  static ProviderConfig from_json(const json::Ordered& v);  // throws json::DecodeError
  // The five required keys always; extra_headers and manual_models only when present.
  json::Ordered to_json() const;
};

// The secret-store id of a provider's API key: "provider:<id>".
std::string key_id(std::string_view provider_id);

// Reads the value of the "providers" setting: the providers in stored order, or the reader's
// error. One bad element (a missing required key, a value of the wrong type) fails the whole
// list. Unknown keys are ignored.
Result<std::vector<ProviderConfig>> from_setting(const json::Value& value);
Result<std::vector<ProviderConfig>> from_setting(const json::Ordered& value);

// A model id split into its provider and model parts.
struct ProviderModelId {
  std::string provider;
  std::string model;
};
// The parts of a provider model id, or nullopt for a bare (local) id.
std::optional<ProviderModelId> split_model_id(std::string_view model_id);

// Everything a call to one cloud provider needs. Built only by default_headers.
struct ResolvedProvider {
  std::string name;      // display name
  std::string base_url;  // as configured (trailing slashes are cut when a request URL is made)
  // Headers every call to this provider adds, after its Authorization header.
  http::Headers headers;
  std::string model;  // the model name at the provider; empty for a model-list request
  // Absent only for a "custom" provider without a saved key.
  std::optional<std::string> api_key;
};

// The local runtime, at this (normalised) base address.
struct LocalTarget {
  std::string endpoint;
};

// What a run calls: the local runtime or a configured provider with its key.
using ModelTarget = std::variant<LocalTarget, ResolvedProvider>;

// Builds the header list of a provider: "X-Title" for OpenRouter, "anthropic-version" for hosts
// of the Anthropic API, then the extra headers in name order, each replacing any earlier header
// of the same name (ASCII case ignored). Refuses, naming the provider, a header name or value or
// an API key that holds a line break or a NUL character, since it could not be sent as one
// header.
Result<ResolvedProvider> default_headers(const ProviderConfig& config, std::optional<std::string> api_key,
                                         std::string model);

// The full header list of one request: "Authorization: Bearer <key>" when there is a key, then
// the provider's headers. A provider header whose name is already in the list (such as an extra
// "authorization") replaces the earlier one, so no name is ever sent twice.
http::Headers request_headers(const ResolvedProvider& provider);

// base_url with every trailing "/" cut, then path ("/chat/completions", "/models").
std::string request_url(std::string_view base_url, std::string_view path);

// The lower-cased host of an absolute URL read as browsers read it, or nullopt when it does not
// parse or has no host.
std::optional<std::string> url_host(std::string_view url);

// The local runtime's address from the value of the "endpoint" setting (nullopt when unset):
// the default when it is unset, not a string or blank; else the trimmed text with trailing
// slashes cut, which must start with http:// or https:// and name a host.
Result<std::string> endpoint_from_setting(const std::optional<json::Value>& value);

// endpoint_from_setting over the stored "endpoint" setting.
Result<std::string> ollama_endpoint(app::AppState& state);

// Resolves a model id: a bare id to the local runtime, a provider id to the configured, enabled,
// chat-capable provider with its headers and key. Every refusal is one sentence for the user.
// Reads the settings (database lock for the read only), then the secret store.
Result<ModelTarget> resolve_model_provider(app::AppState& state, std::string_view model_id);

}  // namespace mv::providers
