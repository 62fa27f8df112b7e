#pragma once
// The command table: the one door through which the front end reaches the back end.
//
// A transport (the window's bridge, browser mode's WebSocket) hands every call to invoke(). The
// table finds the command by its exact name, decodes the arguments into the command's typed
// parameters in their declared order, runs the body, and answers the call exactly once through
// its Reply: the body's value on success, one error text on failure.
//
// ---- Declaring a command -------------------------------------------------------------------
//
// Each module declares its commands once, in its commands.cpp, inside its registration function:
//
//     using namespace mv::app;
//     void register_app_commands(CommandTable& table) {
//       table.sync("get_setting", get_setting, state<AppState>(), arg<std::string>("key"));
//       table.sync("list_activity", list_activity, state<AppState>(), arg<std::uint32_t>("limit"));
//       table.async("pull_model", pull_model, state<AppState>(), arg<std::string>("name"),
//                   channel("onProgress"));
//       table.async("terminal_open", terminal_open, state<TerminalState>("terms"), window(),
//                   opt<std::string>("runId"), ...);
//     }
//
// sync(name, body, params...) / async(name, body, params...): the name (7 to 26 bytes), the body
// (a function or a lambda), then the parameters in the order the body takes them:
//
//     arg<T>("key")      a member of the argument object under its camelCase key, read with
//                        json::Codec<T> (text, integers of a fixed width, numbers, booleans,
//                        vectors, records with from_json, json::Value / json::Ordered passed
//                        through). Missing fails; null fails unless T reads null.
//                        The body gets a T (take it as T, const T& or T&&).
//     opt<T>("key")      the same, optional: missing or null gives std::nullopt.
//                        The body gets a std::optional<T>.
//     channel("key")     a channel reference {"__channel": id} the page made for this call.
//                        The body gets a ChannelPtr (app/invoke.hpp).
//     state<T>("name")   the managed state of type T from the application's StateRegistry
//                        (the name, "state" by default, only appears in messages).
//                        The body takes T& or std::shared_ptr<T>.
//     app_handle()       the application handle. The body takes AppHandle& or AppHandlePtr.
//     window()           the calling window. The body takes const CallingWindow&.
//
// States and context objects come first, then the arguments in the order of their keys.
// The body returns one of:
//     void / Status                  answered with null (or the Status's error text)
//     T / Result<T>                  answered with the value as JSON (or the error text)
//     Later<T> (async only)          answered when the promise is kept (app/runtime.hpp)
//     RawAnswer                      answered with exactly this JSON value, success or failure
//                                    (the one command whose failure is an object uses it)
// A value becomes JSON through to_json_value(): records by their to_json() member, vectors as
// arrays, std::map<std::string, T> as objects, optionals as the value or null, json values as
// they are, floats as 32-bit floats (json::f32_value). A body that throws is answered with a
// failure text naming the command.
//
// ---- Threads ----------------------------------------------------------------------------------
//
// invoke() returns at once. A sync command runs on the run time's serial command thread, one at
// a time, in the order the calls reached invoke(). An async command runs as a task on the run
// time's workers, many at a time; its arguments are decoded inside the task, so their failures
// are answered from there. The workers are few: an async body that waits long (a stream, a child
// process, a download) hands that waiting to the blocking pool and returns a Later
// (runtime.on_blocking(...)), so the workers stay free. Channel messages go straight to the
// transport's Channel, which keeps them in send order; the table never holds or reorders them.
//
// Failure texts of decoding (each names the command and the key or parameter):
//     command get_setting missing required key key
//     invalid args `key` for command `get_setting`: invalid type: integer `5`, expected a string
//     invalid args `key` for command `get_setting`: the call carried a bytes payload, not an ...
//     invalid args `onEvent` for command `x`: no channel 9 was made for this call
//     state not managed for field `terms` on command `x`: the state `TerminalState` is not managed
// Sizes: before anything is decoded, each member is held to its parameter's limit, measured in
// bytes as it would be written (a text: its own bytes). The catalogue states a command's texts and
// records that may be long (a pasted message, a picture); any other key is held to its shape's
// limit: a name, id or path to 4 KiB (PATH_MAX), a number or a channel to 4 KiB, a list of names
// to 1 MiB with each name to 4 KiB, a record to 1 MiB. Refused with "{key} is longer than
// {limit}." ("name is longer than 4 KiB."), so a hostile call costs no copy, cache or row.
//
// Every command is also listed in app/command_catalogue.cpp; catalogue_mismatches() checks a
// table against it.
//
// The table is filled once at start, before any call arrives, and is read-only afterwards;
// registering a name twice, or a name outside 7..26 bytes, is a programming error
// (std::logic_error).

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "app/invoke.hpp"
#include "app/runtime.hpp"
#include "app/states.hpp"
#include "base/json.hpp"
#include "base/json_record.hpp"
#include "base/result.hpp"

