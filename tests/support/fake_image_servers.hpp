#pragma once
// Scripts for the HTTP stand-in (tests/fakes/http_standin.py) that speak the wire formats of
// image providers: a local /sdapi/v1 server (generation, options, models, progress, interrupt),
// the OpenAI-style image API and Gemini's generateContent.
//
//   Standin server(images::script({images::sd_txt2img({png}), images::sd_options(1024, 1024)}));

#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "support/fake_runtime_admin.hpp"

namespace mv::testing::images {

using Route = json::Ordered;

// The stand-in's general script pieces ({"routes": [...]}, JSON replies, a delayed head).
using ::mv::testing::delayed;
using ::mv::testing::json_reply;
using ::mv::testing::script;

// The standard base64 of bytes.
std::string b64(std::string_view bytes);

// A route answering every request (repeat) with this reply.
Route route(std::string method, std::string path, json::Ordered reply);
// A route answering its requests with these replies in order (the last one repeated).
Route route_replies(std::string method, std::string path, std::vector<json::Ordered> replies);

json::Ordered hang_reply();

// /sdapi/v1: the images of one generation reply ({"images": [...]}, each base64).
json::Ordered sd_images(const std::vector<std::string>& images);
Route sd_txt2img(const std::vector<std::string>& images);
Route sd_img2img(const std::vector<std::string>& images);
Route sd_options(double width, double height, std::string model = "sd_xl_base_1.0");
Route sd_interrupt();
Route sd_progress(double progress, double eta);

// OpenAI-style: {"data": [{"b64_json": ...}, ...]}.
json::Ordered openai_images(const std::vector<std::string>& images);
// Gemini: one candidate whose parts are the texts, then the images (base64, MIME type).
json::Ordered gemini_reply(const std::vector<std::string>& texts, const std::vector<std::string>& images,
                           std::string_view mime = "image/png", std::string_view finish = "STOP");

}  // namespace mv::testing::images
