/*
 * Answers what the image page can choose from and how the local servers are doing, reading the
 * provider setting anew on each call. Local servers are asked in parallel, so the wait follows the
 * slowest one and not the sum; the cloud models come from fixed tables and need no request.
 * Trouble with a server shortens the model list, and its reason is found through
 * local_image_status.
 */
#include "images/models.hpp"

#include <algorithm>
#include <future>

#include "app/app_state.hpp"
#include "app/settings.hpp"
#include "providers/config.hpp"

namespace mv::images {

namespace {

// A missing setting and one that cannot be read both count as no providers.
std::vector<providers::ProviderConfig> provider_list(app::AppState& state) {
  if (auto setting = app::get_setting(state, "providers")) {
    if (auto list = providers::from_setting(*setting)) return std::move(*list);
  }
  return {};
}

std::vector<providers::ProviderConfig> local_servers(const std::vector<providers::ProviderConfig>& all) {
  std::vector<providers::ProviderConfig> out;
  for (const auto& p : all) {
    if (p.enabled && p.preset == providers::kPresetSdWebUi) out.push_back(p);
  }
  return out;
}

// f for every item at once, results in item order.
template <class T, class F>
auto all_at_once(const std::vector<T>& items, F f) {
  // The async launch policy forces a thread per item; a deferred task would run only at get(), one
  // after another. The tasks hold references to f and the items, which is sound because each
  // future is waited for before this function is left: by get(), or by the future's destructor if
  // get() throws. The decltype never evaluates items[0], so an empty list is fine.
  std::vector<std::future<decltype(f(items[0]))>> running;
  for (const auto& item : items) running.push_back(std::async(std::launch::async, [&f, &item] { return f(item); }));
  std::vector<decltype(f(items[0]))> out;
  for (auto& r : running) out.push_back(r.get());
  return out;
}

struct CloudModel {
  const char* model;
  const char* label;
};
constexpr CloudModel kGemini[] = {{"gemini-3.1-flash-image", "Gemini 3.1 Flash Image"},
                                  {"gemini-3-pro-image", "Gemini 3 Pro Image"},
                                  {"gemini-2.5-flash-image", "Gemini 2.5 Flash Image"}};
constexpr CloudModel kOpenAi[] = {{"gpt-image-2.5-flare", "GPT Image 2.5 Flare"},
                                  {"gpt-image-2.5-sunburst", "GPT Image 2.5 Sunburst"}};

}  // namespace

std::vector<ImageModel> image_models(app::AppState& state) {
  const auto all = provider_list(state);
  std::vector<ImageModel> out;
  const auto local = local_servers(all);
  if (!local.empty()) {
    for (auto& r :
         all_at_once(local, [&](const providers::ProviderConfig& p) { return sdwebui_models(*state.web_client, p); })) {
      if (r) out.insert(out.end(), r->begin(), r->end());
    }
  }
  std::vector<std::string> keyed;
  if (auto v = app::get_setting(state, "providers_keyed"); v && v->is_array()) {
    for (const auto& id : *v) {
      // One entry that is not a string voids the whole list, so no cloud provider counts as keyed.
      if (!id.is_string()) {
        keyed.clear();
        break;
      }
      keyed.push_back(id.get<std::string>());
    }
  }
  for (const auto& p : all) {
    if (!p.enabled || std::find(keyed.begin(), keyed.end(), p.id) == keyed.end()) continue;
    const bool gemini = p.preset == "gemini";
    if (!gemini && p.preset != "openai") continue;
    // The three OpenAI ratios correspond to the fixed sizes that openai_size can name.
    const std::vector<std::string> ratios =
        gemini ? all_aspect_ratios() : std::vector<std::string>{"1:1", "3:2", "2:3"};
    auto add = [&](const CloudModel& m) {
      ImageModel e;
      // The provider id in front keeps entries apart when two providers offer the same model;
      // local_image_model builds its ids the same way.
      e.id = p.id + "::" + m.model;
      e.model = m.model;
      e.label = m.label;
      e.provider_id = p.id;
      e.provider_name = p.name;
      e.supports_edit = true;
      e.aspect_ratios = ratios;
      e.local = false;
      out.push_back(std::move(e));
    };
    if (gemini) std::for_each(std::begin(kGemini), std::end(kGemini), add);
    else std::for_each(std::begin(kOpenAi), std::end(kOpenAi), add);
  }
  return out;
}

std::vector<LocalImageStatus> local_image_status(app::AppState& state) {
  const auto local = local_servers(provider_list(state));
  if (local.empty()) return {};
  return all_at_once(local, [&](const providers::ProviderConfig& p) { return sdwebui_probe(*state.web_client, p); });
}

json::Ordered LocalImageProgress::to_json() const {
  json::Ordered o = json::Ordered::object();
  o["progress"] = json::f32_value(progress);
  // The key is written even without an estimate, as null.
  o["eta_secs"] = eta_secs ? json::Ordered(json::f32_value(*eta_secs)) : json::Ordered(nullptr);
  return o;
}

std::optional<LocalImageProgress> local_image_progress(app::AppState& state, const std::string& provider_id) {
  const auto all = provider_list(state);
  // The enabled flag is not consulted, unlike in local_servers, so a server switched off while it
  // draws can still report.
  auto it = std::find_if(all.begin(), all.end(),
                         [&](const auto& p) { return p.id == provider_id && p.preset == providers::kPresetSdWebUi; });
  if (it == all.end()) return std::nullopt;
  http::Request r;
  // The query keeps the preview picture out of the reply, which leaves it small.
  r.url = server_base(it->base_url) + "/sdapi/v1/progress?skip_current_image=true";
  r.total_timeout = std::chrono::duration_cast<http::Duration>(std::chrono::seconds(2));
  auto reply = state.web_client->send(r);
  if (!reply || reply->status < 200 || reply->status > 299) return std::nullopt;
  auto v = json::parse(reply->body);
  if (!v || !v->is_object()) return std::nullopt;
  auto p = v->find("progress");
  if (p == v->end() || !p->is_number()) return std::nullopt;
  LocalImageProgress out;
  // Clamped to the range 0 to 1, so a reported 1.2 becomes 1.
  out.progress = static_cast<float>(std::clamp(p->get<double>(), 0.0, 1.0));
  // An estimate of zero or less is treated as none, and the progress is still returned.
  if (auto e = v->find("eta_relative"); e != v->end() && e->is_number() && e->get<double>() > 0) {
    out.eta_secs = static_cast<float>(e->get<double>());
  }
  return out;
}

}  // namespace mv::images
