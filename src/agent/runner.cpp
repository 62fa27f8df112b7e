/*
 * Drives one run of the built-in agent from set-up to its closing status. run prepares a
 * RunContext and calls agent_loop, which sends the whole history to the model through exchange,
 * carries out the tool calls in the reply and appends their results before asking again. The
 * context carries what the steps share: the current model and target, the stop token, the held
 * events and a waiting screenshot. Thinking and text are held until the next event, so they reach
 * the run in order and in one batch. register_builtin_worker installs all this as the worker for
 * live runs.
 */
#include "agent/runner.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <thread>
#include <utility>
#include <variant>

#include "agent/dispatch.hpp"
#include "agent/extension.hpp"
#include "agent/file_tools.hpp"
#include "agent/free_fallback.hpp"
#include "agent/library_tool.hpp"
#include "agent/preview_tool.hpp"
#include "agent/prompt.hpp"
#include "agent/start.hpp"
#include "agent/tools.hpp"
#include "app/app_state.hpp"
#include "app/settings.hpp"
#include "app/states.hpp"
#include "autopilot/candidates.hpp"
#include "autopilot/entry.hpp"
#include "base/ids.hpp"
#include "base/json_scan.hpp"
#include "base/text.hpp"
#include "base/unicode.hpp"
#include "llm/chat_call.hpp"
#include "preview/registry.hpp"
#include "providers/secrets.hpp"
#include "runs/records.hpp"
#include "usage/recording.hpp"

namespace mv::agent {

using namespace mv::text;

namespace {

using namespace std::chrono;
using providers::LocalTarget;
using providers::ResolvedProvider;

bool is_local(const providers::ModelTarget& t) { return std::holds_alternative<LocalTarget>(t); }

// std::exchange leaves ctx.held empty as it hands the events over, so none is pushed twice.
void release_held(RunContext& ctx) {
  if (!ctx.held.empty()) runs::push_events(*ctx.run, std::exchange(ctx.held, {}));
}
// Held events go out first; pushing straight to the run while some are held would show them after
// an event they came before.
void emit(RunContext& ctx, runs::AgentEvent e) {
  release_held(ctx);
  runs::push_event(*ctx.run, std::move(e));
}
// Whatever is held waits for the next emit or note, or for the release at the end of run.
void hold(RunContext& ctx, runs::AgentEvent e) { ctx.held.push_back(std::move(e)); }
// The held events and this one, in one go.
void emit_with_held(RunContext& ctx, runs::AgentEvent e) {
  // With nothing held a single push is enough; otherwise the event joins the held ones so that
  // they arrive together.
  if (ctx.held.empty()) return runs::push_event(*ctx.run, std::move(e));
  ctx.held.push_back(std::move(e));
  release_held(ctx);
}
void note(RunContext& ctx, std::string text) { emit(ctx, runs::event::Note{std::move(text)}); }

// Used for calls that came without an id. The hyphens are dropped, which leaves "call_" and 32 hex
// digits.
std::string random_call_id() {
  std::string u = uuid_v4();
  u.erase(std::remove(u.begin(), u.end(), '-'), u.end());
  return "call_" + u;
}

// ---- the model exchange ----------------------------------------------------------------------

struct Reply {
  std::string content;
  std::string thinking;
  std::vector<CallRequest> calls;
};
// An answer as received. exchange turns it into a Reply, so agent_loop does not see this type, nor
// Timeout.
struct Raw {
  json::Ordered reply;
};
struct Stopped {};
struct Timeout {};
struct Failed {
  std::string message;
};
using Answer = std::variant<Raw, Reply, Stopped, Timeout, Failed>;

// The conversation, each message written out once in each form it is sent in: every step sends
// the whole history, and writing it afresh each time made a run's own cost grow with the square
// of its length.
class History {
 public:
  void push_back(HistoryMessage m) { messages_.push_back(std::move(m)); }
  // Cuts the written texts back along with the messages, or the next request would still carry the
  // removed one. With ends {10, 25}, a pop leaves ends {10} and the first 10 bytes; popping the
  // only message leaves just "[". The history must not be empty.
  void pop_back() {
    messages_.pop_back();
    for (auto& f : forms_)
      if (f.ends.size() > messages_.size()) {
        // A form that has not yet written the removed message has nothing to cut, hence the size
        // check around this.
        f.ends.resize(messages_.size());
        f.text.resize(f.ends.empty() ? 1 : f.ends.back());
      }
  }

  // The messages as a JSON array's text, in the local runtime's form or the providers',
  // without its closing bracket (the request's text adds it where it is written).
  const std::string& open_text(bool local) {
    // Each form is written only when asked for and catches up from the number of messages it
    // already holds. If the target changes from local to a provider, the other form is written
    // from the first message on.
    Form& f = forms_[local ? 0 : 1];
    if (f.text.empty()) f.text = "[";
    for (std::size_t i = f.ends.size(); i < messages_.size(); ++i) {
      // The comma belongs to the message after it: the recorded end of the earlier message lies
      // before the comma, so cutting back to that end removes the comma as well.
      if (i) f.text += ',';
      f.text += json::write(render_message(messages_[i], local));
      f.ends.push_back(f.text.size());
    }
    return f.text;
  }

