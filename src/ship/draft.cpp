/*
 * Gathers what a change is about, asks a text model to describe it and falls back to a template
 * when that does not work. ship_draft drives the rest: it builds the context from the repository,
 * the agent run and the settings, flattens it into one prompt, sends that to the local runtime or
 * a cloud provider, and has the reply parsed. An error reaches the caller when the context cannot
 * be built; a later failure becomes a template draft whose note gives the reason. The calls share
 * the AppState, which supplies the web client, the settings and the usage record.
 */
#include "ship/draft.hpp"

#include <chrono>

#include "app/settings.hpp"
#include "base/redact.hpp"
#include "base/text.hpp"
#include "base/unicode.hpp"
#include "llm/chat_call.hpp"
#include "llm/errors.hpp"
#include "ollama/local_runtime.hpp"
#include "providers/config.hpp"
#include "runs/sessions.hpp"
#include "ship/proc.hpp"
#include "ship/repo.hpp"
#include "usage/recording.hpp"

namespace mv::ship {

namespace {

constexpr auto kDraftTimeout = std::chrono::seconds(120);

// The size test comes first because the subtraction is unsigned: with a shorter s it would wrap
// and substr would throw.
bool ends_with(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}
// substr clamps its length, so an s shorter than p simply compares unequal.
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Changes A to Z and leaves other bytes alone, so UTF-8 sequences stay intact and offsets still
// match the input.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The newline goes between items, so an empty list gives an empty string and the last line has no
// newline after it.
std::string join_lines(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? "\n" : "") + items[i];
  return out;
}

// Cuts to at most max bytes without splitting a UTF-8 character. s[cut] is the first byte dropped;
// while it is a continuation byte the cut moves back. With max 6144 and a three-byte character
// starting at 6143, the cut ends at 6143 and the whole character goes.
std::string cut_at_char(std::string s, std::size_t max) {
  if (s.size() <= max) return s;
  std::size_t cut = max;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  s.resize(cut);
  return s;
}

// A missing, fractional or negative value counts as 0, so odd usage numbers cannot fail a draft.
std::uint64_t count_or_zero(const json::Ordered& v, const char* key) {
  auto it = v.find(key);
  if (it == v.end() || !it->is_number_integer()) return 0;
  // Unsigned values are read as such first, because one above the signed 64-bit maximum would not
  // survive the signed read below.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  const auto n = it->get<std::int64_t>();
  return n < 0 ? 0 : static_cast<std::uint64_t>(n);
}

// A reply without message.content gives an empty string, which parse_draft_reply turns down, so
// the user gets the template.
std::string answer_text(const json::Ordered& reply) {
  auto m = reply.find("message");
  if (m == reply.end() || !m->is_object()) return "";
  auto c = m->find("content");
  return c != m->end() && c->is_string() ? c->get<std::string>() : "";
}

// The local runtime's answer text, or the failure text.
Result<std::string> local_call(app::AppState& st, const std::string& endpoint, const std::string& model,
                               const std::string& prompt, const std::string& ref) {
  if (!st.web_client)
    return fail(ErrorCode::unavailable,
                text::strip_url_credentials("Could not reach Ollama at " + endpoint + ": no HTTP client"));
  json::Ordered body = json::Ordered::object();
  body["model"] = model;
  // Ollama streams by default, one JSON object per line, which the single json::parse below could
  // not read.
  body["stream"] = false;
  body["messages"] = json::Ordered::array({json::Ordered{{"role", "user"}, {"content", prompt}}});
  // A low temperature makes the wording vary less, which helps the answer keep to the labels the
  // parser looks for.
  body["options"] = json::Ordered{{"temperature", 0.2}};
  http::Request req;
  req.method = "POST";
  req.url = endpoint + "/api/chat";
  req.headers = {{"Content-Type", "application/json"}};
  req.body = json::write(body);
  req.total_timeout = kDraftTimeout;
  auto resp = st.web_client->send(req);
  if (!resp) {
    const Error& f = resp.failure();
    return fail(ErrorCode::unavailable, redact::error_text("Could not reach Ollama at " + endpoint + ": " +
                                                               (f.detail().cause.empty() ? f.text : f.detail().cause),
                                                           std::nullopt, endpoint));
  }
  // The body is parsed before the status is looked at, because an error reply carries its reason
  // as JSON. An HTML page sent with a 502 is therefore reported as not JSON.
  auto parsed = json::parse(resp->body);
  if (!parsed) return fail(ErrorCode::unavailable, "Ollama sent a reply that is not JSON.");
  const json::Ordered& reply = *parsed;
  if (resp->status < 200 || resp->status > 299) {
    auto e = reply.is_object() ? reply.find("error") : reply.end();
    if (reply.is_object() && e != reply.end() && e->is_string())
      return fail(ErrorCode::unavailable, e->get<std::string>());
    return fail(ErrorCode::unavailable, "Ollama refused the request.");
  }
  // JSON that is not an object counts as an empty answer, and no usage is recorded for it.
  if (!reply.is_object()) return std::string();
  // Recorded before the text is judged, so a call whose answer cannot be used still counts.
  usage::record_model_call(st, "ship", model,
                           {.reported_cost = std::nullopt,
                            .input = count_or_zero(reply, "prompt_eval_count"),
                            .output = count_or_zero(reply, "eval_count")},
                           0, ref);
  return answer_text(reply);
}

// The cloud counterpart of local_call, with the same result. The request is built from
// provider.model, while usage is recorded under model_id, the name the draft's model was chosen
// by.
Result<std::string> cloud_call(app::AppState& st, const providers::ResolvedProvider& provider,
                               const std::string& model_id, const std::string& prompt, const std::string& ref) {
  if (!st.web_client) return fail(ErrorCode::unavailable, provider.name + " could not be reached.");
  const json::Ordered body = llm::chat_body(provider.model, {json::Ordered{{"role", "user"}, {"content", prompt}}});
  auto reply = llm::chat(kDraftTimeout, *st.web_client, provider, body);
  if (!reply) {
    if (reply.code() == ErrorCode::timed_out)
      return fail(ErrorCode::timed_out, provider.name + " took too long to answer.");
    return std::move(reply).take_error();
  }
  // A reply without usage figures is still used for its text; it just leaves no record.
  if (auto u = llm::usage_of(*reply)) {
    std::uint64_t cached = 0;
    if (auto us = reply->find("usage"); us != reply->end() && us->is_object())
      cached = count_or_zero(*us, "cached_tokens");
    usage::record_model_call(st, "ship", model_id,
                             {.reported_cost = u->cost, .input = u->prompt_tokens, .output = u->completion_tokens},
                             cached, ref);
  }
  return answer_text(*reply);
}

}  // namespace

