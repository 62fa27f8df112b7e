/*
 * Records what the default output plays and sends it to a page as analysed frames. The main loop's
 * read callback copies blocks into the capture's queue, and the worker takes them from there
 * through the analyzer to the channel. SysAudio's slot holds the running capture, and whoever
 * moves it out under the slot's lock is the one to stop it. Stopping happens after that lock is
 * released, because it may join the worker, which takes the same lock on its way out.
 */
#include "sysaudio/capture.hpp"

#include <pthread.h>
#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/stream.h>
#include <pulse/thread-mainloop.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "base/loadable.hpp"
#include "sysaudio/analyzer.hpp"

namespace mv::sysaudio {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kNoOutput = "No audio output device found to capture.";
// How long opening may wait for the server's answers.
constexpr std::chrono::seconds kServerWait{5};

// The sound server's client library, opened on the first capture: a start that records nothing
// maps none of it.
// clang-format off
#define MV_PULSE_FUNCTIONS(X)                                                                           \
  X(pa_strerror)                                                                                        \
  X(pa_threaded_mainloop_new) X(pa_threaded_mainloop_set_name) X(pa_threaded_mainloop_start)            \
  X(pa_threaded_mainloop_lock) X(pa_threaded_mainloop_unlock) X(pa_threaded_mainloop_stop)              \
  X(pa_threaded_mainloop_free) X(pa_threaded_mainloop_get_api)                                          \
  X(pa_context_new) X(pa_context_connect) X(pa_context_get_state) X(pa_context_errno)                   \
  X(pa_context_set_state_callback) X(pa_context_disconnect) X(pa_context_unref)                         \
  X(pa_context_get_server_info) X(pa_context_get_sink_info_by_name)                                     \
  X(pa_operation_get_state) X(pa_operation_unref)                                                       \
  X(pa_stream_new) X(pa_stream_set_read_callback) X(pa_stream_set_state_callback)                       \
  X(pa_stream_connect_record) X(pa_stream_get_state) X(pa_stream_readable_size) X(pa_stream_peek)       \
  X(pa_stream_drop) X(pa_stream_disconnect) X(pa_stream_unref)
// clang-format on

struct PulseApi {
  // The members come from the list above, so a library function must be added there before it can
  // be called through this struct.
  MV_LOADABLE_MEMBERS(MV_PULSE_FUNCTIONS)
};

Result<const PulseApi*> pulse_api() {
  static loadable::Kept<PulseApi> api([] {
    return loadable::load_api<PulseApi>("libpulse.so.0", "Audio capture", [](loadable::Binder& bind, PulseApi& a) {
      MV_LOADABLE_BIND(MV_PULSE_FUNCTIONS)
    });
  });
  return api.get();
}

// The defaults stand only until open_locked stores the rate and channel count reported for the
// output.
struct Format {
  float rate = 48000;
  unsigned channels = 2;
};

AudioError server_error(const PulseApi& pa, int code, const std::string& what) {
  return AudioError{error_kind(code), what + ": " + pa.pa_strerror(code)};
}

// Linux allows 15 characters in a thread name, which "sysaudio-worker" fills exactly; a longer one
// is refused, and the result is ignored here.
void name_thread(const char* name) { pthread_setname_np(pthread_self(), name); }

}  // namespace

json::Ordered AudioError::to_json() const {
  json::Ordered o = json::Ordered::object();
  o["kind"] = kind;
  o["message"] = message;
  return o;
}

// Refused access is told apart from a server or output that cannot be had; every code not listed
// falls to "failed".
std::string error_kind(int pulse_error) {
  switch (pulse_error) {
    case PA_ERR_ACCESS:
    case PA_ERR_AUTHKEY: return "permission";
    case PA_ERR_CONNECTIONREFUSED:
    case PA_ERR_NOENTITY:
    case PA_ERR_CONNECTIONTERMINATED:
    case PA_ERR_TIMEOUT:
    case PA_ERR_INVALIDSERVER:
    case PA_ERR_NOTSUPPORTED: return "unavailable";
    default: return "failed";
  }
}

// ---- one capture -----------------------------------------------------------------------------

class SysAudio;

