/*
 * Produces the commit message and pull-request texts in two ways: template_draft lays out the
 * gathered context, and parse_draft_reply reads a model's labelled answer line by line. Both clip
 * subject and title to 72 characters with clip_text and share how_to_test_section, so the results
 * look alike. The parser returns nothing rather than half a draft, which lets its caller turn to
 * the template. No state is kept between calls.
 */
#include "ship/draft_text.hpp"

#include "base/text.hpp"
#include "base/unicode.hpp"

namespace mv::ship {

namespace {

std::string trimmed(std::string_view s) { return std::string(unicode::trim(s)); }

// One line per item, each between `before` and `after`.
std::string joined(const std::vector<std::string>& items, std::string_view before, std::string_view after) {
  std::vector<std::string> lines;
  lines.reserve(items.size());
  for (const auto& i : items) lines.push_back(std::string(before) + i + std::string(after));
  return text::join(lines, "\n");
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

}  // namespace

json::Ordered ShipDraft::to_json() const {
  json::Ordered o = json::Ordered::object();
  o["commit_message"] = commit_message;
  o["pr_title"] = pr_title;
  o["pr_body"] = pr_body;
  o["source"] = source;
  o["note"] = json::or_null(note);
  return o;
}

// Works on decoded code points, so max counts characters, not bytes, and a cut cannot split one.
std::string clip_text(std::string_view text, std::size_t max) {
  std::u32string words;
  bool pending_space = false;
  for (char32_t c : unicode::decode(text)) {
    if (unicode::is_white_space(c)) {
      // A space is noted just after a word has begun and written just before the next character,
      // so white space at either end vanishes: "  a \n b " becomes "a b".
      pending_space = !words.empty();
      continue;
    }
    if (pending_space) words += U' ';
    pending_space = false;
    words += c;
  }
  if (words.size() <= max) return unicode::encode(words);
  // One character is left for the ellipsis; the test for 0 keeps max - 1 from wrapping.
  std::u32string kept = words.substr(0, max == 0 ? 0 : max - 1);
  // With max 72, a last space at 65 cuts there, but one at 30 is not past 36, so the long word is
  // split instead of losing half the line. Punctuation left at the end is then dropped, which
  // avoids ",…".
  if (auto sp = kept.rfind(U' '); sp != std::u32string::npos && sp > max / 2) kept.resize(sp);
  while (!kept.empty() && std::u32string_view(U",.-:;").find(kept.back()) != std::u32string_view::npos) kept.pop_back();
  return unicode::encode(kept) + "\u2026";
}

// An empty list would give a bare heading, so both callers test for checks first.
std::string how_to_test_section(const std::vector<std::string>& checks) {
  return "## How to test\n" + joined(checks, "- `", "`");
}

ShipDraft template_draft(const DraftContext& ctx, std::optional<std::string> note) {
  std::string subject = clip_text(ctx.task, 72);
  // Keeps the subject and the title from being empty when there is no task.
  if (subject.empty()) subject = "Update project";
  const std::string s = trimmed(ctx.summary);
  ShipDraft d;
  d.commit_message = subject;
  if (!s.empty()) d.commit_message += "\n\n" + s;
  if (!ctx.files.empty()) d.commit_message += "\n\nFiles:\n" + joined(ctx.files, "- ", "");
  if (!s.empty()) d.pr_body = s + "\n\n";
  d.pr_body += "## Changes\n" + joined(ctx.files, "- `", "`");
  if (!ctx.checks.empty()) d.pr_body += "\n\n" + how_to_test_section(ctx.checks);
  d.pr_title = subject;
  d.source = "template";
  d.note = std::move(note);
  return d;
}

// Trims again after the quotes are gone, since they may enclose spaces of their own; quotes inside
// the text stay.
std::string draft_reply_line(std::string_view value) {
  std::string_view v = unicode::trim(value);
  while (!v.empty() && (v.front() == '`' || v.front() == '"')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == '`' || v.back() == '"')) v.remove_suffix(1);
  return trimmed(v);
}

// A label switches the section and the lines after it go there. Lines before the first label, such
// as a greeting, and extra lines after a subject or title are dropped.
std::optional<ShipDraft> parse_draft_reply(std::string_view answer, const std::vector<std::string>& checks) {
  enum class Section { none, subject, title, body, pr } section = Section::none;
  std::string subject, title, body, pr;
  for (std::string_view rest = answer;;) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Leading spaces are kept so that nested lists in the bodies survive.
    const std::string_view t = unicode::trim_end(line);
    const std::string_view whole = unicode::trim(t);
    if (starts_with(t, "SUBJECT:")) {
      subject = trimmed(t.substr(8));
      section = Section::subject;
    } else if (whole == "BODY:" || starts_with(t, "BODY:")) {
      if (starts_with(t, "BODY:")) body += trimmed(t.substr(5));
      section = Section::body;
    } else if (starts_with(t, "PR TITLE:")) {
      title = trimmed(t.substr(9));
      section = Section::title;
    } else if (whole == "PR BODY:" || starts_with(t, "PR BODY:")) {
      if (starts_with(t, "PR BODY:")) pr += trimmed(t.substr(8));
      section = Section::pr;
    } else if (section == Section::body) {
      body += "\n" + std::string(t);
    } else if (section == Section::pr) {
      pr += "\n" + std::string(t);
    }
    // Tested after the line is handled, so a last line without a newline still counts.
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  subject = clip_text(draft_reply_line(subject), 72);
  title = clip_text(draft_reply_line(title), 72);
  const std::string pr_trimmed = trimmed(pr);
  // A missing title or commit body is tolerated; the title then falls back to the subject.
  if (subject.empty() || pr_trimmed.empty()) return std::nullopt;
  ShipDraft d;
  d.commit_message = subject;
  if (const std::string b = trimmed(body); !b.empty()) d.commit_message += "\n\n" + b;
  d.pr_body = pr_trimmed;
  // The search ignores case, so a model's own "How To Test" section is not doubled.
  if (!checks.empty() && unicode::to_lower(d.pr_body).find("how to test") == std::string::npos)
    d.pr_body += "\n\n" + how_to_test_section(checks);
  d.pr_title = title.empty() ? subject : title;
  d.source = "model";
  return d;
}

}  // namespace mv::ship