// The .env, .pem, .key and id_rsa rules look at the last path component, whatever its ASCII case:
// "config/.env.local", "Server.PEM" and "id_rsa.pub" all match.
bool is_secret_file(std::string_view path) {
  const std::string lower = lower_ascii(path);
  const auto slash = lower.rfind('/');
  // Both views point into lower, which must outlive them.
  const std::string_view name =
      slash == std::string::npos ? std::string_view(lower) : std::string_view(lower).substr(slash + 1);
  if (name.size() >= 4) {
    if (starts_with(name, ".env") || ends_with(name, ".pem") || ends_with(name, ".key")) return true;
    if (name.size() >= 6 && starts_with(name, "id_rsa")) return true;
  }
  // Searches the whole path, so "secrets/readme.md" is withheld because of its folder.
  return lower.find("secret") != std::string::npos;
}

std::vector<std::string> passed_check_labels(const std::vector<runs::meter::MeterEvidence>& evidence) {
  std::vector<std::string> out;
  for (const auto& e : evidence) {
    // A failed or outdated check must not be listed, since these labels end up in the pull request
    // as the way to test the change.
    if ((e.kind != "test" && e.kind != "build") || !e.ok || e.stale) continue;
    // Prompt marks are stripped so that "$ npm test" becomes the bare command "npm test".
    std::string_view label = e.label;
    while (starts_with(label, "$ ")) label.remove_prefix(2);
    out.emplace_back(label);
  }
  return out;
}

