#pragma once
// The one system-audio capture of the program: the default output's monitor recorded through
// the sound server (PulseAudio, or PipeWire's PulseAudio service) as 32-bit floats at the
// output's own rate and channels, analysed into frames (sysaudio/analyzer.hpp) and sent on the
// page's channel.
//
// Threads: "sysaudio-pulse" owns the server stream and reads blocks from it; "sysaudio-worker"
// analyses them (and sends silent frames when nothing comes for three frame times). A newer
// start stops the capture before it; a stop ends the capture of its own id; a page that is gone
// ends the worker, which stops its capture and clears the slot when the capture is still the
// slot's; a stop of an id whose start has not stored its capture yet is remembered, and that
// start stops its capture at once; the program's exit stops it.

#include <cstdint>
#include <memory>
#include <string>

#include "app/app_state.hpp"
#include "app/invoke.hpp"
#include "base/json.hpp"
#include "base/result.hpp"

namespace mv::sysaudio {

// A capture failure as the page reads it.
struct AudioError {
  std::string kind;  // "unavailable", "permission" or "failed"
  std::string message;
  json::Ordered to_json() const;
};

// The kind of a sound server failure code (PA_ERR_*).
std::string error_kind(int pulse_error);

class SysAudio;
// The program's one capture slot (kept in the application state's parts).
std::shared_ptr<SysAudio> sysaudio_state(app::AppState& st);
// A slot of its own (for measuring).
std::shared_ptr<SysAudio> make_sysaudio();

// Either the output rate, or the failure.
struct StartOutcome {
  bool ok = false;
  float rate = 0;
  AudioError error;
};

// Starts and stops the capture of the slot; frames go to on_frame on the capture's own thread.
// A start while one runs stops that one first.
StartOutcome sysaudio_start(SysAudio& audio, std::uint32_t session_id, const app::ChannelPtr& on_frame);
void sysaudio_stop(SysAudio& audio, std::uint32_t session_id);
// Stops whatever runs (the program's exit).
void sysaudio_stop_all(SysAudio& audio);

}  // namespace mv::sysaudio
