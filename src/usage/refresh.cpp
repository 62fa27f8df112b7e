/*
 * Downloads the router's model prices in the background and gives a cost to rows that were stored
 * without one. A request passes through checks of list age, last failure and HTTP client before it
 * claims the single running slot and spawns the task. The task parses the reply, writes the cache
 * file, publishes the list in memory and then re-prices rows on its own connection. Every way out
 * of the task must clear the running flag, or no later refresh could start. Re-pricing and the
 * search for unpriced rows can also be called directly, under the caller's lock.
 */
#include "usage/refresh.hpp"

#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <exception>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include <SQLiteCpp/Statement.h>

#include "app/app_state.hpp"
#include "base/files.hpp"
#include "base/text.hpp"
#include "base/unicode.hpp"
#include "usage/pricing.hpp"
#include "usage/rows.hpp"

namespace mv::usage::pricing {

namespace {

// The refresh's state of one application state (a module state in AppState::parts). A running
// task keeps its shared_ptr alive.
struct RefreshState {
  // Claimed with exchange in refresh_if_stale and cleared by the task when it ends, whether it
  // succeeded, failed or threw.
  std::atomic<bool> running{false};
  // A success does not reset this; the fresh list then stops refresh_if_stale before it looks
  // here.
  std::atomic<std::int64_t> last_failed{0};
  std::mutex options_m;
  RefreshOptions options;