std::optional<DraftRunInfo> draft_run_summary(app::AppState& st, const runs::LiveRuns& runs,
                                              const std::string& run_id) {
  // Arena ids are turned away before the run store is asked.
  if (run_id.empty() || starts_with(run_id, "arena:")) return std::nullopt;
  auto found = runs::run_store::find_run(st, runs, run_id);
  if (!found) return std::nullopt;
  DraftRunInfo info;
  std::string_view objective = found->config.objective;
  // The bytes are "CONTINUING" between two em dashes. The text from there on is dropped, so "Fix
  // login — CONTINUING — more" gives the task "Fix login".
  const auto marker = objective.find("\xE2\x80\x94 CONTINUING \xE2\x80\x94");
  if (marker != std::string_view::npos) objective = objective.substr(0, marker);
  info.task = std::string(unicode::trim_end(objective));
  // Walks backwards so that the last Done event supplies the summary; without one it stays empty.
  for (auto it = found->session.events.rbegin(); it != found->session.events.rend(); ++it)
    if (const auto* d = it->event.as<runs::event::Done>()) {
      info.summary = d->summary;
      break;
    }
  info.checks = passed_check_labels(found->session.meter.evidence);
  info.changed_files = found->session.changed_files;
  // At most one of the two model fields is set, depending on the harness; a blank model name sets
  // neither.
  if (!unicode::trim(found->config.model).empty())
    (found->config.harness == runs::Harness::wren ? info.model : info.cli_model) = found->config.model;
  return info;
}

std::optional<std::string> draft_text_model(app::AppState& st, const std::optional<DraftRunInfo>& run) {
  // The run's own model is taken without asking whether it can be reached; a failure shows up
  // later as a template with a note.
  if (run && run->model) return run->model;
  if (run && run->cli_model) {
    // The runtime names a model without a tag as "<name>:latest".
    const std::string& want = *run->cli_model;
    // A runtime that cannot be listed counts as not serving the model, and the default is tried
    // next.
    if (auto tags = ollama::list_tags(st))
      for (const auto& m : *tags)
        if (m.name == want || m.name == want + ":latest") return want;
  }
  // A value that is not a string, or is blank, counts as not set.
  auto v = app::get_setting(st, "default_model");
  if (v && v->is_string() && !unicode::trim(v->get<std::string>()).empty()) return v->get<std::string>();
  return std::nullopt;
}

Result<DraftContext> ship_draft_context(app::AppState& st, const runs::LiveRuns& runs, const std::string& git,
                                        const Source& source, const std::vector<std::string>& files, bool use_model) {
  auto folder = resolve_ship_source(st, source.run_id, source.project_path);
  if (!folder) return std::move(folder).take_error();
  auto root = git_require_repo(git, *folder);
  if (!root) return std::move(root).take_error();
  std::optional<DraftRunInfo> run;
  // An unknown run is no error: the draft goes on without its task, summary and checks.
  if (source.run_id) run = draft_run_summary(st, runs, *source.run_id);
  DraftContext ctx;
  // Paths the check turns down come back empty and are dropped, so ctx.files can be shorter than
  // files.
  const auto checked = check_ship_path_list(git, *root, files);
  for (const auto& c : checked)
    if (c) ctx.files.push_back(*c);
  // The template uses neither the stat nor the diff, so git is asked for them just when a model
  // will read them.
  if (use_model && !ctx.files.empty()) {
    std::vector<std::string> plain;
    // Withheld names stay in ctx.files too, so the template and the prompt's file list still name
    // them.
    for (const auto& f : ctx.files) (is_secret_file(f) ? ctx.withheld : plain).push_back(f);
    // This test must stay: with no path after "--", git would diff the whole tree, withheld files
    // included.
    if (!plain.empty()) {
      // Comparing with HEAD covers staged and unstaged changes alike, but not untracked files. The
      // flags keep colour codes and configured external diff or text conversion programs out of
      // the output.
      std::vector<std::string> stat = {"diff", "HEAD", "--no-color", "--no-ext-diff", "--no-textconv", "--stat", "--"};
      stat.insert(stat.end(), plain.begin(), plain.end());
      std::vector<std::string> full = {"diff", "HEAD", "--no-color", "--no-ext-diff", "--no-textconv", "--"};
      full.insert(full.end(), plain.begin(), plain.end());
      auto s = git_run(git, *root, stat);
      // A failed diff, as in a repository without commits, leaves the text empty and the draft
      // goes on with the file names.
      ctx.stat = s ? *s : "";
      auto d = git_run(git, *root, full);
      // Redaction comes before the cut, because a secret cut in half might no longer be
      // recognised.
      ctx.diff = d ? cut_at_char(redact::secrets(*d), kDraftDiffMax) : "";
    }
  }
  // A task given by the caller wins over the run's, though the run's summary and checks are still
  // used.
  if (source.task && !unicode::trim(*source.task).empty()) ctx.task = *source.task;
  else if (run) ctx.task = run->task;
  if (run) {
    ctx.summary = run->summary;
    ctx.checks = run->checks;
  }
  if (use_model) ctx.model = draft_text_model(st, run);
  return ctx;
}

