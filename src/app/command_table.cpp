/*
 * Holds the table of commands and takes a call from its name to the runtime, along with the
 * helpers that check arguments and deliver the answer. add fills the table; invoke looks a command
 * up and makes a job that owns both the command and the call. check_sizes relies on the limits
 * that apply_limits has put into the parameters. Arguments that cannot be used end as
 * ArgumentError, while a wrong declaration ends as std::logic_error.
 */
#include "app/command_table.hpp"

#include <algorithm>
#include <cstdio>

#include "app/command_catalogue.hpp"

namespace mv::app {

namespace {
// Both bounds are met by catalogued names: lab_run has 7 bytes and background_dismiss_cut_off has
// 26. A longer or shorter new name needs them changed, along with the text in add; invoke turns
// away names outside them before any lookup.
constexpr std::size_t kShortestName = 7;
constexpr std::size_t kLongestName = 26;
}  // namespace

const char* mode_name(Mode m) { return m == Mode::sync ? "sync" : "async"; }

namespace detail {

std::string missing_key_text(std::string_view command, std::string_view key) {
  return "command " + std::string(command) + " missing required key " + std::string(key);
}

std::string invalid_arg_text(std::string_view command, std::string_view key, std::string_view why) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(why);
}

std::string state_not_managed_text(std::string_view command, std::string_view param, std::string_view type) {
  return "state not managed for field `" + std::string(param) + "` on command `" + std::string(command) +
         "`: the state `" + std::string(type) + "` is not managed";
}

std::string body_failed_text(std::string_view command, std::string_view why) {
  return "command `" + std::string(command) + "` failed: " + std::string(why);
}

std::string unwritable_answer_text(std::string_view command, std::string_view why) {
  return "the answer of command `" + std::string(command) + "` cannot be written as JSON: " + std::string(why);
}

// Uses the largest unit that divides the limit evenly, so the text is exact: 65536 gives "64 KiB",
// 1049600 gives "1025 KiB" and 1500 gives "1500 bytes".
std::string too_long_text(std::string_view key, std::size_t limit) {
  std::string amount;
  if (limit >= (std::size_t{1} << 20) && limit % (std::size_t{1} << 20) == 0) {
    amount = std::to_string(limit >> 20) + " MiB";
  } else if (limit >= 1024 && limit % 1024 == 0) {
    amount = std::to_string(limit >> 10) + " KiB";
  } else {
    amount = std::to_string(limit) + (limit == 1 ? " byte" : " bytes");
  }
  return std::string(key) + " is longer than " + amount + ".";
}

// A limit stated in the catalogue wins over the one of the parameter's shape, whether it is larger
// or smaller. Parameters that are not read from the call's arguments keep the limit they came
// with.
void apply_limits(std::string_view command, std::vector<ParamInfo>& params) {
  for (auto& p : params) {
    if (p.kind != ParamKind::argument && p.kind != ParamKind::optional && p.kind != ParamKind::channel) continue;
    if (auto stated = stated_limit(command, p.key)) {
      p.limit = *stated;
      continue;
    }
    switch (p.shape) {
      case ArgShape::name: p.limit = kNameLimit; break;
      case ArgShape::names: p.limit = kNamesLimit; break;
      case ArgShape::scalar: p.limit = kScalarLimit; break;
      case ArgShape::value: p.limit = kValueLimit; break;
    }
  }
}

namespace {

// The bytes v takes written compactly, counted only until they pass `stop` (a hostile member
// costs no more than its limit to measure). Nesting is bounded by the parser (128 levels).
std::size_t written_size(const json::Ordered& v, std::size_t stop) {
  switch (v.type()) {
    case json::Ordered::value_t::string: return v.get_ref<const std::string&>().size() + 2;
    case json::Ordered::value_t::array: {
      std::size_t n = 2;
      for (const auto& e : v) {
        n += written_size(e, stop) + 1;
        if (n > stop) return n;
      }
      return n;
    }
    case json::Ordered::value_t::object: {
      std::size_t n = 2;
      for (const auto& [k, e] : v.items()) {
        // The 4 stands for the key's two quotes, the colon and a comma.
        n += k.size() + 4 + written_size(e, stop);
        if (n > stop) return n;
      }
      return n;
    }
    case json::Ordered::value_t::binary: return v.get_binary().size();
    default: return 8;  // a number, a boolean or null: short by nature
  }
}

}  // namespace

void check_sizes(const CallView& c, const std::vector<ParamInfo>& params) {
  if (!c.call.args || !c.call.args->is_object()) return;  // decoding names what is wrong
  for (const auto& p : params) {
    // A limit of 0 means no check, not that the value must be empty.
    if (p.limit == 0) continue;
    auto it = c.call.args->find(p.key);
    if (it == c.call.args->end()) continue;
    const json::Ordered& m = *it;
    if (m.is_string()) {
      if (m.get_ref<const std::string&>().size() > p.limit) throw ArgumentError(too_long_text(p.key, p.limit));
      continue;
    }
    // Each name in the list has its own limit; the list as a whole is still measured below.
    if (p.shape == ArgShape::names && m.is_array()) {
      for (const auto& e : m)
        if (e.is_string() && e.get_ref<const std::string&>().size() > kNameLimit)
          throw ArgumentError(too_long_text(p.key, kNameLimit));
    }
    if (written_size(m, p.limit) > p.limit) throw ArgumentError(too_long_text(p.key, p.limit));
  }
}

// nullptr means the key is absent; a key present with a JSON null gives a pointer to that null.
// The pointer refers into the call's arguments and is valid only as long as they are.
const json::Ordered* find_member(const CallView& c, std::string_view key) {
  if (!c.call.args) {
    throw ArgumentError(invalid_arg_text(c.command, key, "the call carried a bytes payload, not an argument object"));
  }
  const json::Ordered& args = *c.call.args;
  if (args.is_null()) return nullptr;
  if (!args.is_object()) {
    throw ArgumentError(
        invalid_arg_text(c.command, key, "invalid type: " + json::describe(args) + ", expected an argument object"));
  }
  auto it = args.find(key);
  if (it == args.end()) return nullptr;
  return &*it;
}

ChannelPtr open_channel_member(const CallView& c, std::string_view key, const json::Ordered& m) {
  std::uint64_t id = 0;
  try {
    json::Fields f(m, "a channel reference");
    id = f.req<std::uint64_t>(kChannelRefKey);
  } catch (const json::DecodeError& e) { throw ArgumentError(invalid_arg_text(c.command, key, e.what())); }
  // A call that came without a way to open channels is refused like one with an unknown id.
  ChannelPtr ch = c.call.open_channel ? c.call.open_channel(id) : nullptr;
  if (!ch) {
    throw ArgumentError(
        invalid_arg_text(c.command, key, "no channel " + std::to_string(id) + " was made for this call"));
  }
  return ch;
}

void Answerer::ok(const json::Ordered& v) {
  // The exchange lets exactly one answer through, ok or err, even when two threads answer at once.
  // The flag is set before the reply is tried, so a reply that throws is logged and not repeated.
  if (answered_.exchange(true) || !reply_) return;
  try {
    reply_->ok(v);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[morrowvane] answering %s failed: %s\n", command_.c_str(), e.what());
  }
}

void Answerer::err(const json::Ordered& v) {
  if (answered_.exchange(true) || !reply_) return;
  try {
    reply_->err(v);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[morrowvane] answering %s failed: %s\n", command_.c_str(), e.what());
  }
}

}  // namespace detail