  // Returns a copy, so the clock and spawn callbacks run without the mutex held and a later
  // configure_refresh cannot change them halfway through.
  RefreshOptions current_options() {
    std::lock_guard lk(options_m);
    return options;
  }
};

std::shared_ptr<RefreshState> refresh_state(app::AppState& state) {
  return state.parts.get_or_manage<RefreshState>([] { return std::make_shared<RefreshState>(); });
}

std::int64_t system_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::int64_t now_seconds(const RefreshOptions& o) { return o.clock ? o.clock() : system_seconds(); }

// A price of the router's `pricing` object: a number, or a decimal text with white space around.
std::optional<double> read_price(const json::Ordered& pricing, const char* key) {
  if (!pricing.is_object()) return std::nullopt;
  const auto it = pricing.find(key);
  if (it == pricing.end()) return std::nullopt;
  double v = 0;
  if (it->is_number()) {
    v = it->get<double>();
  } else if (it->is_string()) {
    const std::string& raw = it->get_ref<const std::string&>();
    const auto parsed = text::parse_decimal(unicode::trim(raw));
    if (!parsed) return std::nullopt;
    v = *parsed;
  } else {
    return std::nullopt;
  }
  // Rejects NaN, infinity and negative values from both the number and the text form. Zero is
  // kept, as a free model has a real price.
  if (!std::isfinite(v) || v < 0.0) return std::nullopt;
  return v;
}

// Price per token -> price per million tokens, rounded to six decimals.
double per_million(double per_token) { return std::round(per_token * 1'000'000.0 * 1'000'000.0) / 1'000'000.0; }

// The failure time is stored before the flag is cleared, so whoever sees the flag down can already
// read when the attempt failed.
void end_failed(RefreshState& s, const RefreshOptions& o) {
  s.last_failed.store(now_seconds(o));
  s.running.store(false);
}

// The task body: download, write the cache file (".tmp" then rename), publish, re-price.
void refresh_openrouter(const std::filesystem::path& data_dir, const http::Client& client, RefreshState& s,
                        PriceListCopy& copy) {
  // One snapshot serves the whole run, so the address and the clock stay the same from request to
  // finish.
  const RefreshOptions o = s.current_options();

  http::Request req;
  req.method = "GET";
  std::string base = o.base_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  req.url = base + std::string(kModelsPath);
  req.total_timeout = std::chrono::seconds(60);
  auto reply = client.send(req);
  // A transport error and a status outside 200 to 299 count alike as a failed attempt and start
  // the retry delay.
  if (!reply || reply->status < 200 || reply->status > 299) return end_failed(s, o);
  // The list's age counts from the arrival of the reply, not from the end of parsing or writing.
  const std::int64_t fetched_at = now_seconds(o);

  auto doc = json::parse(reply->body);
  if (!doc || !doc->is_object()) return end_failed(s, o);
  const auto data = doc->find("data");
  if (data == doc->end() || !data->is_array()) return end_failed(s, o);
  auto list = std::make_shared<OrCache>();
  list->fetched_at = fetched_at;
  for (const auto& element : *data)
    if (auto m = parse_or_model(element)) list->models.push_back(std::move(*m));
  // A reply without one usable model is a failure, so it cannot replace a good list with an empty
  // one.
  if (list->models.empty()) return end_failed(s, o);

  // The file is replaced whole (a new private file beside it, renamed over it). A failure leaves
  // the new list in memory only, until the process ends.
  (void)files::write_atomic(data_dir / kCacheFileName, write_cache(*list));

  // Published even when the file write failed, and before re-pricing, so calls recorded meanwhile
  // can already use the new prices.
  copy.replace(list);

  // The task runs outside any caller's lock and so opens its own connection. The switch is read
  // again here because the user may have turned it off during the download. A failure in this step
  // does not mark the refresh as failed, since the list itself has arrived.
  if (auto conn = app::db_open(data_dir)) {
    if (lookup_enabled(**conn)) (void)usage::reprice_unpriced(**conn, list.get());
  }
  s.running.store(false);
}

// The task owns copies of the folder and client and shares ownership of the refresh state and
// price list, so it touches nothing of the AppState, which may be gone before the download ends.
void spawn_refresh(const RefreshOptions& o, std::filesystem::path data_dir, http::Client client,
                   std::shared_ptr<RefreshState> s, std::shared_ptr<PriceListCopy> copy) {
  auto task = [dir = std::move(data_dir), client = std::move(client), s = std::move(s), copy = std::move(copy)]() {
    // An exception leaving a detached thread would end the process, and one swallowed without
    // cleanup would leave the running flag set for good.
    try {
      refresh_openrouter(dir, client, *s, *copy);
    } catch (...) {
      s->last_failed.store(now_seconds(s->current_options()));
      s->running.store(false);
    }
  };
  if (o.spawn) {
    o.spawn(std::move(task));
  } else {
    std::thread(std::move(task)).detach();
  }
}

}  // namespace

void configure_refresh(app::AppState& state, RefreshOptions options) {
  const auto s = refresh_state(state);
  std::lock_guard lk(s->options_m);
  s->options = std::move(options);
}

bool refresh_running(app::AppState& state) { return refresh_state(state)->running.load(); }
std::int64_t last_failed_refresh_at(app::AppState& state) { return refresh_state(state)->last_failed.load(); }

std::optional<OrModel> parse_or_model(const json::Ordered& element) {
  if (!element.is_object()) return std::nullopt;
  const auto id = element.find("id");
  if (id == element.end() || !id->is_string()) return std::nullopt;
  // Stands in for a missing or malformed pricing object, so that case ends at the same
  // missing-price return below.
  static const json::Ordered kEmpty = json::Ordered::object();
  const auto p = element.find("pricing");
  const json::Ordered& pricing = (p != element.end() && p->is_object()) ? *p : kEmpty;
  const auto prompt = read_price(pricing, "prompt");
  if (!prompt) return std::nullopt;
  const auto completion = read_price(pricing, "completion");
  if (!completion) return std::nullopt;
  OrModel m;
  m.id = id->get<std::string>();
  // A prompt price of 0.000003 per token becomes 3.0 per million; the rounding removes binary
  // noise from the multiplication.
  m.input = per_million(*prompt);
  m.output = per_million(*completion);
  // Optional, unlike the other two: a missing or bad cache price leaves the field empty and the
  // model is still kept.
  if (const auto cache = read_price(pricing, "input_cache_read")) m.cache_read = per_million(*cache);
  return m;
}

void refresh_if_stale(app::AppState& state) {
  const auto s = refresh_state(state);
  const RefreshOptions o = s->current_options();
  const auto copy = price_list_copy(state);
  const SharedOrCache list = copy->load(state.data_dir);
  const std::int64_t now = now_seconds(o);
  // Stale means no list, a list without a valid fetch time, or an age of at least 86,400 seconds.
  // A fetch time ahead of the clock gives a negative age and counts as fresh.
  const bool stale = !list || list->fetched_at <= 0 || now - list->fetched_at >= kStaleAfterSeconds;
  if (!stale) return;
  const std::int64_t failed_at = s->last_failed.load();
  // A failure 3,599 seconds ago still blocks a new attempt; at 3,600 it is allowed.
  if (failed_at != 0 && now - failed_at < kRetryAfterFailureSeconds) return;
  if (!state.web_client) return;
  // Reads and sets the flag in one step, so of two threads arriving together only one starts a
  // task. It comes after all the other checks, because a return after claiming the flag would
  // leave it set.
  if (s->running.exchange(true)) return;
  spawn_refresh(o, state.data_dir, *state.web_client, s, copy);
}

}  // namespace mv::usage::pricing

