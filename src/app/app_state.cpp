#include "app/app_state.hpp"

#include "app/activity.hpp"
#include "app/settings.hpp"
#include "base/time.hpp"

#include <algorithm>
#include <cstdio>
#include <iterator>

namespace mv::app {

Result<std::shared_ptr<AppState>> AppState::open(const std::filesystem::path& data_dir) {
  auto conn = db_open(data_dir);
  if (!conn) return std::move(conn).take_error();
  auto client = http::Client::create(http::ClientOptions{});
  if (!client) return std::move(client).take_error();
  auto state = std::make_shared<AppState>(data_dir, std::move(*conn));
  state->web_client = std::move(*client);
  return state;
}

AppState::AppState(std::filesystem::path dir, std::unique_ptr<Connection> conn)
    : data_dir(std::move(dir)), db(std::move(conn)) {
  db.watch("settings", &settings_cache);
  db.on_saving([this](bool failing, const std::string& text) { saving_changed(failing, text); });
  retry_->state = this;
}

AppState::~AppState() {
  std::unique_lock lk(retry_->m);
  retry_->state = nullptr;
  retry_->idle.wait(lk, [&] { return retry_->busy == 0; });
}

void AppState::retry_saving_with(After after) {
  std::lock_guard lk(retry_->m);
  retry_->after = std::move(after);
}

void AppState::arm_retry(const std::shared_ptr<SavingRetry>& retry) {
  if (retry->armed || !retry->after || !retry->state) return;
  retry->armed = true;
  const auto delay = retry->next;
  retry->next = std::min(retry->next * 2, kRetryMost);
  retry->after(delay, [retry] { retry_saving(retry); });
}

void AppState::retry_saving(const std::shared_ptr<SavingRetry>& retry) {
  AppState* st = nullptr;
  {
    std::lock_guard lk(retry->m);
    retry->armed = false;
    st = retry->state;
    if (!st) return;
    ++retry->busy;
  }
  // The held entries are the probe: a write of them that lands ends the failure, and with it
  // every other writer's wait.
  if (st->db.saving_failed()) st->store_held_activity();
  const bool failing = st->db.saving_failed();
  std::lock_guard lk(retry->m);
  if (failing) arm_retry(retry);
  --retry->busy;
  retry->idle.notify_all();
}

std::optional<json::Value> AppState::settings_get(const std::string& key) {
  if (auto kept = settings_cache.find(key)) return settings_parse(*kept);
  const auto generation = settings_cache.generation();
  // Only the query holds a connection; the value is read from its text after.
  bool failed = false;
  auto text = db.read([&](Connection& c) { return settings_select_text(c, key, &failed); });
  if (generation && !failed) settings_cache.keep(key, text, *generation);
  return settings_parse(text);
}

Status AppState::settings_set(const std::string& key, const json::Value& value) {
  return db.with([&](Connection& c) { return settings_upsert(c, key, value); });
}

void AppState::activity_log(const std::string& level, const std::string& source, const std::string& text) {
  HeldEntry entry{time::now_rfc3339_millis(), level, source, text};
  bool queued = false;
  {
    // Behind entries still held, it waits its turn, so the log keeps its order.
    std::lock_guard lk(saving_m_);
    if (!held_.empty()) {
      if (held_.size() >= kHeldActivity) held_.erase(held_.begin());
      held_.push_back(std::move(entry));
      queued = true;
    }
  }
  if (!queued) {
    // `entry` was moved above only when it was queued.
    // NOLINTNEXTLINE(bugprone-use-after-move)
    Status s = db.with([&](Connection& c) { return activity_insert_at(c, entry.at, level, source, text); });
    if (s || !db.saving_failed()) return;  // stored, or refused for itself (not the disk's fault)
    std::lock_guard lk(saving_m_);
    if (held_.size() >= kHeldActivity) held_.erase(held_.begin());
    held_.push_back(std::move(entry));
    return;
  }
  store_held_activity();
}

void AppState::store_held_activity() {
  for (;;) {
    std::vector<HeldEntry> batch;
    {
      std::lock_guard lk(saving_m_);
      if (storing_held_ || held_.empty()) return;
      storing_held_ = true;
      batch.swap(held_);
    }
    // All or none, in one transaction: a partial write would store some twice on the next try.
    Status s = db.with([&](Connection& c) -> Status {
      try {
        c.exec("BEGIN IMMEDIATE");
        for (const auto& e : batch)
          if (Status one = activity_insert_at(c, e.at, e.level, e.source, e.text); !one) return one;
        c.exec("COMMIT");
      } catch (const std::exception& e) { return db_failure(e.what()); }
      return {};
    });
    std::lock_guard lk(saving_m_);
    storing_held_ = false;
    if (s) continue;  // entries held meanwhile are stored next
    // Held again in front of those that came meanwhile, within the bound.
    batch.insert(batch.end(), std::make_move_iterator(held_.begin()), std::make_move_iterator(held_.end()));
    if (batch.size() > kHeldActivity)
      batch.erase(batch.begin(), batch.end() - static_cast<std::ptrdiff_t>(kHeldActivity));
    held_ = std::move(batch);
    return;
  }
}

void AppState::saving_changed(bool failing, const std::string& text) {
  std::fprintf(stderr, "[morrowvane] %s\n", failing ? text.c_str() : kSavingWorks);
  std::function<void(const json::Ordered&)> emit;
  std::vector<std::function<void()>> waiters;
  {
    std::lock_guard lk(saving_m_);
    emit = saving_emit_;
    if (failing) {
      // Not written now: the disk that refused the write would refuse it too, and a failing
      // entry must not report itself again.
      if (held_.size() >= kHeldActivity) held_.erase(held_.begin());
      held_.push_back(HeldEntry{time::now_rfc3339_millis(), "error", "database", text});
    } else {
      held_.push_back(HeldEntry{time::now_rfc3339_millis(), "info", "database", kSavingWorks});
      waiters.swap(saving_waiters_);
    }
  }
  json::Ordered payload = json::Ordered::object();
  payload["failing"] = failing;
  payload["text"] = failing ? text : std::string(kSavingWorks);
  if (emit) emit(payload);
  {
    std::lock_guard lk(retry_->m);
    if (failing) arm_retry(retry_);
    else retry_->next = kRetryFirst;
  }
  if (failing) return;
  store_held_activity();
  for (auto& w : waiters) w();
}

void AppState::on_saving_event(std::function<void(const json::Ordered&)> emit) {
  std::lock_guard lk(saving_m_);
  saving_emit_ = std::move(emit);
}

json::Ordered AppState::saving_status() const {
  json::Ordered payload = json::Ordered::object();
  const bool failing = db.saving_failed();
  payload["failing"] = failing;
  payload["text"] = failing ? db.saving_failure() : std::string();
  return payload;
}

void AppState::when_saving_works(std::function<void()> f) {
  {
    std::lock_guard lk(saving_m_);
    if (db.saving_failed()) {
      saving_waiters_.push_back(std::move(f));
      return;
    }
  }
  f();
}

std::size_t AppState::held_activity() const {
  std::lock_guard lk(saving_m_);
  return held_.size();
}

}  // namespace mv::app
