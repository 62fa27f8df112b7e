/*
 * Turns one image request into calls to an OpenAI, Gemini or Stable Diffusion WebUI style service
 * and the replies into image bytes. A caller first gets a provider from resolve_model, which
 * settles kind, key and base address, then passes it to generate, which picks the routine for that
 * kind. The three routines build their own bodies but share send_request for time limits,
 * credentials and error texts, and then a reader for their reply format. Nothing is kept between
 * calls. Cancellation travels through one token that is handed to every request of a generation.
 */
#include "images/engine.hpp"

#include <algorithm>
#include <cmath>
#include <future>

#include "app/app_state.hpp"
#include "app/settings.hpp"
#include "base/ids.hpp"
#include "base/redact.hpp"
#include "base/text.hpp"
#include "base/unicode.hpp"
#include "images/codec.hpp"
#include "images/sdwebui_probe.hpp"
#include "images/store.hpp"
#include "llm/errors.hpp"
#include "providers/config.hpp"
#include "providers/secrets.hpp"

namespace mv::images {

namespace {

// Total time for one cloud request, not for a whole generation.
constexpr auto kCloudLimit = std::chrono::seconds(240);
// The timeout text in local_transport_error says "over 30 minutes", which is these 1800 seconds;
// change both together.
constexpr auto kLocalGenerationLimit = std::chrono::seconds(1800);
// For the small side requests to a local server, reading its options and interrupting it, which
// should not hold up the user for long.
constexpr auto kShortLimit = std::chrono::seconds(4);

// Accepts digits with at most one dot, so "16", "1.5" and ".5" pass while ".", "-1", "1e3" and
// "nan" do not. The check comes before strtod because strtod alone would accept signs, exponents
// and "nan", or stop silently at the first bad character.
std::optional<double> decimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::size_t digits = 0, dots = 0;
  for (char c : s) {
    if (c >= '0' && c <= '9') ++digits;
    else if (c == '.') ++dots;
    else return std::nullopt;
  }
  if (digits == 0 || dots > 1) return std::nullopt;
  // strtod needs a terminated string, which a string_view does not promise, hence the copy.
  return std::strtod(std::string(s).c_str(), nullptr);
}

// Halves move away from zero: 2.5 becomes 3 and -2.5 becomes -3.
std::int64_t round_half_away(double v) {
  return static_cast<std::int64_t>(v < 0 ? std::ceil(v - 0.5) : std::floor(v + 0.5));
}

// Walks down a JSON value without throwing. A plain step is an object key and a step such as "#0"
// is an array index; a missing key, a short array or a wrong type gives null. The result points
// into v, so it is valid only while v lives unchanged.
const json::Ordered* pointer(const json::Ordered& v, std::initializer_list<const char*> path) {
  const json::Ordered* at = &v;
  for (const char* key : path) {
    if (key[0] == '#') {
      const std::size_t i = std::strtoul(key + 1, nullptr, 10);
      if (!at->is_array() || at->size() <= i) return nullptr;
      at = &(*at)[i];
    } else {
      if (!at->is_object()) return nullptr;
      auto it = at->find(key);
      if (it == at->end()) return nullptr;
      at = &*it;
    }
  }
  return at;
}

// A value of another type counts as absent, which lets callers try several reply shapes one after
// another.
std::optional<std::string> string_at(const json::Ordered& v, std::initializer_list<const char*> path) {
  const auto* p = pointer(v, path);
  if (!p || !p->is_string()) return std::nullopt;
  return p->get<std::string>();
}

std::string first_chars(std::string_view s, std::size_t n) { return unicode::truncate(s, n); }

std::string trimmed(std::string_view s) { return std::string(unicode::trim(s)); }

// Stricter than the check for local models, because gemini_generate puts the id straight into the
// URL path. Slashes, spaces, '?' and non-ASCII bytes are refused, as are ids over 80 bytes.
bool cloud_model_ok(std::string_view m) {
  if (m.empty() || m.size() > 80) return false;
  return std::all_of(m.begin(), m.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
}

bool contains_any(std::string_view hay, std::initializer_list<const char*> needles) {
  return std::any_of(needles.begin(), needles.end(),
                     [&](const char* n) { return hay.find(n) != std::string_view::npos; });
}

// Finds the readable part of a local server's error body. "detail" may be a string or a list of
// objects with "msg"; string_at yields nothing for the wrong shape, so the next line gets its
// turn. A body that is not JSON, or has none of these fields, comes back whole and trimmed.
std::string local_message(std::string_view body) {
  const std::string whole = trimmed(body);
  auto parsed = json::parse(body);
  if (!parsed) return whole;
  const auto& v = *parsed;
  if (auto d = string_at(v, {"detail"}); d && !trimmed(*d).empty()) return trimmed(*d);
  if (auto m = string_at(v, {"detail", "#0", "msg"})) return *m;
  if (auto e = string_at(v, {"errors"}); e && !trimmed(*e).empty()) return trimmed(*e);
  if (auto e = string_at(v, {"error"}); e && !trimmed(*e).empty()) return trimmed(*e);
  return whole;
}

// Expects lower-case text. The phrase may appear anywhere, but "oom" must be a whole word, so
// "cuda oom!" matches while "room" and "zoom" do not.
bool mentions_oom(const std::string& lower) {
  if (lower.find("out of memory") != std::string::npos) return true;
  std::string word;
  // Runs one step past the end and reads a space there, so that a word ending the text is tested
  // too.
  for (std::size_t i = 0; i <= lower.size(); ++i) {
    const char c = i < lower.size() ? lower[i] : ' ';
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      word.push_back(c);
    } else {
      if (word == "oom") return true;
      word.clear();
    }
  }
  return false;
}

// The order of the tests decides the text. A 404 means a wrong address or a missing API whatever
// the body says, and memory trouble is looked for before the status classes because it has its own
// advice for the user.
std::string local_status_text(std::string_view name, int status, std::string_view body) {
  const std::string msg = local_message(body);
  const std::string n(name), code = std::to_string(status);
  if (status == 404) {
    return n +
           " is running but has no image API at this address (HTTP 404). Check the base URL; Stable Diffusion WebUI "
           "needs the --api option, Draw Things needs API Server set to HTTP.";
  }
  if (mentions_oom(text::ascii_lower(msg))) {
    return n + " ran out of memory: " + first_chars(msg, 200) + ". Try a smaller aspect ratio or a lighter model.";
  }
  if (status == 400 || status == 422) return n + " rejected the request: " + first_chars(msg, 300);
  if (status < 500) return n + " answered HTTP " + code + ": " + first_chars(msg, 300);
  return n + " hit an error while drawing (HTTP " + code + "): " + first_chars(msg, 300);
}

// Tests run from specific to general on the lower-cased body, so new phrases must be written in
// lower case. The key phrases come first because a 400 carrying them would otherwise end as a
// plain rejected request. Statuses other than 400 go on to the wording shared with the llm code.
std::string cloud_status_text(std::string_view name, int status, std::string_view body,
                              std::optional<std::string> retry_after, std::string_view model) {
  const std::string lower = text::ascii_lower(body);
  const std::string n(name), code = std::to_string(status);
  if (contains_any(lower, {"api key not valid", "api_key_invalid", "incorrect api key"})) {
    return n + " rejected the API key (HTTP " + code + "). Check it in Settings > Providers.";
  }
  if (status == 400 && contains_any(lower, {"safety", "content_policy", "moderation", "blocked"})) {
    return n +
           " blocked this request for safety reasons (HTTP 400). Try rephrasing the prompt or using a different input "
           "image.";
  }
  const std::string excerpt = first_chars(llm::provider_error_message(body), 300);
  // "modalit" is a stem that matches both "modality" and "modalities".
  if (status == 400 && contains_any(lower, {"modalit", "does not support", "not supported", "invalid model"})) {
    return n + " says the model \"" + std::string(model) + "\" cannot do this (HTTP 400): " + excerpt;
  }
  if (status == 400) return n + " rejected the request (HTTP 400): " + excerpt;
  return llm::provider_error_text(name, static_cast<std::uint16_t>(status), body, retry_after, model);
}

// The type must be worked out before the bytes are moved, since image_mime looks at them.
GeneratedImage typed(std::string bytes, std::string_view declared) {
  GeneratedImage g;
  g.mime = image_mime(bytes, declared);
  g.bytes = std::move(bytes);
  return g;
}

http::Request json_post(std::string url, const json::Ordered& body) {
  http::Request r;
  r.method = "POST";
  r.url = std::move(url);
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = json::write(body);
  return r;
}

std::string base64_of(std::string_view bytes) {
  return text::base64_encode(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

// ---- the three kinds ---------------------------------------------------------------------------

Result<GenerationOutput> generate_openai(const http::Client& client, const ResolvedImageProvider& p,
                                         const GenerateArgs& a, const CancelToken& cancel) {
  const std::string size = openai_size(a.aspect_ratio);
  http::Request r;
  if (a.input_images.empty()) {
    json::Ordered body = json::Ordered::object();
    body["model"] = a.model;
    body["prompt"] = a.prompt;
    body["n"] = a.count;
    body["size"] = size;
    body["output_format"] = "png";
    r = json_post(p.base_url + "/images/generations", body);
  } else {
    std::vector<MultipartPart> parts{{"model", a.model, {}, {}},
                                     {"prompt", a.prompt, {}, {}},
                                     {"n", std::to_string(a.count), {}, {}},
                                     {"size", size, {}, {}}};
    // The same field name is repeated for each image; the brackets mark it as a list.
    for (const auto& im : a.input_images) parts.push_back({"image[]", im.bytes, im.name, im.mime});
    const Multipart m = multipart_body(parts);
    r.method = "POST";
    r.url = p.base_url + "/images/edits";
    r.headers.emplace_back("Content-Type", m.content_type());
    r.body = m.body;
  }
  r.headers.emplace_back("Authorization", "Bearer " + p.api_key);
  auto reply = send_request(client, std::move(r), p, a.model, cancel);
  if (!reply) return std::move(reply).take_error();
  auto images = read_openai_reply(*reply);
  if (!images) return std::move(images).take_error();
  // read_openai_reply reports a reply without images as an empty list and not as an error, so the
  // failure has to be raised here.
  if (images->empty()) return fail(ErrorCode::unavailable, p.name + " returned no image.");
  return GenerationOutput{std::move(*images), std::nullopt};
}

// Makes one request; generate_gemini repeats it to reach the wanted count. The prompt goes first
// in the parts, followed by the input images as base64.
Result<GeminiResult> gemini_generate(const http::Client& client, const ResolvedImageProvider& p, const GenerateArgs& a,
                                     const CancelToken& cancel) {
  json::Ordered parts = json::Ordered::array();
  parts.push_back(json::Ordered{{"text", a.prompt}});
  for (const auto& im : a.input_images) {
    parts.push_back(json::Ordered{{"inlineData", json::Ordered{{"mimeType", im.mime}, {"data", base64_of(im.bytes)}}}});
  }
  json::Ordered config = json::Ordered::object();
  config["responseModalities"] = json::Ordered::array({"TEXT", "IMAGE"});
  // Left out when no ratio was chosen, so the service decides the shape itself.
  if (a.aspect_ratio) config["imageConfig"] = json::Ordered{{"aspectRatio", *a.aspect_ratio}};
  json::Ordered body = json::Ordered::object();
  body["contents"] = json::Ordered::array({json::Ordered{{"parts", parts}}});
  body["generationConfig"] = config;
  http::Request r = json_post(server_base(p.base_url) + "/models/" + a.model + ":generateContent", body);
  r.headers.emplace_back("x-goog-api-key", p.api_key);
  auto reply = send_request(client, std::move(r), p, a.model, cancel);
  if (!reply) return std::move(reply).take_error();
  return read_gemini_reply(*reply, p.name);
}

// Several images mean several requests, each on its own thread. One failure does not spoil the
// rest: with a count of 4 and one failed request, the images of the other three are returned and
// the error is dropped.
Result<GenerationOutput> generate_gemini(const http::Client& client, const ResolvedImageProvider& p,
                                         const GenerateArgs& a, const CancelToken& cancel) {
  // All requests at once; joined in request order.
  std::vector<std::future<Result<GeminiResult>>> running;
  for (std::uint32_t i = 0; i < a.count; ++i) {
    // The lambda holds references to this function's parameters. That works because every future
    // is joined below before the function returns.
    running.push_back(std::async(std::launch::async, [&] { return gemini_generate(client, p, a, cancel); }));
  }
  GenerationOutput out;
  std::optional<Error> first_error;
  for (auto& f : running) {
    auto r = f.get();
    if (!r) {
      if (!first_error) first_error = std::move(r).take_error();
      continue;
    }
    for (auto& im : r->images) out.images.push_back(std::move(im));
    // Keeps the first text in request order, not in order of arrival.
    if (!out.text_reply && r->text) out.text_reply = std::move(r->text);
  }
  // Checked before the images, so a cancelled run reports the cancel even if some requests had
  // finished.
  if (cancel.cancelled()) return fail(ErrorCode::cancelled, "Cancelled.");
  if (!out.images.empty()) return out;
  if (first_error) return std::move(*first_error);
  return fail(ErrorCode::unavailable, "No image was returned.");
}

// Runs in three stages: settle the size, prepare the input image once, then ask for the images one
// by one. The model id travels only inside the JSON body here, so control characters are refused
// but spaces, brackets and slashes are allowed.
Result<GenerationOutput> generate_local(const http::Client& client, const ResolvedImageProvider& p,
                                        const GenerateArgs& a, const CancelToken& cancel) {
  if (a.model.empty() || has_control_char(a.model)) return fail(ErrorCode::invalid, "Invalid image model id.");
  if (a.input_images.size() > 1) {
    return fail(ErrorCode::invalid, "Local models edit one image at a time. Remove the extra input images.");
  }
  const bool with_input = !a.input_images.empty();
  std::optional<LocalSize> size;
  // A ratio that does not parse is treated like none: the input image's own shape is used if there
  // is one, otherwise no size is sent and the server applies its default.
  const auto ratio_given = a.aspect_ratio ? parse_ratio(*a.aspect_ratio) : std::nullopt;
  if (with_input || a.aspect_ratio) {
    double ratio = 0;
    bool chosen = true;
    if (ratio_given) {
      ratio = *ratio_given;
    } else if (with_input) {
      // Reads only the declared size, so an unreadable input fails before any request goes out.
      auto dims = image_size(a.input_images[0].bytes);
      if (!dims) return fail(ErrorCode::invalid, kUnreadableInputText);
      ratio = double(dims->width) / (dims->height == 0 ? 1 : dims->height);
    } else {
      chosen = false;
    }
    if (chosen) {
      // The server's configured width and height tell which image area to aim for. A transport
      // failure ends the run here, within seconds, instead of after the input image has been
      // prepared.
      const UrlAuth auth = split_url_auth(p.base_url + "/sdapi/v1/options");
      http::Request r;
      r.url = auth.url;
      if (auth.basic) r.headers.emplace_back("Authorization", *auth.basic);
      r.total_timeout = std::chrono::duration_cast<http::Duration>(kShortLimit);
      r.cancel = cancel;
      auto reply = client.send(r);
      if (!reply) {
        if (reply.code() == ErrorCode::cancelled) return fail(ErrorCode::cancelled, "Cancelled.");
        return fail(ErrorCode::unavailable, local_transport_error(p.name, p.base_url, reply.failure(), false));
      }
      // The guess from the model's name stands when the options reply is not a 2xx, is not a JSON
      // object or lacks positive numbers.
      double base = base_side_for_model(a.model);
      if (reply->status >= 200 && reply->status <= 299) {
        auto v = json::parse(reply->body);
        if (v && v->is_object()) {
          const auto* w = pointer(*v, {"width"});
          const auto* h = pointer(*v, {"height"});
          if (w && h && w->is_number() && h->is_number() && w->get<double>() > 0 && h->get<double>() > 0) {
            // The geometric mean is the side of a square with the same area: 768 x 512 gives about
            // 627. The clamp keeps odd settings within 256 to 2048.
            base = std::clamp(std::sqrt(w->get<double>() * h->get<double>()), 256.0, 2048.0);
          }
        }
      }
      size = local_size(base, ratio);
    }
  }
  // Encoded once and reused by every request in the loop below.
  std::optional<std::string> init;
  if (with_input) {
    auto decoded = decode_rgb(a.input_images[0].bytes);
    if (!decoded) return std::move(decoded).take_error();
    // size is set whenever there is an input image, because the branch that clears chosen needs
    // with_input to be false. Keep that true when changing the size logic, or this reads an empty
    // optional.
    auto png = encode_png(resize_lanczos3(*decoded, size->width, size->height));
    if (!png) return fail(ErrorCode::other, "Could not prepare the input image: " + png.error());
    init = base64_of(*png);
  }
  const std::string endpoint = p.base_url + "/sdapi/v1/" + (init ? "img2img" : "txt2img");
  GenerationOutput out;
  std::optional<Error> ended;
  // One image per request, in sequence, so an image already received survives a later failure.
  for (std::uint32_t i = 0; i < a.count; ++i) {
    json::Ordered body = json::Ordered::object();
    body["prompt"] = a.prompt;
    body["n_iter"] = 1;
    body["batch_size"] = 1;
    // Each image gets its own seed; sending the same one every time would ask for the same picture
    // again.
    body["seed"] = local_seed(a.options.seed, i);
    if (a.options.negative_prompt && !trimmed(*a.options.negative_prompt).empty()) {
      body["negative_prompt"] = trimmed(*a.options.negative_prompt);
    }
    if (size) {
      body["width"] = size->width;
      body["height"] = size->height;
    }
    if (a.options.steps) body["steps"] = *a.options.steps;
    if (init) body["init_images"] = json::Ordered::array({*init});
    // The model id "default" sends no override, so the server stays with the checkpoint it has
    // selected.
    if (a.model != "default") body["override_settings"] = json::Ordered{{"sd_model_checkpoint", a.model}};
    auto reply = send_request(client, json_post(endpoint, body), p, a.model, cancel);
    if (!reply) {
      ended = std::move(reply).take_error();
      // Stops at the first failure but keeps what has arrived; the error is reported only if there
      // are no images at all.
      break;
    }
    auto images = read_local_reply(*reply, p.name);
    if (!images) {
      ended = std::move(images).take_error();
      break;
    }
    for (auto& im : *images) out.images.push_back(std::move(im));
  }
  if (cancel.cancelled()) return fail(ErrorCode::cancelled, "Cancelled.");
  if (!out.images.empty()) return out;
  if (ended) return std::move(*ended);
  return fail(ErrorCode::unavailable, "No image was returned.");
}

}  // namespace

// ---- helpers -----------------------------------------------------------------------------------

bool has_control_char(std::string_view text) {
  for (char32_t c : unicode::decode(text)) {
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
  }
  return false;
}

Result<std::string> decode_base64_image(std::string_view text) {
  auto bytes = text::base64_decode(trimmed(text));
  if (!bytes) return fail(ErrorCode::invalid, kUndecodableImageText);
  return std::move(*bytes);
}

// "16:9" gives about 1.78 and "1.5:1" gives 1.5. "16:9:1" fails because the part after the first
// colon, "9:1", is no number. Zero on either side is refused, which also keeps the division valid.
std::optional<double> parse_ratio(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto a = decimal(text.substr(0, colon)), b = decimal(text.substr(colon + 1));
  if (!a || !b || *a <= 0 || *b <= 0) return std::nullopt;
  return *a / *b;
}

// Checks the form only, one or two digits on each side of a single colon. It is narrower than
// parse_ratio: "1.5:1" passes there but not here.
bool valid_aspect_ratio(std::string_view text) {
  const auto parts = text::split(text, ':');
  if (parts.size() != 2) return false;
  return std::all_of(parts.begin(), parts.end(), [](std::string_view p) {
    return (p.size() == 1 || p.size() == 2) &&
           std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; });
  });
}