// The server connection of a capture: a threaded main loop (its thread is "sysaudio-pulse") with
// one context and one recording stream on the default output's monitor.
class PulseStream {
 public:
  using OnBlock = std::function<void(const float* samples, std::size_t count)>;

  ~PulseStream() { close(); }

  // Connects, asks for the default output's format and starts recording it. Without the
  // server's client library there is no capture to offer: unavailable, with the loader's reason.
  std::optional<AudioError> open(OnBlock on_block) {
    const auto api = pulse_api();
    if (!api) return AudioError{"unavailable", api.error()};
    api_ = *api;
    on_block_ = std::move(on_block);
    loop_ = api_->pa_threaded_mainloop_new();
    if (!loop_) return AudioError{"failed", "cannot start the capture thread: out of memory"};
    api_->pa_threaded_mainloop_set_name(loop_, "sysaudio-pulse");
    // On this and later failures the objects made so far stay in the members, and close releases
    // them.
    if (api_->pa_threaded_mainloop_start(loop_) < 0) return AudioError{"failed", "cannot start the capture thread"};
    // From here the loop's thread is running, so context and stream calls need its lock.
    api_->pa_threaded_mainloop_lock(loop_);
    auto err = open_locked();
    api_->pa_threaded_mainloop_unlock(loop_);
    return err;
  }

  Format format() const { return format_; }

  // Ends the stream at once; no block is delivered after this returns.
  void close() {
    // A null loop means never opened or already closed, which lets the destructor run after an
    // explicit close.
    if (!loop_) return;
    api_->pa_threaded_mainloop_lock(loop_);
    if (stream_) {
      // The loop's thread holds the lock while it dispatches, so no callback is running now, and
      // with the callbacks cleared none starts later.
      api_->pa_stream_set_read_callback(stream_, nullptr, nullptr);
      api_->pa_stream_set_state_callback(stream_, nullptr, nullptr);
      api_->pa_stream_disconnect(stream_);
      api_->pa_stream_unref(stream_);
      stream_ = nullptr;
    }
    if (ctx_) {
      api_->pa_context_set_state_callback(ctx_, nullptr, nullptr);
      api_->pa_context_disconnect(ctx_);
      api_->pa_context_unref(ctx_);
      ctx_ = nullptr;
    }
    // The lock must be released before the stop, which waits for the loop's thread; that thread
    // needs the lock to finish.
    api_->pa_threaded_mainloop_unlock(loop_);
    api_->pa_threaded_mainloop_stop(loop_);
    api_->pa_threaded_mainloop_free(loop_);
    loop_ = nullptr;
  }

 private:
  // Waits (the loop's lock held) until `done`, or the time ran out.
  template <class F>
  bool wait_until(F done) {
    // The limit applies to each wait separately, so an open that passes through several slow steps
    // can take longer than kServerWait.
    const auto until = Clock::now() + kServerWait;
    while (!done()) {
      if (Clock::now() >= until) return false;
      // The loop signals on every state change and answer; a short timed wait covers the rest.
      api_->pa_threaded_mainloop_unlock(loop_);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      api_->pa_threaded_mainloop_lock(loop_);
    }
    return true;
  }

