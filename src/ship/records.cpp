/*
 * Reads requests and plans from JSON and gives a plan its fixed text and hash. Each way of reading
 * ends in from_json, which first brings the array form into the object form. read_text and
 * read_value turn its DecodeError into an ErrorCode::invalid result, so only direct callers of
 * from_json meet the exception.
 */
#include "ship/records.hpp"

#include "base/ids.hpp"

namespace mv::ship {

namespace {

// The array form as the object form: exactly one value per listed member, in order.
template <class T>
json::Ordered as_object(const json::Ordered& v) {
  // Values are matched to members by position alone, so reordering the described members changes
  // what an existing array means.
  if (!v.is_array()) return v;
  const auto keys = json::member_names<T>();
  if (v.size() != keys.size())
    throw json::DecodeError("invalid length " + std::to_string(v.size()) + ", expected " + std::to_string(keys.size()) +
                            " values");
  json::Ordered o = json::Ordered::object();
  for (std::size_t i = 0; i < keys.size(); ++i) o[keys[i]] = v[i];
  return o;
}

template <class T>
Result<T> read_text(std::string_view text) {
  auto parsed = json::parse(text, json::ParseOptions{.refuse_duplicates = true});
  if (!parsed) return std::move(parsed).take_error();
  try {
    return T::from_json(*parsed);
  } catch (const json::DecodeError& e) { return fail(ErrorCode::invalid, e.what()); }
}

template <class T>
Result<T> read_value(const json::Ordered& v) {
  try {
    return T::from_json(v);
  } catch (const json::DecodeError& e) { return fail(ErrorCode::invalid, e.what()); }
}

}  // namespace

Req Req::from_json(const json::Ordered& value) { return json::read_record<Req>(as_object<Req>(value)); }
Plan Plan::from_json(const json::Ordered& value) { return json::read_record<Plan>(as_object<Plan>(value)); }
json::Ordered Plan::to_json() const { return json::write_record(*this); }

Result<Req> req_from_value(const json::Ordered& v) { return read_value<Req>(v); }
Result<Req> req_deserialize(std::string_view text) { return read_text<Req>(text); }
Result<Plan> plan_from_value(const json::Ordered& v) { return read_value<Plan>(v); }
Result<Plan> plan_deserialize(std::string_view text) { return read_text<Plan>(text); }

std::string ship_run_key(const Req& req) {
  // An empty id counts as absent; otherwise all such requests would share one key.
  if (req.run_id && !req.run_id->empty()) return *req.run_id;
  return "path:" + req.project_path;
}

std::string plan_to_json(const Plan& plan) { return json::write(plan.to_json()); }

std::string plan_hash(const Plan& plan) {
  // The two fields are emptied, not left out, so the hash comes out the same before and after it
  // is stored in the plan, and a reworded summary does not change it.
  Plan copy = plan;
  copy.summary.clear();
  copy.hash.clear();
  return sha256_hex(plan_to_json(copy));
}

}  // namespace mv::ship