// The labels here are the ones parse_draft_reply matches, so a change to one needs the same change
// in the other. Empty sections keep their headings, so the layout stays the same.
std::string draft_prompt(const DraftContext& ctx) {
  const std::vector<std::string> lines = {
      "Write a git commit message and a pull request for this change.",
      "",
      "Reply in exactly this plain-text format, with nothing else:",
      "SUBJECT: <conventional-commit subject, imperative, under 72 characters>",
      "BODY:",
      "<commit body: what and why, a few lines>",
      "PR TITLE: <pull request title, under 72 characters>",
      "PR BODY:",
      "<pull request description with a \"## Changes\" bullet list>",
      "",
      "TASK:",
      std::string(unicode::trim(ctx.task)),
      "",
      "AGENT SUMMARY:",
      std::string(unicode::trim(ctx.summary)),
      "",
      "FILES:",
      join_lines(ctx.files),
      "",
      "DIFF STAT:",
      ctx.stat,
      "",
      "DIFF (cut):",
      ctx.diff,
      "",
      "FILES WHOSE CONTENTS ARE WITHHELD (names only):",
      join_lines(ctx.withheld),
  };
  return join_lines(lines) + "\n";
}

Result<ShipDraft> ship_draft(app::AppState& st, const runs::LiveRuns& runs, const Source& source,
                             const std::vector<std::string>& files, bool use_model) {
  auto ctx = ship_draft_context(st, runs, "git", source, files, use_model);
  if (!ctx) return std::move(ctx).take_error();
  if (!use_model) return template_draft(*ctx, std::nullopt);
  if (!ctx->model || unicode::trim(*ctx->model).empty())
    return template_draft(*ctx, "No model is set up, so this is a template. Edit it as you like.");
  const std::string model = *ctx->model;
  const std::string prompt = draft_prompt(*ctx);
  const std::string ref = source.run_id.value_or("");
  // The reason may quote a provider's reply, so it is redacted and clipped to one line of 160
  // characters before it goes into the note.
  auto failed = [&](const std::string& why) {
    return template_draft(
        *ctx, "The model could not write it (" + clip_text(redact::error_text(why), 160) + "), so this is a template.");
  };
  auto target = providers::resolve_model_provider(st, model);
  if (!target) return failed(target.error());
  Result<std::string> answer =
      std::holds_alternative<providers::LocalTarget>(*target)
          ? local_call(st, std::get<providers::LocalTarget>(*target).endpoint, model, prompt, ref)
          : cloud_call(st, std::get<providers::ResolvedProvider>(*target), model, prompt, ref);
  if (!answer) return failed(answer.error());
  // The checks go along so that the parser can add the test section when the model left it out.
  if (auto d = parse_draft_reply(*answer, ctx->checks)) return std::move(*d);
  return template_draft(*ctx, "The model did not answer in the expected format, so this is a template.");
}

}  // namespace mv::ship