void CommandTable::add(std::shared_ptr<Command> cmd) {
  // A copy: when the name is taken, emplace frees the command it was given, and its name with it.
  const std::string name = cmd->decl.name;
  if (name.size() < kShortestName || name.size() > kLongestName) {
    throw std::logic_error("command name `" + name + "` is not 7 to 26 bytes long");
  }
  if (!commands_.emplace(name, std::move(cmd)).second) {
    throw std::logic_error("command `" + name + "` is declared twice");
  }
  last_added_ = name;
}

void CommandTable::mark_reads_only(const std::string& name) {
  auto it = commands_.find(name);
  if (it == commands_.end()) return;
  // Replaces the entry by a changed copy, so jobs that already hold the old command keep it
  // unaltered.
  auto cmd = std::make_shared<Command>(*it->second);
  cmd->decl.reads_only = true;
  it->second = std::move(cmd);
}

// False means that no such command exists and the call was not taken; true means that the job was
// run or handed to the runtime, not that it succeeded.
bool CommandTable::invoke(const AppHandlePtr& app, Invocation call) const {
  const std::size_t n = call.command.size();
  if (n < kShortestName || n > kLongestName) return false;
  auto it = commands_.find(call.command);
  if (it == commands_.end()) return false;
  std::shared_ptr<const Command> cmd = it->second;
  // The job shares ownership of the command and owns the call, so it can run after this function
  // has returned. `call` is empty from here on, which is why the name is looked up first.
  auto job = [cmd, app, call = std::move(call)] { cmd->run(app, call); };
  if (cmd->decl.mode == Mode::sync) {
    if (cmd->decl.reads_only) {
      Runtime::Task task = std::move(job);
      // The task is passed on only when it was not run here, so it runs once.
      if (!app->runtime().run_here_if_idle(task)) app->runtime().serial(std::move(task));
      return true;
    }
    app->runtime().serial(std::move(job));
  } else {
    app->runtime().spawn(std::move(job));
  }
  return true;
}

bool CommandTable::has(std::string_view name) const { return commands_.find(std::string(name)) != commands_.end(); }

std::optional<CommandTable::Declared> CommandTable::find(std::string_view name) const {
  auto it = commands_.find(std::string(name));
  if (it == commands_.end()) return std::nullopt;
  return it->second->decl;
}

std::vector<CommandTable::Declared> CommandTable::declared() const {
  std::vector<Declared> out;
  out.reserve(commands_.size());
  for (const auto& [name, cmd] : commands_) out.push_back(cmd->decl);
  // Sorted so that callers do not depend on the map's own order.
  std::sort(out.begin(), out.end(), [](const Declared& a, const Declared& b) { return a.name < b.name; });
  return out;
}

}  // namespace mv::app
