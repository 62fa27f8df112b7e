#pragma once
// The probe of a local image server (a provider of the "sdwebui" preset: Stable Diffusion WebUI,
// Draw Things and the like, speaking the /sdapi/v1 HTTP API under the provider's base URL).
//
// The server is asked for its checkpoints ("/sdapi/v1/sd-models"); when that gives nothing
// usable, for its options ("/sdapi/v1/options"), which tell at least that an image server
// answers and which model it has loaded. No key and no extra header is sent; a user name and
// password written into the base URL go as HTTP Basic authorisation.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/http_client.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "providers/config.hpp"

namespace mv::images {

// The limit on each of the two model requests.
inline constexpr std::chrono::seconds kModelRequestLimit{4};

// The ratios the image page offers for Gemini and every local model, in this order.
inline const std::vector<std::string>& all_aspect_ratios() {
  static const std::vector<std::string> r{"1:1", "2:3", "3:2", "3:4", "4:3", "4:5", "5:4", "9:16", "16:9", "21:9"};
  return r;
}

// One image model the image page offers. JSON keys in this order.
struct ImageModel {
  std::string id;     // "<provider id>::<model>"
  std::string model;  // the name to send back ("default" for a local server: the loaded one)
  std::string label;  // the name to show
  std::string provider_id;
  std::string provider_name;
  bool supports_edit = true;
  std::vector<std::string> aspect_ratios;
  bool local = false;
  json::Ordered to_json() const;
};

// A local server's model: every ratio, editing, local.
ImageModel local_image_model(const providers::ProviderConfig& provider, std::string model, std::string label);

// The health of one local image server. JSON keys in this order.
struct LocalImageStatus {
  std::string provider_id;
  std::string provider_name;
  std::string base_url;  // as configured, without a user name and password
  bool ok = false;
  std::uint32_t model_count = 0;
  std::optional<std::string> error;
  json::Ordered to_json() const;
};

// The base URL with every trailing "/" removed.
std::string server_base(std::string_view base_url);

// The text for a server that gave no reply to one of the short requests.
std::string local_server_error(std::string_view name, std::string_view base, const Error& failure);

// The server's models (never empty), or one failure sentence.
Result<std::vector<ImageModel>> sdwebui_models(const http::Client& client, const providers::ProviderConfig& provider);

// sdwebui_models as a health line. Measures no time.
LocalImageStatus sdwebui_probe(const http::Client& client, const providers::ProviderConfig& provider);

}  // namespace mv::images
