// Claude Code's lines: "system" (start), "assistant" (messages), "user" (tool results) and
// "result". The message and result readers also serve Cursor.
#include <array>
#include <cstdio>
#include <cstring>

#include "base/json_scan.hpp"
#include "base/redact.hpp"
#include "cli/internal/dialects.hpp"

namespace mv::cli {

namespace event = runs::event;

void parse_claude_init(CliStreamState& state, const Ordered& line, Events& out) {
  const std::string* model = string_member(line, "model");
  state.model = model ? *model : "";
  std::string tools;
  if (const Ordered* list = member(line, "tools"); list && list->is_array()) {
    for (const auto& t : *list) {
      if (!t.is_string()) continue;
      if (!tools.empty()) tools += ", ";
      tools += t.get<std::string>();
    }
  }
  if (tools.empty()) tools = "none";
  std::string skills;
  if (const Ordered* list = member(line, "skills"); list && list->is_array())
    skills = " · " + std::to_string(list->size()) + " skills";
  out.push_back(
      note_event("Session ready · model " + (model ? *model : std::string("default")) + " · tools " + tools + skills));
  if (const Ordered* servers = member(line, "mcp_servers"); servers && servers->is_array()) {
    for (const auto& s : *servers) {
      std::string status = string_or(s, "status", "");
      if (status.empty()) status = "unknown";
      out.push_back(note_event("MCP server " + string_or(s, "name", "?") + ": " + status));
    }
  }
}

namespace {

std::string claude_call_summary(const std::string& name, const Ordered& input) {
  if (name == "Read" || name == "Edit" || name == "Write" || name == "MultiEdit" || name == "NotebookEdit") {
    if (const std::string* p = string_member(input, "file_path")) return *p;
    return value_text(input);
  }
  if (name == "Glob" || name == "Grep") {
    if (const std::string* p = string_member(input, "pattern")) return *p;
    return value_text(input);
  }
  if (name == "Bash") return "$ " + string_or(input, "command", "");
  return cut(value_text(input), 200);
}

bool claude_writes_files(const std::string& name) {
  return name == "Edit" || name == "Write" || name == "MultiEdit" || name == "NotebookEdit";
}

// Claude Code names no changed file of its own: a file tool's call is remembered with whether its
// file is there yet, and its successful result reports the change. Cursor shares the message
// reader and reports its changes from its own call events.
void remember_write(CliStreamState& state, const std::string& id, const std::string& name, const std::string* path) {
  if (state.harness != Harness::claude || !path || path->empty() || !claude_writes_files(name)) return;
  const bool there = exists_now(state, *path) && (!state.existed_before || state.existed_before(*path));
  state.pending_files[id] = {name, *path, there};
}

const Ordered* content_blocks(const Ordered& line) {
  const Ordered* message = member(line, "message");
  if (!is_object(message)) return nullptr;
  const Ordered* content = member(*message, "content");
  return content && content->is_array() ? content : nullptr;
}

}  // namespace

void parse_message(CliStreamState& state, const Ordered& line, Events& out) {
  const Ordered* content = content_blocks(line);
  if (!content) return;
  // Claude Code writes a failed model request as a message of its own making: its text is the
  // error, not an answer (the result line that follows says the same and is shown once).
  const Ordered* api_error = member(line, "is_api_error_message");
  const bool is_error = api_error && api_error->is_boolean() && api_error->get<bool>();
  for (const auto& block : *content) {
    const std::string type = string_or(block, "type", "");
    if (type == "text") {
      const std::string* text = string_member(block, "text");
      if (!text || text->empty()) continue;
      if (is_error) {
        report_error(state, cut(*text, 1500), out);
        continue;
      }
      state.last_text = *text;
      out.push_back(event::AssistantText{*text});
    } else if (type == "thinking") {
      const std::string* text = string_member(block, "thinking");
      if (text && !text->empty()) out.push_back(event::Thinking{*text});
    } else if (type == "tool_use") {
      const std::string name = string_or(block, "name", "Tool");
      const Ordered input = member_or_null(block, "input");
      std::string summary = claude_call_summary(name, input);
      const std::string id = string_or(block, "id", "");
      remember_write(state, id, name, string_member(input, "file_path"));
      out.push_back(tool_call_event(id, name, input, std::move(summary)));
    }
  }
}

void parse_tool_results(CliStreamState& state, const Ordered& line, Events& out) {
  const Ordered* content = content_blocks(line);
  if (!content) return;
  for (const auto& block : *content) {
    if (string_or(block, "type", "") != "tool_result") continue;
    std::string text;
    if (const Ordered* c = member(block, "content")) {
      if (c->is_string()) {
        text = c->get<std::string>();
      } else if (c->is_array()) {
        bool first = true;
        for (const auto& part : *c) {
          const std::string* t = string_member(part, "text");
          if (!t) continue;
          if (!first) text += '\n';
          text += *t;
          first = false;
        }
      }
    }
    const Ordered* is_error = member(block, "is_error");
    const bool ok = !(is_error && is_error->is_boolean() && is_error->get<bool>());
    const std::string id = string_or(block, "tool_use_id", "");
    out.push_back(tool_result_event(id, ok, first_line(text), cut(text, 4000)));
    end_pending(state, id, ok, out);
  }
}

void parse_result(CliStreamState& state, const Ordered& line, Events& out) {
  set_turns(state, line, "num_turns");
  const Ordered* is_error = member(line, "is_error");
  const std::string* subtype = string_member(line, "subtype");
  const bool failed = (is_error && is_error->is_boolean() && is_error->get<bool>()) ||
                      (subtype && subtype->size() > 4 && subtype->starts_with("error"));
  const std::string* result = string_member(line, "result");
  if (failed) {
    std::string message = result ? *result : "Claude Code stopped: " + (subtype ? *subtype : std::string("error"));
    report_error(state, cut(message, 1500), out);
  } else if (result && !result->empty()) {
    state.last_text = *result;
  }
  const std::optional<double> cost = number_member(line, "total_cost_usd");
  std::optional<double> recorded;
  if (cost && !state.local_model) {
    char amount[64];
    std::snprintf(amount, sizeof amount, "%.4f", *cost);
    out.push_back(note_event(std::string("Usage: $") + amount + " reported by Claude Code"));
    recorded = cost;
  }
  const Ordered* usage = member(line, "usage");
  const bool has_usage = is_object(usage) && !usage->empty();
  if (!cost && !has_usage) return;
  CliUsage u;
  u.cost_usd = recorded;
  if (is_object(usage)) {
    u.input_tokens = count_member(*usage, "input_tokens") + count_member(*usage, "cache_read_input_tokens") +
                     count_member(*usage, "cache_creation_input_tokens");
    u.output_tokens = count_member(*usage, "output_tokens");
  }
  u.from_claude = true;
  state.usage.push_back(std::move(u));
}

// ---- the quick reading of the most frequent lines ------------------------------------------------

namespace {

// Paths of the scan: the line, its type, message, content, then per block (up to kBlocks) the
// block itself and its members.
constexpr int kBlocks = 10;
constexpr int kBlockMembers = 9;  // type, text, thinking, tool_use_id, content, is_error, id, name, input
constexpr int kFirstBlock = 4;
constexpr std::size_t kApiError = kFirstBlock + kBlocks * (1 + kBlockMembers);  // the line's is_api_error_message
constexpr std::size_t kPaths = kApiError + 1;

constexpr std::array<json::ScanPath, kPaths> scan_paths() {
  constexpr std::string_view digits[kBlocks] = {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9"};
  std::array<json::ScanPath, kPaths> p{};
  p[0] = {-1, ""};
  p[1] = {0, "type"};
  p[2] = {0, "message"};
  p[3] = {2, "content"};
  for (int b = 0; b < kBlocks; ++b) {
    const int at = kFirstBlock + b * (1 + kBlockMembers);
    p[at] = {3, digits[b]};
    p[at + 1] = {at, "type"};
    p[at + 2] = {at, "text"};
    p[at + 3] = {at, "thinking"};
    p[at + 4] = {at, "tool_use_id"};
    p[at + 5] = {at, "content"};
    p[at + 6] = {at, "is_error"};
    p[at + 7] = {at, "id"};
    p[at + 8] = {at, "name"};
    p[at + 9] = {at, "input"};
  }
  p[kApiError] = {0, "is_api_error_message"};
  return p;
}

constexpr auto kScanPaths = scan_paths();

// claude_call_summary of a call read in the scan: the members it names from the sorted
// arguments, the whole input (in written order, redacted) read again only when it is shown.
std::string quick_call_summary(const std::string& name, const json::Value& args, const json::Scanned& input) {
  const auto text_member = [&](const char* key) -> const std::string* {
    if (!args.is_object()) return nullptr;
    const auto it = args.find(key);
    return it != args.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
  };
  const char* key = nullptr;
  if (name == "Read" || name == "Edit" || name == "Write" || name == "MultiEdit" || name == "NotebookEdit")
    key = "file_path";
  else if (name == "Glob" || name == "Grep") key = "pattern";
  else if (name == "Bash") {
    const std::string* command = text_member("command");
    return "$ " + (command ? *command : std::string());
  }
  if (key)
    if (const std::string* s = text_member(key)) return *s;
  Ordered written(nullptr);
  if (input.is(json::Scanned::Kind::object)) {
    if (auto parsed = json::parse(input.raw)) written = std::move(*parsed);
    redact_strings(written);
  }
  return claude_call_summary(name, written);
}

bool holds(std::string_view text, std::string_view piece) {
  return ::memmem(text.data(), text.size(), piece.data(), piece.size()) != nullptr;
}

}  // namespace

bool quick_message_line(CliStreamState& state, std::string_view line, Events& out) {
  // Only what can be an assistant or a user line is scanned at all.
  if (!holds(line, "\"assistant\"") && !holds(line, "\"user\"")) return false;
  // Kept from line to line: the scan resets what it reads.
  thread_local std::array<json::Scanned, kPaths> f;
  if (!json::scan(line, kScanPaths, f) || !f[0].is(json::Scanned::Kind::object) ||
      !f[1].is(json::Scanned::Kind::string))
    return false;
  const bool assistant = f[1].text == "assistant";
  if (!assistant && f[1].text != "user") return false;
  // A failed request's message: the full reader takes it.
  if (!f[kApiError].is(json::Scanned::Kind::absent)) return false;
  if (!f[2].is(json::Scanned::Kind::object) || !f[3].is(json::Scanned::Kind::array)) return true;
  // A tenth block may have more after it: such lines take the full reader.
  if (!f[kFirstBlock + (kBlocks - 1) * (1 + kBlockMembers)].is(json::Scanned::Kind::absent)) return false;
  const auto text_of = [&](const json::Scanned& v) -> std::optional<std::string> {
    if (!v.is(json::Scanned::Kind::string)) return std::nullopt;
    return redact::secrets(v.text);
  };
  // First a look whether every block is one this reading knows; then the events.
  for (int b = 0; b < kBlocks - 1; ++b) {
    const json::Scanned* blk = &f[kFirstBlock + b * (1 + kBlockMembers)];
    if (blk->is(json::Scanned::Kind::absent)) break;
    const std::string type = blk[1].is(json::Scanned::Kind::string) ? blk[1].text : std::string();
    // A call's input is parsed as a tree; one that is there and is no object takes the full reader.
    if (assistant && type == "tool_use" &&
        !(blk[9].is(json::Scanned::Kind::absent) || blk[9].is(json::Scanned::Kind::object)))
      return false;
    if (!assistant && type == "tool_result" && blk[5].is(json::Scanned::Kind::array)) return false;
  }
  // Events are added after what out holds; a line given up on takes its own back.
  const std::size_t had = out.size();
  for (int b = 0; b < kBlocks - 1; ++b) {
    const json::Scanned* blk = &f[kFirstBlock + b * (1 + kBlockMembers)];
    if (blk->is(json::Scanned::Kind::absent)) break;
    const std::string type = blk[1].is(json::Scanned::Kind::string) ? blk[1].text : std::string();
    if (assistant) {
      if (type == "text") {
        auto text = text_of(blk[2]);
        if (!text || text->empty()) continue;
        state.last_text = *text;
        out.push_back(event::AssistantText{std::move(*text)});
      } else if (type == "thinking") {
        auto text = text_of(blk[3]);
        if (text && !text->empty()) out.push_back(event::Thinking{std::move(*text)});
      } else if (type == "tool_use") {
        // The input read straight into the arguments' sorted tree; the summary takes the written
        // order only where it shows the whole input.
        json::Value args(nullptr);
        if (blk[9].is(json::Scanned::Kind::object)) {
          auto parsed = json::parse_sorted(blk[9].raw);
          if (!parsed) {
            out.erase(out.begin() + static_cast<std::ptrdiff_t>(had), out.end());
            return false;
          }
          args = std::move(*parsed);
          redact_strings(args);
        }
        std::string name = text_of(blk[8]).value_or("Tool");
        std::string summary = quick_call_summary(name, args, blk[9]);
        std::string id = text_of(blk[7]).value_or("");
        if (args.is_object())
          if (const auto it = args.find("file_path"); it != args.end() && it->is_string())
            remember_write(state, id, name, it->get_ptr<const std::string*>());
        out.push_back(event::ToolCall{std::move(id), std::move(name), std::move(args), std::move(summary)});
      }
    } else if (type == "tool_result") {
      const std::string text = text_of(blk[5]).value_or("");
      const bool ok = !(blk[6].is(json::Scanned::Kind::boolean) && blk[6].boolean);
      const std::string id = text_of(blk[4]).value_or("");
      out.push_back(tool_result_event(id, ok, first_line(text), cut(text, 4000)));
      end_pending(state, id, ok, out);
    }
  }
  return true;
}

}  // namespace mv::cli