namespace mv::app {

// How a command runs: sync ones one at a time on the serial thread, async ones on the workers.
enum class Mode { sync, async };

const char* mode_name(Mode m);  // "sync" / "async"

// ---- results ----------------------------------------------------------------------------------

// An answer given exactly as it stands, success or failure.
struct RawAnswer {
  bool ok = true;
  json::Ordered value;

  // An answer taken as given, without the result wrapping.
  static RawAnswer success(json::Ordered v) { return RawAnswer{true, std::move(v)}; }
  static RawAnswer failure(json::Ordered v) { return RawAnswer{false, std::move(v)}; }
};

// A command result (or a channel message) as JSON.
template <class T>
json::Ordered to_json_value(const T& v) {
  return json::to_value(v);
}

// ---- parameters -------------------------------------------------------------------------------

// What a body's parameter is taken from: the call's arguments, a channel, a managed state or
// the call's context.
enum class ParamKind { argument, optional, channel, state, context };

// What an argument holds, which sets how large it may be (see "Sizes" above).
enum class ArgShape {
  name,    // a text: a name, an id, a path, a key (or a text whose limit the catalogue states)
  names,   // a list of such texts
  scalar,  // a number, a boolean, a channel reference
  value,   // a record, a list of records, a free JSON value
};

// A declared parameter, as the catalogue check and the size check read it.
struct ParamInfo {
  ParamKind kind = ParamKind::argument;
  std::string key;                    // arguments and channels: the camelCase key; states and contexts: the name
  std::string type;                   // states: the state's type name ("AppState"); contexts: "app" or "window"
  ArgShape shape = ArgShape::scalar;  // arguments and channels
  std::size_t limit = 0;              // arguments and channels: the most bytes the member may hold
};

// The limits by shape, where the catalogue states none for the key. A name is held to what a
// path may be (PATH_MAX), which is also more than any registry's reference or any id of ours.
inline constexpr std::size_t kNameLimit = 4096;
inline constexpr std::size_t kScalarLimit = 4096;
inline constexpr std::size_t kNamesLimit = std::size_t{1} << 20;  // each element a name
inline constexpr std::size_t kValueLimit = std::size_t{1} << 20;

// The shape an argument of type T is held to: names for texts, scalars for numbers, values else.
template <class T>
struct shape_of {
  static constexpr ArgShape value = std::is_arithmetic_v<T> ? ArgShape::scalar : ArgShape::value;
};
template <>
struct shape_of<std::string> {
  static constexpr ArgShape value = ArgShape::name;
};
template <>
struct shape_of<std::vector<std::string>> {
  static constexpr ArgShape value = ArgShape::names;
};

// A parameter that could not be decoded; its text is the call's answer.
class ArgumentError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The call as the parameter decoders see it.
struct CallView {
  const std::string& command;
  const Invocation& call;
  const AppHandlePtr& app;
};

namespace detail {

// The answers' sentences of a call that cannot run (a missing key, a bad argument, a missing state,
// a body that threw), shared with the tests that check their wording.
std::string missing_key_text(std::string_view command, std::string_view key);
std::string invalid_arg_text(std::string_view command, std::string_view key, std::string_view why);
std::string state_not_managed_text(std::string_view command, std::string_view param, std::string_view type);
std::string body_failed_text(std::string_view command, std::string_view why);
std::string unwritable_answer_text(std::string_view command, std::string_view why);

// "{key} is longer than {limit}." ("4 KiB", "64 MiB", else bytes).
std::string too_long_text(std::string_view key, std::size_t limit);

// Sets each argument's and channel's limit: the one the catalogue states for the command's key,
// else the limit of its shape.
void apply_limits(std::string_view command, std::vector<ParamInfo>& params);

// Refuses the call (ArgumentError) when a member is larger than its parameter's limit, before
// anything is decoded. Members past the first are looked at only when the first passed.
void check_sizes(const CallView& c, const std::vector<ParamInfo>& params);

// The member under key: nullptr when absent or when the arguments are null. Throws
// ArgumentError when the call carried bytes or its arguments are not an object.
const json::Ordered* find_member(const CallView& c, std::string_view key);

// A member decoded as T; throws ArgumentError with invalid_arg_text's sentence.
template <class T>
T read_member(const CallView& c, std::string_view key, const json::Ordered& m) {
  try {
    return json::Codec<T>::read(m);
  } catch (const json::DecodeError& e) {
    throw ArgumentError(invalid_arg_text(c.command, key, e.what()));
  } catch (const ArgumentError&) { throw; } catch (const std::exception& e) {
    throw ArgumentError(invalid_arg_text(c.command, key, e.what()));
  }
}

// The channel a member names; throws ArgumentError when it names none of this call's.
ChannelPtr open_channel_member(const CallView& c, std::string_view key, const json::Ordered& m);

}  // namespace detail

// A managed state as a body receives it: converts to T& and to std::shared_ptr<T>.
template <class T>
class StateRef {
 public:
  explicit StateRef(std::shared_ptr<T> p) : p_(std::move(p)) {}
  operator T&() const { return *p_; }                        // NOLINT: implicit on purpose
  operator const std::shared_ptr<T>&() const { return p_; }  // NOLINT

