/*
 * Reads provider records out of the settings and turns a model id into the address, headers and
 * key that a call needs. A bare id leads to the checked local endpoint; a provider id leads
 * through the stored list and the secret store to default_headers, which refuses text that would
 * break a header. request_headers and request_url then make one request's headers and address from
 * the resolved provider. No state is kept between calls, so changed settings count from the next
 * call on.
 */
#include "providers/config.hpp"

#include <algorithm>

#include "app/app_state.hpp"
#include "base/text.hpp"
#include "base/unicode.hpp"
#include "base/url_host.hpp"
#include "providers/secrets.hpp"

namespace mv::providers {

namespace {

// The length 3 is needed: without it the view would end at the NUL and only line breaks would be
// found.
bool has_line_break_or_nul(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != s.npos; }

// Appends (name, value) after removing every earlier entry of the same name, ASCII case ignored.
void put_header(http::Headers& headers, const std::string& name, const std::string& value) {
  // A replaced header also moves to the end of the list, under the spelling of the newer name.
  std::erase_if(headers, [&](const auto& h) { return text::iequals(h.first, name); });
  headers.emplace_back(name, value);
}

// Expects a lower-cased host, as url_host gives. In "api.anthropic.com" (17 characters, the domain
// being 13) the character at 17 - 13 - 1 = 3 is the dot, so it matches; "notanthropic.com" has a
// "t" before the domain and does not. The size check keeps that index from going below zero.
bool is_anthropic_host(std::string_view host) {
  if (host == kAnthropicDomain) return true;
  return host.size() > kAnthropicDomain.size() && host.ends_with(kAnthropicDomain) &&
         host[host.size() - kAnthropicDomain.size() - 1] == '.';
}

std::string_view cut_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

}  // namespace

// ---- records -------------------------------------------------------------------------------

ProviderConfig ProviderConfig::from_json(const json::Ordered& v) {
  // The required keys are read in this order, so a record lacking both name and base_url is
  // reported for name.
  json::Fields f(v, "struct ProviderConfig");
  ProviderConfig c;
  c.id = f.req<std::string>("id");
  c.name = f.req<std::string>("name");
  c.preset = f.req<std::string>("preset");
  c.base_url = f.req<std::string>("base_url");
  c.enabled = f.req<bool>("enabled");
  c.extra_headers = f.opt<std::map<std::string, std::string>>("extra_headers");
  c.manual_models = f.opt<std::vector<std::string>>("manual_models");
  return c;
}

json::Ordered ProviderConfig::to_json() const {
  json::Ordered o = json::Ordered::object();
  o["id"] = id;
  o["name"] = name;
  o["preset"] = preset;
  o["base_url"] = base_url;
  o["enabled"] = enabled;
  // A map that is present but empty is written as {}, so it stays distinct from an absent one when
  // read back.
  if (extra_headers) {
    json::Ordered h = json::Ordered::object();
    for (const auto& [k, val] : *extra_headers) h[k] = val;
    o["extra_headers"] = std::move(h);
  }
  if (manual_models) o["manual_models"] = *manual_models;
  return o;
}

std::string key_id(std::string_view provider_id) { return "provider:" + std::string(provider_id); }

Result<std::vector<ProviderConfig>> from_setting(const json::Ordered& value) {
  if (!value.is_array()) {
    return fail(ErrorCode::io, "The saved provider list could not be read: invalid type: " + json::describe(value) +
                                   ", expected a sequence.");
  }
  std::vector<ProviderConfig> out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    // The exception ends here: callers get a failed Result and need no handler for a DecodeError.
    try {
      out.push_back(ProviderConfig::from_json(value[i]));
    } catch (const json::DecodeError& e) {
      // Entries are counted from 1 in the message, so index 2 is reported as entry 3.
      return fail(ErrorCode::io,
                  "The saved provider list could not be read (entry " + std::to_string(i + 1) + ": " + e.what() + ").");
    }
  }
  return out;
}

// Converts first, so both overloads share one reader and its error texts.
Result<std::vector<ProviderConfig>> from_setting(const json::Value& value) {
  return from_setting(json::to_ordered(value));
}

// ---- model ids and headers -----------------------------------------------------------------

std::optional<ProviderModelId> split_model_id(std::string_view model_id) {
  const auto sep = model_id.find("::");
  // The last test refuses an empty model part: "x::" has sep 1 and size 3, and 1 + 2 >= 3. "a::b"
  // passes with 3 < 4.
  if (sep == std::string_view::npos || sep == 0 || sep + 2 >= model_id.size()) return std::nullopt;
  return ProviderModelId{std::string(model_id.substr(0, sep)), std::string(model_id.substr(sep + 2))};
}

std::optional<std::string> url_host(std::string_view url) {
  auto host = url_host_of(url);
  // An empty host counts as none, so callers have a single case to test.
  if (!host || host->empty()) return std::nullopt;
  return host;
}

