// The library_* commands: status and the embedding-model setting, collections and their
// sources, documents, reveal, cancel, passage context, indexing, search and answers.
#include "library/commands.hpp"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/app_state.hpp"
#include "base/ids.hpp"
#include "base/json_record.hpp"
#include "base/time.hpp"
#include "base/unicode.hpp"
#include "library/ask.hpp"
#include "library/embed.hpp"
#include "library/index.hpp"
#include "library/search.hpp"
#include "library/walk.hpp"
#include "ollama/stream_events.hpp"
#include "ollama/streaming.hpp"
#include "platform/files.hpp"
#include "providers/config.hpp"

namespace mv::library {

namespace {

using namespace mv::app;
namespace fs = std::filesystem;

constexpr const char* kSource = "library";

std::string trimmed(const std::string& s) { return std::string(unicode::trim(s)); }

// Callers spell out R, since it cannot be deduced through the std::function. Steps without a value
// of their own use bool and return true; for them just the error matters.
template <class R, class F>
Result<R> with_db(AppState& st, F&& f) {
  return db::with_connection<R>(library_context(st), std::function<Result<R>(Connection&)>(std::forward<F>(f)));
}

// Reads the collection back from the database, so a reply after a change shows the stored state
// and not the arguments.
Result<LibraryCollection> collection_reply(AppState& st, const std::string& id) {
  return with_db<LibraryCollection>(st, [&](Connection& c) { return db::get_collection(c, id); });
}

std::string last_component(const std::string& p) {
  // For "/a/docs/" filename() is empty and the parent "/a/docs" gives "docs". For "/" both are
  // empty, and the path itself serves as the name.
  const fs::path path(p);
  std::string name = path.filename().string();
  if (name.empty()) name = path.parent_path().filename().string();  // a trailing "/"
  return unicode::lossy(name.empty() ? p : name);
}

void send(const ChannelPtr& ch, const json::Ordered& m) {
  // Runs inside callbacks handed to the indexer and the chat stream; an exception let out here
  // would unwind through their work.
  try {
    ch->send(m);
  } catch (...) {
    // The page went away: the work goes on.
  }
}

// ---- quick commands ---------------------------------------------------------------------------

Status set_embed_model(AppState& st, const std::string& model) {
  // Trimmed first, so a name of blanks is refused. Whether the model is installed is not checked
  // here; index_now does that before it starts.
  const std::string m = trimmed(model);
  if (m.empty()) return fail(ErrorCode::invalid, "Choose an embedding model.");
  return st.settings_set("library_embed_model", json::Value(m));
}

Result<std::vector<LibraryCollection>> list_collections(AppState& st) {
  return with_db<std::vector<LibraryCollection>>(st, [](Connection& c) { return db::list_collections(c); });
}

// Works in two steps, the collection and then its sources, and undoes the first by hand when the
// second fails. The log entry and the reply come after both have succeeded.
Result<LibraryCollection> create_collection(AppState& st, const std::string& name_arg,
                                            const std::optional<std::vector<std::string>>& paths_arg) {
  const std::vector<std::string> paths = paths_arg.value_or(std::vector<std::string>{});
  std::string name = trimmed(name_arg);
  // A blank name is made up from the paths: "/a/docs", "/b/x" and "/c/y" give "docs + 2".
  if (name.empty() && !paths.empty()) {
    name = last_component(paths.front());
    if (paths.size() > 1) name += " + " + std::to_string(paths.size() - 1);
    // A folder's own name can begin or end with blanks, so the made-up name is trimmed as well.
    name = trimmed(name);
  }
  const std::string id = random_hex(4);
  auto made = with_db<bool>(st, [&](Connection& c) -> Result<bool> {
    // Stands after the name was made up, so a blank name passes when a path supplied one and fails
    // when there are no paths.
    if (name.empty()) return fail(ErrorCode::invalid, "Give the collection a name.");
    if (auto s = db::create_collection(c, id, name, time::now_rfc3339()); !s) return std::move(s).take_error();
    return true;
  });
  if (!made) return std::move(made).take_error();
  if (!paths.empty()) {
    auto added = db::add_sources(library_context(st), id, paths);
    // Takes the new collection back, so a failed call leaves no empty one behind. The outcome of
    // the deletion is ignored and the caller gets the reason add_sources gave.
    if (!added) {
      (void)with_db<bool>(st, [&](Connection& c) -> Result<bool> {
        (void)db::delete_collection(c, id);
        return true;
      });
      return std::move(added).take_error();
    }
  }
  st.activity_log("info", kSource, "Created collection " + name);
  return collection_reply(st, id);
}

Status rename_collection(AppState& st, const std::string& id, const std::string& name_arg) {
  const std::string name = trimmed(name_arg);
  auto r = with_db<bool>(st, [&](Connection& c) -> Result<bool> {
    if (name.empty()) return fail(ErrorCode::invalid, "Give the collection a name.");
    if (auto s = db::rename_collection(c, id, name); !s) return std::move(s).take_error();
    return true;
  });
  if (!r) return std::move(r).take_error();
  // Evicted after the write: done earlier, a search in between could cache the old state again.
  search_cache_evict(library_state(st), id);
  return {};
}

Status delete_collection(AppState& st, const std::string& id) {
  auto r = with_db<bool>(st, [&](Connection& c) -> Result<bool> {
    if (auto s = db::delete_collection(c, id); !s) return std::move(s).take_error();
    return true;
  });
  if (!r) return std::move(r).take_error();
  // Reached when the deletion succeeded; a failed one returns above and leaves the cache as it
  // was.
  search_cache_evict(library_state(st), id);
  st.activity_log("info", kSource, "Deleted a collection");
  return {};
}

Result<LibraryCollection> add_paths(AppState& st, const std::string& id, const std::vector<std::string>& paths) {
  auto added = db::add_sources(library_context(st), id, paths);
  if (!added) return std::move(added).take_error();
  return collection_reply(st, id);
}

Result<LibraryCollection> remove_source(AppState& st, const std::string& id, std::int64_t source_id) {
  auto r = with_db<bool>(st, [&](Connection& c) -> Result<bool> {
    if (auto s = db::remove_source(c, id, source_id); !s) return std::move(s).take_error();
    return true;
  });
  if (!r) return std::move(r).take_error();
  return collection_reply(st, id);
}

Result<std::vector<LibraryDoc>> list_documents(AppState& st, const std::string& id) {
  return with_db<std::vector<LibraryDoc>>(st, [&](Connection& c) { return db::list_docs(c, id); });
}

Status reveal(const std::string& path) {
  auto r = platform::reveal(path);
  // Keeps the platform's error code, so callers can still tell kinds of failure apart, and puts a
  // readable sentence before its text.
  if (!r) return fail(r.code(), "Could not reveal the file: " + r.error());
  return {};
}

void cancel(AppState& st, const std::string& key) { st.cancel_by_key(ollama::library_cancel_key(key)); }

struct ChunkContext {
  std::int64_t chunk_id = 0;
  std::string file, path;
  std::optional<std::uint32_t> page;
  std::uint32_t line = 1;
  std::string text;
  std::optional<std::string> before, after;
};
// Boost.Describe sees just the members listed here, so a member added to the struct must be added
// to this list too.
BOOST_DESCRIBE_STRUCT(ChunkContext, (), (chunk_id, file, path, page, line, text, before, after))

Result<ChunkContext> chunk_context(AppState& st, std::int64_t chunk_id) {
  return with_db<ChunkContext>(st, [&](Connection& c) -> Result<ChunkContext> {
    // Passage ids do not outlive a re-index, so a page still showing an older hit gets this
    // sentence.
    const Error gone =
        fail(ErrorCode::not_found, "That passage is no longer in the index (the collection was re-indexed).");
    auto place = db::chunk_place(c, chunk_id);
    if (!place) return gone;
    ChunkContext out;
    out.chunk_id = chunk_id;
    out.page = place->page;
    out.line = place->line;
    out.text = std::move(place->text);
    out.file = std::move(place->file);
    out.path = std::move(place->path);
    // The strings of place were moved out above; these two integers are still valid to read.
    const std::int64_t doc = place->doc_id, ord = place->ord;
    // Passages of a document are numbered from 0, so the first has no predecessor and before stays
    // empty. Passage 3 reads 2 here and 4 below.
    if (ord > 0) {
      auto b = db::chunk_text_at(c, doc, ord - 1);
      if (!b) return std::move(b).take_error();
      out.before = *b;
    }
    auto a = db::chunk_text_at(c, doc, ord + 1);
    // A failed read fails the whole reply instead of passing for a missing neighbour.
    if (!a) return std::move(a).take_error();
    out.after = *a;
    return out;
  });
}

// ---- tasks ----------------------------------------------------------------------------------

Later<LibraryStatus> status(std::shared_ptr<AppState> st, AppHandle& app) {
  // The task owns a share of the state, so the state lives until the task has run, whatever the
  // caller does meanwhile.
  return app.runtime().on_blocking([st = std::move(st)] { return resolve_embed_model(*st); });
}

// The search cache gives its entries back on the run time's timers once searches stop.
void release_cache_when_idle(AppState& st, app::Runtime& rt) {
  // The callable holds the runtime by reference, so the runtime must outlive the cache's use of
  // it.
  library_state(st).cache->release_when_idle(
      [&rt](std::chrono::milliseconds delay, std::function<void()> task) { return rt.after(delay, std::move(task)); });
}

Later<std::vector<LibraryHit>> search_cmd(std::shared_ptr<AppState> st, AppHandle& app, std::vector<std::string> ids,
                                          std::string query, std::optional<std::uint32_t> k) {
  // Must come before the lambda below, which moves st away and leaves it null.
  release_cache_when_idle(*st, app.runtime());
  return app.runtime().on_blocking(
      [st = std::move(st), ids = std::move(ids), query = std::move(query), k]() -> Result<std::vector<LibraryHit>> {
        auto base = providers::ollama_endpoint(*st);
        if (!base) return std::move(base).take_error();
        // Six passages when the page gives no k. ask_now uses the same default, so a plain search
        // and an answer ask for equally many.
        return search::search(library_context(*st), *base, ids, query, k.value_or(6));
      });
}

// Runs one indexing job from start to end on the calling thread. The checks go from general to
// particular: Ollama reachable, model installed, endpoint known, no other run for this collection.
// Then the job is filled in and run, and its outcome logged.
Result<index::LibraryIndexSummary> index_now(AppState& st, app::Runtime& runtime, const std::string& id, bool force,
                                             const ChannelPtr& ch) {
  // Tells the page twice: as an error event on the channel and as the command's own failure.
  auto report = [&](const std::string& text) {
    send(ch, index::error_event(text));
    return fail(ErrorCode::other, text);
  };
  const LibraryStatus s = resolve_embed_model(st);
  if (!s.ollama_connected) return report(s.error.value_or("Ollama is not running."));
  if (!s.embed_installed)
    return report("The embedding model \"" + s.embed_model + "\" is not installed. Download it first.");
  auto base = providers::ollama_endpoint(st);
  if (!base) return std::move(base).take_error();
  // One run per collection: the entry under this key is refused while another run holds it. The
  // guard is a local of this function and so lasts until the job has ended and been logged.
  auto guard = st.cancels.register_absent(ollama::library_index_cancel_key(id));
  if (!guard) return report("This collection is already being indexed.");
  // Serves the log entries alone. When the lookup fails the name stays empty and the run goes on.
  std::string name;
  if (auto col = collection_reply(st, id)) name = col->name;
  st.activity_log("info", kSource, "Indexing " + name + " with " + s.embed_model);
  index::JobInput in;
  in.ctx = library_context(st);
  in.collection_id = id;
  in.model = s.embed_model;
  in.base = *base;
  in.force = force;
  // Copied into the callback by value, so the job can ask for cancellation without reaching for
  // the guard.
  const CancelToken token = guard->token();
  in.cancelled = [token] { return token.cancelled(); };
  // Captures the channel by reference, which holds because index_collection is called from this
  // function while ch is alive.
  in.emit = [&ch](const json::Ordered& m) { send(ch, m); };
  // Lets the job put side work on the blocking pool without knowing the runtime itself.
  in.beside = [&runtime](std::function<void()> task) { runtime.blocking(std::move(task)); };
  auto r = index::index_collection(in);
  if (!r) {
    send(ch, index::error_event(r.error()));
    st.activity_log("error", kSource, "Indexing " + name + " failed: " + r.error());
    return r;
  }
  std::string entry = "Indexed " + name + ": " + std::to_string(r->indexed) + " new/changed, " +
                      std::to_string(r->unchanged) + " unchanged, " + std::to_string(r->failed) + " failed in " +
                      std::to_string(r->ms) + " ms";
  // left_out is a lower bound when left_out_more is set: 500 then reads as "more than 500 more
  // files were left out".
  if (r->walk_cut)
    entry += "; " + std::string(r->left_out_more ? "more than " : "") + std::to_string(r->left_out) +
             " more files were left out (only the first " + std::to_string(walk::kWalkFileLimit) +
             " files of the folders are indexed)";
  for (const auto& l : r->left_out_sources) entry += "; " + l.path + " was left out: " + l.reason;
  st.activity_log("info", kSource, entry);
  return r;
}

Later<index::LibraryIndexSummary> index_cmd(std::shared_ptr<AppState> st, AppHandle& app, std::string id, bool force,
                                            ChannelPtr ch) {
  // Captures the runtime's address and not the app handle, which is a reference that may be gone
  // when the task runs. The runtime itself has to outlive the task.
  return app.runtime().on_blocking([st = std::move(st), runtime = &app.runtime(), id = std::move(id), force,
                                    ch = std::move(ch)] { return index_now(*st, *runtime, id, force, ch); });
}

json::Ordered ask_event(const char* type) {
  json::Ordered o = json::Ordered::object();
  o["type"] = type;
  return o;
}

// Answers a question in a fixed order of events: the sources first, then the answer or the text
// for no match. A failed endpoint lookup is returned as the command's error; the failures checked
// after it go to the page as an error event.
Status ask_now(AppState& st, const ollama::StreamingState* streaming, const std::string& ask_id,
               const std::vector<std::string>& ids, const std::string& question, const std::string& model,
               std::optional<std::uint32_t> k, const ChannelPtr& ch) {
  auto base = providers::ollama_endpoint(st);
  if (!base) return std::move(base).take_error();
  // Returns success on purpose of the protocol: the page has the message as an event, and a failed
  // command would report it a second time.
  auto error = [&](const std::string& text) {
    json::Ordered e = ask_event("error");
    e["message"] = text;
    send(ch, e);
    return Status{};
  };
  // Checked with the provider before the search, so a question that no model can answer costs no
  // search.
  if (unicode::trim(model).empty()) return error("Choose a model to answer with.");
  auto target = providers::resolve_model_provider(st, model);
  if (!target) return error(target.error());
  std::optional<std::string> cloud;
  // Set when the model resolves to a configured provider; otherwise cloud stays empty and the page
  // gets null as cloud_provider.
  if (auto* p = std::get_if<providers::ResolvedProvider>(&*target)) cloud = p->name;
  // The search gets the Ollama endpoint even when a cloud model answers, which is why a missing
  // endpoint ends the call at the top.
  auto hits = search::search(library_context(st), *base, ids, question, k.value_or(6));
  if (!hits) return error(hits.error());
  {
    // Sent before the answer starts, so the page can resolve citations such as [2] while the text
    // streams in, and can name the provider that receives the passages.
    json::Ordered s = ask_event("sources");
    json::Ordered list = json::Ordered::array();
    for (const auto& h : *hits) list.push_back(h.to_json());
    s["hits"] = std::move(list);
    s["cloud_provider"] = json::or_null(cloud);
    send(ch, s);
  }
  // Without passages no model is asked. The page still gets a token event and a closing done event
  // with zero metrics, so it needs no special case for this answer.
  if (hits->empty()) {
    json::Ordered t = ask_event("token");
    t["text"] = ask::kNoMatchText;
    send(ch, t);
    ChatMetrics zero;
    zero.eval_count = 0;
    zero.tokens_per_second = 0.0;
    zero.time_to_first_token_ms = 0;
    zero.total_ms = 0;
    send(ch, ollama::StreamEvent::done(zero).to_json());
    return {};
  }
  // Placed after the branch for no hits, so the log names a provider just when passages are about
  // to be sent to it.
  if (cloud)
    st.activity_log("info", kSource,
                    "Library answer: question and " + std::to_string(hits->size()) + " passages sent to " + *cloud);
  ollama::ChatOptions options;
  // A low temperature keeps the wording close to the sources.
  options.temperature = 0.2;
  // The context window in tokens, shared by prompt and answer. Six passages of up to 900
  // characters make 5400 characters, so raising the default k or kWindow calls for another look at
  // this number.
  options.num_ctx = 8192;
  options.think = false;
  std::vector<ChatMessage> messages{{"user", ask::build_prompt(*hits, question), std::nullopt, std::nullopt}};
  // The stream's events are passed on as they come, and its outcome reaches the page through them;
  // the command itself then ends in success.
  ollama::chat_stream(st, streaming, "library", ask_id, model, messages, options,
                      [&ch](const ollama::StreamEvent& e) { send(ch, e.to_json()); });
  return {};
}

Later<void> ask_cmd(std::shared_ptr<AppState> st, std::shared_ptr<ollama::StreamingState> streaming, AppHandle& app,
                    std::string ask_id, std::vector<std::string> ids, std::string question, std::string model,
                    std::optional<std::uint32_t> k, ChannelPtr ch) {
  release_cache_when_idle(*st, app.runtime());
  // The task holds a share of the streaming state, because ask_now gets just a raw pointer to it.
  return app.runtime().on_blocking(
      [st = std::move(st), streaming = std::move(streaming), ask_id = std::move(ask_id), ids = std::move(ids),
       question = std::move(question), model = std::move(model), k,
       ch = std::move(ch)] { return ask_now(*st, streaming.get(), ask_id, ids, question, model, k, ch); });
}

}  // namespace

// Binds the handlers to the names the page calls. The descriptors after a handler stand in the
// order of its parameters, and their strings ("sourceId", "askId", "onEvent") are part of the
// page's contract: renaming one here means changing the page too. The async entries are the
// handlers that return a Later and do their work on the blocking pool.
void register_library_commands(CommandTable& table) {
  table.async("library_status", status, state<AppState>(), app_handle());
  table.sync("library_set_embed_model", set_embed_model, state<AppState>(), arg<std::string>("model"));
  table.sync("library_list_collections", list_collections, state<AppState>());
  table.sync("library_create_collection", create_collection, state<AppState>(), arg<std::string>("name"),
             opt<std::vector<std::string>>("paths"));
  table.sync("library_rename_collection", rename_collection, state<AppState>(), arg<std::string>("id"),
             arg<std::string>("name"));
  table.sync("library_delete_collection", delete_collection, state<AppState>(), arg<std::string>("id"));
  table.sync("library_add_paths", add_paths, state<AppState>(), arg<std::string>("id"),
             arg<std::vector<std::string>>("paths"));
  table.sync("library_remove_source", remove_source, state<AppState>(), arg<std::string>("id"),
             arg<std::int64_t>("sourceId"));
  table.sync("library_list_documents", list_documents, state<AppState>(), arg<std::string>("id"));
  table.sync("library_reveal", reveal, arg<std::string>("path"));
  table.sync("library_cancel", cancel, state<AppState>(), arg<std::string>("key"));
  table.sync("library_chunk_context", chunk_context, state<AppState>(), arg<std::int64_t>("chunkId"));
  table.async("library_index", index_cmd, state<AppState>(), app_handle(), arg<std::string>("id"), arg<bool>("force"),
              channel("onEvent"));
  table.async("library_search", search_cmd, state<AppState>(), app_handle(), arg<std::vector<std::string>>("ids"),
              arg<std::string>("query"), opt<std::uint32_t>("k"));
  table.async("library_ask", ask_cmd, state<AppState>(), state<ollama::StreamingState>(), app_handle(),
              arg<std::string>("askId"), arg<std::vector<std::string>>("ids"), arg<std::string>("question"),
              arg<std::string>("model"), opt<std::uint32_t>("k"), channel("onEvent"));
}

}  // namespace mv::library
