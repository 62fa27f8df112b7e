/*
 * Keeps the static preview servers of project folders: opens, reuses, evicts and stops them, and
 * remembers their ports between openings. start_static_server finds the page first and then, under
 * servers_m, reuses a server or makes room and starts one from the shared pool. A watcher thread,
 * started after the first server, stops those left idle. Both eviction and the watcher pass over
 * folders with a busy mark. The map is keyed by canonical path, so lookups must canonicalise
 * first.
 */
#include "preview/registry.hpp"

#include <algorithm>
#include <system_error>

#include "app/app_state.hpp"
#include "app/states.hpp"
#include "base/ids.hpp"
#include "base/os_error.hpp"
#include "base/unicode.hpp"
#include "preview/dev.hpp"
#include "preview/pages.hpp"
#include "runs/live_runs.hpp"
#include "runs/sessions.hpp"

namespace mv::preview {

namespace fs = std::filesystem;

json::Ordered PreviewInfo::to_json() const {
  json::Ordered o = json::Ordered::object();
  o["entry"] = entry ? json::Ordered(*entry) : json::Ordered(nullptr);
  o["url"] = url ? json::Ordered(*url) : json::Ordered(nullptr);
  o["signature"] = signature;
  o["dev_script"] = dev_script ? json::Ordered(*dev_script) : json::Ordered(nullptr);
  return o;
}

PreviewRegistry::PreviewRegistry(std::shared_ptr<runs::BusyFolders> busy, std::chrono::milliseconds idle)
    : busy_folders(busy ? std::move(busy) : std::make_shared<runs::BusyFolders>()), idle_limit(idle) {}

// The flag is set under watch_m_ so the watcher cannot miss it between testing and sleeping. The
// join must come before the members are destroyed, as the thread uses them.
PreviewRegistry::~PreviewRegistry() {
  shut_down();
  {
    std::lock_guard lk(watch_m_);
    watch_stop_ = true;
  }
  watch_cv_.notify_all();
  if (watcher_.joinable()) watcher_.join();
}

// The default 30 minutes give 450 s, cut to 30 s; an idle limit of 40 ms gives 10 ms, raised to 20
// ms so the watcher does not spin.
std::chrono::milliseconds PreviewRegistry::check_interval() const {
  return std::clamp(idle_limit / 4, std::chrono::milliseconds(20), std::chrono::milliseconds(30000));
}

bool PreviewRegistry::is_busy(const fs::path& folder) const { return busy_folders->is_busy(folder); }

Result<ServePool*> PreviewRegistry::pool() {
  // Held while the pool is built, so two first callers cannot make two pools. start_static_server
  // calls this with servers_m held, so nothing under pool_m_ may take servers_m.
  std::lock_guard lk(pool_m_);
  if (!pool_) {
    try {
      pool_ = std::make_unique<ServePool>();
    } catch (const std::system_error& e) {
      // Not remembered: the next open tries again, once descriptors or threads are back.
      return fail(ErrorCode::unavailable, "Could not start the preview server: " + os_error_text(e.code()) + ".");
    }
  }
  return pool_.get();
}

void PreviewRegistry::ensure_watcher() {
  std::lock_guard lk(watch_m_);
  // A joinable thread means the watcher already runs; after the destructor has set watch_stop_ no
  // new one may start.
  if (watcher_.joinable() || watch_stop_) return;
  watcher_ = std::thread([this] { watch(); });
}

// The idle rule: a server not requested for idle_limit is stopped, unless its folder is busy.
void PreviewRegistry::watch() {
  std::unique_lock lk(watch_m_);
  while (!watch_stop_) {
    watch_cv_.wait_for(lk, check_interval(), [&] { return watch_stop_; });
    if (watch_stop_) return;
    // Released during the work, so opening a preview or beginning the shutdown need not wait for
    // servers to stop.
    lk.unlock();
    // The shared pointers keep these servers alive once servers_m is released, even if another
    // thread removes them from the map.
    std::vector<std::pair<fs::path, std::shared_ptr<StaticServer>>> idle;
    {
      std::lock_guard sl(servers_m);
      const auto now = Clock::now();
      for (const auto& [folder, server] : servers) {
        const auto last = server->state()->last_request();
        // A request may arrive after now was read, making last the later of the two; that counts
        // as no quiet time.
        const auto quiet = now > last ? now - last : Clock::duration::zero();
        if (quiet >= idle_limit) idle.emplace_back(folder, server);
      }
    }
    for (const auto& [folder, server] : idle)
      if (!is_busy(folder)) remove_server_if_same(*this, folder, server.get());
    lk.lock();
  }
}

// Servers are swapped out and stopped without servers_m, while jobs are cancelled under their lock
// and stay in the map. It may run twice, as the destructor calls it again; servers already taken
// out are not stopped a second time.
void PreviewRegistry::shut_down() {
  {
    std::lock_guard lk(dev_jobs_m);
    for (auto& [_, job] : dev_jobs) process::process_job_cancel(*job);
  }
  std::map<fs::path, std::shared_ptr<StaticServer>> gone;
  {
    std::lock_guard lk(servers_m);
    gone.swap(servers);
  }
  for (auto& [_, s] : gone) s->stop();
}

// Works byte by byte and leaves "/" alone: "my page.html" becomes "my%20page.html", and a two-byte
// UTF-8 letter becomes two escapes. The unsigned char matters, since a negative value would index
// outside kHex.
std::string encode_entry(std::string_view entry) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : entry) {
    if (c == '/' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

namespace {

// The result is the map key, so different spellings of a folder, or a link to it, lead to one
// server. The folder must exist.
Result<fs::path> canonical_folder(const std::string& folder) {
  std::error_code ec;
  fs::path p = fs::canonical(folder, ec);
  if (ec) return fail("Project folder " + folder + " is not usable: " + ec.message());
  return p;
}

}  // namespace

Result<PreviewInfo> start_static_server(PreviewRegistry& reg, const std::string& folder,
                                        const std::optional<std::vector<std::string>>& changed,
                                        std::optional<std::uint16_t> port_hint, bool start) {
  auto root = canonical_folder(folder);
  if (!root) return std::move(root).take_error();
  FoundPages found = find_pages_blocking(*root, changed);
  PreviewInfo info{found.entry, std::nullopt, found.signature, found.dev_script};
  // Without start, or without a page, the findings are returned with no url and no server is
  // touched.
  if (!start || !found.entry) return info;

  std::string address;
  {
    // Held from the lookup to the insert, so two opens of one folder cannot start two servers and
    // the limit cannot be passed in between.
    std::lock_guard lk(reg.servers_m);
    if (auto it = reg.servers.find(*root); it != reg.servers.end()) {
      // Reuse counts as a request, which restarts the idle time and moves this server back in the
      // eviction order.
      it->second->state()->touch();
      address = it->second->address();
    } else {
      // Picks the longest unrequested server among folders that are not busy. With four servers,
      // one of them busy, the oldest of the other three goes; with all four busy nothing is
      // stopped and the open is refused.
      while (reg.servers.size() >= kMaxServers) {
        auto victim = reg.servers.end();
        for (auto s = reg.servers.begin(); s != reg.servers.end(); ++s) {
          if (reg.is_busy(s->first)) continue;
          if (victim == reg.servers.end() ||
              s->second->state()->last_request() < victim->second->state()->last_request())
            victim = s;
        }
        if (victim == reg.servers.end()) return fail(kAllBusy);
        victim->second->stop();
        reg.servers.erase(victim);
      }
      auto state = std::make_shared<StaticServerState>();
      state->root = *root;
      state->token = random_hex(16);
      auto pool = reg.pool();
      if (!pool) return std::move(pool).take_error();
      auto server = StaticServer::start(**pool, state, port_hint);
      if (!server) return std::move(server).take_error();
      address = (*server)->address();
      reg.servers.emplace(*root, std::move(*server));
    }
  }
  reg.ensure_watcher();
  info.url = address + encode_entry(*found.entry);
  return info;
}

void stop_preview_server(PreviewRegistry& reg, const std::string& folder) {
  std::error_code ec;
  fs::path key = fs::canonical(folder, ec);
  // A folder already deleted has no canonical path; the given one still matches if the caller
  // passes the canonical spelling.
  if (ec) key = folder;
  std::shared_ptr<StaticServer> gone;
  {
    std::lock_guard lk(reg.servers_m);
    auto it = reg.servers.find(key);
    if (it == reg.servers.end()) return;
    // Taken out of the map first, so stop runs without servers_m.
    gone = std::move(it->second);
    reg.servers.erase(it);
  }
  gone->stop();
}

void stop_folder_servers(PreviewRegistry& reg, const std::string& folder) {
  stop_preview_server(reg, folder);
  stop_dev_server(reg, folder);
}

void remove_server_if_same(PreviewRegistry& reg, const fs::path& folder, const StaticServer* server) {
  std::shared_ptr<StaticServer> gone;
  {
    std::lock_guard lk(reg.servers_m);
    auto it = reg.servers.find(folder);
    // Between the watcher's listing and this call the folder may have been closed and reopened.
    // The pointer comparison spares the new server; it is reliable because the caller still holds
    // the old one, so its address cannot be reused.
    if (it == reg.servers.end() || it->second.get() != server) return;
    gone = std::move(it->second);
    reg.servers.erase(it);
  }
  gone->stop();
}

std::optional<std::uint16_t> remembered_port(app::AppState& st, const std::string& folder) {
  try {
    auto ports = st.settings_get("preview_ports");
    if (!ports || !ports->is_object()) return std::nullopt;
    // Keyed by the folder as given, not its canonical path. remember_port writes the same key, so
    // both need the same spelling.
    auto it = ports->find(unicode::lossy(folder));
    if (it == ports->end() || !it->is_number_integer()) return std::nullopt;
    // Signed and unsigned integers are read as their own type, so a negative number cannot wrap
    // into range; 70000, -1 and the text "8080" all give nothing.
    if (it->is_number_unsigned()) {
      const auto v = it->get<std::uint64_t>();
      if (v < 65536) return static_cast<std::uint16_t>(v);
      return std::nullopt;
    }
    const auto v = it->get<std::int64_t>();
    if (v >= 0 && v < 65536) return static_cast<std::uint16_t>(v);
  } catch (...) {}
  return std::nullopt;
}

void remember_port(app::AppState& st, PreviewRegistry& reg, const std::string& folder) {
  try {
    std::error_code ec;
    const fs::path key = fs::canonical(folder, ec);
    if (ec) return;
    std::uint16_t port = 0;
    {
      // Only the port is copied out here; servers_m is released before ports_m is taken and the
      // settings are written.
      std::lock_guard lk(reg.servers_m);
      auto it = reg.servers.find(key);
      if (it == reg.servers.end()) return;
      port = it->second->port();
    }
    // One read-change-write at a time, so two opens cannot lose each other's port.
    std::lock_guard lk(reg.ports_m);
    auto ports = st.settings_get("preview_ports");
    json::Value obj = ports && ports->is_object() ? *ports : json::Value::object();
    const std::string name = unicode::lossy(folder);
    // An unchanged port skips the settings write.
    if (auto it = obj.find(name); it != obj.end() && it->is_number_integer() && *it == port) return;
    obj[name] = port;
    while (obj.size() > 50) obj.erase(obj.begin());  // the smallest key in byte order
    (void)st.settings_set("preview_ports", obj);
  } catch (...) {}
}

std::vector<std::string> run_chain_changed_files(app::AppState& st, const runs::LiveRuns& live,
                                                 const std::string& run_id, const std::string& folder) {
  std::vector<std::vector<std::string>> lists;
  std::optional<std::string> id = run_id;
  // The limit of five also ends a chain that loops back on itself.
  for (int i = 0; i < 5 && id; ++i) {
    auto session = runs::get_session(st, live, *id);
    if (!session) break;
    lists.push_back(runs::changed_files(session->events, folder));
    id = session->summary.resumed_from;
  }
  std::vector<std::string> out;
  for (auto l = lists.rbegin(); l != lists.rend(); ++l) {
    for (const auto& p : *l) {
      // A path changed again moves to the end: a, b followed by a later a gives b, a. find_pages
      // reads the list from the back, so the last place must hold the newest change.
      out.erase(std::remove(out.begin(), out.end(), p), out.end());
      out.push_back(p);
    }
  }
  return out;
}

void register_preview_states(app::StateRegistry& states) {
  // Sharing the runs' marks is what lets eviction and the idle watcher see that a run is using a
  // folder.
  states.manage(std::make_shared<PreviewRegistry>(states.get<runs::BusyFolders>()));
}

}  // namespace mv::preview