// An empty optional equals none of the strings, so a missing ratio ends as "auto", as does a ratio
// outside the three listed.
std::string openai_size(const std::optional<std::string>& ratio) {
  if (ratio == "1:1") return "1024x1024";
  if (ratio == "3:2") return "1536x1024";
  if (ratio == "2:3") return "1024x1536";
  return "auto";
}

// Guesses the side a model works at from parts of its name. The 512 list is tested first and wins
// when a name matches both lists; a name that matches neither gets 768.
std::uint32_t base_side_for_model(std::string_view model) {
  const std::string m = unicode::to_lower(model);
  if (contains_any(m,
                   {"v1-5", "v1.5", "sd15", "sd_v1", "sd-v1", "sd1.", "v2-1", "sd_v2", "sd-v2", "stable-diffusion-v1"}))
    return 512;
  if (contains_any(
          m, {"xl", "flux", "sd3", "z_image", "z-image", "qwen", "hidream", "pony", "illustrious", "turbo", "klein"}))
    return 1024;
  return 768;
}

// Multiplying one side by the root of the ratio and dividing the other by it keeps the area near
// base x base. Base 1024 at 16:9 gives 1365 x 768, and rounding to multiples of 64 makes that 1344
// x 768. Each side is then held within 128 to 2048, so extreme ratios lose their exact shape.
LocalSize local_size(double base, double ratio) {
  const double r = std::sqrt(ratio);
  auto side = [](double v) {
    return static_cast<std::uint32_t>(std::clamp<std::int64_t>(round_half_away(v / 64) * 64, 128, 2048));
  };
  return {side(base * r), side(base / r)};
}

