#pragma once
// The image generation engine: one prompt (and optional input images) into one to four images
// through an OpenAI-style image API, the Gemini API or a local /sdapi/v1 image server. It keeps
// no state, saves nothing, and stops at once when its cancel token fires (every transfer in
// flight is ended, and no later request is sent).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.hpp"
#include "base/http_client.hpp"
#include "base/json.hpp"
#include "base/result.hpp"

namespace mv::app {
class AppState;
}

namespace mv::images {

// The request dialect a provider speaks.
enum class ImageProviderKind { gemini, openai, sdwebui };

// An image provider ready for requests; base_url may carry credentials, so it is never shown
// as it is.
struct ResolvedImageProvider {
  std::string base_url;  // trailing "/" removed (and "/openai" for Gemini); may hold user:pass@
  std::string api_key;   // empty for a local server
  std::string id;
  std::string name;
  ImageProviderKind kind = ImageProviderKind::openai;
};

// An image sent with a request (for editing), as bytes with its type.
struct InputImage {
  std::string mime;
  std::string bytes;
  std::string name;
};

// A local server's own settings.
struct LocalImageOptions {
  std::optional<std::int64_t> seed;  // absent or negative: random
  std::optional<std::string> negative_prompt;
  std::optional<std::uint32_t> steps;
};

// One generated image, as encoded bytes with its type.
struct GeneratedImage {
  std::string bytes;
  std::string mime;
};

// What a generation gives: at least one image, and any text the model wrote.
struct GenerationOutput {
  std::vector<GeneratedImage> images;  // never empty
  std::optional<std::string> text_reply;
};

// The sentence of a reply whose image data does not decode.
inline constexpr const char* kUndecodableImageText = "The provider sent image data that could not be decoded.";

// ---- helpers -----------------------------------------------------------------------------------

// Whether text holds a control character (U+0000 to U+001F, U+007F to U+009F).
bool has_control_char(std::string_view text);
// Standard base64 with canonical "=" padding, white space at both ends allowed.
Result<std::string> decode_base64_image(std::string_view text);
// "a:b" with both sides decimal numbers above 0: a / b.
std::optional<double> parse_ratio(std::string_view text);
// Two parts of one or two ASCII digits around one colon ("0:0" passes).
bool valid_aspect_ratio(std::string_view text);
// "1024x1024", "1536x1024", "1024x1536" or "auto".
std::string openai_size(const std::optional<std::string>& ratio);
// 512, 1024 or 768 by the model's name.
std::uint32_t base_side_for_model(std::string_view model);
struct LocalSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
// The size sent to a local server for a base side and a ratio: multiples of 64 in 128..2048.
LocalSize local_size(double base, double ratio);
// The seed of image i: (seed + i) mod 2^32 for a seed of 0 or more, else -1.
std::int64_t local_seed(std::optional<std::int64_t> seed, std::uint32_t i);

// ---- wire forms --------------------------------------------------------------------------------

// A multipart/form-data body (RFC 7578).
struct MultipartPart {
  std::string name;
  std::string value;
  std::optional<std::string> filename;  // a file part when set
  std::optional<std::string> content_type;
};
struct Multipart {
  std::string boundary;
  std::string body;
  std::string content_type() const { return "multipart/form-data; boundary=" + boundary; }
};
Multipart multipart_body(const std::vector<MultipartPart>& parts);

// The URL without "user:pass@", and "Basic base64(user:pass)" (percent-decoded) when it had one.
struct UrlAuth {
  std::string url;
  std::optional<std::string> basic;
};
UrlAuth split_url_auth(std::string_view url);

// ---- requests ----------------------------------------------------------------------------------

// Sends one request to the provider: credentials of the base URL as Basic authorisation, the
// kind's time-out, the cancel token; the reply as JSON or one user text (keys redacted).
Result<json::Ordered> send_request(const http::Client& client, http::Request request,
                                   const ResolvedImageProvider& provider, std::string_view model,
                                   const CancelToken& cancel);

// The text of a local server's failed short or generation request.
std::string local_transport_error(std::string_view name, std::string_view base, const Error& failure, bool generation);

// The images of an OpenAI-style reply, of a local server's reply, and a Gemini reply read.
Result<std::vector<GeneratedImage>> read_openai_reply(const json::Ordered& reply);
Result<std::vector<GeneratedImage>> read_local_reply(const json::Ordered& reply, std::string_view name);
struct GeminiResult {
  std::vector<GeneratedImage> images;
  std::optional<std::string> text;
};
Result<GeminiResult> read_gemini_reply(const json::Ordered& reply, std::string_view name);

// ---- the engine --------------------------------------------------------------------------------

// The provider of an id from the "providers" setting, with its key.
Result<ResolvedImageProvider> resolve_model(app::AppState& state, std::string_view provider_id);

// One generation as the engine takes it.
struct GenerateArgs {
  std::string model;
  std::string prompt;  // trimmed by the caller
  std::vector<InputImage> input_images;
  LocalImageOptions options;
  std::optional<std::string> aspect_ratio;
  std::uint32_t count = 1;
};

// Blocking: run it on the blocking pool.
Result<GenerationOutput> generate(const http::Client& client, const ResolvedImageProvider& provider,
                                  const GenerateArgs& args, const CancelToken& cancel);

// Tells a local server to stop what it draws (4 s; the answer is ignored).
void interrupt_local_server(const http::Client& client, const ResolvedImageProvider& provider);

}  // namespace mv::images
