/*
 * Takes a model's tool call from the offered check through any approval to the tool body, and
 * turns the result into an outcome the model can read. dispatch_tool is the single way in:
 * answer_tool picks the branch and its answer is then redacted, unless the run stopped or may edit
 * the file it read. File writes and generated images share one order: snapshot, store checkpoint,
 * write, then record the checkpoint in the run. Hosts the user allows are kept on the run, so
 * later calls see them. A stop is checked after slow steps and takes precedence over their result.
 */
#include "agent/dispatch.hpp"
#include "agent/preview_tool.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "agent/diff.hpp"
#include "agent/extension.hpp"
#include "agent/file_tools.hpp"
#include "agent/library_tool.hpp"
#include "agent/shell_tool.hpp"
#include "agent/tools.hpp"
#include "agent/web_tool.hpp"
#include "base/files.hpp"
#include "base/redact.hpp"
#include "base/text.hpp"
#include "base/unicode.hpp"
#include "base/url_host.hpp"
#include "images/engine.hpp"
#include "runs/approvals.hpp"
#include "runs/store.hpp"

namespace mv::agent {

using namespace mv::text;

namespace {

// The bookkeeping around a file write, defined below: the file's state before the write, and
// the checkpoint handed to the run's store first (unless it has one for the file). The
// checkpoint stays whatever the write's outcome, so an undo can always put the file back.
Result<WriteSnapshot> snapshot_before_write(const fs::path& root, std::string_view path_arg);
void checkpoint_before_write(runs::LiveRun& run, const WriteSnapshot& snapshot, const std::string& rel);

constexpr const char* kDenied = "The user denied this action. Do not retry it; choose another approach or finish.";

// A file the agent is about to change is held whole for its checkpoint and its diff; one past
// this is refused rather than read.
constexpr std::size_t kHeldFileLimit = std::size_t{64} << 20;

// Drops the reason for a failed read, which suits a preview: it is then drawn without the old
// text. snapshot_before_write reads through files::read_whole itself, because there the error must
// refuse the write.
std::optional<std::string> read_whole(const fs::path& p) {
  auto bytes = files::read_whole(p, kHeldFileLimit);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

// Asks and waits; nullopt when the run was stopped meanwhile.
std::optional<bool> ask(RunContext& ctx, const std::string& tool, const json::Value& args, std::string preview) {
  auto later = runs::request_approval(ctx.run, tool, args, std::move(preview));
  const bool allowed = runs::await_approval(later, &ctx.stop);
  // The stop is tested before the answer is used, so a wait ended by a stop is not reported to the
  // model as a denial.
  if (ctx.run->stop.cancelled() || ctx.stop.cancelled()) return std::nullopt;
  return allowed;
}

// Puts the "Error: " prefix on a failed body, so the tool functions passed through here return
// their bare message.
ToolOutcome from(Result<std::string> r) {
  if (r) return {false, true, std::move(*r)};
  return {false, false, "Error: " + r.error()};
}

// The ask mode's per-host question of the web tool; nullopt: go on and fetch.
std::optional<ToolOutcome> fetch_host_question(RunContext& ctx, const json::Value& args) {
  const std::string url = string_argument(args, "url");
  auto host = url_host_of(trim_blanks(url));
  if (!host || host->empty()) return std::nullopt;
  // The set belongs to the run, so one yes covers later requests to the same host, whatever the
  // page. A no is not stored, and another call to that host asks again.
  if (ctx.run->allowed_hosts.with([&](auto& s) { return s.count(*host) != 0; })) return std::nullopt;
  auto answer = ask(ctx, "fetch_url", args,
                    "Allow the agent to fetch web pages from " + *host +
                        " for the rest of this run?\nWeb pages can contain hidden instructions, and a URL can carry "
                        "text out to the site.\nFirst request: " +
                        unicode::truncate(url, 300));
  if (!answer) return ToolOutcome{true, false, {}};
  if (!*answer)
    return ToolOutcome{
        false, false,
        "The user did not allow fetching from " + *host + ". Do not retry it; choose another approach or finish."};
  ctx.run->allowed_hosts.with([&](auto& s) { s.insert(*host); });
  return std::nullopt;
}

// The snapshot has to come first, since after the write the old content is gone. The same snapshot
// serves twice: a copy goes to the store before the write, and the original is moved into the
// run's own checkpoints once the result is known.
ToolOutcome write_bracket(RunContext& ctx, const CallRequest& call) {
  auto snap = snapshot_before_write(ctx.root, string_argument(call.arguments, "path"));
  if (!snap) return {false, false, "Error: " + snap.error()};
  const std::string rel = project_rel_path(ctx.root, snap->path);
  checkpoint_before_write(*ctx.run, *snap, rel);
  // The write runs to its end even when a stop comes meanwhile, so the file, its checkpoint and
  // its event always agree; the stop is answered afterwards.
  ToolOutcome out = from(file_tools_blocking(ctx.root, call.name, call.arguments));
  if (out.ok) {
    const bool created = checkpoint_file(*ctx.run, std::move(*snap), rel);
    // Sent only after a successful write; the value from checkpoint_file decides whether the event
    // says created or modified.
    runs::push_event(*ctx.run, runs::event::FileChanged{rel, created ? "created" : "modified"});
  } else {
    keep_checkpoint(*ctx.run, std::move(*snap), rel);
  }
  if (ctx.run->stop.cancelled()) return {true, false, {}};
  return out;
}

// approval_preview writes this sentence and answer_tool searches for the same constant to replace
// it when the provider is local. Both must keep using the constant, or the replacement finds
// nothing.
constexpr const char* kImagePromptLeaves = "\u2601 This prompt is sent to the image provider.";
constexpr const char* kImagePromptStays = "Runs on this computer.";

// The model id has the form provider::model, and only the part before the first "::" is resolved.
// A missing id, a missing resolver or a failed lookup all count as not local, so in doubt the user
// is told that the prompt leaves the computer.
bool image_model_is_local(const RunContext& ctx) {
  const std::string* id = ctx.run->image_model.get();
  const auto cut = id ? id->find("::") : std::string::npos;
  if (cut == std::string::npos || !ctx.options.resolve_image) return false;
  auto p = ctx.options.resolve_image(id->substr(0, cut));
  return p && p->kind == images::ImageProviderKind::sdwebui;
}

// The path the image tool writes: .png, .jpg or .jpeg inside the project; with the image's type
// known, the extension made to match it (as written, relative as the model gave it).
Result<std::string> image_tool_path(const fs::path& root, std::string_view arg, std::optional<std::string_view> mime) {
  // Called twice by image_tool: without a type to check the requested path, then with the type of
  // the returned image to settle the final name. With image/jpeg, "art/cat.png" becomes
  // "art/cat.jpg".
  const std::string path(text::trim_blanks(unicode::trim(arg)));
  const std::string lower = text::ascii_lower(path);
  const auto dot = lower.rfind('.');
  const std::string ext = dot == std::string::npos ? "" : lower.substr(dot + 1);
  if (ext != "png" && ext != "jpg" && ext != "jpeg") return fail(ErrorCode::invalid, "path must end in .png or .jpg.");
  if (auto in = resolve_in_project(root, path); !in) return std::move(in).take_error();
  if (!mime) return path;
  // A type other than JPEG or WebP is given the png extension. WebP can therefore appear as the
  // final extension although it is not accepted in the request.
  const std::string want = *mime == "image/jpeg" || *mime == "image/jpg" ? "jpg"
                           : *mime == "image/webp"                       ? "webp"
                                                                         : "png";
  // "photo.jpeg" is left alone for a JPEG image, as both spellings mean the same type.
  if (ext == want || (ext == "jpeg" && want == "jpg")) return path;
  // dot was found in the lowercased copy but fits path too, because lowering ASCII letters does
  // not change the length.
  const std::string changed = path.substr(0, dot) + "." + want;
  // The changed name is a different file from the one checked above, so it has to be resolved
  // against the project again.
  if (auto in = resolve_in_project(root, changed); !in) return std::move(in).take_error();
  return changed;
}

ToolOutcome image_tool(RunContext& ctx, const CallRequest& call) {
  const std::string* id = ctx.run->image_model.get();
  const auto cut = id ? id->find("::") : std::string::npos;
  if (!id || cut == std::string::npos || !ctx.options.resolve_image) {
    return {false, false, "Error: image generation is not enabled for this session."};
  }
  const std::string path_arg = string_argument(call.arguments, "path");
  // The path, ratio, prompt and provider are checked before the request, so a call that could not
  // be saved or sent fails without generating an image.
  if (auto p = image_tool_path(ctx.root, path_arg, std::nullopt); !p) return {false, false, "Error: " + p.error()};
  const std::string prompt(unicode::trim(string_argument(call.arguments, "prompt")));
  std::optional<std::string> ratio;
  if (const std::string r = string_argument(call.arguments, "aspect_ratio"); !unicode::trim(r).empty()) ratio = r;
  if (ratio && !images::valid_aspect_ratio(*ratio))
    return {false, false, "Error: \"" + *ratio + "\" is not a valid aspect ratio."};
  if (prompt.empty()) return {false, false, "Error: prompt is empty."};
  auto provider = ctx.options.resolve_image(id->substr(0, cut));
  if (!provider) return {false, false, "Error: " + provider.error()};
  images::GenerateArgs args;
  // Skips both colons: for "a::b", cut is 1 and the model starts at index 3.
  args.model = id->substr(cut + 2);
  args.prompt = prompt;
  args.aspect_ratio = ratio;
  args.count = 1;
  auto out = images::generate(ctx.options.client, *provider, args, ctx.stop);
  // Nothing has been written yet, so a stop at this point leaves the project and its checkpoints
  // as they were.
  if (ctx.stop.cancelled() || ctx.run->stop.cancelled()) return {true, false, {}};
  if (!out) return {false, false, "Error: " + out.error()};
  const images::GeneratedImage& image = out->images.front();
  auto final_path = image_tool_path(ctx.root, path_arg, image.mime);
  if (!final_path) return {false, false, "Error: " + final_path.error()};
  // The snapshot is of the final path, not the requested one: with a changed extension, the file
  // about to be overwritten is the one under the new name.
  auto snap = snapshot_before_write(ctx.root, *final_path);
  if (!snap) return {false, false, "Error: " + snap.error()};
  const std::string snap_rel = project_rel_path(ctx.root, snap->path);
  checkpoint_before_write(*ctx.run, *snap, snap_rel);
  auto rel = write_project_file(ctx.root, *final_path, image.bytes);
  if (!rel) {
    keep_checkpoint(*ctx.run, std::move(*snap), snap_rel);
    return {false, false, "Error: " + rel.error()};
  }
  const bool created = checkpoint_file(*ctx.run, std::move(*snap), *rel);
  runs::push_event(*ctx.run, runs::event::FileChanged{*rel, created ? "created" : "modified"});
  const std::string trimmed_arg(text::trim_blanks(unicode::trim(path_arg)));
  // The note tells the model where the image really is; without it, later calls could go on using
  // the path it asked for.
  const std::string note =
      *final_path != trimmed_arg ? " (extension changed to match the image type returned: " + image.mime + ")" : "";
  return {false, true, "Saved image to " + *rel + " (" + std::to_string(image.bytes.size()) + " bytes)" + note + "."};
}

// Whether the access mode asks before this built-in tool.
bool needs_approval(runs::AccessMode access, std::string_view tool) {
  switch (access) {
    // No question is raised in read_only; what such a run can call is limited by the offered list
    // that answer_tool checks first.
    case runs::AccessMode::read_only: return false;
    case runs::AccessMode::ask:
      return tool == "write_file" || tool == "edit_file" || tool == "run_command" || tool == "generate_image";
    // In auto_ mode file edits and images go ahead unasked, but a shell command still needs a yes.
    // Tool servers and fetch_url have their own questions in answer_tool.
    case runs::AccessMode::auto_: return tool == "run_command";
  }
  return false;
}

// The text shown with an approval question; empty for tools without one.
std::string approval_preview(const fs::path& root, std::string_view tool, const json::Value& args) {
  const std::string path = string_argument(args, "path");
  if (tool == "write_file") {
    std::optional<std::string> old;
    if (auto p = resolve_in_project(root, path)) {
      // The lossy conversion lets a file with invalid UTF-8 still be shown; this text is used only
      // for the preview, while the checkpoint keeps the raw bytes.
      if (auto bytes = read_whole(*p)) old = unicode::lossy(*bytes);
    }
    return line_diff(path, old ? std::optional<std::string_view>(*old) : std::nullopt,
                     string_argument(args, "content"));
  }
  if (tool == "edit_file") {
    const std::string old_text = string_argument(args, "old_text");
    const std::string new_text = string_argument(args, "new_text");
    if (auto p = resolve_in_project(root, path)) {
      // An empty old_text must be kept out of the search loop: it matches at every position, and
      // pos + 0 would never move forward.
      if (auto bytes = read_whole(*p); bytes && unicode::is_valid(*bytes) && !old_text.empty()) {
        std::size_t count = 0, at = 0;
        // Matches are counted without overlap: "aa" in "aaa" is found at 0, the search resumes at
        // 2 and the count is 1.
        for (auto pos = bytes->find(old_text); pos != std::string::npos;
             pos = bytes->find(old_text, pos + old_text.size()))
          if (count++ == 0) at = pos;
        // Only a single match says which place the edit means, so only then can the result be
        // worked out and shown as a real diff with context.
        if (count == 1) {
          std::string after = *bytes;
          after.replace(at, old_text.size(), new_text);
          return line_diff(path, std::string_view(*bytes), after);
        }
      }
    }
    // Fallback when the edit cannot be placed in the file: all of old_text as removed lines and
    // all of new_text as added ones, with no hunk header because the position is unknown.
    std::string out = "--- a/" + path + "\n+++ b/" + path + "\n";
    for (auto piece : split(old_text, '\n')) out += "-" + std::string(piece) + "\n";
    for (auto piece : split(new_text, '\n')) out += "+" + std::string(piece) + "\n";
    return unicode::truncate(out, 6000);
  }
  if (tool == "run_command") return string_argument(args, "command");
  if (tool == "generate_image") {
    const json::Value* ratio = args.is_object() && args.contains("aspect_ratio") ? &args["aspect_ratio"] : nullptr;
    return "Generate an image and save it as " + path +
           "\nAspect ratio: " + (ratio && ratio->is_string() ? ratio->get<std::string>() : std::string("default")) +
           "\nPrompt: " + unicode::truncate(string_argument(args, "prompt"), 1500) + "\n\n" + kImagePromptLeaves;
  }
  return {};
}

// Records what an undo needs: the file's bytes, if it exists, and the directories the write will
// have to create. A directory in the file's place, or a file that cannot be read, refuses the
// write here.
Result<WriteSnapshot> snapshot_before_write(const fs::path& root, std::string_view path_arg) {
  auto p = resolve_file_in_project(root, path_arg);
  if (!p) return std::move(p).take_error();
  WriteSnapshot s;
  s.path = *p;
  std::error_code ec;
  // symlink_status does not follow links, so a link whose target is gone is not mistaken for a
  // missing file.
  auto st = fs::symlink_status(*p, ec);
  if (st.type() == fs::file_type::directory) return fail(std::string(path_arg) + " is a directory.");
  if (st.type() != fs::file_type::not_found) {
    auto original = files::read_whole(*p, kHeldFileLimit);
    if (!original) return fail("Cannot read " + std::string(path_arg) + ": " + original.error());
    s.original = std::move(*original);
  }
  // Climbs from the file until it meets a directory that exists or reaches the project root. With
  // only "a" present, writing "a/b/c/x.txt" collects "a/b/c" and then "a/b".
  for (fs::path parent = p->parent_path(); !parent.empty() && parent != parent.parent_path();
       parent = parent.parent_path()) {
    if (fs::exists(parent, ec)) break;
    auto rel = project_rel_path(root, parent);
    if (rel == "." || parent.string().rfind(root.string(), 0) != 0) break;
    s.created_dirs.push_back(parent);
  }
  // Turns the list around so that outer directories come before the ones inside them.
  std::reverse(s.created_dirs.begin(), s.created_dirs.end());
  return s;
}

void checkpoint_before_write(runs::LiveRun& run, const WriteSnapshot& snapshot, const std::string& rel) {
  if (!run.store.is_set()) return;
  // Only the first state of each file in a run goes to the store. After a second write the
  // snapshot would hold the run's own earlier output, and saving it would lose the content from
  // before the run.
  const bool have = run.with_state([&](runs::RunState& st) {
    return std::any_of(st.checkpoints.begin(), st.checkpoints.end(),
                       [&](const auto& c) { return c.abs == snapshot.path; });
  });
  if (have) return;
  runs::store_op(run, runs::SaveCheckpoint{run.id, runs::Checkpoint{rel, snapshot.path, snapshot.original, false,
                                                                    snapshot.created_dirs}});
}

}  // namespace

std::size_t fetch_budget(std::optional<std::uint64_t> window) {
  if (!window) return 16000;
  // A window of 8000 gives 16000, 32000 stays 32000, and 200000 gives 41000; an unknown window
  // gets the lower bound.
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(*window, 16000, 41000));
}

namespace {

// The order of the branches matters: the offered check covers every tool, skills and server tools
// are answered before the built-in approval rules, and a built-in body is reached only after its
// question was answered with yes.
ToolOutcome answer_tool(RunContext& ctx, const std::vector<std::string>& offered, const CallRequest& call) {
  const std::string& name = call.name;
  // The list of available tools in the answer lets the model pick another one; the wording
  // separates a known tool that is not offered from a name that does not exist.
  if (std::find(offered.begin(), offered.end(), name) == offered.end())
    return {false, false,
            "Error: tool " + name + " " +
                (is_builtin_tool(name) ? "is not available in this session" : "does not exist") +
                ". Available tools: " + text::join(offered, ", ") + "."};
  const runs::AccessMode access = ctx.run->config.access;
  const runs::RunExtensions* ext = ctx.run->extension.get() ? ctx.run->extension.get()->get() : nullptr;
  if (name == "use_skill" && ext && !ext->offered_skills.empty()) {
    auto r = use_skill_tool(ext, call.arguments);
    if (ctx.run->stop.cancelled()) return {true, false, {}};
    return {false, r.ok, std::move(r.text)};
  }
  if (ext && ext->servers && ext->routes.count(name)) {
    const bool trusted = ext->routes.at(name).trusted;
    // Both conditions are needed to skip the question: a trusted server is still asked about in
    // ask mode, and an untrusted one in auto_ mode.
    if (!(access == runs::AccessMode::auto_ && trusted)) {
      auto answer = ask(ctx, name, call.arguments, server_tool_preview(name, call.arguments));
      if (!answer) return {true, false, {}};
      if (!*answer) return {false, false, kDenied};
    }
    auto r = server_tool(ext, name, call.arguments, ctx.stop);
    if (r.stopped || ctx.run->stop.cancelled()) return {true, false, {}};
    return {false, r.ok, std::move(r.text)};
  }
  if (needs_approval(access, name)) {
    std::string preview = approval_preview(ctx.root, name, call.arguments);
    if (name == "generate_image" && image_model_is_local(ctx)) {
      // A local image server: the prompt never leaves the machine.
      for (auto at = preview.find(kImagePromptLeaves); at != std::string::npos;
           at = preview.find(kImagePromptLeaves, at)) {
        // The replacement does not contain the sentence searched for, so searching again from the
        // same position moves on and the loop ends.
        preview.replace(at, std::string_view(kImagePromptLeaves).size(), kImagePromptStays);
      }
    }
    auto answer = ask(ctx, name, call.arguments, preview);
    if (!answer) return {true, false, {}};
    if (!*answer) return {false, false, kDenied};
  }
  if (name == "view_preview") return view_preview_tool(ctx);
  if (name == "fetch_url") {
    if (access == runs::AccessMode::ask) {
      if (auto refused = fetch_host_question(ctx, call.arguments)) return *refused;
    }
    const std::string url(trim_blanks(string_argument(call.arguments, "url")));
    if (url.empty()) return {false, false, "Error: fetch_url needs a url."};
    FetchOptions fo;
    fo.limit = ctx.options.fetch_limit;
    fo.budget = fetch_budget(ctx.context_window);
    fo.address_allowed = ctx.options.address_allowed;
    if (access == runs::AccessMode::ask) {
      auto run = ctx.run;
      // Looks hosts up in the same set that fetch_host_question fills, at the time of the call, so
      // it includes the host just allowed.
      fo.host_allowed = [run](const std::string& host) {
        return run->allowed_hosts.with([&](auto& s) { return s.count(host) != 0; });
      };
    }
    auto r = fetch_url(url, fo, ctx.stop);
    if (ctx.stop.cancelled()) return {true, false, {}};
    return from(std::move(r));
  }
  if (name == "write_file" || name == "edit_file") return write_bracket(ctx, call);
  if (name == "generate_image") return image_tool(ctx, call);
  if (name == "search_docs") {
    const auto* lib = ctx.run->library.get();
    // A run without a library passes nullptr and leaves the answer to search_docs_tool.
    return search_docs_tool(lib ? lib->get() : nullptr, call.arguments);
  }
  if (name == "run_command") {
    ShellOptions so;
    so.limit = ctx.options.shell_limit;
    so.secrets = ctx.options.secrets;
    auto r = run_command_tool(ctx.root, string_argument(call.arguments, "command"), so, ctx.stop);
    return {r.stopped, r.ok, std::move(r.text)};
  }
  if (name == "list_files" || name == "read_file" || name == "search") {
    ToolOutcome out = from(file_tools_blocking(ctx.root, name, call.arguments));
    if (ctx.run->stop.cancelled()) return {true, false, {}};
    return out;
  }
  // Reached by an offered name that no branch above handled, such as use_skill when the run has no
  // offered skills.
  return {false, false, "Error: tool " + name + " is not available in this build yet."};
}

// A file the run may change is read whole as it stands: an edit written from a redacted copy
// would put the marker into the file. A run that can change nothing has no such edit to make.
bool read_to_edit(const RunContext& ctx, std::string_view tool) {
  return tool == "read_file" && ctx.run->config.access != runs::AccessMode::read_only;
}

}  // namespace

// Every tool's answer (built in, a tool server's, an extension's) passes here on its way to the
// run's events, its store and the model.
ToolOutcome dispatch_tool(RunContext& ctx, const std::vector<std::string>& offered, const CallRequest& call) {
  // Because each return of answer_tool comes back here, error texts are redacted as well. The
  // answer of read_file is redacted in a read_only run but passed on unchanged in ask and auto_
  // mode.
  ToolOutcome out = answer_tool(ctx, offered, call);
  if (!out.stopped && !read_to_edit(ctx, call.name))
    out.text = redact::secrets(out.text, {.values = ctx.options.secrets, .marker = redact::kLowerMarker});
  return out;
}

}  // namespace mv::agent
