#pragma once
// The phone server's one router: the peer guard (tailnet addresses only), the security headers,
// the body limit and JSON body reader, the route table under "/api" with the device check on
// every route but POST /api/pair, and the stored front end as the fallback.

#include <chrono>
#include <functional>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/settings.hpp"
#include "app/states.hpp"
#include "base/json.hpp"
#include "remote/auth.hpp"
#include "remote/checks.hpp"
#include "remote/http.hpp"
#include "remote/sse.hpp"
#include "remote/web_ui.hpp"
#include "runs/records.hpp"

namespace mv::app {
class AppState;
}

namespace mv::remote {

// What the phone's handlers reach the application through.
class RemoteHost {
 public:
  virtual ~RemoteHost() = default;
  virtual app::AppState& app_state() = 0;
  // The application handle (its run time carries the pool work of the handlers).
  virtual app::AppHandle& app() = 0;
  virtual Result<std::string> start_run(runs::AgentConfig config) = 0;
  virtual Result<std::string> resume_run(const std::string& id, runs::AgentConfig config) = 0;
  virtual Result<std::string> follow_up(const std::string& id, std::string instruction,
                                        std::optional<runs::AccessMode> access, std::optional<runs::Harness> harness,
                                        std::optional<std::string> model) = 0;
  struct GitPrograms {
    std::string git;
    std::string gh;
  };
  virtual GitPrograms git_programs() = 0;
};

// The host over the running application.
std::shared_ptr<RemoteHost> make_host(app::AppHandlePtr app);

// The agent defaults as the handlers last read them, kept while the settings have not been
// written since (the settings cache's generation), so a request never waits for the database on
// the server's threads and never answers a value older than a write already answered.
class DefaultsCache {
 public:
  std::optional<AgentDefaults> fresh(const app::SettingsCache& settings) const;
  // `generation` is the settings' generation taken before the read that gave `d`.
  void put(AgentDefaults d, std::optional<std::uint64_t> generation);

 private:
  mutable std::mutex m_;
  std::optional<AgentDefaults> value_;
  std::uint64_t generation_ = 0;
};

class PhoneChats;
std::shared_ptr<PhoneChats> make_phone_chats();

struct ServerState {
  std::shared_ptr<RemoteHost> host;
  std::shared_ptr<AuthStore> auth;
  std::shared_ptr<WebFiles> web_files;
  bool (*peer_allowed)(const boost::asio::ip::address&) = nullptr;
  std::shared_ptr<DefaultsCache> defaults = std::make_shared<DefaultsCache>();
  // The event stream's poll and the keep-alive of every stream (tests shorten them).
  std::chrono::milliseconds poll{400};
  std::chrono::milliseconds keepalive{15'000};
  // The one timer of every stream's keep-alives.
  std::shared_ptr<KeepAlives> keepalives = std::make_shared<KeepAlives>();
  // The phone chats under way, by their cancel keys.
  std::shared_ptr<PhoneChats> chats = make_phone_chats();
};

struct ApiError {
  unsigned status;
  std::string message;
};

// The error with its message cleaned: credentials redacted, then absolute paths shortened.
ApiError api_error(unsigned status, std::string_view message);
// {"error": message}, Content-Type application/json.
Response api_error_response(const ApiError& e);

// Each absolute path of two or more components (at the start or after a blank, a quote, "(" or
// "=") becomes "…/" and its last component.
std::string shorten_paths(std::string_view text);

// A handler behind the device check: the request, the calling device and where the answer goes.
using DeviceHandler = std::function<void(const ServerState&, Request, Device, Respond)>;

struct Route {
  std::string method;
  std::string pattern;  // below "/api"; "{id}" is one segment
  DeviceHandler handler;
};

// The routes below "/api" that need a device, in their order. Their handlers come from the
// phone API's own files (phone_api.hpp).
std::vector<Route> api_routes();

// The complete handler the transport serves (with `routes` in place of api_routes()).
Handler router(std::shared_ptr<const ServerState> state);
Handler router(std::shared_ptr<const ServerState> state, std::vector<Route> routes);

// Reads a JSON body as the router's readers do: the content type (415), the JSON text (400);
// the shape is the caller's (422 through json_shape_error).
std::variant<json::Value, Response> read_json_body(const Request& req);
Response json_shape_error(std::string_view what);
Response plain_text(unsigned status, std::string text);

// A JSON reply (200 unless said otherwise).
Response json_reply(const json::Value& v, unsigned status = 200);
Response json_reply(const json::Ordered& v, unsigned status = 200);
// The same for a JSON text already written (compact, valid UTF-8: nothing checks it again).
Response json_text_reply(std::string text, unsigned status = 200);

}  // namespace mv::remote
