/*
 * Rewrites run events for the phone, taking project folders out of their texts and cutting long
 * ones. cleaner_for collects the folders a run is known by, PhoneCleaner keeps them longest first
 * and replaces them in a text, and events_for_phone applies that to the fields of each kind of
 * event it handles. Cleaning comes before cutting, because a folder path cut in half would no
 * longer be found.
 */
#include "remote/internal/phone_text.hpp"

#include <algorithm>

#include "base/redact.hpp"
#include "base/unicode.hpp"
#include "remote/router.hpp"

namespace mv::remote {

// Counts code points and not bytes, and pos moves by whole ones, so the cut does not split a
// character. With limit 3, "abcd" becomes "abc" plus the marker and "abc" stays as it is. The
// marker comes on top of the limit.
std::string cut_for_phone(std::string_view text, std::size_t limit) {
  std::size_t pos = 0, n = 0;
  while (pos < text.size() && n < limit) {
    unicode::next(text, pos);
    ++n;
  }
  if (pos >= text.size()) return std::string(text);
  return std::string(text.substr(0, pos)) + "\n… (cut for the phone)";
}

void cut_json_strings(json::Value& v) {
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    if (unicode::count(s) > 500) v = cut_for_phone(s, 500);
  } else if (v.is_array() || v.is_object()) {
    // Goes into the values of arrays and objects; object keys keep their length.
    for (auto& item : v) cut_json_strings(item);
  }
}

PhoneCleaner::PhoneCleaner(std::vector<std::string> roots) {
  for (auto& r : roots) {
    while (r.size() > 1 && r.back() == '/') r.pop_back();
    // Drops empty and relative roots and duplicates. A bare "/" is dropped too: it would match at
    // the start of every absolute path.
    if (r.size() > 1 && r.front() == '/' && std::find(roots_.begin(), roots_.end(), r) == roots_.end())
      roots_.push_back(std::move(r));
  }
  // Longest first matters for nested roots: with "/w" and "/w/app", the text "/w/app/x.c" becomes
  // "x.c", whereas trying "/w" first would leave "app/x.c".
  std::sort(roots_.begin(), roots_.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
}

namespace {
bool path_char(char c) {
  // "(" and "=" are missing from this list and so count as path characters; the cleaner allows for
  // them separately in front of a root.
  return !(c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '"' || c == '\'' || c == ')' || c == ',' ||
           c == ':' || c == ';' || c == '`');
}
}  // namespace

std::string PhoneCleaner::operator()(std::string_view text) const {
  std::string s = redact::error_text(text);
  for (const auto& root : roots_) {
    std::string out;
    std::size_t from = 0;
    while (true) {
      const auto at = s.find(root, from);
      if (at == std::string::npos) break;
      const std::size_t end = at + root.size();
      // A root counts only where a path can begin. With root "/home/a", "cwd=/home/a/x" becomes
      // "cwd=x", but "/srv/home/a" is left alone because the "v" before the match belongs to a
      // longer path.
      const bool starts_clean = at == 0 || !path_char(s[at - 1]) || s[at - 1] == '=' || s[at - 1] == '(';
      if (!starts_clean) {
        out.append(s, from, end - from);
        from = end;
        continue;
      }
      out.append(s, from, at - from);
      if (end < s.size() && s[end] == '/') {
        // The root ends without a slash, since the constructor strips them, so the separator has
        // to be skipped here.
        from = end + 1;  // "<root>/a/b" -> "a/b"
      } else if (end == s.size() || !path_char(s[end])) {
        out += '.';
        from = end;
      } else {
        out.append(root);  // another folder that begins the same way
        from = end;
      }
    }
    // Adds what follows the last match; with no match, this copies the whole text.
    out.append(s, from, std::string::npos);
    s = std::move(out);
  }
  // Runs last, so that the roots still stand in full while they are searched for.
  return shorten_paths(s);
}

void PhoneCleaner::walk(json::Value& v) const {
  if (v.is_string()) v = (*this)(v.get_ref<const std::string&>());
  else if (v.is_array() || v.is_object())
    for (auto& item : v) walk(item);
}

PhoneCleaner cleaner_for(const runs::AgentSessionSummary& summary, const runs::LiveRun* live) {
  // Without a live run the summary's path is the only root. Equal or empty paths may be added
  // freely, as the constructor drops them.
  std::vector<std::string> roots{summary.project_path};
  if (live) {
    roots.push_back(live->root);
    roots.push_back(live->config.project_path);
  }
  return PhoneCleaner(std::move(roots));
}

// Works on its own copy of the event. Kinds not named below pass through unchanged, so a new kind
// that carries text needs a branch here.
runs::AgentEvent events_for_phone(runs::AgentEvent e, const PhoneCleaner& clean) {
  namespace ev = runs::event;
  std::visit(
      [&](auto& x) {
        using E = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<E, ev::Thinking> || std::is_same_v<E, ev::AssistantText> ||
                      std::is_same_v<E, ev::Note>) {
          x.text = clean(x.text);
        } else if constexpr (std::is_same_v<E, ev::ToolCall>) {
          clean.walk(x.args);
          cut_json_strings(x.args);
          x.summary = clean(x.summary);
        } else if constexpr (std::is_same_v<E, ev::ToolResult>) {
          x.summary = clean(x.summary);
          x.output = cut_for_phone(clean(x.output), 4000);
        } else if constexpr (std::is_same_v<E, ev::ApprovalRequest>) {
          // The arguments of an approval are cleaned but keep their full length, unlike those of a
          // tool call; only the preview is cut.
          clean.walk(x.args);
          x.preview = cut_for_phone(clean(x.preview), 4000);
        } else if constexpr (std::is_same_v<E, ev::FileChanged>) {
          x.path = clean(x.path);
        } else if constexpr (std::is_same_v<E, ev::Context>) {
          for (auto& item : x.items) {
            item.name = cut_for_phone(clean(item.name), 500);
            item.detail = cut_for_phone(clean(item.detail), 500);
          }
          x.note = cut_for_phone(clean(x.note), 500);
        } else if constexpr (std::is_same_v<E, ev::Error>) {
          x.message = clean(x.message);
        } else if constexpr (std::is_same_v<E, ev::Done>) {
          x.summary = clean(x.summary);
        }
      },
      e.v);
  return e;
}

}  // namespace mv::remote
