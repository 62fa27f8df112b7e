/*
 * Gives the page its terminal commands: open starts a session in a folder, and write, resize and
 * close find that session again by its id in the shared TerminalState. Each handler checks the
 * calling window before it looks up anything, so other windows get the same refusal whether or not
 * an id exists.
 */
#include "terminal/commands.hpp"

#include <memory>
#include <optional>
#include <string>

#include "app/app_state.hpp"
#include "app/helpers.hpp"
#include "ship/source.hpp"
#include "terminal/sessions.hpp"

namespace mv::terminal {

using namespace mv::app;

namespace {

constexpr const char* kMainOnly = "The terminal is only available in the main window.";

Status main_only(const CallingWindow& w) {
  if (w.label != "main") return fail(ErrorCode::refused, kMainOnly);
  return {};
}

Later<json::Ordered> terminal_open(const std::shared_ptr<TerminalState>& terms, const std::shared_ptr<AppState>& st,
                                   AppHandle& app, const CallingWindow& w, std::optional<std::string> run_id,
                                   std::optional<std::string> project_path, std::uint16_t cols, std::uint16_t rows,
                                   ChannelPtr on_event) {
  // Capturing by value copies the shared pointers and the window behind the reference parameters,
  // so the task does not depend on the caller's variables.
  return app.runtime().on_blocking([=]() -> Result<json::Ordered> {
    if (auto s = main_only(w); !s) return std::move(s).take_error();
    const std::string project = project_path.value_or("");
    // An empty run id counts as none, so the project path decides the folder.
    std::optional<std::string> run = run_id && !run_id->empty() ? run_id : std::nullopt;
    Result<std::string> folder =
        run ? st->db.with([&](Connection& db) { return ship::run_copy_folder(db, *run, project); })
            : canonical_project_path(project);
    if (!folder) return std::move(folder).take_error();
    return terminal_spawn(terms, *folder, run, cols, rows, on_event);
  });
}

Status terminal_write(const std::shared_ptr<TerminalState>& terms, const CallingWindow& w, const std::string& id,
                      const std::string& data) {
  if (auto s = main_only(w); !s) return s;
  auto session = terms->get(id);
  if (!session) return fail(ErrorCode::not_found, kClosedId);
  return session->write(data);
}

Status terminal_resize(const std::shared_ptr<TerminalState>& terms, const CallingWindow& w, const std::string& id,
                       std::uint16_t cols, std::uint16_t rows) {
  if (auto s = main_only(w); !s) return s;
  auto session = terms->get(id);
  if (!session) return fail(ErrorCode::not_found, kClosedId);
  return session->resize(cols, rows);
}

Status terminal_close(const std::shared_ptr<TerminalState>& terms, const CallingWindow& w, const std::string& id) {
  if (auto s = main_only(w); !s) return s;
  // The session is taken out of the table before it is closed, so later calls with this id no
  // longer find it. An unknown id is no error, which makes a repeated close harmless.
  if (auto session = terms->remove(id)) session->close();
  return {};
}

}  // namespace

void register_terminal_commands(CommandTable& table) {
  table.async("terminal_open", terminal_open, state<TerminalState>("terms"), state<AppState>(), app_handle(), window(),
              opt<std::string>("runId"), opt<std::string>("projectPath"), arg<std::uint16_t>("cols"),
              arg<std::uint16_t>("rows"), channel("onEvent"));
  table.async("terminal_write", terminal_write, state<TerminalState>("terms"), window(), arg<std::string>("id"),
              arg<std::string>("data"));
  table.async("terminal_resize", terminal_resize, state<TerminalState>("terms"), window(), arg<std::string>("id"),
              arg<std::uint16_t>("cols"), arg<std::uint16_t>("rows"));
  table.async("terminal_close", terminal_close, state<TerminalState>("terms"), window(), arg<std::string>("id"));
}

}  // namespace mv::terminal