 private:
  // Shared with the registry: the state outlives the call.
  std::shared_ptr<T> p_;
};

// The application handle as a body receives it: converts to AppHandle& and AppHandlePtr.
class AppRef {
 public:
  explicit AppRef(AppHandlePtr p) : p_(std::move(p)) {}
  operator AppHandle&() const { return *p_; }          // NOLINT
  operator const AppHandlePtr&() const { return p_; }  // NOLINT

 private:
  // Shared: the handle outlives the call.
  AppHandlePtr p_;
};

namespace params {

// The parameter kinds a command declares; each decodes its value from the call and throws
// ArgumentError (its text the answer) when it cannot. A required argument: absent fails with
// missing_key_text.
template <class T>
struct Arg {
  using value_type = T;
  std::string key;
  ParamInfo info() const { return {ParamKind::argument, key, {}, shape_of<T>::value}; }
  T decode(const CallView& c) const {
    const json::Ordered* m = detail::find_member(c, key);
    if (!m) throw ArgumentError(detail::missing_key_text(c.command, key));
    return detail::read_member<T>(c, key, *m);
  }
};

// An optional argument: absent or null reads as nothing.
template <class T>
struct Opt {
  using value_type = std::optional<T>;
  std::string key;
  ParamInfo info() const { return {ParamKind::optional, key, {}, shape_of<T>::value}; }
  std::optional<T> decode(const CallView& c) const {
    const json::Ordered* m = detail::find_member(c, key);
    if (!m || m->is_null()) return std::nullopt;
    return detail::read_member<T>(c, key, *m);
  }
};

// A channel the call opened for its messages, by key; absent fails.
struct ChannelArg {
  using value_type = ChannelPtr;
  std::string key;
  ParamInfo info() const { return {ParamKind::channel, key, {}, ArgShape::scalar}; }
  ChannelPtr decode(const CallView& c) const {
    const json::Ordered* m = detail::find_member(c, key);
    if (!m) throw ArgumentError(detail::missing_key_text(c.command, key));
    return detail::open_channel_member(c, key, *m);
  }
};

// A managed state of type T; one not registered fails with state_not_managed_text.
template <class T>
struct State {
  using value_type = StateRef<T>;
  std::string name;
  ParamInfo info() const { return {ParamKind::state, name, type_display_name(typeid(T))}; }
  StateRef<T> decode(const CallView& c) const {
    auto s = c.app->states().template get<T>();
    if (!s) throw ArgumentError(detail::state_not_managed_text(c.command, name, type_display_name(typeid(T))));
    return StateRef<T>(std::move(s));
  }
};

// The application handle; never fails.
struct App {
  using value_type = AppRef;
  ParamInfo info() const { return {ParamKind::context, "app", "app"}; }
  AppRef decode(const CallView& c) const { return AppRef(c.app); }
};

// The calling window's label; never fails.
struct Window {
  using value_type = CallingWindow;
  ParamInfo info() const { return {ParamKind::context, "window", "window"}; }
  CallingWindow decode(const CallView& c) const { return CallingWindow{c.call.window}; }
};

}  // namespace params

// The parameters as a declaration names them: arg<T>("key"), opt<T>("key"), channel("onEvent"),
// state<T>("name"), app_handle(), window().
template <class T>
params::Arg<T> arg(std::string key) {
  return {std::move(key)};
}
template <class T>
params::Opt<T> opt(std::string key) {
  return {std::move(key)};
}
inline params::ChannelArg channel(std::string key) { return {std::move(key)}; }
template <class T>
params::State<T> state(std::string name = "state") {
  return {std::move(name)};
}
inline params::App app_handle() { return {}; }
inline params::Window window() { return {}; }

// ---- answering --------------------------------------------------------------------------------

namespace detail {

// Answers one call at most once, whatever happens.
class Answerer {
 public:
  Answerer(std::string command, ReplyPtr reply) : command_(std::move(command)), reply_(std::move(reply)) {}
  void ok(const json::Ordered& v);
  void err(const json::Ordered& v);
  void fail_text(const std::string& text) { err(json::Ordered(text)); }
  const std::string& command() const { return command_; }

