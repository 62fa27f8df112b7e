// The draft's text layer and the ship request and plan records.
#include <gtest/gtest.h>

#include "base/unicode.hpp"
#include "ship/draft_text.hpp"
#include "ship/records.hpp"

namespace mv::ship {
namespace {

TEST(ClipText, Table) {
  const std::string s72(72, 'a'), s73(73, 'a');
  EXPECT_EQ(clip_text(s72, 72), s72);
  // The limit counts code points and the ellipsis takes one of them, so 73 letters become 71
  // letters plus the ellipsis.
  const std::string c73 = clip_text(s73, 72);
  EXPECT_EQ(unicode::count(c73), 72u);
  EXPECT_EQ(c73, std::string(71, 'a') + "\u2026");
  // Runs of spaces, tabs and newlines shrink to one space and the ends are trimmed, even when the
  // text is within the limit.
  EXPECT_EQ(clip_text("  a \t\n  b  ", 72), "a b");
  // A 100-character subject: cut at the last word past the middle, trailing punctuation dropped.
  std::string words;
  while (words.size() < 100) words += "word, ";
  words.resize(100);
  const std::string c = clip_text(words, 72);
  EXPECT_LE(unicode::count(c), 72u);
  // The ellipsis is three bytes in UTF-8, so it starts at size() - 3 and the byte at size() - 4 is
  // the last one kept from the subject.
  EXPECT_EQ(c.substr(c.size() - 3), "\u2026");
  const char before = c[c.size() - 4];
  EXPECT_TRUE(before != ',' && before != '.' && before != '-' && before != ':' && before != ';') << c;
  // Each "word, " is 6 characters. The first 71 hold eleven of them and a further "word,", and the
  // last space is at index 65. Cutting there and dropping the comma leaves 64 characters before
  // the ellipsis.
  EXPECT_EQ(c, "word, word, word, word, word, word, word, word, word, word, word\u2026");
  // No space past the middle: the cut stays at 71 characters.
  EXPECT_EQ(clip_text("ab " + std::string(80, 'c'), 72), "ab " + std::string(68, 'c') + "\u2026");
  // Each letter here is two bytes. Four code points exceed the limit of 3, so two whole letters
  // stay; cutting by bytes could split one.
  EXPECT_EQ(clip_text("\u00e9\u00e9\u00e9\u00e9", 3), "\u00e9\u00e9\u2026");
}

TEST(TemplateDraft, FromTheContext) {
  DraftContext ctx;
  ctx.task = "Add dark mode";
  ctx.summary = "  Added a toggle. ";
  ctx.files = {"a.css", "b.ts"};
  // The task becomes both the commit subject and the PR title. The trimmed summary follows in both
  // bodies, but file names get backticks only in the PR body, where they are Markdown.
  auto d = template_draft(ctx, "No model is set.");
  EXPECT_EQ(d.commit_message, "Add dark mode\n\nAdded a toggle.\n\nFiles:\n- a.css\n- b.ts");
  EXPECT_EQ(d.pr_body, "Added a toggle.\n\n## Changes\n- `a.css`\n- `b.ts`");
  EXPECT_EQ(d.pr_title, "Add dark mode");
  // The comparison is on the written text, so the order of the keys matters as well as their
  // values.
  EXPECT_EQ(json::write(d.to_json()),
            R"({"commit_message":"Add dark mode\n\nAdded a toggle.\n\nFiles:\n- a.css\n- b.ts","pr_title":"Add dark mode",)"
            R"("pr_body":"Added a toggle.\n\n## Changes\n- `a.css`\n- `b.ts`","source":"template","note":"No model is set."})");

  DraftContext empty;
  empty.checks = {"make test"};
  auto e = template_draft(empty, std::nullopt);
  EXPECT_EQ(e.commit_message, "Update project");
  // The Changes heading keeps its own newline even with no files, and sections are joined by a
  // blank line, which gives three newlines in a row here.
  EXPECT_EQ(e.pr_body, "## Changes\n\n\n## How to test\n- `make test`");
  EXPECT_EQ(template_draft(DraftContext{}, std::nullopt).pr_body, "## Changes\n");
  EXPECT_FALSE(e.note.has_value());
}

// A usable reply needs a non-empty SUBJECT and a non-empty PR BODY; BODY may be absent, and a
// missing PR TITLE falls back to the subject. Text before the first marker is dropped and a later
// SUBJECT replaces an earlier one. Indented BODY and PR BODY markers still count, but an indented
// SUBJECT does not. The checks are added as a "How to test" section unless the body already has
// that heading in any letter case.
TEST(ParseDraftReply, Table) {
  // The table rows keep pointers to these two vectors, so both must outlive the table.
  const std::vector<std::string> none, checks = {"ctest", "npm test"};
  struct Case {
    std::string answer;
    bool usable;
    std::string commit, title, body;
    const std::vector<std::string>* checks;
  } cases[] = {
      {"Sure, here it is:\nSUBJECT: `Fix login`\nBODY: First line.\nSecond line.\n\nPR TITLE: \"Fix the login\"\n"
       "PR BODY:\nIt works now.\n",
       true, "Fix login\n\nFirst line.\nSecond line.", "Fix the login", "It works now.", &none},
      {"SUBJECT: Fix\r\nBODY:\r\nbody\r\nPR BODY:\r\nThe body\r\n", true, "Fix\n\nbody", "Fix", "The body", &none},
      {"SUBJECT: A\tlot   of  space\nPR BODY: x", true, "A lot of space", "A lot of space", "x", &none},
      {"SUBJECT: Fix\nPR BODY:\nDone.", true, "Fix", "Fix",
       "Done.\n\n## How to test\n- `ctest`\n- `npm test`", &checks},
      {"SUBJECT: Fix\nPR BODY:\nDone.\n## HOW TO TEST\nrun it", true, "Fix", "Fix", "Done.\n## HOW TO TEST\nrun it",
       &checks},
      {"SUBJECT: Fix\n  BODY:\nb\n   PR BODY:   \np", true, "Fix\n\nb", "Fix", "p", &none},
      {"SUBJECT: Old\nSUBJECT: New\nPR BODY: p", true, "New", "New", "p", &none},
      {"  SUBJECT: indented\nPR BODY: p", false, "", "", "", &none},
      {"SUBJECT: Fix\nBODY: b", false, "", "", "", &none},
      {"SUBJECT: Fix\nPR BODY:   \n  \n", false, "", "", "", &none},
      {"PR TITLE: t\nPR BODY: p", false, "", "", "", &none},
      {"SUBJECT: \"\"\nPR BODY: p", false, "", "", "", &none},
  };
  for (const auto& c : cases) {
    auto d = parse_draft_reply(c.answer, *c.checks);
    ASSERT_EQ(d.has_value(), c.usable) << c.answer;
    // Rows marked unusable stop here, so their empty text fields are never compared.
    if (!d) continue;
    EXPECT_EQ(d->commit_message, c.commit) << c.answer;
    EXPECT_EQ(d->pr_title, c.title) << c.answer;
    EXPECT_EQ(d->pr_body, c.body) << c.answer;
    EXPECT_EQ(d->source, "model");
    EXPECT_FALSE(d->note.has_value());
  }
  // Layers come off from the outside in: spaces, then backticks, then double quotes.
  EXPECT_EQ(draft_reply_line("  `\"x y\"`  "), "x y");
}

// The keys are deliberately out of the array form's order, draft is left out and extra is unknown,
// so the object form has to match by name, default draft to false and skip what it does not know.
const char* kReqObject =
    R"({"amend":true,"project_path":"/w/p","run_id":null,"files":["a","b"],"branch":" mv/x ","base":"main",)"
    R"("message":"m","pr_title":"t","pr_body":"b","action":"pr","extra":1})";

TEST(ShipRecords, RequestForms) {
  auto obj = req_deserialize(kReqObject);
  ASSERT_TRUE(obj.ok()) << obj.error();
  EXPECT_EQ(obj->project_path, "/w/p");
  EXPECT_FALSE(obj->run_id.has_value());
  EXPECT_TRUE(obj->amend);
  EXPECT_FALSE(obj->draft);
  EXPECT_EQ(ship_run_key(*obj), "path:/w/p");
  // The array form is positional and takes exactly eleven values, with the run id second, so "abc"
  // becomes the run key in place of the path.
  auto arr = req_deserialize(R"(["/w/p","abc",["a","b"]," mv/x ","main","m","t","b",false,"pr",true])");
  ASSERT_TRUE(arr.ok()) << arr.error();
  EXPECT_EQ(arr->files, obj->files);
  EXPECT_EQ(arr->branch, obj->branch);
  EXPECT_EQ(ship_run_key(*arr), "abc");
  // An empty run id counts as none, so the key falls back to the project path with its prefix.
  EXPECT_EQ(ship_run_key(Req{.project_path = "/q", .run_id = ""}), "path:/q");

  // One value short is an error, even though the object form accepts a request without draft.
  EXPECT_EQ(req_deserialize(R"(["/w/p",null,[],"b","","m","t","b",false,"pr"])").error(),
            "invalid length 10, expected 11 values");
  EXPECT_EQ(req_deserialize(R"({"project_path":"/w/p"})").error(), "missing field `files`");
  // This object also lacks files, but the repeated key is the error reported.
  EXPECT_EQ(req_deserialize(R"({"project_path":"/a","project_path":"/b"})").error(), "duplicate field `project_path`");
  EXPECT_FALSE(req_from_value(json::Ordered(3)).ok());
  auto v = json::parse(kReqObject);
  ASSERT_TRUE(v.ok());
  EXPECT_TRUE(req_from_value(*v).ok());
}

// Fields not set here keep their defaults, which the JSON shows as false, null, an empty list or
// an empty hash. The message holds a newline, a tab and quotes to exercise escaping, and the file
// name has a non-ASCII letter, which is written unescaped.
Plan sample_plan() {
  Plan p;
  p.root = "/w/p";
  p.branch = "mv/x";
  p.new_branch = true;
  p.base = "main";
  p.files = {"src/é.txt"};
  p.blobs = {"abc"};
  p.message = "Fix\n\tit \"now\"";
  p.commit = true;
  p.push = true;
  p.pr = "create";
  p.repo = "github.com/acme/app";
  p.pr_title = "t";
  p.pr_body = "b";
  p.remote_url = "https://github.com/acme/app.git";
  p.push_urls = {"https://github.com/acme/app.git"};
  p.head = "0123";
  p.remote_fp = "fp";
  p.summary = "Commit 1 file, push, open a pull request.";
  return p;
}

TEST(ShipRecords, PlanJsonAndHash) {
  Plan p = sample_plan();
  const std::string text = plan_to_json(p);
  EXPECT_EQ(text,
            R"({"root":"/w/p","branch":"mv/x","new_branch":true,"base":"main","files":["src/é.txt"],"blobs":["abc"],)"
            R"("message":"Fix\n\tit \"now\"","commit":true,"amend":false,"push":true,"force_with_lease":false,)"
            R"("expected_sha":null,"earlier":[],"pr":"create","pr_number":null,"repo":"github.com/acme/app",)"
            R"("pr_set_base":null,"pr_ready":null,"draft":false,"pr_title":"t","pr_body":"b",)"
            R"("remote_url":"https://github.com/acme/app.git","push_urls":["https://github.com/acme/app.git"],)"
            R"("head":"0123","remote_fp":"fp","summary":"Commit 1 file, push, open a pull request.","hash":""})");
  // The hash ignores summary and the hash field itself. A plan can therefore carry its own hash
  // and have its summary reworded without the value changing, while one trailing space in pr_body
  // or a newly set pr_number gives a different one.
  const std::string h = plan_hash(p);
  EXPECT_EQ(h.size(), 64u);
  Plan reworded = p;
  reworded.summary = "Something else entirely.";
  reworded.hash = h;
  EXPECT_EQ(plan_hash(reworded), h);
  Plan body = p;
  body.pr_body = "b ";
  EXPECT_NE(plan_hash(body), h);
  Plan number = p;
  number.pr_number = 4;
  EXPECT_NE(plan_hash(number), h);

  // Both read forms give the plan back.
  auto back = plan_deserialize(text);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, p);
  auto obj = json::parse(text);
  ASSERT_TRUE(obj.ok());
  json::Ordered arr = json::Ordered::array();
  // The array is built from the object's values in written order, so this passes only while the
  // writer's key order and the reader's positions agree. Moving a field means changing both.
  for (auto& [k, v] : obj->items()) arr.push_back(v);
  auto from_array = plan_from_value(arr);
  ASSERT_TRUE(from_array.ok()) << from_array.error();
  EXPECT_EQ(*from_array, p);
  // Dropping the last value removes the hash. Even that one has to be present in the array form.
  arr.erase(arr.size() - 1);
  EXPECT_EQ(plan_from_value(arr).error(), "invalid length 26, expected 27 values");

  // The four optionals may be missing; anything else may not.
  json::Ordered missing = *obj;
  missing.erase("expected_sha");
  missing.erase("pr_set_base");
  // Two of the optional keys are now gone, pr_ready is still null and pr_number has a value, so
  // absent, null and set are all read in one plan.
  missing["pr_number"] = 12;
  auto m = plan_from_value(missing);
  ASSERT_TRUE(m.ok()) << m.error();
  EXPECT_FALSE(m->expected_sha.has_value());
  EXPECT_EQ(m->pr_number, 12u);
  // The summary is required on reading even though it does not affect the hash.
  missing.erase("summary");
  EXPECT_EQ(plan_from_value(missing).error(), "missing field `summary`");
  json::Ordered negative = *obj;
  // A negative number is refused and does not wrap round to a large unsigned one.
  negative["pr_number"] = -1;
  EXPECT_FALSE(plan_from_value(negative).ok());
}

}  // namespace
}  // namespace mv::ship
