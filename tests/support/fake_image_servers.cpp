#include "support/fake_image_servers.hpp"

#include <cstdint>

#include "base/text.hpp"

namespace mv::testing::images {

std::string b64(std::string_view bytes) {
  // The length is passed along, so zero bytes inside an image survive. For example, "Man" becomes
  // "TWFu".
  return text::base64_encode(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

// The full qualification matters: a bare route() would find this function again and recurse
// without end.
Route route(std::string method, std::string path, json::Ordered reply) { return ::mv::testing::route(method, path, std::move(reply)); }

Route route_replies(std::string method, std::string path, std::vector<json::Ordered> replies) {
  Route r = route_seq(method, path, std::move(replies));
  r["repeat"] = true;
  return r;
}

json::Ordered hang_reply() { return json::Ordered{{"hang", true}}; }

json::Ordered sd_images(const std::vector<std::string>& images) {
  // Starting from an explicit array makes an empty image list come out as [] rather than null.
  json::Ordered a = json::Ordered::array();
  for (const auto& im : images) a.push_back(b64(im));
  // The info field is a string holding JSON text, not a nested object.
  return json_reply(json::Ordered{{"images", a}, {"info", "{}"}});
}

Route sd_txt2img(const std::vector<std::string>& images) { return route("POST", "/sdapi/v1/txt2img", sd_images(images)); }
Route sd_img2img(const std::vector<std::string>& images) { return route("POST", "/sdapi/v1/img2img", sd_images(images)); }

Route sd_options(double width, double height, std::string model) {
  return route("GET", "/sdapi/v1/options",
               json_reply(json::Ordered{{"width", width}, {"height", height}, {"sd_model_checkpoint", std::move(model)}}));
}

Route sd_interrupt() { return route("POST", "/sdapi/v1/interrupt", json_reply(json::Ordered::object())); }

Route sd_progress(double progress, double eta) {
  return route("GET", "/sdapi/v1/progress", json_reply(json::Ordered{{"progress", progress}, {"eta_relative", eta}}));
}

json::Ordered openai_images(const std::vector<std::string>& images) {
  json::Ordered data = json::Ordered::array();
  for (const auto& im : images) data.push_back(json::Ordered{{"b64_json", b64(im)}});
  return json_reply(json::Ordered{{"created", 1}, {"data", data}});
}

json::Ordered gemini_reply(const std::vector<std::string>& texts, const std::vector<std::string>& images, std::string_view mime,
                           std::string_view finish) {
  json::Ordered parts = json::Ordered::array();
  for (const auto& t : texts) parts.push_back(json::Ordered{{"text", t}});
  for (const auto& im : images) {
    parts.push_back(json::Ordered{{"inlineData", json::Ordered{{"mimeType", std::string(mime)}, {"data", b64(im)}}}});
  }
  json::Ordered cand = json::Ordered::object();
  cand["content"] = json::Ordered{{"parts", parts}, {"role", "model"}};
  cand["finishReason"] = std::string(finish);
  // The explicit array() keeps the single candidate wrapped in a list.
  return json_reply(json::Ordered{{"candidates", json::Ordered::array({cand})}});
}

}  // namespace mv::testing::images