  // Answers with whatever the body returned: a value, a Result, a Status, a RawAnswer or a Later
  // (answered when it settles, on the thread that settles it).
  template <class R>
  void deliver(R&& r) {
    using V = std::remove_cvref_t<R>;
    try {
      if constexpr (std::is_same_v<V, Status>) {
        if (r.ok()) ok(nullptr);
        else fail_text(r.error());
      } else if constexpr (std::is_same_v<V, RawAnswer>) {
        if (r.ok) ok(r.value);
        else err(r.value);
      } else if constexpr (requires { typename result_value<V>::type; } &&
                           !std::is_same_v<typename result_value<V>::type, V>) {
        if (r.ok()) deliver(std::forward<R>(r).value());
        else fail_text(r.error());
      } else if constexpr (std::is_same_v<V, json::Ordered>) {
        ok(r);  // already the answer's JSON: not copied into another tree
      } else {
        ok(to_json_value(r));
      }
    } catch (const std::exception& e) { fail_text(unwritable_answer_text(command_, e.what())); }
  }

 private:
  // answered_ makes the first answer the only one, from whichever thread gives it.
  std::string command_;
  ReplyPtr reply_;
  std::atomic<bool> answered_{false};
};

// Decodes the parameters and runs the body on the calling thread; every failure, a throw
// included, becomes the call's one answer.
template <class F, class... P>
void run_command(const std::string& name, const F& body, const std::tuple<P...>& ps,
                 const std::vector<ParamInfo>& params, const AppHandlePtr& app, const Invocation& call) {
  auto out = std::make_shared<Answerer>(name, call.reply);
  try {
    const CallView view{name, call, app};
    check_sizes(view, params);
    // A braced list runs the decoders left to right; the first failure throws out of it.
    auto values =
        std::apply([&view](const P&... p) { return std::tuple<typename P::value_type...>{p.decode(view)...}; }, ps);
    using R = std::invoke_result_t<const F&, typename P::value_type...>;
    if constexpr (std::is_void_v<R>) {
      std::apply(body, std::move(values));
      out->ok(nullptr);
    } else if constexpr (is_later<R>::value) {
      R later = std::apply(body, std::move(values));
      later.then([out](auto result) { out->deliver(std::move(result)); });
    } else {
      out->deliver(std::apply(body, std::move(values)));
    }
  } catch (const ArgumentError& e) { out->fail_text(e.what()); } catch (const std::exception& e) {
    out->fail_text(body_failed_text(name, e.what()));
  } catch (...) { out->fail_text(body_failed_text(name, "an unknown error")); }
}

}  // namespace detail

// ---- the table --------------------------------------------------------------------------------

// Every command of the program by name. Filled at start on one thread, then only read, from
// any thread.
class CommandTable {
 public:
  struct Declared {
    std::string name;
    Mode mode = Mode::sync;
    std::vector<ParamInfo> params;
    bool reads_only = false;  // declared with sync_read
  };

