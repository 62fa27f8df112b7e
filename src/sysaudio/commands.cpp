/*
 * Connects the page's two audio commands to the capture slot. Both run as blocking tasks, because
 * a start can wait seconds for the sound server and a stop can wait for the worker to end. The
 * tasks hold their own shared pointer to the application state.
 */
#include "sysaudio/commands.hpp"

#include <memory>

#include "app/app_state.hpp"
#include "sysaudio/capture.hpp"

namespace mv::sysaudio {

using namespace mv::app;

namespace {

Later<RawAnswer> start(const std::shared_ptr<AppState>& st, AppHandle& app, std::uint32_t session_id,
                       ChannelPtr on_frame) {
  return app.runtime().on_blocking([st, session_id, on_frame] {
    StartOutcome out = sysaudio_start(*sysaudio_state(*st), session_id, on_frame);
    // The failure is sent as an object with kind and message, so the page can tell the cases apart
    // without reading the text.
    if (!out.ok) return RawAnswer::failure(out.error.to_json());
    json::Ordered v = json::Ordered::object();
    v["rate"] = out.rate;
    v["os"] = "linux";
    return RawAnswer::success(std::move(v));
  });
}

Later<void> stop(const std::shared_ptr<AppState>& st, AppHandle& app, std::uint32_t session_id) {
  return app.runtime().on_blocking([st, session_id] { sysaudio_stop(*sysaudio_state(*st), session_id); });
}

}  // namespace

void register_sysaudio_commands(CommandTable& table) {
  table.async("sysaudio_start", start, state<AppState>(), app_handle(), arg<std::uint32_t>("sessionId"),
              channel("onFrame"));
  table.async("sysaudio_stop", stop, state<AppState>(), app_handle(), arg<std::uint32_t>("sessionId"));
}

}  // namespace mv::sysaudio