// No seed or a negative one becomes -1 for every image. Otherwise image i gets seed + i, wrapped
// to 32 bits: 4294967295 with i = 1 gives 0. The sum is unsigned, so a huge seed cannot overflow.
std::int64_t local_seed(std::optional<std::int64_t> seed, std::uint32_t i) {
  if (!seed || *seed < 0) return -1;
  return static_cast<std::int64_t>((static_cast<std::uint64_t>(*seed) + i) % 4294967296ull);
}

// Values are copied raw and not searched for the boundary; its random part is what keeps it from
// occurring inside an image. The boundary is returned with the body because the Content-Type
// header must announce the same one.
Multipart multipart_body(const std::vector<MultipartPart>& parts) {
  Multipart m;
  m.boundary = "mv-" + random_hex(16);
  auto quoted = [](std::string_view s) {
    // RFC 7578 4.2: a name or file name in quotes; quotes and line breaks percent-encoded.
    std::string out;
    for (char c : s) {
      if (c == '"') out += "%22";
      else if (c == '\r') out += "%0D";
      else if (c == '\n') out += "%0A";
      else out.push_back(c);
    }
    return out;
  };
  for (const auto& p : parts) {
    m.body += "--" + m.boundary + "\r\n";
    m.body += "Content-Disposition: form-data; name=\"" + quoted(p.name) + "\"";
    if (p.filename) m.body += "; filename=\"" + quoted(*p.filename) + "\"";
    m.body += "\r\n";
    if (p.content_type) m.body += "Content-Type: " + *p.content_type + "\r\n";
    // The empty line ends the part's headers. The line break after the value belongs to the next
    // boundary, not to the value.
    m.body += "\r\n" + p.value + "\r\n";
  }
  // The two extra dashes mark the end of the form; without them the receiver sees it as cut short.
  m.body += "--" + m.boundary + "--\r\n";
  return m;
}

