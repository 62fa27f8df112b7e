#include "ship/records.hpp"

#include <array>

#include "base/ids.hpp"

namespace mv::ship {

namespace {

constexpr std::array<const char*, 11> kReqKeys = {"project_path", "run_id", "files",   "branch", "base", "message",
                                                  "pr_title",     "pr_body", "draft", "action", "amend"};
constexpr std::array<const char*, 27> kPlanKeys = {
    "root",     "branch",    "new_branch", "base",     "files",   "blobs",       "message",    "commit",   "amend",
    "push",     "force_with_lease",        "expected_sha",        "earlier",     "pr",         "pr_number", "repo",
    "pr_set_base", "pr_ready", "draft",    "pr_title", "pr_body", "remote_url",  "push_urls",  "head",     "remote_fp",
    "summary",  "hash"};

// The array form as the object form: exactly one value per key, in order.
template <std::size_t N>
json::Ordered as_object(const json::Ordered& v, const std::array<const char*, N>& keys) {
  if (!v.is_array()) return v;
  if (v.size() != N)
    throw json::DecodeError("invalid length " + std::to_string(v.size()) + ", expected " + std::to_string(N) +
                            " values");
  json::Ordered o = json::Ordered::object();
  for (std::size_t i = 0; i < N; ++i) o[keys[i]] = v[i];
  return o;
}

template <class T>
Result<T> read_text(std::string_view text) {
  auto parsed = json::parse(text, json::ParseOptions{.refuse_duplicates = true});
  if (!parsed) return std::move(parsed).take_error();
  try {
    return T::from_json(*parsed);
  } catch (const json::DecodeError& e) {
    return fail(ErrorCode::invalid, e.what());
  }
}

template <class T>
Result<T> read_value(const json::Ordered& v) {
  try {
    return T::from_json(v);
  } catch (const json::DecodeError& e) {
    return fail(ErrorCode::invalid, e.what());
  }
}

}  // namespace

Req Req::from_json(const json::Ordered& value) {
  const json::Ordered obj = as_object(value, kReqKeys);
  json::Fields f(obj, "struct Req");
  Req r;
  r.project_path = f.req<std::string>("project_path");
  r.run_id = f.opt<std::string>("run_id");
  r.files = f.req<std::vector<std::string>>("files");
  r.branch = f.req<std::string>("branch");
  r.base = f.req<std::string>("base");
  r.message = f.req<std::string>("message");
  r.pr_title = f.req<std::string>("pr_title");
  r.pr_body = f.req<std::string>("pr_body");
  r.draft = f.opt_or<bool>("draft", false);
  r.action = f.req<std::string>("action");
  r.amend = f.opt_or<bool>("amend", false);
  return r;
}

Plan Plan::from_json(const json::Ordered& value) {
  const json::Ordered obj = as_object(value, kPlanKeys);
  json::Fields f(obj, "struct Plan");
  Plan p;
  p.root = f.req<std::string>("root");
  p.branch = f.req<std::string>("branch");
  p.new_branch = f.req<bool>("new_branch");
  p.base = f.req<std::string>("base");
  p.files = f.req<std::vector<std::string>>("files");
  p.blobs = f.req<std::vector<std::string>>("blobs");
  p.message = f.req<std::string>("message");
  p.commit = f.req<bool>("commit");
  p.amend = f.req<bool>("amend");
  p.push = f.req<bool>("push");
  p.force_with_lease = f.req<bool>("force_with_lease");
  p.expected_sha = f.opt<std::string>("expected_sha");
  p.earlier = f.req<std::vector<std::string>>("earlier");
  p.pr = f.req<std::string>("pr");
  p.pr_number = f.opt<std::uint64_t>("pr_number");
  p.repo = f.req<std::string>("repo");
  p.pr_set_base = f.opt<std::string>("pr_set_base");
  p.pr_ready = f.opt<bool>("pr_ready");
  p.draft = f.req<bool>("draft");
  p.pr_title = f.req<std::string>("pr_title");
  p.pr_body = f.req<std::string>("pr_body");
  p.remote_url = f.req<std::string>("remote_url");
  p.push_urls = f.req<std::vector<std::string>>("push_urls");
  p.head = f.req<std::string>("head");
  p.remote_fp = f.req<std::string>("remote_fp");
  p.summary = f.req<std::string>("summary");
  p.hash = f.req<std::string>("hash");
  return p;
}

json::Ordered Plan::to_json() const {
  json::Ordered o = json::Ordered::object();
  o["root"] = root;
  o["branch"] = branch;
  o["new_branch"] = new_branch;
  o["base"] = base;
  o["files"] = files;
  o["blobs"] = blobs;
  o["message"] = message;
  o["commit"] = commit;
  o["amend"] = amend;
  o["push"] = push;
  o["force_with_lease"] = force_with_lease;
  o["expected_sha"] = json::or_null(expected_sha);
  o["earlier"] = earlier;
  o["pr"] = pr;
  o["pr_number"] = json::or_null(pr_number);
  o["repo"] = repo;
  o["pr_set_base"] = json::or_null(pr_set_base);
  o["pr_ready"] = json::or_null(pr_ready);
  o["draft"] = draft;
  o["pr_title"] = pr_title;
  o["pr_body"] = pr_body;
  o["remote_url"] = remote_url;
  o["push_urls"] = push_urls;
  o["head"] = head;
  o["remote_fp"] = remote_fp;
  o["summary"] = summary;
  o["hash"] = hash;
  return o;
}

Result<Req> req_from_value(const json::Ordered& v) { return read_value<Req>(v); }
Result<Req> req_deserialize(std::string_view text) { return read_text<Req>(text); }
Result<Plan> plan_from_value(const json::Ordered& v) { return read_value<Plan>(v); }
Result<Plan> plan_deserialize(std::string_view text) { return read_text<Plan>(text); }

std::string ship_run_key(const Req& req) {
  if (req.run_id && !req.run_id->empty()) return *req.run_id;
  return "path:" + req.project_path;
}

std::string plan_to_json(const Plan& plan) { return json::write(plan.to_json()); }

std::string plan_hash(const Plan& plan) {
  Plan copy = plan;
  copy.summary.clear();
  copy.hash.clear();
  return sha256_hex(plan_to_json(copy));
}

}  // namespace mv::ship
