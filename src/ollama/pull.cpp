#include "ollama/pull.hpp"

#include <memory>
#include <utility>

#include "app/app_state.hpp"
#include "base/json_scan.hpp"
#include "base/redact.hpp"
#include "ollama/local_runtime.hpp"
#include "ollama/stream_events.hpp"
#include "ollama/stream_parsers.hpp"
#include "providers/config.hpp"

namespace mv::ollama {

namespace {

constexpr const char* kSource = "models";

// A closed page must not stop the download: delivery failures are dropped.
void deliver(app::Channel& channel, const PullProgress& event) {
  try {
    channel.send(event.serialize());
  } catch (...) {}
}

}  // namespace

// ---- events ----------------------------------------------------------------------------------

PullProgress PullProgress::progress(std::string status, std::optional<std::uint64_t> completed,
                                    std::optional<std::uint64_t> total) {
  PullProgress p;
  p.type = Type::progress;
  p.status = std::move(status);
  p.completed = completed;
  p.total = total;
  return p;
}

PullProgress PullProgress::done() {
  PullProgress p;
  p.type = Type::done;
  return p;
}

PullProgress PullProgress::error(std::string message) {
  PullProgress p;
  p.type = Type::error;
  p.message = std::move(message);
  return p;
}

json::Ordered PullProgress::serialize() const {
  json::Ordered o = json::Ordered::object();
  switch (type) {
    case Type::progress:
      o["type"] = "progress";
      o["status"] = status;
      o["completed"] = json::or_null(completed);
      o["total"] = json::or_null(total);
      break;
    case Type::done: o["type"] = "done"; break;
    case Type::error:
      o["type"] = "error";
      o["message"] = message;
      break;
  }
  return o;
}

std::optional<PullLine> parse_pull_line(std::string_view line) {
  enum { root, error, status, completed, total, size };
  static constexpr json::ScanPath kPaths[size] = {
      {-1, ""}, {root, "error"}, {root, "status"}, {root, "completed"}, {root, "total"}};
  json::Scanned f[size];
  if (!json::scan(line, kPaths, f) || !f[root].is(json::Scanned::Kind::object)) return std::nullopt;
  PullLine out;
  if (f[error].is(json::Scanned::Kind::string)) {
    out.kind = PullLine::Kind::error;
    out.message = "Ollama: " + f[error].text;
    return out;
  }
  if (!f[status].is(json::Scanned::Kind::string)) return std::nullopt;
  if (f[status].text == "success") {
    out.kind = PullLine::Kind::done;
    return out;
  }
  out.kind = PullLine::Kind::progress;
  out.status = std::move(f[status].text);
  out.completed = f[completed].as_count();
  out.total = f[total].as_count();
  return out;
}

void pull_failed(app::AppState& state, const std::string& name, app::Channel& channel, const std::string& message) {
  state.activity_log("error", kSource, "Pull of " + name + " failed: " + message);
  deliver(channel, PullProgress::error(message));
}

void pull_cancelled(app::AppState& state, const std::string& name, app::Channel& channel) {
  state.activity_log("warn", kSource, "Pull of " + name + " cancelled");
  deliver(channel, PullProgress::error("Download cancelled."));
}

// ---- the download ----------------------------------------------------------------------------

void pull_model(app::AppState& state, const std::string& name, const app::ChannelPtr& channel_ptr, PullLimits limits) {
  app::Channel& channel = *channel_ptr;
  auto base = providers::ollama_endpoint(state);
  if (!base) {
    deliver(channel, PullProgress::error(base.error()));
    return;
  }
  auto client = shared_client(state);
  if (!client) {
    deliver(channel, PullProgress::error(client.error()));
    return;
  }

  // Every failure text goes out without the user information of the runtime's address, also
  // where a reply echoes it alone.
  const auto failed = [&](const std::string& message) {
    pull_failed(state, name, channel, redact::error_text(message, std::nullopt, *base));
  };

  const app::CancelGuard guard = register_cancel_key(state, pull_cancel_key(name));
  state.activity_log("info", kSource, "Pulling " + name);

  http::Request req;
  req.method = "POST";
  req.url = *base + "/api/pull";
  req.headers = {{"Content-Type", "application/json"}};
  json::Ordered body = json::Ordered::object();
  body["model"] = name;
  body["stream"] = true;
  req.body = json::write(body);
  req.head_timeout = limits.head;
  req.idle_timeout = limits.idle;
  req.cancel = guard.token();  // cancel_pull wakes the transfer at once

  int status = 0;
  std::string error_body;  // the body of a refusal, kept up to a bound
  LineBuffer lines;
  bool success = false;
  bool line_failed = false;

  req.on_head = [&](const http::Head& head) {
    status = head.status;
    return http::Flow::proceed;
  };
  req.on_body = [&](std::string_view chunk) {
    if (status < 200 || status > 299) {
      if (error_body.size() < http::kMaxWholeBodyBytes)
        error_body.append(chunk.substr(0, http::kMaxWholeBodyBytes - error_body.size()));
      return http::Flow::proceed;
    }
    for (const std::string& line : split_lines(lines, chunk)) {
      auto parsed = parse_pull_line(line);
      if (!parsed) continue;
      switch (parsed->kind) {
        case PullLine::Kind::progress:
          deliver(channel, PullProgress::progress(parsed->status, parsed->completed, parsed->total));
          break;
        case PullLine::Kind::done:
          success = true;
          deliver(channel, PullProgress::done());
          break;
        case PullLine::Kind::error:
          failed(parsed->message);
          line_failed = true;
          return http::Flow::stop;
      }
    }
    return http::Flow::proceed;
  };

  auto outcome = client->send(req);

  if (!outcome) {
    const Error& f = outcome.failure();
    if (f.code == ErrorCode::cancelled) {
      pull_cancelled(state, name, channel);
    } else if (!f.detail().head_received) {
      if (f.code == ErrorCode::timed_out &&
          (f.detail().timeout == http::TimeoutKind::head || f.detail().timeout == http::TimeoutKind::idle)) {
        failed("Ollama did not start the download in time.");
      } else {
        failed(request_error_text(f, *base));
      }
    } else if (status < 200 || status > 299) {
      failed(error_text(status, error_body));
    } else if (f.code == ErrorCode::timed_out) {
      failed("Download stalled (no data for 5 minutes).");
    } else {
      failed("Download interrupted: " + (f.detail().cause.empty() ? f.text : f.detail().cause));
    }
    return;
  }
  if (line_failed) return;
  if (outcome->status < 200 || outcome->status > 299) {
    failed(error_text(outcome->status, error_body));
    return;
  }
  if (auto rest = take_rest_line(lines)) {
    auto parsed = parse_pull_line(*rest);
    if (parsed && parsed->kind == PullLine::Kind::done) {
      success = true;
      deliver(channel, PullProgress::done());
    }
  }
  if (success) {
    state.activity_log("info", kSource, "Pulled " + name);
  } else {
    failed("Download ended before Ollama reported success.");
  }
}

}  // namespace mv::ollama