// Moves a user and password from the address into a Basic header value. An address with no scheme
// or no '@' comes back unchanged.
UrlAuth split_url_auth(std::string_view url) {
  UrlAuth out{std::string(url), std::nullopt};
  const auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return out;
  const std::size_t start = scheme + 3;
  // The search stops where the host part ends, so an '@' in a path or query is not mistaken for
  // credentials.
  const std::size_t end = std::min(url.find_first_of("/?#", start), url.size());
  // Takes the last '@', so a password containing a raw '@' stays whole. The position counts from
  // start, not from the beginning of the url.
  const auto at = url.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return out;
  const std::string userinfo = text::percent_decode(url.substr(start, at));
  out.url = std::string(url.substr(0, start)) + std::string(url.substr(start + at + 1));
  // Basic needs a colon between user and password, so a lone "bob" is sent as "bob:".
  const std::string pair = userinfo.find(':') == std::string::npos ? userinfo + ":" : userinfo;
  out.basic = "Basic " + base64_of(pair);
  return out;
}

// ---- requests ----------------------------------------------------------------------------------

std::string local_transport_error(std::string_view name, std::string_view base, const Error& failure, bool generation) {
  if (failure.code == ErrorCode::timed_out && failure.detail().fault != Fault::connect) {
    const std::string n(name);
    if (generation) {
      return n + " took too long to answer (over 30 minutes). Try a smaller image, or check the app for a stuck job.";
    }
    return n + " at " + text::strip_url_credentials(base) +
           " did not answer in time. It may be busy with another job; check the app and try again.";
  }
  return local_server_error(name, base, failure);
}