namespace mv::usage {

Result<std::uint64_t> reprice_unpriced(app::Connection& db, const pricing::OrCache* external) {
  const auto prices = user_prices(db);
  std::vector<UsageRow> rows;
  try {
    // All rows are read and the statement is closed at the end of this block before anything is
    // written, so the inserts below never change the table under an open scan.
    SQLite::Statement st(db, std::string("SELECT ") + kColumns + " FROM usage WHERE cost_source = 'unpriced'");
    auto read = query(st);
    if (!read) return std::move(read).take_error();
    rows = std::move(*read);
  } catch (const std::exception& e) { return app::db_failure(e.what()); }
  // One list lookup per model, however many rows share it. A model without a price is remembered
  // too, as an empty value.
  std::map<std::string, std::optional<pricing::ListPrice>> seen;
  std::uint64_t rewritten = 0;
  for (auto& row : rows) {
    auto it = seen.find(row.model);
    if (it == seen.end()) it = seen.emplace(row.model, pricing::list_price(db, row.model, external)).first;
    // The user's price goes before the list price, in the same order as at recording.
    if (auto p = prices.find(row.model); p != prices.end()) {
      row.cost = pricing::user_price_cost(p->second, row.input, row.output);
      row.cost_source = CostSource::computed;
      row.price_as_of.clear();
    } else if (it->second) {
      row.cost = pricing::list_price_cost(*it->second, row.input, row.output, row.cached);
      row.cost_source = pricing::list_cost_source(*it->second);
      row.price_as_of = it->second->as_of;
    } else {
      continue;
    }
    // The row keeps its id, so the insert replaces it. On failure the rows already rewritten are
    // not rolled back here.
    if (auto st = insert(db, row); !st) return std::move(st).take_error();
    ++rewritten;
  }
  return rewritten;
}

// Model names are gathered first and their families looked up once the scan is closed; the first
// covered family ends the search.
bool has_unpriced(app::Connection& db) {
  std::vector<std::string> models;
  try {
    SQLite::Statement st(db, "SELECT DISTINCT model FROM usage WHERE cost_source = 'unpriced'");
    while (st.executeStep()) {
      try {
        models.push_back(app::column_text(st, 0));
      } catch (const std::exception&) {
        // An unreadable model name is skipped.
      }
    }
  } catch (const std::exception&) { return false; }
  for (const auto& m : models) {
    const auto family = pricing::provider_family(db, m);
    if (family && pricing::external_prefix(family->family)) return true;
  }
  return false;
}

}  // namespace mv::usage
