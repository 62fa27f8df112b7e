// The images and sprite studio commands of the front end.

#include "images/commands.hpp"

#include <string>

#include "app/activity.hpp"
#include "app/app_state.hpp"
#include "app/runtime.hpp"
#include "base/paths.hpp"
#include "images/claude_ask.hpp"
#include "images/generate.hpp"
#include "images/models.hpp"
#include "images/sprites.hpp"
#include "images/store.hpp"

namespace mv::images {

namespace {

// Drawing can take minutes, so it runs on a blocking worker and the caller gets a Later at once.
// The lambda owns its shared_ptr to the state and the moved request, because both must outlive
// this function's return.
app::Later<std::vector<ImageRecord>> generate_image_command(app::AppHandle& app, std::shared_ptr<app::AppState> state,
                                                            ImageRequest req) {
  return app.runtime().on_blocking(
      [state = std::move(state), req = std::move(req)] { return generate_image(*state, req); });
}

// Signals the same token that stop_image_work closes at exit. It takes no request id, so the page
// cannot name one particular generation to stop.
void cancel_image() { image_cancel().signal(); }

app::Later<std::vector<ImageModel>> image_models_command(app::AppHandle& app, std::shared_ptr<app::AppState> state) {
  return app.runtime().on_blocking(
      [state = std::move(state)] { return Result<std::vector<ImageModel>>(image_models(*state)); });
}

app::Later<std::vector<LocalImageStatus>> local_image_status_command(app::AppHandle& app,
                                                                     std::shared_ptr<app::AppState> state) {
  return app.runtime().on_blocking(
      [state = std::move(state)] { return Result<std::vector<LocalImageStatus>>(local_image_status(*state)); });
}

// provider_id is taken by value and moved into the lambda, since a reference to the caller's
// string could dangle by the time the worker runs.
app::Later<std::optional<LocalImageProgress>> local_image_progress_command(app::AppHandle& app,
                                                                           std::shared_ptr<app::AppState> state,
                                                                           std::string provider_id) {
  return app.runtime().on_blocking([state = std::move(state), provider_id = std::move(provider_id)] {
    return Result<std::optional<LocalImageProgress>>(local_image_progress(*state, provider_id));
  });
}

std::vector<ImageRecord> list_images_command(app::AppState& state, std::optional<std::uint32_t> limit) {
  return list_images(state.data_dir, limit);
}

// The log line is written only after the delete has succeeded. A failed delete returns its error
// at once and leaves no trace in the activity log.
Status delete_image_command(app::AppState& state, const std::string& id) {
  if (auto d = delete_image(state.data_dir, id); !d) return d;
  (void)app::log_activity(state, "info", "images", "Deleted image " + id);  // a failed log line is dropped
  return {};
}

Status reveal_image_command(app::AppState& state, const std::string& id) { return reveal_image(state.data_dir, id); }

Result<std::string> image_data_url_command(const std::string& path) { return image_data_url(path); }

Result<std::vector<sprites::CustomSprite>> studio_sprites_list() {
  return sprites::list_sprites(sprites::sprites_dir());
}

Status studio_sprite_save(const sprites::CustomSprite& sprite) {
  return sprites::save_sprite(sprites::sprites_dir(), sprite);
}

Status studio_sprite_delete(const std::string& id) { return sprites::delete_sprite(sprites::sprites_dir(), id); }

// Passes the home folder along with the path the page chose, so the decision about that path is
// made in save_export and not here.
Status studio_save_text(const std::string& path, const std::string& content) {
  return sprites::save_export(paths::home_dir(), path, content);
}

// Needs no AppState, so only the prompt is moved into the worker's lambda.
app::Later<std::string> sprites_ask_claude(app::AppHandle& app, std::string prompt) {
  return app.runtime().on_blocking([prompt = std::move(prompt)] { return sprites::ask_claude(prompt); });
}

// Uses a token separate from image_cancel, so stopping a claude ask leaves a running image
// generation alone, and the other way round.
void sprites_cancel_claude() { sprites::claude_cancel().signal(); }

}  // namespace

// The descriptors after each handler must follow the order of its parameters. The quoted names are
// the keys the page sends, so "providerId" feeds the C++ parameter provider_id, and renaming one
// breaks the page's call.
void register_images_commands(app::CommandTable& table) {
  using namespace mv::app;
  table.async("generate_image", generate_image_command, app_handle(), state<AppState>(), arg<ImageRequest>("req"));
  table.sync("cancel_image", cancel_image);
  table.async("image_models", image_models_command, app_handle(), state<AppState>());
  table.async("local_image_status", local_image_status_command, app_handle(), state<AppState>());
  table.async("local_image_progress", local_image_progress_command, app_handle(), state<AppState>(),
              arg<std::string>("providerId"));
  // The limit is declared with opt and not arg because the handler takes a std::optional, so the
  // page may leave it out.
  table.sync_read("list_images", list_images_command, state<AppState>(), opt<std::uint32_t>("limit"));
  table.sync("delete_image", delete_image_command, state<AppState>(), arg<std::string>("id"));
  table.sync("reveal_image", reveal_image_command, state<AppState>(), arg<std::string>("id"));
  table.sync_read("image_data_url", image_data_url_command, arg<std::string>("path"));
  table.sync("studio_sprites_list", studio_sprites_list);
  table.sync("studio_sprite_save", studio_sprite_save, arg<sprites::CustomSprite>("sprite"));
  table.sync("studio_sprite_delete", studio_sprite_delete, arg<std::string>("id"));
  table.sync("studio_save_text", studio_save_text, arg<std::string>("path"), arg<std::string>("content"));
  table.async("sprites_ask_claude", sprites_ask_claude, app_handle(), arg<std::string>("prompt"));
  table.sync("sprites_cancel_claude", sprites_cancel_claude);
}

// Calls close where the cancel commands call signal, because at exit later requests must be
// refused as well as running ones stopped. Both tokens need it, since neither covers the other's
// work.
void stop_image_work() {
  sprites::claude_cancel().close();
  image_cancel().close();
}

}  // namespace mv::images