// The common path for all generation requests. It overwrites the caller's time limit, cancel
// token, redirect and size settings, and turns every failure into a sentence for the user. A 2xx
// reply comes back as parsed JSON, which the caller still has to search for images.
Result<json::Ordered> send_request(const http::Client& client, http::Request request, const ResolvedImageProvider& p,
                                   std::string_view model, const CancelToken& cancel) {
  const bool local = p.kind == ImageProviderKind::sdwebui;
  request.total_timeout = std::chrono::duration_cast<http::Duration>(local ? kLocalGenerationLimit : kCloudLimit);
  request.cancel = cancel;
  // With redirects off, the key in the headers is not carried on to another address.
  request.max_redirects = 0;
  // 256 MiB. Base64 takes 4 bytes for every 3, so this leaves room for roughly 192 MiB of image
  // data.
  request.max_body = std::size_t{256} << 20;
  UrlAuth auth = split_url_auth(request.url);
  request.url = auth.url;
  if (auth.basic && !local) {
    // A cloud request carries its key already; the address's credentials still go, as Basic,
    // only when no Authorization header is set.
    const bool has = std::any_of(request.headers.begin(), request.headers.end(),
                                 [](const auto& h) { return text::iequals(h.first, "authorization"); });
    if (!has) request.headers.emplace_back("Authorization", *auth.basic);
  } else if (auth.basic) {
    request.headers.emplace_back("Authorization", *auth.basic);
  }
  // Cloud error texts may quote the reply, which could echo the key, so they pass through here.
  // Local providers have no key, and their texts have address credentials stripped instead.
  auto redact = [&](std::string t) { return redact::error_text(t, p.api_key); };
  auto reply = client.send(request);
  if (!reply) {
    if (reply.code() == ErrorCode::cancelled) return fail(ErrorCode::cancelled, "Cancelled.");
    if (local) return fail(ErrorCode::unavailable, local_transport_error(p.name, p.base_url, reply.failure(), true));
    return fail(ErrorCode::unavailable, redact(llm::http_error_text(p.name, reply.failure())));
  }
  std::optional<std::string> retry_after;
  if (const auto* h = reply->header("retry-after")) {
    // A value with control or non-ASCII bytes is ignored, since it is passed on for use in the
    // error text.
    if (std::all_of(h->begin(), h->end(), [](char c) { return c == '\t' || (c >= 0x20 && c < 0x7F); }))
      retry_after = *h;
  }
  if (reply->status >= 200 && reply->status <= 299) {
    auto v = json::parse(reply->body);
    if (!v) return fail(ErrorCode::unavailable, p.name + " sent a reply that is not JSON.");
    return std::move(*v);
  }
  if (local)
    return fail(ErrorCode::unavailable,
                text::strip_url_credentials(local_status_text(p.name, reply->status, reply->body)));
  return fail(ErrorCode::unavailable,
              redact(cloud_status_text(p.name, reply->status, reply->body, retry_after, model)));
}

