#pragma once
// What the image page can offer and how the local servers are doing: the model list (local
// servers' models, then the fixed cloud models of every keyed Gemini or OpenAI provider), one
// health line per local server, and a local server's progress.

#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "images/sdwebui_probe.hpp"

namespace mv::app {
class AppState;
}

namespace mv::images {

// Blocking: the local servers are asked all at once.
std::vector<ImageModel> image_models(app::AppState& state);
std::vector<LocalImageStatus> local_image_status(app::AppState& state);

// A local server's progress on the image it draws; eta absent when it gave none.
struct LocalImageProgress {
  float progress = 0;
  std::optional<float> eta_secs;
  json::Ordered to_json() const;
};
// Nothing when anything about the answer is missing.
std::optional<LocalImageProgress> local_image_progress(app::AppState& state, const std::string& provider_id);

}  // namespace mv::images
