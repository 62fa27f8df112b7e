#pragma once
// The phone server's one router: the peer guard (tailnet addresses only), the security headers,
// the body limit and JSON body reader, the route table under "/api" with the device check on
// every route but POST /api/pair, and the stored front end as the fallback.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/states.hpp"
#include "base/json.hpp"
#include "remote/auth.hpp"
#include "remote/http.hpp"
#include "remote/web_ui.hpp"
#include "runs/records.hpp"

namespace mv::app {
class AppState;
}

namespace mv::remote {

// What the phone's handlers reach the application through; the router's one dependency on the
// program, so tests put a recording host in its place. The host lives as long as the server state
// that holds it (the shared_ptr of ServerState::host). Every member may be called from any thread
// and is called only from the run time's blocking pool or a server thread; none calls back into
// the router. Blocking members (the three that start runs) are called on the blocking pool only.
class RemoteHost {
 public:
  virtual ~RemoteHost() = default;  // dropped with the last ServerState copy
  // The application's state; owned by the application and alive as long as the host.
  virtual app::AppState& app_state() = 0;
  // The application handle (its run time carries the pool work of the handlers); owned as above.
  virtual app::AppHandle& app() = 0;
  // Starts an agent run of this configuration: its id, or the refusal's sentence (shown to the
  // phone as a 400). Blocking.
  virtual Result<std::string> start_run(runs::AgentConfig config) = 0;
  // Resumes the stopped run `id` as a new run with this configuration: the new id, or the refusal.
  // Blocking.
  virtual Result<std::string> resume_run(const std::string& id, runs::AgentConfig config) = 0;
  // Continues the run `id` with an instruction, optionally with a lower access, another harness
  // or model: the new run's id, or the refusal. Blocking.
  virtual Result<std::string> follow_up(const std::string& id, std::string instruction,
                                        std::optional<runs::AccessMode> access, std::optional<runs::Harness> harness,
                                        std::optional<std::string> model) = 0;
  // The programs the ship and review routes run for git and GitHub (names or paths).
  struct GitPrograms {
    std::string git;  // never empty
    std::string gh;
  };
  // The programs to run; never blocks.
  virtual GitPrograms git_programs() = 0;
};

// The host over the running application (it keeps the handle alive).
std::shared_ptr<RemoteHost> make_host(app::AppHandlePtr app);

// The handlers' cache of the agent defaults and the streams' keep-alive timer (their classes are
// private to the module): made here so ServerState's defaults can make them.
class DefaultsCache;
std::shared_ptr<DefaultsCache> make_defaults_cache();
class KeepAlives;
std::shared_ptr<KeepAlives> make_keepalives();
// The phone chats under way, by their cancel keys (private to the module, as above).
class PhoneChats;
std::shared_ptr<PhoneChats> make_phone_chats();

// What every request of one server shares. Filled in before the server starts and never changed
// after; each stream keeps a copy, so a test's change of `poll` or `keepalive` reaches the streams
// opened after it. The objects it points to are safe from any thread.
struct ServerState {
  std::shared_ptr<RemoteHost> host;                                 // the application (never null)
  std::shared_ptr<AuthStore> auth;                                  // devices and pairing (never null)
  std::shared_ptr<WebFiles> web_files;                              // the front end (never null)
  bool (*peer_allowed)(const boost::asio::ip::address&) = nullptr;  // the peer guard (never null)
  std::shared_ptr<DefaultsCache> defaults = make_defaults_cache();  // for GET /api/me
  // The event stream's poll and the keep-alive of every stream (tests shorten them).
  std::chrono::milliseconds poll{400};
  std::chrono::milliseconds keepalive{15'000};
  // The one timer of every stream's keep-alives.
  std::shared_ptr<KeepAlives> keepalives = make_keepalives();
  // The phone chats under way, by their cancel keys.
  std::shared_ptr<PhoneChats> chats = make_phone_chats();
};

// A refusal the phone receives as {"error": message} with this status.
struct ApiError {
  unsigned status;      // an HTTP status, 400 to 599
  std::string message;  // already cleaned when made by api_error
};

// The error with its message cleaned: credentials redacted, then absolute paths shortened.
ApiError api_error(unsigned status, std::string_view message);
// {"error": message}, Content-Type application/json.
Response api_error_response(const ApiError& e);

// Each absolute path of two or more components (at the start or after a blank, a quote, "(" or
// "=") becomes "…/" and its last component.
std::string shorten_paths(std::string_view text);

// A handler behind the device check: the request, the calling device and where the answer goes.
// Called on a server thread; it must not block there (pool work goes through the run time) and
// must call the Respond exactly once, from any thread.
using DeviceHandler = std::function<void(const ServerState&, Request, Device, Respond)>;

// One route of the table: method, path pattern and handler.
struct Route {
  std::string method;   // "GET", "POST" or "DELETE"
  std::string pattern;  // below "/api"; "{id}" is one segment
  DeviceHandler handler;
};

// The routes below "/api" that need a device, in their order. Their handlers come from the
// phone API's own files (phone_api.hpp).
std::vector<Route> api_routes();

// The complete handler the transport serves (with `routes` in place of api_routes()); its two
// functions are called on the server's threads and keep `state` alive.
Handler router(std::shared_ptr<const ServerState> state);
Handler router(std::shared_ptr<const ServerState> state, std::vector<Route> routes);

// Reads a JSON body as the router's readers do: the content type (415), the JSON text (400);
// the shape is the caller's (422 through json_shape_error).
std::variant<json::Value, Response> read_json_body(const Request& req);
// 422, "Failed to deserialize the JSON body into the target type: <what>" (plain text).
Response json_shape_error(std::string_view what);
// The status with the text as text/plain in UTF-8.
Response plain_text(unsigned status, std::string text);

// A JSON reply (200 unless said otherwise), written compact; a value json::write cannot write throws.
Response json_reply(const json::Value& v, unsigned status = 200);
Response json_reply(const json::Ordered& v, unsigned status = 200);
// The same for a JSON text already written (compact, valid UTF-8: nothing checks it again).
Response json_text_reply(std::string text, unsigned status = 200);

}  // namespace mv::remote