Result<ResolvedProvider> default_headers(const ProviderConfig& config, std::optional<std::string> api_key,
                                         std::string model) {
  ResolvedProvider r;
  // The built-in headers go in before the extra ones because put_header lets the later entry win,
  // which allows a configuration to override them.
  if (config.preset == kPresetOpenRouter) put_header(r.headers, "X-Title", std::string(kProductTitle));
  // Decided by the address and not by the preset, so a custom provider pointing at this domain
  // gets the header too.
  if (auto host = url_host(config.base_url); host && is_anthropic_host(*host))
    put_header(r.headers, "anthropic-version", std::string(kAnthropicVersion));
  if (config.extra_headers) {
    for (const auto& [name, value] : *config.extra_headers) {
      // The name is checked before the value because the message about a bad value quotes the
      // name.
      if (has_line_break_or_nul(name))
        return fail(config.name +
                    " has an extra header whose name holds a line break or a NUL character. Fix it in Settings > "
                    "Providers.");
      // The value is not quoted: it may be a credential.
      if (has_line_break_or_nul(value))
        return fail("The extra header \"" + name + "\" of " + config.name +
                    " holds a line break or a NUL character in its value. Fix it in Settings > Providers.");
      put_header(r.headers, name, value);
    }
  }
  // The message names the provider but leaves the key out.
  if (api_key && has_line_break_or_nul(*api_key))
    return fail("The API key saved for " + config.name +
                " holds a line break or a NUL character. Save it again in Settings > Cloud providers.");
  r.name = config.name;
  r.base_url = config.base_url;
  r.model = std::move(model);
  r.api_key = std::move(api_key);
  return r;
}

http::Headers request_headers(const ResolvedProvider& provider) {
  http::Headers out;
  // Must come before the provider's headers: appended after them, it would stand beside an extra
  // "authorization" header instead of being replaced by it.
  if (provider.api_key) out.emplace_back("Authorization", "Bearer " + *provider.api_key);
  for (const auto& [name, value] : provider.headers) put_header(out, name, value);
  return out;
}

// The path brings its own slash: a base ending in "/v1/" and "/models" give "/v1/models", with no
// doubled slash.
std::string request_url(std::string_view base_url, std::string_view path) {
  std::string out(cut_trailing_slashes(base_url));
  out += path;
  return out;
}

// ---- the local runtime's address -----------------------------------------------------------

Result<std::string> endpoint_from_setting(const std::optional<json::Value>& value) {
  if (!value || !value->is_string()) return std::string(kDefaultEndpoint);
  // raw refers into value, and trimmed and cut are views of the same text, so the result is copied
  // into a new string on return.
  const std::string& raw = value->get_ref<const std::string&>();
  const std::string_view trimmed = unicode::trim(raw);
  if (trimmed.empty()) return std::string(kDefaultEndpoint);
  const std::string_view cut = cut_trailing_slashes(trimmed);
  // The stored text is quoted as it stands, except for any user:pass@ in it.
  const std::string shown = text::strip_url_credentials(raw);
  // The scheme is looked for before the slashes are cut, so that "http://" alone reads as an
  // address without a host rather than one without a scheme.
  std::string_view rest;
  if (trimmed.starts_with("http://")) rest = cut_trailing_slashes(trimmed.substr(7));
  else if (trimmed.starts_with("https://")) rest = cut_trailing_slashes(trimmed.substr(8));
  else
    return fail(ErrorCode::invalid,
                "Invalid Ollama endpoint \"" + shown + "\": it must start with http:// or https://");
  bool blank = false;
  for (std::size_t pos = 0; pos < rest.size() && !blank;) blank = unicode::is_white_space(unicode::next(rest, pos));
  if (rest.empty() || rest.front() == '/' || blank)
    return fail(ErrorCode::invalid, "Invalid Ollama endpoint \"" + shown + "\": missing or malformed host");
  return std::string(cut);
}

Result<std::string> ollama_endpoint(app::AppState& state) {
  return endpoint_from_setting(state.settings_get("endpoint"));
}

// ---- resolution ----------------------------------------------------------------------------

Result<ModelTarget> resolve_model_provider(app::AppState& state, std::string_view model_id) {
  auto parts = split_model_id(model_id);
  // A bare id is settled here without reading the provider list or the secret store.
  if (!parts) {
    auto endpoint = ollama_endpoint(state);
    if (!endpoint) return std::move(endpoint).take_error();
    return ModelTarget{LocalTarget{std::move(*endpoint)}};
  }

  std::vector<ProviderConfig> providers;
  // A list that cannot be read counts as empty, so its ids end in the message that the provider no
  // longer exists.
  if (auto stored = state.settings_get("providers")) {
    if (auto list = from_setting(*stored)) providers = std::move(*list);
  }
  const auto it =
      std::find_if(providers.begin(), providers.end(), [&](const auto& p) { return p.id == parts->provider; });
  if (it == providers.end())
    return fail(ErrorCode::not_found, "The provider \"" + parts->provider + "\" no longer exists. Pick another model.");
  const ProviderConfig& config = *it;
  // The checks that need only the record come first, so the secret store is asked only for a
  // provider that could be used for chat.
  if (!config.enabled) return fail(config.name + " is disabled. Enable it in Settings > Providers.");
  if (config.preset == kPresetSdWebUi)
    return fail(config.name + " only makes images (Image Studio). Pick a chat model.");

  // Every failure of the store reads as no key; an empty key is no key.
  std::optional<std::string> key = secrets::get(state, key_id(config.id));
  // Left in place, an empty key would pass the check below and be sent as a "Bearer" header with
  // nothing after it.
  if (key && key->empty()) key.reset();
  if (!key && config.preset != kPresetCustom)
    return fail(ErrorCode::refused, "No API key saved for " + config.name + ". Add one in Settings > Cloud providers.");

  // The result holds its own strings, so nothing in it refers to the local provider list after the
  // return.
  auto resolved = default_headers(config, std::move(key), std::move(parts->model));
  if (!resolved) return std::move(resolved).take_error();
  return ModelTarget{std::move(*resolved)};
}

}  // namespace mv::providers