// Entries without "b64_json" are skipped, but one that has it and cannot be decoded fails the
// whole reply, so the caller does not get a silently shortened list.
Result<std::vector<GeneratedImage>> read_openai_reply(const json::Ordered& reply) {
  std::vector<GeneratedImage> out;
  const auto* data = pointer(reply, {"data"});
  if (!data || !data->is_array()) return out;
  for (const auto& e : *data) {
    if (!e.is_object()) continue;
    auto b64 = string_at(e, {"b64_json"});
    if (!b64) continue;
    auto bytes = decode_base64_image(*b64);
    if (!bytes) return std::move(bytes).take_error();
    out.push_back(typed(std::move(*bytes), "image/png"));
  }
  return out;
}

Result<std::vector<GeneratedImage>> read_local_reply(const json::Ordered& reply, std::string_view name) {
  std::vector<GeneratedImage> out;
  if (const auto* images = pointer(reply, {"images"}); images && images->is_array()) {
    for (const auto& e : *images) {
      if (!e.is_string()) continue;
      std::string_view t = e.get_ref<const std::string&>();
      // Servers may send a data URL or bare base64. The comma is no base64 character, so the
      // marker cannot turn up in bare data; the 7 is the length of "base64,".
      if (const auto at = t.find("base64,"); at != std::string_view::npos) t = t.substr(at + 7);
      auto bytes = decode_base64_image(t);
      if (!bytes) return std::move(bytes).take_error();
      out.push_back(typed(std::move(*bytes), "image/png"));
    }
  }
  if (out.empty()) return fail(ErrorCode::unavailable, std::string(name) + " returned no image.");
  return out;
}

