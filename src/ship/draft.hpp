#pragma once
// The ship draft: a commit message and pull-request texts proposed for the ticked files, written
// by the text model from what the change is about, or from a template (with a note that says
// why) when no model is asked, set up, reachable or usable. Files named like keys or secrets are
// never diffed for it; only their names reach the model.

#include <optional>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "base/result.hpp"
#include "runs/live_runs.hpp"
#include "runs/meter.hpp"
#include "ship/draft_text.hpp"
#include "ship/source.hpp"

namespace mv::ship {

// What a draft takes from an agent run.
struct DraftRunInfo {
  std::string task;
  std::string summary;
  std::vector<std::string> checks;
  std::vector<std::string> changed_files;
  std::optional<std::string> model;      // the built-in agent's model
  std::optional<std::string> cli_model;  // an agent CLI's model, which the local runtime may not serve
};

// The most of the diff sent to the model, in bytes.
inline constexpr std::size_t kDraftDiffMax = 6144;

// Whether a file's contents must never be shown or sent (keys, certificates, .env files,
// anything named secret).
bool is_secret_file(std::string_view path);

// The labels of the run's passed, fresh tests and builds.
std::vector<std::string> passed_check_labels(const std::vector<runs::meter::MeterEvidence>& evidence);

// The run's task, summary, passed checks and changed files; nothing for an unknown run.
// Reads the database: any thread but the window's.
std::optional<DraftRunInfo> draft_run_summary(app::AppState& st, const runs::LiveRuns& runs, const std::string& run_id);

// The model a draft is written with: the built-in agent's own model; an agent CLI's model when
// the local runtime serves it (asked here, so any thread but the window's); else the default
// model; nothing when none is set.
std::optional<std::string> draft_text_model(app::AppState& st, const std::optional<DraftRunInfo>& run);

// What the draft is made from (the diff capped at kDraftDiffMax, secret files left out). Fails
// with the sentence of a folder that cannot be resolved or is in no repository.
Result<DraftContext> ship_draft_context(app::AppState& st, const runs::LiveRuns& runs, const std::string& git,
                                        const Source& source, const std::vector<std::string>& files, bool use_model);

// The one message the model gets.
std::string draft_prompt(const DraftContext& ctx);

// The whole draft: the context, then the model (or the template). Blocks: run on the blocking pool.
Result<ShipDraft> ship_draft(app::AppState& st, const runs::LiveRuns& runs, const Source& source,
                             const std::vector<std::string>& files, bool use_model);

}  // namespace mv::ship
