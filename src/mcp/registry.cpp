/*
 * Keeps one state entry per server name, turns entries into JSON for the page, and connects
 * servers for the page and for agent runs. While a page connect runs, its client sits in held_,
 * and it moves to entries_ once the tools are listed; a run's client stays in held_ until
 * release_run. Methods take clients out under m_ and shut them down after unlocking, so a slow
 * server does not block the others. A successful begin_connect needs exactly one end_connect,
 * because shutdown_all waits for that count to reach zero.
 */
#include "mcp/registry.hpp"

#include <atomic>
#include <thread>

namespace mv::mcp {

// Properties {path: string, tail: [integer, null]} with required [path] give "path:string*,
// tail:integer|null". A property whose type is absent, or neither a string nor an array, reads
// "any".
std::string schema_summary(const json::Value& schema) {
  if (!schema.is_object()) return "(no arguments)";
  auto props = schema.find("properties");
  if (props == schema.end() || !props->is_object() || props->empty()) return "(no arguments)";
  std::vector<std::string> required;
  if (auto r = schema.find("required"); r != schema.end() && r->is_array())
    for (const auto& x : *r)
      if (x.is_string()) required.push_back(x.get<std::string>());
  std::string out;
  for (auto it = props->begin(); it != props->end(); ++it) {  // sorted by name
    std::string type = "any";
    const auto& p = it.value();
    if (p.is_object() && p.contains("type")) {
      const auto& t = p["type"];
      if (t.is_string()) {
        type = t.get<std::string>();
      } else if (t.is_array()) {
        type.clear();
        for (const auto& x : t)
          if (x.is_string()) type += (type.empty() ? "" : "|") + x.get<std::string>();
      }
    }
    const bool req = std::find(required.begin(), required.end(), it.key()) != required.end();
    out += (out.empty() ? "" : ", ") + it.key() + ":" + type + (req ? "*" : "");
  }
  return out;
}

namespace {

// `e` is null for a server without an entry, which reads as idle. When it points into entries_,
// the caller must hold m_. A connect under way outranks a client, and a client outranks a stored
// error.
json::Ordered mcp_server_view(const McpServer& s, const McpServerState* e) {
  std::string status = "idle";
  if (e && e->connecting) status = "connecting";
  else if (e && e->client) status = e->client->closed() ? "failed" : "ok";
  else if (e && e->error) status = "failed";
  json::Ordered v = json::Ordered::object();
  v["name"] = s.name;
  v["command"] = s.command;
  v["args"] = s.args;
  json::Ordered keys = json::Ordered::array();
  // Only the variable names go into the view; their values stay out of it.
  for (const auto& [k, _] : s.env) keys.push_back(k);
  v["env_keys"] = std::move(keys);
  v["enabled"] = s.enabled;
  v["trusted"] = s.trusted;
  v["status"] = status;
  v["info"] = e ? e->info : std::string();
  if (e && e->error) v["error"] = *e->error;
  else if (status == "failed") v["error"] = "The server exited. See its log.";
  else v["error"] = nullptr;
  json::Ordered tools = json::Ordered::array();
  if (e) {
    for (const auto& t : e->tools) {
      json::Ordered o = json::Ordered::object();
      o["name"] = t.name;
      o["description"] = t.description;
      o["schema_summary"] = schema_summary(t.input_schema);
      o["input_schema"] = json::to_ordered(t.input_schema);
      tools.push_back(std::move(o));
    }
  }
  v["tools"] = std::move(tools);
  // A present client supplies its current log; otherwise the copy left by a failed connect or by
  // disconnect is shown.
  v["log"] = e ? (e->client ? e->client->log_snapshot() : e->log) : std::vector<std::string>{};
  return v;
}

}  // namespace

Result<json::Ordered> McpRegistry::list_views() {
  auto servers = read_mcp_servers();
  if (!servers) return std::move(servers).take_error();
  std::lock_guard lk(m_);
  json::Ordered out = json::Ordered::array();
  for (const auto& s : *servers) {
    auto it = entries_.find(s.name);
    out.push_back(mcp_server_view(s, it == entries_.end() ? nullptr : &it->second));
  }
  return out;
}

// Works in three steps: clear the entry under the lock, start and list without it, then publish
// the result under it again. Failures are not returned separately but appear in the view's status
// and error.
json::Ordered McpRegistry::connect(const std::string& name, const McpServer& server) {
  std::optional<McpClient> old;
  const bool open = begin_connect();
  {
    std::lock_guard lk(m_);
    auto& e = entries_[name];
    e.connecting = open;
    e.error.reset();
    e.tools.clear();
    old.swap(e.client);
  }
  if (old) old->shutdown();
  if (!open) {
    std::lock_guard lk(m_);
    auto& e = entries_[name];
    e.error = "The program is closing.";
    return mcp_server_view(server, &e);
  }
  static std::atomic<std::uint64_t> next{0};
  // The counter gives overlapping connects of one name separate keys, such as "page:files#1" and
  // "page:files#2", so each erases only its own hold.
  const std::string key = "page:" + name + "#" + std::to_string(++next);
  std::optional<std::string> error;
  std::vector<std::string> log;
  std::optional<McpClient> client;
  std::vector<McpTool> tools;
  auto started = McpClient::start(server, hub::kStartTimeout, nullptr, [&](const McpClient& c) { hold(key, c); });
  if (auto* f = std::get_if<McpStartError>(&started)) {
    error = f->message;
    log = std::move(f->log);
  } else {
    auto& c = std::get<McpClient>(started);
    auto listed = c.list_tools(hub::kListTimeout);
    if (!listed) {
      // The log has to be copied here, since this client is dropped instead of reaching the entry.
      log = c.log_snapshot();
      c.shutdown();
      error = listed.error();
    } else {
      tools = std::move(*listed);
      client = std::move(c);
    }
  }
  std::optional<McpClient> released;
  json::Ordered view;
  {
    std::lock_guard lk(m_);
    // Letting go of the hold and storing the client happen under one lock, so shutdown_all finds
    // the client in one map or the other.
    held_.erase(key);
    auto& e = entries_[name];
    e.connecting = false;
    if (!error && closed_) {
      // The exit shut everything down while this one was listing.
      released.swap(client);
      error = "The program is closing.";
    }
    if (error) {
      e.error = std::move(error);
      e.log = std::move(log);
    } else {
      e.info = client->info();
      e.tools = std::move(tools);
      // The entry was emptied at the start, so a client found here came from an overlapping
      // connect of the same name. It is swapped out before the assignment so that it still gets
      // shut down.
      released.swap(e.client);
      e.client = std::move(client);
    }
    view = mcp_server_view(server, &e);
  }
  // Must follow the block above: end_connect locks m_ itself, and a std::mutex cannot be locked
  // twice by one thread.
  end_connect();
  if (released) std::thread([r = std::move(*released)] { r.shutdown(); }).detach();
  return view;
}

// The entry stays, with its info and last log, so the page can still show them. An unknown name
// does nothing.
void McpRegistry::disconnect(const std::string& name) {
  std::optional<McpClient> client;
  {
    std::lock_guard lk(m_);
    auto it = entries_.find(name);
    if (it == entries_.end()) return;
    it->second.tools.clear();
    it->second.error.reset();
    client.swap(it->second.client);
  }
  if (!client) return;
  {
    std::lock_guard lk(m_);
    // Looked up again because remove_server may have erased the entry between the two locks.
    if (auto it = entries_.find(name); it != entries_.end()) it->second.log = client->log_snapshot();
  }
  client->shutdown();
}

void McpRegistry::remove_server(const std::string& name) {
  std::optional<McpClient> client;
  {
    std::lock_guard lk(m_);
    auto it = entries_.find(name);
    if (it == entries_.end()) return;
    client.swap(it->second.client);
    entries_.erase(it);
  }
  if (client) client->shutdown();
}

std::optional<McpClient> McpRegistry::running_client(const std::string& name) {
  std::lock_guard lk(m_);
  auto it = entries_.find(name);
  if (it == entries_.end() || !it->second.client || it->second.client->closed()) return std::nullopt;
  return it->second.client;
}

// Checking closed_ and counting under one lock means shutdown_all either sees this connect in the
// count or has already refused it.
bool McpRegistry::begin_connect() {
  std::lock_guard lk(m_);
  if (closed_) return false;
  ++connecting_;
  return true;
}

void McpRegistry::end_connect() {
  {
    std::lock_guard lk(m_);
    --connecting_;
  }
  connects_done_.notify_all();
}

// A run can hold several clients under one id, hence the list. The shutdown comes after the lock
// is released.
void McpRegistry::hold(const std::string& key, const McpClient& client) {
  {
    std::lock_guard lk(m_);
    if (!closed_) {
      held_[key].push_back(client);
      return;
    }
  }
  client.shutdown();
}

std::variant<hub::Connected, std::string> McpRegistry::connect_for_run(const std::string& run_id,
                                                                       const McpServer& server,
                                                                       const CancelToken& stop) {
  if (!begin_connect()) return std::string("The program is closing.");
  auto r = hub::connect_server(server, &stop, [&](const McpClient& c) { hold(run_id, c); });
  end_connect();
  return r;
}

// Only forgets the clients; it shuts nothing down.
void McpRegistry::release_run(const std::string& run_id) {
  std::lock_guard lk(m_);
  held_.erase(run_id);
}

void McpRegistry::shutdown_all() {
  std::vector<McpClient> clients;
  {
    std::lock_guard lk(m_);
    closed_ = true;
    for (auto& [_, e] : entries_) {
      if (e.client) clients.push_back(std::move(*e.client));
      // A moved-from optional still counts as engaged, so it must be reset for the entry to read
      // as having no client.
      e.client.reset();
    }
    for (auto& [_, held] : held_)
      for (auto& c : held) clients.push_back(std::move(c));
    held_.clear();
  }
  std::vector<std::thread> threads;
  // One thread per client makes the wait as long as the slowest shutdown, not their sum. The
  // references hold because the vector is unchanged until the joins.
  for (auto& c : clients) threads.emplace_back([&c] { c.shutdown(); });
  for (auto& t : threads) t.join();
  // A connect that started its server just before the exit shuts it down itself (hold), and
  // the others fail at once now that their servers are gone.
  std::unique_lock lk(m_);
  // The wait releases m_ while it sleeps, which lets end_connect lower the count.
  connects_done_.wait_for(lk, std::chrono::seconds(3), [&] { return connecting_ == 0; });
}

namespace hub {

std::variant<Connected, std::string> connect_server(const McpServer& server, const CancelToken* stop,
                                                    const std::function<void(const McpClient&)>& on_started) {
  auto started = McpClient::start(server, kStartTimeout, stop, on_started);
  if (auto* f = std::get_if<McpStartError>(&started)) return f->message;
  auto& c = std::get<McpClient>(started);
  auto tools = c.list_tools(kListTimeout, stop);
  if (!tools) {
    c.shutdown();
    return tools.error();
  }
  return Connected{c, std::move(*tools)};
}

}  // namespace hub

}  // namespace mv::mcp