  // Declares a sync command; a name declared twice, or not 7 to 26 bytes long, throws
  // std::logic_error (at start, a programming error).
  template <class F, class... P>
  void sync(std::string name, F body, P... params) {
    declare<Mode::sync>(std::move(name), std::move(body), std::move(params)...);
  }

  // A sync command whose body only reads (no change to the database, files or any state): when
  // the serial thread is idle it runs on the caller's thread instead of hopping there
  // (Runtime::run_here_if_idle); it still answers after every sync command that came before it.
  template <class F, class... P>
  void sync_read(std::string name, F body, P... params) {
    declare<Mode::sync>(std::move(name), std::move(body), std::move(params)...);
    mark_reads_only(last_added_);
  }

  // Declares an async command.
  template <class F, class... P>
  void async(std::string name, F body, P... params) {
    declare<Mode::async>(std::move(name), std::move(body), std::move(params)...);
  }

  // Takes the call when its name is a command: true, and the call is answered (later). False:
  // not a command name; nothing was answered and the transport answers its own not-found text.
  // app must not be null.
  bool invoke(const AppHandlePtr& app, Invocation call) const;

  // Lookups by name (a copy of the declaration, nothing when unknown) and the count.
  bool has(std::string_view name) const;
  std::optional<Declared> find(std::string_view name) const;
  // Every declared command, sorted by name.
  std::vector<Declared> declared() const;
  std::size_t size() const { return commands_.size(); }

 private:
  // A command as stored: its declaration and the function that decodes and runs it.
  struct Command {
    Declared decl;
    std::function<void(const AppHandlePtr&, const Invocation&)> run;
  };

  // Checks at compile time that the body takes the declared parameters in order.
  template <Mode M, class F, class... P>
  void declare(std::string name, F body, P... params) {
    static_assert(std::is_invocable_v<const F&, typename P::value_type...>,
                  "the body cannot be called with the declared parameters: check their order and types");
    using R = std::invoke_result_t<const F&, typename P::value_type...>;
    static_assert(M == Mode::async || !is_later<R>::value,
                  "a sync command answers before it returns; only async commands may return a Later");
    auto cmd = std::make_shared<Command>();
    cmd->decl = Declared{name, M, {params.info()...}};
    detail::apply_limits(name, cmd->decl.params);
    cmd->run = [name, body = std::move(body), ps = std::tuple<P...>(std::move(params)...), infos = cmd->decl.params](
                   const AppHandlePtr& app, const Invocation& call) {
      detail::run_command(name, body, ps, infos, app, call);
    };
    add(std::move(cmd));
  }

  // Stores a command under its name (see sync for what throws); only while the table is filled.
  void add(std::shared_ptr<Command> cmd);
  void mark_reads_only(const std::string& name);
  std::string last_added_;  // the name of the command declared last

  // Written only while the table is filled, so reads need no lock.
  std::unordered_map<std::string, std::shared_ptr<const Command>> commands_;
};

// The application core's own commands (app/commands.cpp).
void register_app_commands(CommandTable& table);

}  // namespace mv::app