// Looks for images first and explains their absence second. Text next to images is returned as the
// reply's text, while text without any image is quoted in the error, since it often says why
// nothing was drawn.
Result<GeminiResult> read_gemini_reply(const json::Ordered& reply, std::string_view name) {
  const std::string n(name);
  const auto* candidates = pointer(reply, {"candidates"});
  // A block reason counts only when there are no candidates; otherwise the candidates are read as
  // usual.
  if (auto reason = string_at(reply, {"promptFeedback", "blockReason"});
      reason && (!candidates || !candidates->is_array() || candidates->empty())) {
    return fail(ErrorCode::refused,
                n + " blocked this prompt (" + *reason + "). Try rephrasing it or removing the input image.");
  }
  GeminiResult out;
  std::string said;
  if (const auto* parts = pointer(reply, {"candidates", "#0", "content", "parts"}); parts && parts->is_array()) {
    for (const auto& part : *parts) {
      if (!part.is_object()) continue;
      // Parts marked as thoughts are skipped entirely, so neither their text nor their images are
      // taken for the answer.
      if (const auto* th = pointer(part, {"thought"}); th && th->is_boolean() && th->get<bool>()) continue;
      if (auto t = string_at(part, {"text"})) {
        if (!said.empty()) said += "\n";
        said += trimmed(*t);
      }
      // Both spellings of the field are accepted, here and for the mime type below.
      const json::Ordered* inline_data = pointer(part, {"inlineData"});
      if (!inline_data) inline_data = pointer(part, {"inline_data"});
      if (inline_data && inline_data->is_object()) {
        auto data = string_at(*inline_data, {"data"});
        if (!data) continue;
        const json::Ordered* mime = pointer(*inline_data, {"mimeType"});
        if (!mime) mime = pointer(*inline_data, {"mime_type"});
        const std::string declared = mime && mime->is_string() ? mime->get<std::string>() : "image/png";
        auto bytes = decode_base64_image(*data);
        if (!bytes) return std::move(bytes).take_error();
        out.images.push_back(typed(std::move(*bytes), declared));
      }
    }
  }
  if (!out.images.empty()) {
    if (!said.empty()) out.text = said;
    return out;
  }
  // The finish reason matters only now that no image was found; a missing one reads the same as a
  // normal stop.
  const std::string reason = string_at(reply, {"candidates", "#0", "finishReason"}).value_or("");
  std::string t;
  if (reason.empty() || reason == "STOP" || reason == "NO_IMAGE" || reason == "IMAGE_OTHER") {
    t = n + " returned no image.";
  } else if (reason == "SAFETY" || reason == "BLOCKLIST" || reason == "IMAGE_SAFETY" ||
             reason == "PROHIBITED_CONTENT" || reason == "IMAGE_PROHIBITED_CONTENT") {
    t = n + " stopped for safety reasons (" + reason + "). Try rephrasing the prompt.";
  } else if (reason == "RECITATION" || reason == "IMAGE_RECITATION") {
    t = n + " stopped because the result resembled existing material (" + reason + "). Try a different prompt.";
  } else {
    t = n + " returned no image (finish reason " + reason + ").";
  }
  if (!said.empty()) t += " The model said: \"" + first_chars(said, 400) + "\"";
  return fail(ErrorCode::unavailable, t);
}