  std::optional<AudioError> open_locked() {
    ctx_ = api_->pa_context_new(api_->pa_threaded_mainloop_get_api(loop_), "Morrowvane");
    if (!ctx_) return AudioError{"failed", "cannot reach the sound server: out of memory"};
    if (api_->pa_context_connect(ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
      return server_error(*api_, api_->pa_context_errno(ctx_), "The sound server is not reachable");
    const bool settled = wait_until([&] {
      auto st = api_->pa_context_get_state(ctx_);
      // A context that is no longer good has failed or ended, so the wait stops there instead of
      // using up its time.
      return st == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(st);
    });
    if (!settled || api_->pa_context_get_state(ctx_) != PA_CONTEXT_READY) {
      const int code = api_->pa_context_errno(ctx_);
      // A wait that ran out may leave no error code; PA_ERR_TIMEOUT then stands in, which
      // error_kind reports as "unavailable".
      return server_error(*api_, code ? code : PA_ERR_TIMEOUT, "The sound server is not reachable");
    }

    // The default output and its format.
    struct Ask {
      bool done = false;
      std::string sink;
      bool found = false;
      Format format;
    } ask;
    auto wait_op = [&](pa_operation* op) {
      if (!op) return;
      // The operation's state is checked too, because an operation that ends without its callback
      // would never set done.
      wait_until([&] { return ask.done || api_->pa_operation_get_state(op) != PA_OPERATION_RUNNING; });
      api_->pa_operation_unref(op);
    };
    wait_op(api_->pa_context_get_server_info(
        ctx_,
        [](pa_context*, const pa_server_info* info, void* user) {
          auto* a = static_cast<Ask*>(user);
          if (info && info->default_sink_name) a->sink = info->default_sink_name;
          a->done = true;
        },
        &ask));
    if (ask.sink.empty()) return AudioError{"unavailable", kNoOutput};
    // The flag is still set from the first request; without the reset the second wait would end
    // before its answer.
    ask.done = false;
    wait_op(api_->pa_context_get_sink_info_by_name(
        ctx_, ask.sink.c_str(),
        [](pa_context*, const pa_sink_info* info, int eol, void* user) {
          auto* a = static_cast<Ask*>(user);
          // The server sends the sink's entry first and then a closing call with eol set. A
          // negative eol reports an error and also ends the wait, with found left false.
          if (eol) {
            a->done = true;
            return;
          }
          if (info && info->sample_spec.rate > 0 && info->sample_spec.channels > 0) {
            a->format = Format{static_cast<float>(info->sample_spec.rate), info->sample_spec.channels};
            a->found = true;
          }
        },
        &ask));
    if (!ask.found) return AudioError{"unavailable", kNoOutput};
    format_ = ask.format;

    // Floats at the output's own rate and channels: the server converts whatever it plays.
    pa_sample_spec spec{};
    spec.format = PA_SAMPLE_FLOAT32LE;
    spec.rate = static_cast<std::uint32_t>(format_.rate);
    spec.channels = static_cast<std::uint8_t>(format_.channels);
    stream_ = api_->pa_stream_new(ctx_, "system audio", &spec, nullptr);
    if (!stream_) return server_error(*api_, api_->pa_context_errno(ctx_), "cannot open the system audio capture");
    api_->pa_stream_set_read_callback(
        stream_,
        [](pa_stream* st, std::size_t, void* user) {
          auto* self = static_cast<PulseStream*>(user);
          const void* data = nullptr;
          std::size_t bytes = 0;
          // Takes every fragment that is ready. A peek that yields zero bytes means an empty
          // buffer, and such a peek must not be followed by a drop.
          while (self->api_->pa_stream_readable_size(st) > 0 && self->api_->pa_stream_peek(st, &data, &bytes) == 0 &&
                 bytes > 0) {
            const std::size_t n = bytes / sizeof(float);
            if (data) {
              self->on_block_(static_cast<const float*>(data), n);
            } else {
              // The hole is passed on at its full length, so the time between the samples around
              // it is kept.
              self->hole_.assign(n, 0.0f);  // a gap in the recording: silence
              self->on_block_(self->hole_.data(), n);
            }
            // Moves on to the next fragment and ends the validity of data, so the block handler
            // must have copied the samples by now. Holes need the drop as well.
            self->api_->pa_stream_drop(st);
          }
        },
        this);
    pa_buffer_attr attr{};
    // The value -1 leaves a setting to the server; only fragsize is chosen here.
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
    // Asks for blocks of kHop sample groups: with two channels, 1024 * 2 * 4 = 8192 bytes. At a
    // decimation ratio of 1 that is one frame's worth of new samples.
    attr.fragsize = static_cast<std::uint32_t>(kHop * format_.channels * sizeof(float));
    if (api_->pa_stream_connect_record(stream_, "@DEFAULT_MONITOR@", &attr, PA_STREAM_ADJUST_LATENCY) < 0)
      return server_error(*api_, api_->pa_context_errno(ctx_), "cannot open the system audio capture");
    const bool ready = wait_until([&] {
      auto st = api_->pa_stream_get_state(stream_);
      return st == PA_STREAM_READY || !PA_STREAM_IS_GOOD(st);
    });
    if (!ready || api_->pa_stream_get_state(stream_) != PA_STREAM_READY) {
      const int code = api_->pa_context_errno(ctx_);
      // A missing source gets the same message as a missing default output, not the server's own
      // text.
      if (code == PA_ERR_NOENTITY) return AudioError{"unavailable", kNoOutput};
      return server_error(*api_, code ? code : PA_ERR_TIMEOUT, "cannot start the system audio capture");
    }
    return std::nullopt;
  }

  const PulseApi* api_ = nullptr;  // set by open; close needs it only once a loop exists
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* ctx_ = nullptr;
  pa_stream* stream_ = nullptr;
  OnBlock on_block_;
  std::vector<float> hole_;
  Format format_;
};

// One recording with its queue and both of its threads. Member order matters: pulse is declared
// after the queue, its mutex and its condition variable, so it is destroyed before them and its
// callback cannot reach members that are gone.
struct Capture {
  std::uint32_t id = 0;
  app::ChannelPtr channel;
  // Weak because the slot owns the capture; a strong pointer back would keep both alive for good.
  std::weak_ptr<SysAudio> owner;
  std::atomic<bool> stop{false};

  std::mutex m;
  std::condition_variable cv;
  std::deque<std::vector<float>> blocks;  // lock m
  unsigned channels = 2;

  PulseStream pulse;
  std::thread worker;
};
using CapturePtr = std::shared_ptr<Capture>;

class SysAudio : public std::enable_shared_from_this<SysAudio> {
 public:
  std::mutex m;
  CapturePtr current;               // lock m
  // Ordered by id, so trimming drops the lowest ids first.
  std::set<std::uint32_t> stopped;  // lock m: ids stopped before their start stored a capture
};

namespace {

// Stops a capture: its stream first (at once), then its worker (not waited for when this is
// the worker itself).
void capture_stop(const CapturePtr& c) {
  if (!c) return;
  c->stop.store(true);
  c->cv.notify_all();
  // A thread cannot join itself, so the worker lets go of its own handle. Its function still holds
  // a CapturePtr, which keeps the capture alive until it returns.
  if (c->worker.joinable() && c->worker.get_id() == std::this_thread::get_id()) {
    c->worker.detach();
    c->pulse.close();
    return;
  }
  // The stream is closed before the join, so no further blocks are queued while the worker
  // finishes.
  c->pulse.close();
  if (c->worker.joinable()) c->worker.join();
}

// Runs until the capture is stopped or a frame cannot be delivered. The channel count is read
// once, which works because sysaudio_start sets it before it creates this thread.
void worker_loop(const CapturePtr& c, float rate) {
  name_thread("sysaudio-worker");
  unsigned current_channels = c->channels;
  auto analyzer = std::make_unique<AudioAnalyzer>(rate, current_channels);
  // Three frame times: at an output rate of 48000 this is 3072 / 48000 = 64 ms. It also bounds how
  // long a waiting worker can go without looking at stop again.
  const auto limit = std::chrono::duration<double>(3.0 * kHop / analyzer->output_rate());
  const auto sink = [&](std::vector<std::uint8_t> frame) {
    if (!c->channel->alive()) return false;
    c->channel->send_bytes(std::move(frame));
    // Checked again after sending, so a page that vanished during the send ends the worker now and
    // not at the next frame.
    return c->channel->alive();
  };
  std::vector<float> silence;
  while (!c->stop.load()) {
    std::unique_lock lk(c->m);
    const bool got = c->cv.wait_for(lk, limit, [&] { return c->stop.load() || !c->blocks.empty(); });
    if (c->stop.load()) break;
    bool delivered = true;
    if (!c->blocks.empty()) {
      std::vector<float> block = std::move(c->blocks.front());
      c->blocks.pop_front();
      // The lock is released before the analysis, so the read callback can go on queueing blocks.
      lk.unlock();
      delivered = analyzer->push(block.data(), block.size(), sink);
    } else if (!got) {
      lk.unlock();
      // Exactly enough input for one frame after mixing and decimation: ratio 2 with 2 channels
      // gives 4096 samples, which become 1024 mono values.
      silence.assign(static_cast<std::size_t>(analyzer->ratio()) * current_channels * kHop, 0.0f);
      delivered = analyzer->push(silence.data(), silence.size(), sink);
    }
    if (!delivered) break;
  }
  c->stop.store(true);
  c->cv.notify_all();
  // The page is gone (or the capture was stopped): a capture still in the slot is taken out and
  // stopped here, so its stream does not stay open.
  if (auto owner = c->owner.lock()) {
    CapturePtr mine;
    {
      std::lock_guard lk(owner->m);
      // Taken only if the slot still holds this very capture; a newer one must not be stopped by
      // an old worker. If the slot has changed, whoever took this capture out stops it.
      if (owner->current == c) mine = std::move(owner->current);
    }
    if (mine) capture_stop(mine);
  }
}

}  // namespace

std::shared_ptr<SysAudio> sysaudio_state(app::AppState& st) {
  return st.parts.get_or_manage<SysAudio>([] { return make_sysaudio(); });
}

std::shared_ptr<SysAudio> make_sysaudio() { return std::make_shared<SysAudio>(); }

// Stops the previous capture, opens the new stream without holding the slot's lock, and then
// stores the capture. A stop or another start can therefore come in during the opening, and the
// second locked block settles both cases.
StartOutcome sysaudio_start(SysAudio& audio, std::uint32_t session_id, const app::ChannelPtr& on_frame) {
  CapturePtr previous;
  {
    std::lock_guard lk(audio.m);
    previous = std::move(audio.current);
    // Drops a mark left by an earlier stop of this id, so only a stop arriving from here on counts
    // against this start.
    audio.stopped.erase(session_id);
  }
  capture_stop(previous);

  auto c = std::make_shared<Capture>();
  c->id = session_id;
  c->channel = on_frame;
  c->owner = audio.weak_from_this();
  // The callback is stored inside the capture itself, so a shared pointer in it would form a cycle
  // and the capture would never be freed.
  Capture* raw = c.get();
  auto failed = c->pulse.open([raw](const float* samples, std::size_t count) {
    {
      std::lock_guard lk(raw->m);
      // Copies the samples, since the server's buffer is valid only during the callback. Blocks
      // that arrive before the worker exists wait in the queue.
      raw->blocks.emplace_back(samples, samples + count);
    }
    raw->cv.notify_one();
  });
  if (failed) {
    c->pulse.close();
    return StartOutcome{false, 0, *failed};
  }
  const Format f = c->pulse.format();
  c->channels = f.channels;
  try {
    c->worker = std::thread([c, rate = f.rate] { worker_loop(c, rate); });
  } catch (const std::exception& e) {
    // The stream is already recording at this point; there is no worker to join, so this only
    // closes it.
    capture_stop(c);
    return StartOutcome{false, 0, AudioError{"failed", std::string("cannot start the audio worker: ") + e.what()}};
  }
  CapturePtr replaced;
  bool stopped_meanwhile = false;
  {
    std::lock_guard lk(audio.m);
    stopped_meanwhile = audio.stopped.erase(session_id) > 0;
    if (!stopped_meanwhile) {
      // Another start may have filled the slot during the opening; the start that stores last
      // keeps it, and the other capture is stopped below.
      replaced = std::move(audio.current);
      audio.current = c;
    }
  }
  capture_stop(replaced);
  if (stopped_meanwhile) capture_stop(c);
  // The rate is the one after decimation, so 96000 is reported as 48000 and 44100 stays as it is.
  // A start that was stopped meanwhile also reports success.
  return StartOutcome{true, f.rate / static_cast<float>(decimation_ratio(f.rate)), {}};
}

// Ends the capture only if the slot holds this id. Otherwise the id is remembered, so that a start
// still opening its stream finds it when it comes to store its capture.
void sysaudio_stop(SysAudio& audio, std::uint32_t session_id) {
  CapturePtr taken;
  {
    std::lock_guard lk(audio.m);
    if (audio.current && audio.current->id == session_id) taken = std::move(audio.current);
    else audio.stopped.insert(session_id);
    // Only the latest few are worth remembering.
    while (audio.stopped.size() > 64) audio.stopped.erase(audio.stopped.begin());
  }
  capture_stop(taken);
}

// Takes whatever is in the slot, whatever its id. A start still opening its stream is not in the
// slot and is not marked as stopped.
void sysaudio_stop_all(SysAudio& audio) {
  CapturePtr taken;
  {
    std::lock_guard lk(audio.m);
    taken = std::move(audio.current);
  }
  capture_stop(taken);
}

}  // namespace mv::sysaudio
