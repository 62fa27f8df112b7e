#pragma once
// The text layer of the ship draft: a model's answer read into a commit message, a pull-request
// title and body, and the same three texts written from a template. Pure functions on texts.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace mv::ship {

// A drafted commit message and pull request, from the model or from the template.
struct ShipDraft {
  std::string commit_message;
  std::string pr_title;
  std::string pr_body;
  std::string source;               // "model" or "template"
  std::optional<std::string> note;  // why a template was used
  json::Ordered to_json() const;
};

// What a draft is made from.
struct DraftContext {
  std::string task;
  std::string summary;
  std::vector<std::string> files;
  std::vector<std::string> checks;
  std::string stat;
  std::string diff;
  std::vector<std::string> withheld;
  std::optional<std::string> model;
};

// One line of at most `max` characters: white space runs become single spaces; a longer text is
// cut (at a word when one lies past the middle) and ends in "…".
std::string clip_text(std::string_view text, std::size_t max);
// "## How to test" and one "- `check`" line per check.
std::string how_to_test_section(const std::vector<std::string>& checks);
// The three texts written from the context, source "template".
ShipDraft template_draft(const DraftContext& ctx, std::optional<std::string> note);
// A header value cleaned of white space, backticks and double quotes at its ends.
std::string draft_reply_line(std::string_view value);
// The model's answer in the SUBJECT: / BODY: / PR TITLE: / PR BODY: format, or nothing when it
// has no subject or no pull-request body.
std::optional<ShipDraft> parse_draft_reply(std::string_view answer, const std::vector<std::string>& checks);

}  // namespace mv::ship