 private:
  struct Form {
    std::string text;               // "[" and the written messages, comma-separated
    std::vector<std::size_t> ends;  // where each message's text ends
  };
  std::vector<HistoryMessage> messages_;
  Form forms_[2];
};

// The tool specs as a JSON array's text, written again only when a spec was added.
class SpecsText {
 public:
  const std::string& of(const std::vector<json::Value>& specs) {
    // The number of specs is the only sign of a change, so specs may be appended but not edited in
    // place or swapped. The check for empty text makes the first call write "[]" even for an empty
    // list.
    if (count_ != specs.size() || text_.empty()) {
      json::Ordered list = json::Ordered::array();
      for (const auto& spec : specs) list.push_back(json::to_ordered(spec));
      text_ = json::write(list);
      count_ = specs.size();
    }
    return text_;
  }

 private:
  std::size_t count_ = 0;
  std::string text_;
};

// A request body: {"model":..,"messages":[..], the members of `tail`, "tools":..}, byte for byte
// what json::write gives for that object, from texts written before.
std::string request_text(const std::string& model, History& history, bool local, const json::Ordered& tail,
                         const std::string* tools) {
  const std::string members = json::write(tail);  // "{...}"
  const std::string name = json::write(json::Ordered(model));
  const std::string& messages = history.open_text(local);
  std::string out;
  // The fixed pieces add up to 33 bytes, and the two braces of members are not copied, so 32 spare
  // bytes cover the rest without a second allocation.
  out.reserve(name.size() + messages.size() + members.size() + (tools ? tools->size() : 0) + 32);
  out += "{\"model\":";
  out += name;
  out += ",\"messages\":";
  out += messages;
  out += ']';
  // An empty tail is written as "{}", two bytes, and needs no comma. Otherwise the outer braces
  // are stripped and the members go in as they are.
  if (members.size() > 2) {
    out += ',';
    out.append(members, 1, members.size() - 2);
  }
  if (tools) {
    out += ",\"tools\":";
    out += *tools;
  }
  out += '}';
  return out;
}

// Makes one request to the local runtime and sorts the result into an Answer. It does not retry;
// exchange decides that from the kind of answer.
Answer local_request(RunContext& ctx, const LocalTarget& t, History& history, const std::string* tools) {
  const json::Ordered tail = {{"stream", false},
                              {"keep_alive", "30m"},
                              {"think", ctx.run->config.think},
                              {"options", json::Ordered{{"temperature", 0.2}, {"num_ctx", 16384}}}};
  http::Request req;
  req.method = "POST";
  req.url = t.endpoint + "/api/chat";
  req.headers = {{"Content-Type", "application/json"}};
  req.body = request_text(ctx.model_id, history, true, tail, tools);
  req.total_timeout = ctx.options.answer_timeout;
  req.max_redirects = 0;
  // The limit every model reply is read to, streamed chats' too.
  req.max_body = http::kMaxWholeBodyBytes;
  req.cancel = ctx.stop;
  auto out = ctx.options.client.send(req);
  if (!out) {
    const Error& f = out.failure();
    const ErrorDetail& d = f.detail();
    // Stops and time-outs are told apart before the other faults because exchange ends the run on
    // one and retries the other, while the rest become messages for the user.
    if (f.code == ErrorCode::cancelled) return Stopped{};
    if (f.code == ErrorCode::timed_out) return Timeout{};
    if (d.fault == Fault::connect)
      return Failed{text::strip_url_credentials("Could not reach Ollama at " + t.endpoint + ". Is it running?")};
    const std::string cause = d.cause.empty() ? f.text : d.cause;
    // If the reply's head had arrived, the runtime was reached and answering, so the message
    // speaks of reading the reply rather than of the request.
    if (d.head_received) return Failed{"Reading Ollama's reply failed: " + cause};
    return Failed{"Request to Ollama failed: " + cause};
  }
  // A count out of a double's range is valid JSON: it reads as unknown, not as a broken reply.
  auto parsed = json::parse_reply(out->body);
  // The runtime's own error text says more than a status number, so it is looked for first,
  // whatever the status.
  if (parsed && parsed->is_object() && parsed->contains("error") && (*parsed)["error"].is_string())
    return Failed{(*parsed)["error"].get<std::string>()};
  // Checked before the JSON test, so an error page that is not JSON is reported by its status.
  if (out->status < 200 || out->status > 299)
    return Failed{"Ollama returned HTTP " + std::to_string(out->status) + "."};
  if (!parsed) return Failed{"Ollama sent a reply that is not JSON."};
  return Raw{std::move(*parsed)};
}

Answer cloud_request(RunContext& ctx, const ResolvedProvider& p, History& history, const std::string* tools) {
  // The members llm::chat_body writes after the messages.
  const json::Ordered tail = {{"stream", false}, {"temperature", 0.2}};
  auto r = llm::chat_written(ctx.options.answer_timeout, ctx.options.client, p,
                             request_text(p.model, history, false, tail, tools), ctx.stop);
  if (!r) {
    // The stop token is asked as well as the error code, so a call that failed in some other way
    // during a stop still counts as stopped.
    if (r.code() == ErrorCode::cancelled || ctx.stop.cancelled()) return Stopped{};
    if (r.code() == ErrorCode::timed_out) return Timeout{};
    return Failed{r.error()};
  }
  return Raw{std::move(*r)};
}

// Reports one answered request to the run's recorder. Nothing is recorded when the reply has no
// usage or the run has no recorder. Provider and model are read from the context at this moment,
// so after a rate-limit switch the usage goes to the model that really answered.
void record_usage(RunContext& ctx, const json::Ordered& reply) {
  auto u = llm::usage_of(reply);
  if (!u) return;
  const auto* rec = ctx.run->usage_recorder.get();
  if (!rec || !*rec) return;
  usage::UsageCall call;
  call.reported_cost = u->cost;
  call.source = "agent";
  const bool local = is_local(ctx.options.target);
  call.provider = local ? std::string("Ollama") : std::get<ResolvedProvider>(ctx.options.target).name;
  call.model = ctx.model_id;
  call.ref = ctx.run->id;
  call.input = u->prompt_tokens;
  call.output = u->completion_tokens;
  // The cached count is passed on only when it is an unsigned number; otherwise the field keeps
  // its default.
  if (reply.contains("usage") && reply["usage"].is_object() && reply["usage"].contains("cached_tokens") &&
      reply["usage"]["cached_tokens"].is_number_unsigned())
    call.cached = reply["usage"]["cached_tokens"].get<std::uint64_t>();
  call.local = local;
  (*rec)(call);
}

// Takes the text, thinking and tool calls out of a reply. A field of the wrong type is passed
// over, and a reply without a message object gives an empty Reply, which agent_loop handles like
// any empty answer.
Reply read_reply(const json::Ordered& reply) {
  Reply r;
  if (!reply.is_object() || !reply.contains("message") || !reply["message"].is_object()) return r;
  const json::Value message = json::to_sorted(reply["message"]);
  if (message.contains("content") && message["content"].is_string()) r.content = message["content"].get<std::string>();
  if (message.contains("thinking") && message["thinking"].is_string())
    r.thinking = message["thinking"].get<std::string>();
  std::vector<ParsedToolCall> calls;
  std::vector<std::optional<std::string>> ids;
  if (message.contains("tool_calls")) {
    calls = tool_calls_from_array(message["tool_calls"]);
    // Ids are matched to calls by position. An entry without a function name gets no slot, while a
    // named entry without an id gets an empty one, so the ids after it still line up.
    for (const auto& e : message["tool_calls"]) {
      if (!e.is_object() || !e.contains("function") || !e["function"].is_object() || !e["function"].contains("name") ||
          !e["function"]["name"].is_string())
        continue;
      if (e.contains("id") && e["id"].is_string() && !e["id"].get<std::string>().empty())
        ids.push_back(e["id"].get<std::string>());
      else ids.emplace_back();
    }
  }
  // When there are no structured calls, the text itself is searched for JSON calls. The plain-JSON
  // retries rely on this, as they send no tool list and ask for the call as text.
  if (calls.empty()) calls = extract_json_tool_calls(r.content);
  for (std::size_t i = 0; i < calls.size(); ++i) {
    // Each call needs an id because its result in the history refers to it; with ids {"a", none},
    // the second call gets a random one.
    std::string id = i < ids.size() && ids[i] ? *ids[i] : random_call_id();
    r.calls.push_back({std::move(id), std::move(calls[i].name), std::move(calls[i].arguments)});
  }
  return r;
}

// One step's exchange with its single time-out retry and the rate-limit switch.
Answer exchange(RunContext& ctx, History& history, const std::vector<json::Value>& specs, SpecsText& specs_text,
                bool plain_json) {
  // Covers the whole step, so a model switch does not bring a second retry: one time-out before
  // the switch and one after it end the step as failed.
  bool retried = false;
  for (;;) {
    // In plain-JSON mode the request has no "tools" member at all, which leaves the model to write
    // its call as text.
    const std::string* tools = plain_json ? nullptr : &specs_text.of(specs);
    Answer a = std::visit(
        [&](const auto& t) -> Answer {
          if constexpr (std::is_same_v<std::decay_t<decltype(t)>, LocalTarget>)
            return local_request(ctx, t, history, tools);
          else return cloud_request(ctx, t, history, tools);
        },
        ctx.options.target);
    // A stop outranks whatever came back, so an error caused by the stop is not reported as a
    // failure.
    if (ctx.stop.cancelled() || std::holds_alternative<Stopped>(a)) return Stopped{};
    if (std::holds_alternative<Timeout>(a)) {
      if (retried) return Failed{"The model did not answer in time (twice). Try a smaller model or a shorter task."};
      retried = true;
      // Whole minutes, at least 1: a limit of 90 seconds is told as 1 minute, and so is one of 30
      // seconds.
      const auto minutes = std::max<long long>(1, duration_cast<seconds>(ctx.options.answer_timeout).count() / 60);
      note(ctx, "Model went quiet for " + std::to_string(minutes) + " minutes; retrying this step once.");
      continue;
    }
    if (auto* f = std::get_if<Failed>(&a)) {
      // The rate limit is recognised by the text of the error message, so that wording must stay
      // as it is. ctx.excluded gains a model with every attempt and is not cleared between steps,
      // which limits the run to two attempts at switching.
      if (f->message.find("(HTTP 429)") != std::string::npos && ctx.excluded.size() < 2 && ctx.options.fallback) {
        ctx.excluded.push_back(ctx.model_id);
        auto sw = ctx.options.fallback(ctx.excluded);
        // With no other model to turn to, the original rate-limit error is what the user sees.
        if (!sw) return a;
        note(ctx, sw->note);
        // The name and the target have to change together: local requests and usage records take
        // the name from here, provider requests take theirs from the target.
        ctx.model_id = sw->model_id;
        ctx.options.target = sw->target;
        continue;
      }
      return a;
    }
    json::Ordered& reply = std::get<Raw>(a).reply;
    record_usage(ctx, reply);
    return read_reply(reply);
  }
}

// ---- the step loop --------------------------------------------------------------------------

struct LoopOutcome {
  // Tells run which closing events are still due. With finished, the loop has already pushed its
  // own status; message is filled only for halted and failed.
  enum Kind { finished, stopped, halted, failed } kind = finished;
  std::string message;
};

// Compiled once, on first use. The pattern is all lower case, so the text has to be lowered before
// matching.
const re2::RE2& narration_regex() {
  static const re2::RE2 re(
      R"(\b(let me|let's|i'll|i will|i am going to|i'm going to|next,? i|now i('ll| will)?|i need to (check|look|read|open|run|see|examine|review|inspect))\b)");
  return re;
}

// Guesses whether a reply without a call only announces the next step. "Let me check the file."
// counts, as does text ending in a colon; text starting with DONE in any case does not. The
// argument must be trimmed already, or the tests of its first and last characters miss.
bool is_narration(std::string_view trimmed) {
  std::string head = std::string(trimmed.substr(0, 4));
  for (auto& c : head) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (head == "DONE") return false;
  if (!trimmed.empty() && trimmed.back() == ':') return true;
  const std::size_t n = unicode::count(trimmed);
  std::string_view tail = trimmed;
  // Only the last 260 characters are searched, because an announcement comes at the end, while a
  // long answer may use such words earlier. Skipping goes by character, so no UTF-8 sequence is
  // split: 300 characters skip 40.
  if (n > 260) {
    std::size_t skip = n - 260, pos = 0;
    for (std::size_t k = 0; k < skip; ++k) unicode::next(trimmed, pos);
    tail = trimmed.substr(pos);
  }
  return re2::RE2::PartialMatch(unicode::to_lower(tail), narration_regex());
}

std::string arg_text(const json::Value& args, const char* key) {
  if (!args.is_object() || !args.contains(key)) return {};
  const auto& v = args[key];
  return v.is_string() ? v.get<std::string>() : std::string();
}

// Accepts the forms in which models send a line number: 12, 12.0, "12" and "+12" all give "12".
// Anything else, null included, gives the fallback text.
std::string line_number_text(const json::Value& args, const char* key, const char* otherwise) {
  if (!args.is_object() || !args.contains(key)) return otherwise;
  const auto& v = args[key];
  if (v.is_number_integer()) return std::to_string(v.get<std::int64_t>());
  if (v.is_number()) return std::to_string(static_cast<std::int64_t>(v.get<double>()));
  if (v.is_string()) {
    std::string_view s = trim_blanks(v.get_ref<const std::string&>());
    // Adding the comparison to begin() steps over one leading sign, and the size test then refuses
    // a sign with no digits after it.
    if (!s.empty() &&
        std::all_of(s.begin() + (s[0] == '-' || s[0] == '+'), s.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
        s.size() > static_cast<std::size_t>(s[0] == '-' || s[0] == '+'))
      return std::string(s[0] == '+' ? s.substr(1) : s);
  }
  return otherwise;
}

// Makes the one-line label of a call in the run's events. The arguments come straight from the
// model and may lack fields or have other types, so each one is checked and replaced by "?", "."
// or nothing.
std::string call_summary(const std::string& name, const json::Value& args) {
  auto path_or = [&](const char* d) {
    std::string p =
        args.is_object() && args.contains("path") && args["path"].is_string() ? args["path"].get<std::string>() : d;
    return p;
  };
  if (name == "search") return "/" + arg_text(args, "pattern") + "/ in " + path_or(".");
  if (name == "read_file") {
    std::string s = path_or("?");
    if (args.is_object() && args.contains("start_line") && !args["start_line"].is_null())
      s += " · lines " + line_number_text(args, "start_line", "1") + "-" + line_number_text(args, "end_line", "end");
    return s;
  }
  if (name == "edit_file") return path_or("?");
  if (name == "write_file") {
    const std::string c = arg_text(args, "content");
    return path_or("?") + " · " + lines_text(c);
  }
  if (name == "list_files") return path_or(".");
  if (name == "run_command") return "$ " + arg_text(args, "command");
  if (name == "view_preview") return "the page it built";
  if (name == "generate_image") return path_or("?") + " · " + unicode::truncate(arg_text(args, "prompt"), 80);
  if (name == "fetch_url") return "🌐 " + unicode::truncate(arg_text(args, "url"), 200);
  if (name == "use_skill") {
    std::string n =
        args.is_object() && args.contains("name") && args["name"].is_string() ? args["name"].get<std::string>() : "?";
    std::string f = arg_text(args, "file");
    return "✦ " + n + (f.empty() ? "" : " / " + f);
  }
  // "mcp__files__read" becomes "[files] read(...)". The split is at the first "__" after the
  // prefix; without one, the whole rest is taken as the server and the tool stays empty.
  if (name.rfind("mcp__", 0) == 0) {
    std::string rest = name.substr(5);
    auto cut = rest.find("__");
    std::string server = cut == std::string::npos ? rest : rest.substr(0, cut);
    std::string tool = cut == std::string::npos ? "" : rest.substr(cut + 2);
    return "[" + server + "] " + tool + "(" + unicode::truncate(json::write(args), 300) + ")";
  }
  return json::write(args);
}

// The tools that change no file in the project.
bool writes_nothing(std::string_view name) {
  // A name not listed here counts as one that may write, run_command and the tool servers' tools
  // included. A new tool that is left out costs only an extra look for a page.
  static constexpr std::string_view kReaders[] = {"read_file",    "list_files",  "search",   "fetch_url",
                                                  "view_preview", "search_docs", "use_skill"};
  return std::find(std::begin(kReaders), std::end(kReaders), name) != std::end(kReaders);
}

// Blank lines are skipped, so output starting with empty lines still gets a summary; output of
// nothing but blanks gives an empty one.
std::string first_line_summary(std::string_view out) {
  for (auto line : split(out, '\n')) {
    auto t = unicode::trim(line);
    if (!t.empty()) return unicode::truncate(t, 120);
  }
  return {};
}

// At most this many of one reply's tool calls are carried out, each taking a step of the run's
// budget: a model answering with thousands of calls in auto mode would otherwise run them all.
constexpr std::size_t kCallsPerReply = 16;

// Keeps the calls the run carries out (kCallsPerReply, and no more than the steps left); the
// sentence that tells the model and the run of the rest, or nothing. The assistant message in
// the history then names only the kept calls, so every call there has its result.
std::string cut_calls(std::vector<CallRequest>& calls, std::uint64_t steps_left) {
  // Twenty calls with 30 steps left keep 16; with 3 left they keep 3. agent_loop counts the
  // current step among those left, so at least one call is kept.
  const std::size_t keep = static_cast<std::size_t>(std::min<std::uint64_t>(kCallsPerReply, steps_left));
  if (calls.size() <= keep) return {};
  std::string sentence = "Only the first " + text::count_of(keep, "tool call") + " of the " +
                         std::to_string(calls.size()) + " in that reply were carried out: at most " +
                         std::to_string(kCallsPerReply) +
                         " run per reply, each a step of the run. Call again for what is still needed.";
  calls.resize(keep);
  return sentence;
}

// Carries out a reply's calls in order, each with its events and its result in the history.
// False when the run was stopped meanwhile.
bool run_calls(RunContext& ctx, const std::vector<std::string>& names, const std::vector<CallRequest>& calls,
               History& history, bool& look_for_page) {
  auto& run = *ctx.run;
  for (const auto& call : calls) {
    // Asked before each call, so a stop during one tool keeps the next from starting. The history
    // may then lack results, which does no harm as the loop ends without another request.
    if (ctx.stop.cancelled() || run.stop.cancelled()) return false;
    if (!writes_nothing(call.name)) look_for_page = true;
    // Two ids are in play: this one pairs the ToolCall and ToolResult events, while call.id is the
    // one the model gets back with the result.
    const std::string call_id = uuid_v4();
    emit_with_held(ctx,
                   runs::event::ToolCall{call_id, call.name, call.arguments, call_summary(call.name, call.arguments)});
    ToolOutcome out = dispatch_tool(ctx, names, call);
    // A stopped tool gets no result event; the run's closing status follows instead.
    if (out.stopped) return false;
    emit(ctx,
         runs::event::ToolResult{call_id, out.ok, first_line_summary(out.text), unicode::truncate(out.text, 4000)});
    // The model gets up to 16000 characters of output, while the event above carries 4000. Fetched
    // pages go by a budget drawn from the context window, with 600 characters added.
    std::size_t limit = 16000;
    if (call.name == "fetch_url") limit = fetch_budget(ctx.context_window) + 600;
    HistoryMessage tool;
    tool.role = "tool";
    tool.content = unicode::truncate(out.text, limit);
    // Both the name and the id are stored because render_message uses one for the local runtime
    // and the other for providers.
    tool.tool_name = call.name;
    tool.tool_call_id = call.id;
    history.push_back(std::move(tool));
  }
  return true;
}

// Sets up the tools, prompt and history, then takes steps until the model gives a final answer,
// the run is stopped, a request fails, the model repeats itself too often or the budget is used
// up.
LoopOutcome agent_loop(RunContext& ctx) {
  auto& run = *ctx.run;
  const auto& cfg = run.config;
  // Set-up.
  std::vector<json::Value> specs = tool_specs_for_session(cfg.access, run.image_model.is_set());
  if (cfg.web) {
    auto names = tool_spec_names(specs);
    // Checked first so that the tool is not listed twice when the session's own specs already have
    // it.
    if (std::find(names.begin(), names.end(), "fetch_url") == names.end()) specs.push_back(fetch_url_spec());
  }
  const runs::RunExtensions* ext = run.extension.get() ? run.extension.get()->get() : nullptr;
  for (auto& spec : extension_tool_specs(ext, cfg.access)) specs.push_back(std::move(spec));
  if (const auto* lib = run.library.get(); lib && *lib && !(*lib)->collections.empty()) {
    std::vector<std::string> collection_names;
    for (const auto& c : (*lib)->collections) collection_names.push_back(c.name);
    specs.push_back(search_docs_spec(collection_names));
  }
  // Must stay in step with specs: dispatch_tool is given these names and the nudges list them.
  // offer_view_preview receives both lists for that reason.
  std::vector<std::string> names = tool_spec_names(specs);
  // Offered before the start note, the context and the tool list are made, so they count it; each
  // step looks again for a page the run has made meanwhile.
  offer_view_preview(ctx, specs, names);
  PromptInputs pin;
  pin.access = cfg.access;
  pin.web = cfg.web;
  pin.project = run.root;
  if (ext) {
    for (const auto& s : ext->offered_skills) pin.skills.push_back({s.name, s.description});
    pin.tool_server_tools = cfg.access != runs::AccessMode::read_only && !ext->routes.empty();
  }
  // Written once for the whole run. A tool offered later appears in the tool list but does not
  // change this text.
  const std::string system = system_prompt(pin);
  History history;
  SpecsText specs_text;
  history.push_back({"system", system, {}, {}, {}, {}, {}});
  history.push_back({"user", cfg.objective, {}, {}, {}, {}, {}});
  emit(ctx, context_items(system, cfg.objective, specs, pin.skills, ctx.context_window));
  note(ctx, "Morrowvane harness online: " + ctx.model_id + " · " + std::to_string(specs.size()) + " tools · " +
                access_mode_value(cfg.access));
  if (cfg.web)
    note(ctx,
         "🌐 WEB ACCESS on: fetch_url may read public web pages. Every fetched URL is a step below; page text is "
         "untrusted.");
  // Counted in 64 bits: a budget of 2^32 - 1 steps still ends.
  const std::uint64_t budget = cfg.max_steps == 0 ? 40 : cfg.max_steps;
  // Steps count from 1, and a max_steps of 0 gives a budget of 40.
  std::uint64_t next_step = 1;
  // At most three nudges and one empty-reply retry in the whole run; neither is reset by a good
  // step. nudge_pending applies to the next request only.
  unsigned nudges = 0;
  bool empty_retry_used = false, nudge_pending = false;
  std::string previous_key;
  unsigned repeat = 0;
  // A page can only have appeared after a call that may write; the look walks the project.
  bool look_for_page = false;
  const std::string example = R"({"name": "read_file", "arguments": {"path": "README.md"}})";

  while (next_step <= budget) {
    // Counted before the request, so retries and nudges use up steps too, and a model that makes
    // no progress still reaches the limit.
    const std::uint64_t n = next_step++;
    if (ctx.stop.cancelled() || run.stop.cancelled()) return {LoopOutcome::stopped, {}};
    const auto steps32 = static_cast<std::uint32_t>(std::min<std::uint64_t>(n, UINT32_MAX));
    run.with_state([&](runs::RunState& s) { s.summary.steps = steps32; });
    const bool plain = nudge_pending;
    nudge_pending = false;
    if (look_for_page) offer_view_preview(ctx, specs, names);
    look_for_page = false;
    Answer a = exchange(ctx, history, specs, specs_text, plain);
    if (std::holds_alternative<Stopped>(a)) return {LoopOutcome::stopped, {}};
    if (auto* f = std::get_if<Failed>(&a)) return {LoopOutcome::failed, f->message};
    if (ctx.stop.cancelled() || run.stop.cancelled()) return {LoopOutcome::stopped, {}};
    // Only a Reply can be left here, since exchange returns nothing else besides the two kinds
    // handled above.
    Reply reply = std::move(std::get<Reply>(a));
    if (!unicode::trim(reply.thinking).empty()) hold(ctx, runs::event::Thinking{reply.thinking});
    // A view into reply.content, so that string must stay unchanged for as long as trimmed is
    // used; the calls below copy it.
    const std::string_view trimmed = unicode::trim(reply.content);
    if (!trimmed.empty()) hold(ctx, runs::event::AssistantText{reply.content});
    // The current step is included: with a budget of 40 at step 38, three calls may run. This
    // comes before the reply is stored, so the history names only the kept calls.
    const std::string refused = cut_calls(reply.calls, budget - n + 1);
    history.push_back({"assistant", reply.content, reply.thinking, reply.calls, {}, {}, {}});

    if (reply.calls.empty()) {
      if (trimmed.empty() && !empty_retry_used) {
        empty_retry_used = true;
        nudge_pending = true;
        // The empty answer is taken out again and the request for a tool call takes its place.
        history.pop_back();
        history.push_back(
            {"user",
             "Your last reply came through empty. If you want a tool, reply with ONLY a JSON object like " + example +
                 " using one of: " + join(names, ", ") + ". Otherwise give your final answer.",
             {},
             {},
             {},
             {},
             {}});
        note(ctx, "Empty reply from the model; retrying with plain-JSON tool calls.");
        continue;
      }
      // Here the model's text stays in the history, because the nudge refers to what it said.
      if (nudges < 3 && !trimmed.empty() && is_narration(trimmed)) {
        ++nudges;
        nudge_pending = true;
        history.push_back({"user",
                           "You described your next step but didn't call a tool, so nothing happened. Do it now: reply "
                           "with ONLY a JSON object like " +
                               example + " using one of: " + join(names, ", ") +
                               ". If the task is actually complete, reply starting with DONE: and a short summary.",
                           {},
                           {},
                           {},
                           {},
                           {}});
        note(ctx, "The model described a step without doing it; nudging it to make the tool call (" +
                      std::to_string(nudges) + "/3).");
        continue;
      }
      // No call and no reason to ask again: the text is the final answer. The summary goes out
      // before the status that closes the run.
      emit(ctx, runs::event::Done{final_summary(reply.content), steps32});
      emit(ctx, runs::event::Status{runs::kDone});
      return {LoopOutcome::finished, {}};
    }

    // The repeat guard looks at the first call of each reply.
    const std::string key = reply.calls.front().name + "|" + json::write(reply.calls.front().arguments);
    // Counts the identical calls before this one in an unbroken row. The third in a row makes 2
    // and is refused with a warning, the sixth makes 5 and halts the run; a different call sets it
    // back to 0.
    repeat = key == previous_key ? repeat + 1 : 0;
    previous_key = key;
    // The higher limit has to be tested first, or the warning below would catch every case.
    if (repeat >= 5)
      return {LoopOutcome::halted,
              "Stopped: the model kept repeating the same action. Try a different model, a more specific objective, "
              "or more access if it needs to edit."};
    if (repeat >= 2) {
      // The calls in this reply are not carried out, so the message naming them is removed; left
      // in place, it would have calls without results.
      history.pop_back();
      history.push_back({"user",
                         "You have already made that exact call " + std::to_string(repeat + 1) +
                             " times and got the same result. Do not repeat it. " +
                             (cfg.access == runs::AccessMode::read_only
                                  ? "This session is READ ONLY: you cannot change files. Stop trying; reply starting "
                                    "with DONE: and describe the change you would make."
                                  : "Move on to the next step."),
                         {},
                         {},
                         {},
                         {},
                         {}});
      note(ctx, "The agent is repeating itself; told it to change course (" + std::to_string(repeat + 1) +
                    "x the same call).");
      continue;
    }
    if (!run_calls(ctx, names, reply.calls, history, look_for_page)) return {LoopOutcome::stopped, {}};
    // Four calls at step 5 move next_step from 6 to 9. The list is not empty here, so the
    // subtraction cannot wrap, and cut_calls has kept the sum within the budget.
    next_step += reply.calls.size() - 1;  // each call past the first is a step of its own
    // Added after the results, so these follow directly on the assistant message that made the
    // calls.
    if (!refused.empty()) {
      history.push_back({"user", refused, {}, {}, {}, {}, {}});
      note(ctx, refused);
    }
    // Sent as a user message of its own, after the tool results, because render_message writes
    // images for neither tool nor assistant messages.
    if (ctx.screenshot) {
      HistoryMessage shot;
      shot.role = "user";
      shot.content = "The screenshot view_preview took of the page.";
      shot.image_png_base64 = std::move(ctx.screenshot);
      // Moving out of an optional leaves it engaged, so without the reset the next step would add
      // another, hollow screenshot.
      ctx.screenshot.reset();
      history.push_back(std::move(shot));
    }
  }
  // The loop pushes the stopped status itself and returns finished, so run does not push a second
  // one.
  note(ctx, "Step limit reached: stopped after " + text::count_of(budget, "step") + ".");
  emit(ctx, runs::event::Status{runs::kStopped});
  return {LoopOutcome::finished, {}};
}

}  // namespace

// Writes one message in the local runtime's form or the providers'. The result must depend on the
// message alone, since History keeps the written text and does not ask again.
json::Ordered render_message(const HistoryMessage& m, bool local) {
  json::Ordered o = json::Ordered::object();
  if (m.role == "assistant") {
    // Providers get the thinking and the call ids through llm::assistant_message; the local form
    // below leaves both out.
    if (!local) {
      std::vector<llm::AssistantToolCall> calls;
      for (const auto& c : m.calls) calls.push_back({c.id, c.name, json::to_ordered(c.arguments)});
      return llm::assistant_message(m.content, m.thinking, calls);
    }
    o["role"] = "assistant";
    o["content"] = m.content;
    if (!m.calls.empty()) {
      json::Ordered calls = json::Ordered::array();
      for (const auto& c : m.calls)
        calls.push_back(
            json::Ordered{{"function", json::Ordered{{"name", c.name}, {"arguments", json::to_ordered(c.arguments)}}}});
      o["tool_calls"] = std::move(calls);
    }
    return o;
  }
  if (m.role == "tool") {
    o["role"] = "tool";
    // The local runtime is told which tool a result belongs to by name, providers by the id of the
    // call.
    if (local) o["tool_name"] = m.tool_name;
    else o["tool_call_id"] = m.tool_call_id;
    o["content"] = m.content;
    return o;
  }
  o["role"] = m.role;
  // The local runtime takes bare base64 in a separate list, while providers take a data URL as one
  // part of the content.
  if (m.image_png_base64) {
    if (local) {
      o["content"] = m.content;
      o["images"] = json::Ordered::array({*m.image_png_base64});
    } else {
      o["content"] = json::Ordered::array(
          {json::Ordered{{"type", "text"}, {"text", m.content}},
           json::Ordered{{"type", "image_url"},
                         {"image_url", json::Ordered{{"url", "data:image/png;base64," + *m.image_png_base64}}}}});
    }
    return o;
  }
  o["content"] = m.content;
  return o;
}

// "Done: fixed it" gives "fixed it". Without the prefix, the trimmed text is returned whole.
std::string final_summary(std::string_view text) {
  std::string_view t = unicode::trim(text);
  if (t.size() >= 5 && iequals(t.substr(0, 5), "done:")) t = unicode::trim(t.substr(5));
  return std::string(t);
}

// Carries a run through to its end on the calling thread and returns only after the closing status
// has been pushed.
void run(const runs::LiveRunPtr& live, RunnerOptions options) {
  RunContext ctx{live, std::move(options), live->config.model, {}, {}, {}, {}};
  std::error_code ec;
  // Resolves symbolic links in the project folder; if that fails, the path is used as the run
  // holds it.
  ctx.root = std::filesystem::canonical(live->root, ec);
  if (ec) ctx.root = live->root;
  if (const auto* w = live->lab_context.get()) ctx.context_window = *w;
  // Declared outside the if so that it lasts until run returns, and after ctx so that it is
  // destroyed before the context its callback refers to.
  CancelToken::Subscription on_exit;
  if (ctx.options.exit_token)
    on_exit = ctx.options.exit_token->subscribe([&] {
      live->stop.cancel();
      ctx.stop.cancel();
    });
  LoopOutcome out;
  {
    // The inner scope ends the forwarding of stops as soon as the loop is over, before the closing
    // events.
    runs::StopForwarder forward(*live, ctx.stop);
    out = agent_loop(ctx);
  }
  // A stop or halt right after a reply can leave its thinking and text held; they go out ahead of
  // the closing status.
  release_held(ctx);
  switch (out.kind) {
    case LoopOutcome::finished: break;
    case LoopOutcome::stopped: runs::push_event(*live, runs::event::Status{runs::kStopped}); break;
    case LoopOutcome::halted:
      runs::push_event(*live, runs::event::Error{out.message});
      runs::push_event(*live, runs::event::Status{runs::kStopped});
      break;
    case LoopOutcome::failed:
      runs::push_event(*live, runs::event::Error{out.message});
      runs::push_event(*live, runs::event::Status{runs::kFailed});
      break;
  }
}

// Stores a function that looks up the app state anew for each run. It keeps a plain pointer to the
// registry, which must therefore outlive the workers.
void register_builtin_worker(app::StateRegistry& states) {
  auto workers = states.get<AgentWorkers>();
  if (!workers) return;
  app::StateRegistry* reg = &states;
  workers->builtin = [reg](const runs::LiveRunPtr& live, const ModelTarget& route) {
    auto st = reg->get<app::AppState>();
    // Without a client no request can be made, so the run is closed with an error and a failed
    // status instead of being left open.
    if (!st || !st->web_client) {
      runs::push_event(*live, runs::event::Error{"The program's HTTP client is not available."});
      runs::push_event(*live, runs::event::Status{runs::kFailed});
      return;
    }
    // The program's exit stops the run like agent_stop does.
    app::CancelGuard guard = st->cancels.register_key("agent:" + live->id);
    // The guard above stays on this frame while run blocks, so its token is valid for the whole
    // run.
    RunnerOptions options = runner_options(st, live->config, route);
    options.exit_token = guard.token();
    options.previews = reg->get<preview::PreviewRegistry>();
    run(live, std::move(options));
  };
}

}  // namespace mv::agent