// ---- the engine --------------------------------------------------------------------------------

Result<ResolvedImageProvider> resolve_model(app::AppState& state, std::string_view provider_id) {
  std::vector<providers::ProviderConfig> list;
  if (auto setting = app::get_setting(state, "providers")) {
    if (auto parsed = providers::from_setting(*setting)) list = std::move(*parsed);
  }
  auto it = std::find_if(list.begin(), list.end(), [&](const auto& p) { return p.id == provider_id; });
  if (it == list.end())
    return fail(ErrorCode::not_found, "The provider \"" + std::string(provider_id) + "\" no longer exists.");
  if (!it->enabled) return fail(ErrorCode::refused, it->name + " is disabled. Enable it in Settings > Providers.");
  ResolvedImageProvider r;
  r.id = it->id;
  r.name = it->name;
  if (it->preset == providers::kPresetSdWebUi) r.kind = ImageProviderKind::sdwebui;
  else if (it->preset == "gemini") r.kind = ImageProviderKind::gemini;
  else if (it->preset == "openai") r.kind = ImageProviderKind::openai;
  else {
    return fail(
        ErrorCode::refused,
        it->name + " does not offer image generation here. Use a Gemini or OpenAI provider, or a local image server.");
  }
  // Only the cloud kinds need a key. For a local server api_key stays empty, and any credentials
  // come from its address.
  if (r.kind != ImageProviderKind::sdwebui) {
    auto key = providers::secrets::get(state, providers::key_id(it->id));
    if (!key)
      return fail(ErrorCode::refused, "No API key saved for " + it->name + ". Add one in Settings > Providers.");
    r.api_key = *key;
  }
  r.base_url = server_base(it->base_url);
  // A Gemini address may end in "/openai", the path of its OpenAI-style interface. Image requests
  // use the native one, so those 7 characters are cut off.
  if (r.kind == ImageProviderKind::gemini && r.base_url.size() >= 7 && r.base_url.ends_with("/openai")) {
    r.base_url.resize(r.base_url.size() - 7);
  }
  return r;
}

// Model ids for the cloud kinds are checked here, before any request is built; generate_local
// applies its own looser rule.
Result<GenerationOutput> generate(const http::Client& client, const ResolvedImageProvider& provider,
                                  const GenerateArgs& args, const CancelToken& cancel) {
  switch (provider.kind) {
    case ImageProviderKind::openai:
      if (!cloud_model_ok(args.model)) return fail(ErrorCode::invalid, "Invalid image model id.");
      return generate_openai(client, provider, args, cancel);
    case ImageProviderKind::gemini:
      if (!cloud_model_ok(args.model)) return fail(ErrorCode::invalid, "Invalid image model id.");
      return generate_gemini(client, provider, args, cancel);
    case ImageProviderKind::sdwebui: return generate_local(client, provider, args, cancel);
  }
  return fail("unknown provider kind");
}

// Asks the server to stop the current drawing, since ending our own request need not stop its
// work. No cancel token is attached, because the one of the cancelled generation would stop this
// request too. The result is ignored, and the wait is limited to 4 seconds.
void interrupt_local_server(const http::Client& client, const ResolvedImageProvider& provider) {
  const UrlAuth auth = split_url_auth(provider.base_url + "/sdapi/v1/interrupt");
  http::Request r;
  r.method = "POST";
  r.url = auth.url;
  if (auth.basic) r.headers.emplace_back("Authorization", *auth.basic);
  r.body = "";
  r.total_timeout = std::chrono::duration_cast<http::Duration>(kShortLimit);
  (void)client.send(r);
}

}  // namespace mv::images
